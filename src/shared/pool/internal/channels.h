// The hand-over points of one pool. They share one lock so that the manager
// and the workers can wait on several of them at once (Go's select); each role
// has its own condition variable so a change wakes only who cares.
//
// The pending queue sits behind the same lock: the submitter appends to it
// (or makes its task the offer and wakes one idle worker), and the worker
// that takes the offered task moves the queue's head into the offer at once.
// No task passes through the manager thread; the order and the log lines
// stay the manager's.
//
// Every worker waits on its own condition variable, so a wake-up reaches the
// idle worker it was meant for. A submitter may also take an idle worker's
// place and run its task itself (AddTaskOrRun, RunInPlace): that worker is
// lent and sleeps on until its place is given back. A RunInPlace caller that
// finds no free place queues an entry for itself like any task; the place
// that takes that entry is lent to the caller, who is woken to run its task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/queueTunsafe/queueTunsafe.h"
#include "shared/task/task.h"

namespace pool::detail {

inline constexpr int kStateCreated = 1;
inline constexpr int kStateShutdownStarted = 2;
inline constexpr int kStateShutdownCompleted = 4;

// The prefix of the hand-over lines: they are the manager's lines, whichever
// thread writes them (submitter, worker or the manager itself).
inline constexpr char kManagerPrefix[] = "PendingQManager:";

struct Waiter;

// A waiting task: the offer or an element of inQ.
struct Entry {
  task::TaskRef task;        // for a waiter, a reference that does not own the caller's task
  Waiter* waiter = nullptr;  // set when a RunInPlace caller waits for a place to run task in
  explicit operator bool() const { return task != nullptr; }
};

// A RunInPlace caller waiting for a place. Lives on the caller's stack; the
// pool touches it only under mu, and the caller returns only once a place
// was given (place >= 0) or the entry was dropped.
struct Waiter {
  std::condition_variable cv;
  int place = -1;        // guarded by mu: the place lent to it
  bool dropped = false;  // guarded by mu: the pool stopped before a place came
};

// One worker's place in the pool.
struct Slot {
  std::string name;            // "<pool>#<i>"; set before the worker starts
  std::string prefix;          // name + ":", its lines' prefix
  std::condition_variable cv;  // the worker waits here
  bool woken = false;          // guarded by mu: picked from the idle list
  bool listed = false;         // guarded by mu: on the idle list
  bool lent = false;           // guarded by mu: a submitter runs a task in its place
  uint64_t processed = 0;      // guarded by mu: tasks run in this place
};

struct Channels {
  std::mutex mu;

  // internalQ: AddTask takes the task itself under mu (what the manager
  // did on receipt), so a submitter never waits for another thread.
  bool in_closed = false;          // guarded by mu
  std::condition_variable mgr_cv;  // the manager waits here (ticks, stop, kill)

  // taskQ: the one offered task, always older than everything in inQ.
  Entry offer;                // guarded by mu
  bool task_closed = false;   // guarded by mu
  // The workers' places (fixed once Do started them) and the indices of the
  // idle ones, the most recently idle last.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<int> idle;  // guarded by mu

  // kill: once true, the manager and every idle worker end.
  bool killed = false;  // guarded by mu

  // The waiting tasks and the manager's counts.
  queueTunsafe::Queue<Entry> inQ;  // guarded by mu
  uint64_t incoming = 0;           // guarded by mu
  uint64_t outgoing = 0;           // guarded by mu
  std::atomic<int> pending{0};     // inQ's length, for any reader

  std::string name;  // the pool's name; set by Do before any thread starts

  int state = kStateCreated;  // guarded by mu; bits are only added
  bool started = false;       // guarded by mu; Do ran
};

// Picks the most recently idle worker and wakes it; false when none is
// idle. mu held (the notification needs no lock, but is cheap under it).
bool WakeOneLocked(Channels& ch);
// Wakes every worker, for a stop or kill. mu held.
void WakeAllLocked(Channels& ch);
// Puts worker index on the idle list (once). mu held.
void ListIdleLocked(Channels& ch, int index);
// Takes the most recently idle worker off the list: its index, or -1 when
// none is idle. mu held.
int TakeIdleLocked(Channels& ch);
// Gives a lent worker's place back: to the caller waiting in the offer, or
// to its worker, which takes the offer (or ends, when the pool stops) or
// waits idle again. mu held.
void ReturnLocked(Channels& ch, int index);

// Takes the offer into taskQ: counts it, moves inQ's head into the offer
// (waking an idle worker for it) and writes the DEQUEUE lines. They are
// written under mu, so they come before the task's own lines whichever
// thread runs it, and a waiter named in them is still there. The offer must
// be set. mu held.
Entry TakeOfferLocked(Channels& ch);
// The DEQUEUE line of a task taken with outgoing count out while pending
// tasks waited. mu held.
void LogMovedLocked(const Channels& ch, const task::Task& t, uint64_t out, int pending);
// Lends place index to the waiter and wakes it. mu held.
void GrantLocked(Channels& ch, int index, Waiter& w);
// Empties the offer and inQ for a stop or kill and wakes their waiters,
// which return without running. Returns inQ's entries, to be destroyed
// outside the lock with the returned offer in *offer. mu held.
queueTunsafe::Queue<Entry> DropAllLocked(Channels& ch, Entry* offer);

// Runs one task in the place named by prefix ("<worker>:") with the lines a
// worker writes around it. A throwing task is logged, never passed on.
void RunOne(const std::string& prefix, task::Task& t);

// The body of worker index's thread: runs offered tasks until taskQ closes
// or kill is set. Never throws.
void Work(int index, Channels& ch);

// Go's rendering of a duration ("1.5ms", "2m3.25s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pool::detail
