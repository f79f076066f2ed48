// pool: named worker pools. Submitters hand tasks to one manager thread,
// which keeps them in an unbounded first-in first-out queue and offers them,
// oldest first, to a fixed set of worker threads; AddTask waits only for the
// manager's receive, never for a free worker. RunInPlace instead runs the
// caller's task on the caller's thread in a worker's place, waiting in the
// same line for one; the workers' count bounds the tasks running at once. The pool owns (and joins) its
// manager and workers; Stop drains in order, Abort ends at once. Every log
// line carries the module tag "THREADPOOL".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/task/task.h"
#include "shared/tazuerr/tazuerr.h"

namespace pool {

namespace detail {
struct Channels;  // internalQ, taskQ, kill and the state bits (internal/channels.h)
struct Entry;     // a waiting task (internal/channels.h)
}// namespace detail

// The refusal text of AddTask once shutdown started (or after Abort).
inline constexpr const char kShutdownText[] = "WorkerPool shutting down/already shut down. No new tasks can be served.";

// What became of a task given to RunInPlace.
struct RunResult {
  tazuerr::Err refused;  // set when the pool refused it (as AddTask refuses, and logged alike)
  bool dropped = false;  // the pool stopped while it waited for a place: it never ran
  bool Ran() const { return !refused && !dropped; }
};

class WorkerPool {
 public:
  ~WorkerPool();  // Stop(): waits for running tasks, joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts numWorkers workers named "<name>#<i>" and the manager. Call once,
  // right after NewWorkerPool. Calling it again, or after Stop, is a program
  // error and ends the process. Fails (starting nothing) when the system
  // refuses a thread.
  [[nodiscard]] tazuerr::Err Do(const std::string& name);

  // Hands the task to the manager; returns once the manager has taken it.
  // Any thread. After Stop started, after Abort, or before Do: the plain error
  // kShutdownText (or "WorkerPool not started..."), and the task is not kept.
  [[nodiscard]] tazuerr::Err AddTask(task::TaskRef t);

  // As AddTask, but when no task waits and a worker is idle, the task runs
  // here, on the caller's thread, in that worker's place: the worker's lines
  // and count, and no other task in that place until it returns. Returns
  // after the task ran in that case. For callers that wait for the task
  // anyway; the number of running tasks stays within the workers.
  [[nodiscard]] tazuerr::Err AddTaskOrRun(task::TaskRef t);

  // Runs the task on the caller's thread, in a worker's place, as that worker
  // would (its lines, its count); returns once it ran. A free place is taken
  // at once when no task waits; otherwise the caller waits in line with the
  // handed-over tasks, in arrival order, and runs its task in the first place
  // that its turn reaches. So the running tasks never outnumber the workers.
  // The caller keeps t; the pool holds no reference to it after the return.
  // A stop or abort while it waits drops it unrun (dropped). Any thread but
  // the pool's own workers.
  [[nodiscard]] RunResult RunInPlace(task::Task& t);

  // Orderly shutdown: refuses new tasks, drops the tasks no worker took, lets
  // running tasks finish and joins every thread. No time limit. Any thread
  // but the pool's own workers, any number of times; one Stop runs at a time.
  void Stop();

  // Immediate shutdown: manager and idle workers end at once, busy workers
  // after their task; waiting tasks are dropped. Later AddTask calls are
  // refused. Any thread but the pool's own workers; a second Abort only waits.
  void Abort();

  // The number of tasks waiting in the manager's queue (the offered task not
  // counted). Any thread.
  int GetPendingTaskCount() const;

  // The number of workers waiting idle for a task, whose place AddTaskOrRun
  // may take. Any thread; a snapshot that may change at once.
  int GetIdleWorkerCount() const;

  const std::string& Name() const { return name_; }

 private:
  friend tazuerr::Result<std::unique_ptr<WorkerPool>> NewWorkerPool(int numWorkers);
  explicit WorkerPool(int numWorkers);

  RunResult Hand(detail::Entry e, bool may_run_here);
  void PendingQManager();
  void JoinAll();
  bool shutdownStartedLocked() const;
  bool shutdownCompletedLocked() const;
  void setShutdownStartedLocked();
  void setShutdownCompletedLocked();

  const int numWorkers_;
  std::unique_ptr<detail::Channels> ch_;
  std::mutex shutdownSequencer_;  // held by the one Stop that runs
  std::string name_;              // written by Do before any thread starts

  std::mutex wg_mu_;
  std::vector<std::thread> wg_;   // guarded by wg_mu_: the manager and workers
};

// A new pool in state "created"; nothing runs until Do. Fewer than one
// worker is refused with ErrInvalidInput (such a pool would never run a task).
[[nodiscard]] tazuerr::Result<std::unique_ptr<WorkerPool>> NewWorkerPool(int numWorkers);

}  // namespace pool
