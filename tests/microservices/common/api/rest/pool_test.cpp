#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "microservices/common/api/rest/internal/pool.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A pool running an io_context on a thread of the test, as Serve does; the
// end stops it and waits for Run to return.
class Running {
 public:
  Running(std::size_t free_target, std::chrono::milliseconds idle_exit, std::size_t max_threads = 0)
      : guard_(asio::make_work_guard(ioc_)), pool_(ioc_, free_target, max_threads, idle_exit) {
    run_ = std::async(std::launch::async, [this] { pool_.Run(); });
  }
  ~Running() { End(); }
  // True when Run returned within the time.
  bool End(std::chrono::seconds within = 10s) {
    if (!run_.valid()) return true;
    pool_.Stop();
    guard_.reset();
    const bool ended = run_.wait_for(within) == std::future_status::ready;
    if (ended) run_.get();
    return ended;
  }
  asio::io_context& ioc() { return ioc_; }
  rest::internal::IoPool& pool() { return pool_; }

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  rest::internal::IoPool pool_;
  std::future<void> run_;
};

bool WaitFor(std::function<bool()> cond, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(IoPoolTest, GrowsForBlockedHandlersAndShrinksWhenIdle) {
  Running r(2, 50ms);
  constexpr int kTasks = 12;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    asio::post(r.ioc(), [&] {
      rest::internal::IoPool::Blocked blocked(r.pool());
      std::unique_lock<std::mutex> l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // Only possible when every blocked task has a thread of its own.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started == kTasks; }));
    // And two more stay free for I/O the while.
    EXPECT_TRUE(WaitFor([&] { return r.pool().Threads() >= kTasks + 2u; }, 2s)) << r.pool().Threads();
    EXPECT_EQ(r.pool().BlockedThreads(), static_cast<size_t>(kTasks));
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(WaitFor([&] { return r.pool().Threads() <= 2u; }, 5s)) << r.pool().Threads();
  EXPECT_EQ(r.pool().Threads(), 2u);
  std::promise<void> ran;
  asio::post(r.ioc(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(r.End());
  EXPECT_EQ(r.pool().Threads(), 0u);
}

// The context switches of this process's threads but the calling one, from
// /proc.
long OtherThreadsSwitches() {
  const std::string self = std::to_string(static_cast<long>(::gettid()));
  long n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return n;
}

// A pool at its free target with nothing to do is not woken: its idle check
// runs only while there are threads beyond the target that may leave (it
// would tick every 2 ms here). After a burst it still shrinks back.
TEST(IoPoolTest, AnIdlePoolAtItsTargetIsNotWoken) {
  Running r(2, 8ms);
  std::promise<void> ran;
  asio::post(r.ioc(), [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  const long before = OtherThreadsSwitches();
  std::this_thread::sleep_for(400ms);
  const long woken = OtherThreadsSwitches() - before;
  std::printf("figures: an idle pool at its target: %ld context switches in 400 ms\n", woken);
  EXPECT_LT(woken, 20);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 4; ++i) {
    asio::post(r.ioc(), [&] {
      rest::internal::IoPool::Blocked blocked(r.pool());
      std::unique_lock<std::mutex> l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started == 4; }));
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(WaitFor([&] { return r.pool().Threads() == 2u; }, 5s)) << r.pool().Threads();
}

// Threads leave every few milliseconds while tasks keep arriving from
// several threads, some of them blocking: every task still runs.
TEST(IoPoolTest, NoTaskIsLostWhileThreadsLeave) {
  Running r(1, 4ms);
  constexpr int kSubmitters = 4;
  constexpr int kEach = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        asio::post(r.ioc(), [&, i] {
          if (i % 3 == 0) {
            rest::internal::IoPool::Blocked blocked(r.pool());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          done.fetch_add(1);
        });
        if ((i + s) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900 + 50 * s));
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(WaitFor([&] { return done.load() == kSubmitters * kEach; }, 10s)) << done.load();
  EXPECT_TRUE(r.End());
  EXPECT_EQ(r.pool().Threads(), 0u);
}

// Threads told to leave by the idle check re-check when they leave: a burst
// of blocking handlers that comes between the order and its carrying out
// keeps a thread free to run I/O.
TEST(IoPoolTest, ALeaveOrderedBeforeABurstKeepsAThreadFree) {
  constexpr int kTasks = 8;
  Running r(1, 100ms);
  std::mutex mu;
  std::condition_variable cv;
  int grown = 0;
  bool block = false, release = false;
  // Each task first blocks until all have a thread (the pool grows to
  // kTasks + 1), then holds its thread without counting as blocked, so the
  // idle check finds kTasks threads surplus and orders them to leave. Only
  // the one thread not held can carry an order out; the rest wait in the
  // queue until the burst below starts a thread.
  for (int i = 0; i < kTasks; ++i) {
    asio::post(r.ioc(), [&] {
      std::unique_lock<std::mutex> l(mu);
      {
        rest::internal::IoPool::Blocked blocked(r.pool());
        ++grown;
        cv.notify_all();
        cv.wait(l, [&] { return grown == kTasks; });
      }
      cv.wait(l, [&] { return block; });
      // The burst: every held thread enters a blocking handler.
      rest::internal::IoPool::Blocked blocked(r.pool());
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return grown == kTasks; }));
  }
  // The free thread took the first order and left; kTasks - 1 orders wait.
  ASSERT_TRUE(WaitFor([&] { return r.pool().Threads() == static_cast<std::size_t>(kTasks); }, 10s))
      << r.pool().Threads();
  {
    std::lock_guard<std::mutex> l(mu);
    block = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitFor([&] { return r.pool().BlockedThreads() == static_cast<std::size_t>(kTasks); }, 10s));
  // The thread started for the burst meets the waiting orders: it stays and
  // runs this.
  std::promise<void> ran;
  asio::post(r.ioc(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "no thread left to run I/O";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(r.End());
}

// Work a handler kept for its thread (RunNextHere) runs when the handler
// throws, before the thread takes the next event.
TEST(IoPoolTest, WorkKeptByAThrowingHandlerRunsFirst) {
  Running r(1, 1h);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(what);
  };
  std::promise<void> done;
  // One task queues both, so nothing comes between them on the one thread.
  asio::post(r.ioc(), [&] {
    asio::post(r.ioc(), [&] {
      std::function<void()> kept = [&] { note("kept"); };
      ASSERT_TRUE(r.pool().RunNextHere(kept));
      throw std::runtime_error("boom");
    });
    asio::post(r.ioc(), [&] {
      note("next");
      done.set_value();
    });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        return order.size() == 2;
      },
      10s));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"kept", "next"}));
}

TEST(IoPoolTest, ThrowingHandlerKeepsThePoolAlive) {
  Running r(1, 1s);
  asio::post(r.ioc(), [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  asio::post(r.ioc(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(IoPoolTest, RunReturnsWhenOutOfWorkAndJoins) {
  std::atomic<int> done{0};
  Running r(4, 1s);
  for (int i = 0; i < 20; ++i) {
    asio::post(r.ioc(), [&] {
      std::this_thread::sleep_for(1ms);
      ++done;
    });
  }
  EXPECT_TRUE(r.End());
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(r.pool().Threads(), 0u);
}

}  // namespace
