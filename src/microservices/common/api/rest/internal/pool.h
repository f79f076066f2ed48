// The elastic pool of request threads: a task never waits for a busy
// thread, a new thread is started when none is idle. Threads idle for long
// leave (beyond a few kept ready); the pool joins every thread it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace rest::internal {

class ElasticPool {
 public:
  explicit ElasticPool(std::size_t keep_idle = 16,
                       std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Runs the task on a pool thread; any thread may call it. The task must not
  // throw (a throw is caught and dropped). After Stop the task runs inline.
  void Submit(std::function<void()> task);
  // Runs what is queued, then joins every thread. Idempotent.
  void Stop();
  // Threads alive now (tests, benchmark).
  std::size_t Threads();

 private:
  void Run();
  void JoinExited(std::unique_lock<std::mutex>& l);

  const std::size_t keep_idle_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;          // guarded by mu_
  std::size_t idle_ = 0;                             // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::map<std::thread::id, std::thread> threads_;   // guarded by mu_
  std::vector<std::thread> exited_;                  // guarded by mu_: ended, not yet joined
};

}  // namespace rest::internal
