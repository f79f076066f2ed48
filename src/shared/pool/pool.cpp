#include "shared/pool/pool.h"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "shared/clog/clog.h"
#include "shared/pool/internal/channels.h"
#include "shared/queueTunsafe/queueTunsafe.h"

namespace pool {
namespace {

constexpr const char kModule[] = "THREADPOOL";
constexpr auto kManagerTick = std::chrono::seconds(30);
constexpr const char kEmptyTaskText[] = "WorkerPool cannot take an empty task reference";

clog::LogFields Log(const char* op) { return clog::LogFields{kModule, op, nullptr}; }

void NameThread(std::thread& t, const std::string& name) {
  // The kernel keeps 15 bytes of a thread name; a failure only loses the name.
  (void)pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

// Only a failing allocation can get here. Without its manager the pool
// cannot go on: kill the workers so Stop and Abort still return. Called with
// mu not held (the manager's lock went with the unwinding).
void ManagerFailed(detail::Channels& ch, const std::string& prefix, const std::string& name, const char* what) {
  Log("STOP").Errorf("%s manager of pool %s failed: %s", prefix, name, what);
  detail::Entry offer;
  queueTunsafe::Queue<detail::Entry> dropped;  // destroyed after the lock is released
  std::lock_guard lock(ch.mu);
  ch.killed = true;
  dropped = detail::DropAllLocked(ch, &offer);
  detail::WakeAllLocked(ch);
}

}  // namespace

tazuerr::Result<std::unique_ptr<WorkerPool>> NewWorkerPool(int numWorkers) {
  if (numWorkers < 1) {
    return std::unexpected(tazuerr::New(tazuerr::ErrInvalidInput,
                                        gofmt::Sprintf("WorkerPool needs at least one worker, got %d", numWorkers)));
  }
  return std::unique_ptr<WorkerPool>(new WorkerPool(numWorkers));
}

WorkerPool::WorkerPool(int numWorkers) : numWorkers_(numWorkers), ch_(std::make_unique<detail::Channels>()) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::shutdownStartedLocked() const { return (ch_->state & detail::kStateShutdownStarted) != 0; }
bool WorkerPool::shutdownCompletedLocked() const { return (ch_->state & detail::kStateShutdownCompleted) != 0; }
void WorkerPool::setShutdownStartedLocked() { ch_->state |= detail::kStateShutdownStarted; }
void WorkerPool::setShutdownCompletedLocked() { ch_->state |= detail::kStateShutdownCompleted; }

tazuerr::Err WorkerPool::Do(const std::string& name) {
  {
    std::lock_guard lock(ch_->mu);
    if (shutdownStartedLocked() || shutdownCompletedLocked()) {
      Log("INIT").Fatalf("WorkerPool in Shutdown progress/complete mode. Cant start now");
    }
    if (ch_->started) {
      Log("INIT").Fatalf("WorkerPool %s already started. Cant start again", name_);
    }
    ch_->started = true;
    name_ = name;
    ch_->name = name;
  }
  try {
    std::lock_guard wg(wg_mu_);
    wg_.reserve(static_cast<size_t>(numWorkers_) + 1);
    ch_->slots.reserve(static_cast<size_t>(numWorkers_));
    for (int i = 1; i <= numWorkers_; ++i) {
      auto slot = std::make_unique<detail::Slot>();
      slot->name = gofmt::Sprintf("%s#%v", name_, i);
      slot->prefix = slot->name + ":";
      ch_->slots.push_back(std::move(slot));
    }
    for (int i = 0; i < numWorkers_; ++i) {
      wg_.emplace_back([this, i] { detail::Work(i, *ch_); });
      NameThread(wg_.back(), ch_->slots[static_cast<size_t>(i)]->name);
    }
    Log("INIT").Debugf("Started all (%v) workers..\n", numWorkers_);
    wg_.emplace_back([this] { PendingQManager(); });
    NameThread(wg_.back(), name_ + " mgr");
  } catch (const std::system_error& e) {
    // The threads that did start end through kill; the pool stays unusable.
    Abort();
    return tazuerr::New(tazuerr::ErrInternalError, gofmt::Sprintf("WorkerPool %s cannot start its threads", name_),
                        tazuerr::Plain(e.what()));
  }
  Log("INIT").Info("Started PendingQManager.. %s", name_);
  return nullptr;
}

tazuerr::Err WorkerPool::AddTask(task::TaskRef t) {
  if (!t) return tazuerr::Plain(kEmptyTaskText);
  return Hand(detail::Entry{std::move(t)}, false).refused;
}

tazuerr::Err WorkerPool::AddTaskOrRun(task::TaskRef t) {
  if (!t) return tazuerr::Plain(kEmptyTaskText);
  return Hand(detail::Entry{std::move(t)}, true).refused;
}

RunResult WorkerPool::RunInPlace(task::Task& t) {
  detail::Waiter w;
  // The pool never owns the caller's task: the entry's reference has no owner.
  return Hand(detail::Entry{task::TaskRef(task::TaskRef(), &t), &w}, true);
}

RunResult WorkerPool::Hand(detail::Entry e, bool may_run_here) {
  detail::Channels& ch = *ch_;
  std::unique_lock lock(ch.mu);
  if (!ch.started && !shutdownStartedLocked()) {
    lock.unlock();
    return {tazuerr::Plain("WorkerPool not started. No tasks can be served yet."), false};
  }
  // The check and the hand-over form one step against Stop (both under mu):
  // a task is either in the pool before the input closes or refused.
  if (shutdownStartedLocked() || shutdownCompletedLocked() || ch.killed) {
    lock.unlock();
    Log("ENQUEUE").Error(kShutdownText);
    return {tazuerr::Plain(kShutdownText), false};
  }
  task::Task& t = *e.task;
  detail::Waiter* const waiter = e.waiter;
  // The task is taken here, on the submitter's thread, as the manager would
  // take it: the same lines in the same order (all under the lock, before a
  // worker can see the task), the same counts, the same queue. The manager
  // thread is left with the ticks and the shutdown.
  Log("INIT").Debugf("Got task %+v on pool %s:\n", t, name_);
  const std::string_view prefix = detail::kManagerPrefix;
  const bool queued = static_cast<bool>(ch.offer);
  const int len = ch.inQ.Len() + (queued ? 1 : 0);
  const uint64_t before = ch.incoming++;
  Log("ENQUEUE").Debugf("%s Incoming task: %+v on pool %s\n", prefix, t, name_);
  int place = -1;
  if (queued) {
    Log("ENQUEUE").Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", prefix, len, before, name_);
    ch.inQ.EnqueueTUnsafe(std::move(e));
    ch.pending.store(len);
  } else {
    Log("ENQUEUE").Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", prefix, len, before,
                          name_);
    ch.pending.store(len);
    place = may_run_here ? detail::TakeIdleLocked(ch) : -1;
    if (place < 0) {
      // One idle worker takes the offer; a busy pool's next free place finds it.
      ch.offer = std::move(e);
      detail::WakeOneLocked(ch);
    } else {
      // An idle worker's place, taken here; inQ is empty while nothing is offered.
      ch.slots[static_cast<size_t>(place)]->lent = true;
      detail::LogMovedLocked(ch, t, ++ch.outgoing, 0);
    }
  }
  if (place < 0) {
    if (waiter == nullptr) return {};
    // Every place is busy: wait in line for one, as the task would.
    waiter->cv.wait(lock, [&] { return waiter->place >= 0 || waiter->dropped; });
    if (waiter->dropped) return {nullptr, true};
    place = waiter->place;
  }
  // A place of the pool, lent to this thread: the task runs here as that
  // worker would run it (its lines, its count), and no other task runs in
  // that place meanwhile, so the pool's bound holds.
  detail::Slot& slot = *ch.slots[static_cast<size_t>(place)];
  lock.unlock();
  detail::RunOne(slot.prefix, t);
  e = detail::Entry{};  // the task's own clean-up, as a worker runs it: outside the lock
  lock.lock();
  ++slot.processed;
  detail::ReturnLocked(ch, place);
  return {};
}

void WorkerPool::PendingQManager() {
  const std::string prefix = detail::kManagerPrefix;
  detail::Channels& ch = *ch_;
  uint64_t lastIn = 0, lastOut = 0;

  try {
    Log("INIT").Debugf("%s Running on pool %s :\n", prefix, name_);
    auto nextTick = std::chrono::steady_clock::now() + kManagerTick;
    std::unique_lock lock(ch.mu);
    for (;;) {
      ch.mgr_cv.wait_until(lock, nextTick, [&] { return ch.killed || ch.in_closed; });
      if (ch.killed) {
        // The offered task and inQ are dropped (destroyed outside the lock).
        detail::Entry dropped;
        queueTunsafe::Queue<detail::Entry> droppedQ = detail::DropAllLocked(ch, &dropped);
        const uint64_t in = ch.incoming, out = ch.outgoing;
        lock.unlock();
        Log("STOP").Infof("%s Received kill request! Out!! on pool %s\n", prefix, name_);
        Log("STOP").Infof("%s Total jobs Incoming: %v on pool %s\n", prefix, in, name_);
        Log("STOP").Infof("%s Total jobs Outgoing: %v on pool %s\n", prefix, out, name_);
        return;
      }
      if (ch.in_closed) {
        // End of input: what no worker took is dropped; closing taskQ ends
        // idle workers now and busy ones after their task.
        detail::Entry dropped;
        queueTunsafe::Queue<detail::Entry> droppedQ = detail::DropAllLocked(ch, &dropped);
        const uint64_t in = ch.incoming, out = ch.outgoing;
        lock.unlock();
        const int left = droppedQ.Len();
        Log("STOP").Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", prefix, in,
                          out, name_);
        if (left > 0) {
          Log("STOP").Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..", left,
                             name_);
        }
        // Only now is taskQ closed: the workers' closing lines follow these.
        lock.lock();
        ch.task_closed = true;
        detail::WakeAllLocked(ch);
        lock.unlock();
        return;
      }
      if (std::chrono::steady_clock::now() >= nextTick) {
        nextTick += kManagerTick;
        if (ch.incoming != lastIn || ch.outgoing != lastOut) {
          lastIn = ch.incoming;
          lastOut = ch.outgoing;
          const int len = ch.inQ.Len();
          lock.unlock();
          Log("KEEPALIVE")
              .Debugf(
                  "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in q %d on pool %s",
                  prefix, lastIn, lastOut, len, name_);
          lock.lock();
        }
      }
    }
  } catch (const std::exception& e) {
    ManagerFailed(ch, prefix, name_, e.what());
  } catch (...) {
    ManagerFailed(ch, prefix, name_, "unknown exception");
  }
}

void WorkerPool::JoinAll() {
  std::lock_guard wg(wg_mu_);
  for (std::thread& t : wg_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void WorkerPool::Stop() {
  Log("STOP").Info("Received stop request");
  std::lock_guard seq(shutdownSequencer_);
  {
    std::lock_guard lock(ch_->mu);
    if (shutdownCompletedLocked()) return;
    setShutdownStartedLocked();
    ch_->in_closed = true;
    ch_->mgr_cv.notify_one();
  }
  JoinAll();
  {
    std::lock_guard lock(ch_->mu);
    setShutdownCompletedLocked();
  }
  Log("STOP").Debug("Everyone stopped!!");
}

void WorkerPool::Abort() {
  {
    std::lock_guard lock(ch_->mu);
    ch_->killed = true;
    ch_->mgr_cv.notify_all();
    detail::WakeAllLocked(*ch_);
  }
  Log("STOP").Info("Abort!");
  JoinAll();
  Log("STOP").Debug("Everyone stopped!!");
}

int WorkerPool::GetPendingTaskCount() const { return ch_->pending.load(); }

int WorkerPool::GetIdleWorkerCount() const {
  std::lock_guard lock(ch_->mu);
  return static_cast<int>(ch_->idle.size());
}

}  // namespace pool
