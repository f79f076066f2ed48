#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "microservices/common/api/rest/internal/pool.h"

namespace {

using namespace std::chrono_literals;

void Submit(rest::internal::ElasticPool& pool, std::function<void()> task) {
  EXPECT_TRUE(pool.Submit(std::move(task)));
}

TEST(ElasticPoolTest, GrowsForBlockedTasksAndShrinksWhenIdle) {
  rest::internal::ElasticPool pool(2, 50ms);
  constexpr int kTasks = 12;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    Submit(pool, [&] {
      std::unique_lock<std::mutex> l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // Only possible when every task has a thread of its own.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started == kTasks; }));
    release = true;
    cv.notify_all();
  }
  EXPECT_GE(pool.Threads(), static_cast<size_t>(kTasks));
  for (int i = 0; i < 100 && pool.Threads() > 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(pool.Threads(), 2u);
  // Threads that left are joined by the pool; a new task still runs.
  std::promise<void> ran;
  Submit(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// Idle threads leave after 1 ms while tasks keep arriving from several
// threads: a task handed to a thread that is just leaving must still run.
TEST(ElasticPoolTest, NoTaskIsLostWhileThreadsLeave) {
  rest::internal::ElasticPool pool(0, 1ms);
  constexpr int kSubmitters = 4;
  constexpr int kEach = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        Submit(pool, [&] { done.fetch_add(1); });
        if ((i + s) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900 + 50 * s));
      }
    });
  }
  for (auto& t : submitters) t.join();
  for (int i = 0; i < 500 && done.load() < kSubmitters * kEach; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), kSubmitters * kEach);
  pool.Stop();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(ElasticPoolTest, ThrowingTaskKeepsThePoolAlive) {
  rest::internal::ElasticPool pool(1, 1s);
  Submit(pool, [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  Submit(pool, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ElasticPoolTest, StopRunsWhatIsQueuedAndJoins) {
  std::atomic<int> done{0};
  {
    rest::internal::ElasticPool pool(4, 1s);
    for (int i = 0; i < 20; ++i) Submit(pool, [&] {
      std::this_thread::sleep_for(1ms);
      ++done;
    });
    pool.Stop();
    EXPECT_EQ(done.load(), 20);
    EXPECT_EQ(pool.Threads(), 0u);
  }
}

}  // namespace
