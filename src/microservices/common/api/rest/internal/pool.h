// The elastic pool of request threads: a task never waits for a busy
// thread, a new thread is started when none is idle. Threads idle for long
// leave (beyond a few kept ready); the pool joins every thread it started.
//
// Every idle thread waits on a slot of its own and a task is handed straight
// to the thread that went idle last, so a hand-off wakes exactly one thread
// and the pool lock is held only to pick it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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
  // False (the task dropped) when no thread was idle and none could be
  // started.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Lets the running tasks finish, then joins every thread. Idempotent.
  void Stop();
  // Threads alive now (tests, benchmark).
  std::size_t Threads();

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;  // guarded by mu
    bool ready = false;          // guarded by mu: task holds the next task
    bool exit = false;           // guarded by mu: the pool is stopping
    bool idle = false;           // guarded by the pool's mu_: on idle_
    std::thread thread;
  };

  void Run(Worker* w);
  // Waits for the next task; false when the thread is to end.
  bool Next(Worker* w, std::function<void()>& task);
  static void Hand(Worker* w, std::function<void()> task);
  static void Join(std::vector<std::unique_ptr<Worker>>& done);

  const std::size_t keep_idle_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  bool stopping_ = false;                                 // guarded by mu_
  std::vector<Worker*> idle_;                             // guarded by mu_: last idle at the back
  std::map<Worker*, std::unique_ptr<Worker>> workers_;    // guarded by mu_
  std::vector<std::unique_ptr<Worker>> exited_;           // guarded by mu_: ended, not yet joined
};

}  // namespace rest::internal
