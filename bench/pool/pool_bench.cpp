// Hand-over latency of a worker pool: the time from AddTask (or RunInPlace,
// where the caller runs its own task in a worker's place) to the start of the
// task's Execute, over an idle pool (one submitter, one task at a time) and a
// loaded one (many submitters at once).
//   pool_bench [workers=10] [tasks=100000] [submitters=16] [level=info]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/pool/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

class Probe final : public task::Task {
 public:
  Probe(Clock::time_point added, int64_t* slot, std::atomic<int>* left) : added_(added), slot_(slot), left_(left) {}
  void Execute(std::vector<std::any>) override {
    *slot_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - added_).count();
    left_->fetch_sub(1, std::memory_order_release);
  }

 private:
  Clock::time_point added_;
  int64_t* slot_;
  std::atomic<int>* left_;
};

void Report(const char* what, std::vector<int64_t> ns, double seconds) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[static_cast<size_t>(q * (ns.size() - 1))] / 1000.0; };
  std::printf("%-34s n=%zu  p50=%.1fus  p99=%.1fus  max=%.1fus  %.0f tasks/s\n", what, ns.size(), at(0.50), at(0.99),
              ns.back() / 1000.0, ns.size() / seconds);
}

void Run(int workers, int tasks, int submitters, bool inPlace, const char* what) {
  auto p = pool::NewWorkerPool(workers);
  if (!p || (*p)->Do("bench") != nullptr) {
    std::fprintf(stderr, "cannot start the pool\n");
    std::exit(1);
  }
  std::vector<int64_t> ns(static_cast<size_t>(tasks), 0);
  std::atomic<int> left{tasks};
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int s = 0; s < submitters; ++s) {
    ts.emplace_back([&, s] {
      for (int i = s; i < tasks; i += submitters) {
        if (submitters == 1) {
          // Idle pool: wait for the previous task before the next.
          while (left.load(std::memory_order_acquire) != tasks - i) std::this_thread::yield();
        }
        if (inPlace) {
          Probe t(Clock::now(), &ns[static_cast<size_t>(i)], &left);
          if (!(*p)->RunInPlace(t).Ran()) std::abort();
          continue;
        }
        auto t = std::make_shared<Probe>(Clock::now(), &ns[static_cast<size_t>(i)], &left);
        if ((*p)->AddTask(std::move(t)) != nullptr) std::abort();
      }
    });
  }
  for (auto& t : ts) t.join();
  while (left.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*p)->Stop();
  Report(what, std::move(ns), secs);
}

}  // namespace

int main(int argc, char** argv) {
  const int workers = argc > 1 ? std::atoi(argv[1]) : 10;
  const int tasks = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int submitters = argc > 3 ? std::atoi(argv[3]) : 16;
  const std::string level = argc > 4 ? argv[4] : "info";
  (void)clog::ClogInit(clog::Logger{nullptr, level, "pool_bench"});
  if (level == "debug") clog::SetSinkForTesting([](std::string_view) {});  // build lines, drop them
  std::printf("workers=%d tasks=%d level=%s\n", workers, tasks, level.c_str());
  Run(workers, std::min(tasks, 20000), 1, false, "idle pool, 1 submitter");
  Run(workers, tasks, submitters, false, (std::to_string(submitters) + " submitters").c_str());
  Run(workers, std::min(tasks, 20000), 1, true, "idle pool, 1 caller in place");
  Run(workers, tasks, submitters, true, (std::to_string(submitters) + " callers in place").c_str());
  return 0;
}
