// The hand-over points of one pool. They share one lock so that the manager
// and the workers can wait on several of them at once (Go's select); each role
// has its own condition variable so a change wakes only who cares.
//
// The pending queue sits behind the same lock: the submitter appends to it
// (or makes its task the offer and wakes one idle worker), and the worker
// that takes the offered task moves the queue's head into the offer at once.
// No task passes through the manager thread; the order and the log lines
// stay the manager's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "shared/queueTunsafe/queueTunsafe.h"
#include "shared/task/task.h"

namespace pool::detail {

inline constexpr int kStateCreated = 1;
inline constexpr int kStateShutdownStarted = 2;
inline constexpr int kStateShutdownCompleted = 4;

struct Channels {
  std::mutex mu;

  // internalQ: AddTask takes the task itself under mu (what the manager
  // did on receipt), so a submitter never waits for another thread.
  bool in_closed = false;          // guarded by mu
  std::condition_variable mgr_cv;  // the manager waits here (ticks, stop, kill)

  // taskQ: the one offered task, always older than everything in inQ.
  task::TaskRef offer;        // guarded by mu
  bool task_closed = false;   // guarded by mu
  std::condition_variable worker_cv;
  int idle_workers = 0;  // guarded by mu: workers waiting on worker_cv

  // kill: once true, the manager and every idle worker end.
  bool killed = false;  // guarded by mu

  // The waiting tasks and the manager's counts.
  queueTunsafe::Queue<task::TaskRef> inQ;  // guarded by mu
  uint64_t incoming = 0;                   // guarded by mu
  uint64_t outgoing = 0;                   // guarded by mu
  std::atomic<int> pending{0};             // inQ's length, for any reader

  std::string name;  // the pool's name; set by Do before any thread starts

  int state = kStateCreated;  // guarded by mu; bits are only added
  bool started = false;       // guarded by mu; Do ran
};

// The body of one worker thread: runs offered tasks until taskQ closes or
// kill is set. Never throws.
void Work(const std::string& name, Channels& ch);

// Go's rendering of a duration ("1.5ms", "2m3.25s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pool::detail
