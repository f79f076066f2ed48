// Synchronous sends per second to the mock cluster (a kafka-mock tool of its
// own), from one thread and from several at once.
//   mq_bench [seconds=5] [threads=8] [bytes=512]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/mq/mq.h"
#include "support/kafka_mock.h"

namespace {

using Clock = std::chrono::steady_clock;

// All threads send through the one producer p. A failed send is counted apart and does not add to
// the rate.
void Run(const mq::Producer& p, int threads, double seconds, const std::string& value) {
  std::atomic<long> sent{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      // Built once per thread and sent again each time, so copying the value is not in the loop.
      mq::Message m;
      m.Topic = "ReportingEvents";
      m.Value = value;
      while (!stop.load(std::memory_order_relaxed)) {
        if (p.Send(m) == nullptr) {
          sent.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // With 8 threads, 5 s and 40000 sends this prints 8000 sends/s and 5e6 * 8 / 40000 = 1000 us per
  // send. The max keeps the division defined when nothing was sent.
  std::printf("%2d thread(s): %8.0f sends/s  (%.1f us per send per thread, %ld failed)\n", threads, sent.load() / secs,
              secs * 1e6 * threads / std::max(1L, sent.load()), failed.load());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  const size_t bytes = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 512;
  (void)clog::ClogInit(clog::Logger{nullptr, "info", "mq_bench"});

  // Declared before the producer, so it is destroyed after it.
  testsupport::KafkaMock mock;
  if (!mock.ok()) {
    std::fprintf(stderr, "kafka-mock did not start\n");
    return 1;
  }
  unsetenv("ZK_URI");  // settings from the environment only
  // The environment must be complete before NewProducer runs.
  setenv("KAFKA_URI", mock.bootstrap().c_str(), 1);
  setenv("KAFKA_SECURE_MODE", "no", 1);
  auto p = mq::NewProducer();
  if (!p) {
    std::fprintf(stderr, "open: %s\n", tazuerr::Text(p.error()).c_str());
    return 1;
  }
  std::string value = R"({"event":")";
  // The test keeps the unsigned subtraction from wrapping. 512 gives 492 x's and, with the 12
  // bytes around them, a value of 504 bytes; the line below prints that real size.
  value.append(bytes > 20 ? bytes - 20 : 0, 'x');
  value += R"("})";
  std::printf("mock cluster %s, %zu-byte JSON values\n", mock.bootstrap().c_str(), value.size());
  Run(*p, 1, seconds, value);
  Run(*p, threads, seconds, value);
  // Failed sends show only in the printed lines; the exit status tells whether Close succeeded.
  return p->Close() == nullptr ? 0 : 1;
}
