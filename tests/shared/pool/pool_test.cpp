/*
 * Drives a worker pool through its public calls and judges it by return values, by which thread
 * ran a task, and by the exact text of its log lines. Most tests capture the log, start a named
 * pool, park a worker on a gate so that the queue stands still, check the counts, open the gate
 * and stop the pool. Changing a log message in the pool therefore breaks tests here. The capture
 * is declared before the pool, so it outlives the pool's threads. Tasks mostly capture locals by
 * reference, so a test has to wait for them or stop the pool before it returns.
 */
#include "shared/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"
#include "shared/pool/alloc_count.h"

namespace {

using pool::NewWorkerPool;
using pool::WorkerPool;

// Collects every log line written while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, which is why the destructor takes it out again. Each
  // line is copied into a string of its own, so nothing depends on the logger's buffer after the
  // call.
  LogCapture() {
    clog::ResetForTesting();
    clog::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { clog::SetSinkForTesting(nullptr); }

  // Gives a copy made under the lock, so a test can index the lines while the pool goes on
  // writing. Its size also serves as a bookmark for later ranges.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines that contain the part, not occurrences, and matches substrings: "processed 1"
  // also counts a line with "processed 10". Tests add trailing text where that matters.
  int Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // The sum of the workers' closing counts ("Total jobs processed N").
  int JobsProcessed() const {
    std::lock_guard lock(mu_);
    int sum = 0;
    for (const std::string& l : lines_) {
      // 21 is the length of the searched text with its final space, so the substring begins at the
      // number. stoi stops at the first character that is not a digit, so the rest of the line
      // does no harm.
      if (const size_t at = l.find("Total jobs processed "); at != std::string::npos)
        sum += std::stoi(l.substr(at + 21));
    }
    return sum;
  }
  // Looks at the lines already stored first, so a line written before the call counts too. There
  // is no timeout: a message that never comes hangs the test.
  void WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
    });
  }

 private:
  // Guards lines_; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A gate tasks wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never set back, so a Wait that comes after Open returns at once.
  bool open_ = false;
};

// Counts up to a target and lets the test wait for it.
class Counter {
 public:
  // Notifies with the mutex still held: a waiter cannot get past its wait, and perhaps destroy a
  // local Counter, before notify_all has been called.
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Waits for at least n, so counts that have already gone past the target pass as well.
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int Value() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Waits for the first Add only and returns false if d runs out before it. Used where a hang has
  // to become a failure.
  bool WaitWithin(std::chrono::seconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return n_ >= 1; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Adapts a plain function to the task interface. The arguments of Execute are ignored, and an
// exception from the function passes through to whoever runs the task.
class FuncTask final : public task::Task {
 public:
  FuncTask(std::string name, std::function<void()> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  void Execute(std::vector<std::any>) override { fn_(); }
  // The log shows both forms and tests match on them: a task named a is "{Name:a}" with plus and
  // "{a}" without.
  std::string Describe(bool plus) const override { return plus ? "{Name:" + name_ + "}" : "{" + name_ + "}"; }

 private:
  std::string name_;
  std::function<void()> fn_;
};

// The task owns the function but not what the function captured by reference; those locals must
// live until the task has run or was dropped.
task::TaskRef Fn(std::string name, std::function<void()> fn) {
  return std::make_shared<FuncTask>(std::move(name), std::move(fn));
}

// Creates the pool and starts it under the name that its log lines carry. It uses EXPECT because
// gtest's ASSERT macros return without a value and so cannot stand in a function that returns one.
std::unique_ptr<WorkerPool> Started(int workers, const std::string& name) {
  auto p = NewWorkerPool(workers);
  EXPECT_TRUE(p.has_value());
  if (!p) return nullptr;
  EXPECT_EQ((*p)->Do(name), nullptr);
  return std::move(*p);
}

// Waits until n workers wait idle, so that AddTaskOrRun finds a place to take.
void WaitForIdle(const WorkerPool& p, int n) {
  while (p.GetIdleWorkerCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The refusal comes from creation itself, before Do; 0 is the boundary and the negative values lie
// beyond it.
TEST(WorkerPoolTest, NewWorkerPoolRefusesFewerThanOneWorker) {
  for (int n : {0, -1, -100}) {
    auto p = NewWorkerPool(n);
    ASSERT_FALSE(p.has_value()) << n;
    EXPECT_EQ(tazuerr::CodeOf(p.error()), tazuerr::ErrorCodeT(tazuerr::ErrInvalidInput)) << n;
  }
}

TEST(WorkerPoolTest, RunsTasksInTheOrderAdded) {
  LogCapture log;
  auto p = Started(1, "order");
  Gate gate;
  Counter started, done;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_EQ(p->AddTask(Fn("blocker",
                          [&] {
                            started.Add();
                            gate.Wait();
                          })),
            nullptr);
  started.WaitFor(1);  // the only worker is busy now
  // With the worker held at the gate none of these can start, so the whole line builds up before
  // the first one runs.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(p->AddTask(Fn("t" + std::to_string(i),
                            [&, i] {
                              std::lock_guard lock(mu);
                              order.push_back(i);
                              done.Add();
                            })),
              nullptr);
  }
  // t1 is offered, t2..t5 wait in the queue.
  EXPECT_EQ(p->GetPendingTaskCount(), 4);
  // The manager writes its line after the hand-over completed.
  log.WaitFor("Queued the task in pending. len=4 Incoming=5 of pool order");
  gate.Open();
  done.WaitFor(5);
  p->Stop();
  // Read without mu: done.WaitFor(5) returns only after the fifth push_back, and no later task
  // writes to it.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  // Six tasks left the manager: the blocker as Outgoing=1, then t1 to t5 as 2 to 6.
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(log.Count("Outgoing=" + std::to_string(i) + " and pending"), 1) << i;
  }
  // Four tasks were pending, t2 to t5; taking t2 out leaves t3, t4 and t5, hence length=3.
  EXPECT_EQ(log.Count("Schduling next task out of pending to taskQ. task={t2} inq length=3"), 1);
}

TEST(WorkerPoolTest, StopWaitsForTheRunningTaskAndDropsQueuedOnes) {
  LogCapture log;
  auto p = Started(1, "drain");
  Gate gate;
  Counter started;
  std::atomic<bool> longDone{false};
  std::atomic<int> ranQueued{0};
  ASSERT_EQ(p->AddTask(Fn("long",
                          [&] {
                            started.Add();
                            gate.Wait();
                            longDone = true;
                          })),
            nullptr);
  started.WaitFor(1);
  std::vector<task::ResultFuture<int>> futures;
  for (int i = 0; i < 3; ++i) {
    auto [t, f] = task::NewResultTask<int>([&] {
      ++ranQueued;
      return tazuerr::Result<int>(1);
    });
    ASSERT_EQ(p->AddTask(std::move(t)), nullptr);
    futures.push_back(f);
  }
  // Three tasks were added behind the running one: the first is on offer to the worker and the
  // other two are pending.
  ASSERT_EQ(p->GetPendingTaskCount(), 2);

  // Stop blocks until the running task ends, and that task waits for the gate, so Stop needs a
  // thread of its own. The awaited log line shows that the shutdown began while the task was still
  // running.
  std::thread stopper([&] { p->Stop(); });
  log.WaitFor("Input channel got closed");
  EXPECT_FALSE(longDone.load());
  gate.Open();
  stopper.join();

  EXPECT_TRUE(longDone.load());
  EXPECT_EQ(ranQueued.load(), 0);
  // Only the two pending tasks are in the DATALOSS count; the one on offer is dropped too but not
  // counted there. In tasks is the long one plus three, 4; only the long one went out, 1.
  EXPECT_EQ(log.Count("DATALOSS: 2 tasks pending in the in-memory queue of drain"), 1);
  EXPECT_EQ(log.Count("In tasks: 4, Out tasks: 1 on pool drain"), 1);
  // Every waiter learns its task was dropped instead of waiting for ever.
  for (auto& f : futures) {
    auto r = f.Wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tazuerr::Text(r.error()), task::kDroppedText);
  }
  EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
}

TEST(WorkerPoolTest, StopOnIdlePoolEndsEveryWorker) {
  LogCapture log;
  auto p = Started(3, "idle");
  p->Stop();
  EXPECT_EQ(log.Count("Received stop request"), 1);
  EXPECT_EQ(log.Count("Input channel got closed, exiting. In tasks: 0, Out tasks: 0 on pool idle"), 1);
  EXPECT_EQ(log.Count("DATALOSS"), 0);
  // A normal stop writes these closing lines at level error, and a worker that ran nothing still
  // reports its 0.
  for (int i = 1; i <= 3; ++i) {
    const std::string w = "idle#" + std::to_string(i) + ": ";
    EXPECT_EQ(log.Count("level=\"error\" msg=\"" + w + "taskQ closed. Out!"), 1) << w;
    EXPECT_EQ(log.Count("level=\"error\" msg=\"" + w + "Total jobs processed 0"), 1) << w;
  }
  EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
}

TEST(WorkerPoolTest, AddTaskAfterStopIsRefused) {
  LogCapture log;
  auto p = Started(2, "after");
  p->Stop();
  std::atomic<bool> ran{false};
  // The refusal is the return value alone: the task is not run, and it is not left in the queue
  // either.
  tazuerr::Err err = p->AddTask(Fn("late", [&] { ran = true; }));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), pool::kShutdownText);
  EXPECT_EQ(tazuerr::AsError(err), nullptr);  // a plain error, no code
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(p->GetPendingTaskCount(), 0);
}

TEST(WorkerPoolTest, AddTaskAfterAbortIsRefusedInsteadOfBlocking) {
  LogCapture log;
  auto p = Started(2, "aborted");
  p->Abort();
  EXPECT_EQ(log.Count("Received kill request! Out!! on pool aborted"), 1);
  // Two matches for a pool of two workers, besides the single kill request line checked above.
  EXPECT_EQ(log.Count("kill channel! Bailing out..."), 2);
  tazuerr::Err err = p->AddTask(Fn("late", [] {}));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), pool::kShutdownText);
  p->Abort();  // a second Abort only waits
  p->Stop();   // and Stop after Abort returns
}

TEST(WorkerPoolTest, ConcurrentStopsShutDownOnce) {
  LogCapture log;
  auto p = Started(2, "twice");
  std::thread a([&] { p->Stop(); });
  std::thread b([&] { p->Stop(); });
  a.join();
  b.join();
  // Both callers log their request, but the shutdown itself completes once; the two joins show
  // that neither caller is left hanging.
  EXPECT_EQ(log.Count("Received stop request"), 2);
  EXPECT_EQ(log.Count("Everyone stopped!!"), 1);
}

TEST(WorkerPoolTest, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  LogCapture log;
  auto p = Started(1, "throws");
  Counter done;
  ASSERT_EQ(p->AddTask(Fn("bad",
                          [&] {
                            done.Add();
                            throw std::runtime_error("task blew up");
                          })),
            nullptr);
  // The exception of a result task ends up in its future as an error, while that of a plain task,
  // like bad, shows up in the worker's log line.
  auto [t, f] = task::NewResultTask<int>([]() -> tazuerr::Result<int> { throw std::logic_error("inner"); });
  ASSERT_EQ(p->AddTask(std::move(t)), nullptr);
  ASSERT_EQ(p->AddTask(Fn("good", [&] { done.Add(); })), nullptr);
  // bad adds before it throws and good adds once, which makes two. The result task is awaited
  // through its future instead.
  done.WaitFor(2);
  auto r = f.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()), "task failed: inner");
  p->Stop();
  EXPECT_EQ(log.Count("level=\"error\" msg=\"throws#1: Task {bad} failed with an exception: task blew up"), 1);
  // Tasks that threw count as processed: bad, the result task and good make 3, all on the same
  // worker.
  EXPECT_EQ(log.Count("throws#1: Total jobs processed 3"), 1);
}

TEST(WorkerPoolTest, NoTaskLostFromManySubmitters) {
  LogCapture log;
  constexpr int kThreads = 16;
  constexpr int kPerThread = 625;  // 10000 in all
  auto p = Started(4, "many");
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  Counter done;
  std::vector<std::thread> submitters;
  std::atomic<int> refused{0};
  for (int s = 0; s < kThreads; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives every submission its own slot: s=2, i=3 is 1253, and the last one, s=15, i=624, is
        // 9999.
        const int id = s * kPerThread + i;
        if (p->AddTask(Fn("n", [&, id] {
              runs[id].fetch_add(1);
              done.Add();
            })) != nullptr) {
          ++refused;
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  // Joining the submitters only proves that the tasks were handed over. Stop drops what is still
  // queued, so all the runs have to be awaited first.
  done.WaitFor(kThreads * kPerThread);
  p->Stop();
  EXPECT_EQ(refused.load(), 0);
  // Exactly one run per slot: 0 would be a lost task and 2 a task run twice, which a mere total
  // could hide.
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(log.Count("In tasks: 10000, Out tasks: 10000 on pool many"), 1);
}

TEST(WorkerPoolTest, TwoPoolsStoppedInOrderKeepLateEvents) {
  LogCapture log;
  auto store = Started(3, "metadata");
  auto events = Started(2, "Metadata Event");
  Counter eventsRun, storeRun;
  std::atomic<int> refused{0};
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(store->AddTask(Fn("store",
                                [&] {
                // The event is queued by the store task itself, as late as possible.
                                  if (events->AddTask(Fn("event", [&] { eventsRun.Add(); })) != nullptr) ++refused;
                                  // Counted after the event was handed over, so storeRun reaching
                                  // 50 means that all 50 events are with the other pool.
                                  storeRun.Add();
                                })),
              nullptr);
  }
  storeRun.WaitFor(kTasks);
  // The store pool has to stop first because its tasks add to the event pool. The other way round,
  // a late store task would have its event refused.
  store->Stop();
  // The event pool still takes work after the store pool stopped.
  ASSERT_EQ(events->AddTask(Fn("event", [&] { eventsRun.Add(); })), nullptr);
  // 50 events from the store tasks and the one added after the store pool stopped.
  eventsRun.WaitFor(kTasks + 1);
  events->Stop();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(eventsRun.Value(), kTasks + 1);
  EXPECT_NE(events->AddTask(Fn("event", [] {})), nullptr);
}

// The messages of lines [from, to), with what differs between two runs of a
// task taken out: its name, its address, the worker's number, the counts and
// the time.
std::vector<std::string> Messages(const std::vector<std::string>& lines, size_t from, size_t to,
                                  const std::string& task) {
  std::vector<std::string> out;
  for (size_t i = from; i < to && i < lines.size(); ++i) {
    std::string msg = lines[i].substr(lines[i].find("msg=\"") + 5);
    msg = msg.substr(0, msg.find("\" source="));
    // Cuts off the measured time but keeps the 13 characters of "Elapsed time:" itself.
    if (const size_t e = msg.find("Elapsed time:"); e != std::string::npos) msg.resize(e + 13);
    std::string named;
    // Replaces every occurrence of the task's name with T. The name must not be empty: an empty
    // match would never move at forward.
    for (size_t at = 0;;) {
      const size_t hit = msg.find(task, at);
      named.append(msg, at, hit == std::string::npos ? std::string::npos : hit - at);
      if (hit == std::string::npos) break;
      named += 'T';
      at = hit + task.size();
    }
    msg = named;
    std::string norm;
    for (size_t k = 0; k < msg.size(); ++k) {
      // A digit swallows the letters and digits that follow it and becomes one N, so an address
      // such as 0x7f3a turns into N and here#2 into here#N. Words that do not begin with a digit
      // stay whole.
      if (std::isdigit(static_cast<unsigned char>(msg[k]))) {
        while (k + 1 < msg.size() && std::isalnum(static_cast<unsigned char>(msg[k + 1]))) ++k;
        norm += 'N';
      } else {
        norm += msg[k];
      }
    }
    out.push_back(norm);
  }
  return out;
}

TEST(WorkerPoolTest, AddTaskOrRunRunsHereInAnIdleWorkersPlace) {
  LogCapture log;
  auto p = Started(2, "here");
  // The workers wait idle only once their threads got going.
  log.WaitFor("Running: here#1");
  log.WaitFor("Running: here#2");
  log.WaitFor("PendingQManager: Running on pool here");
  int probes = 0;
  // Probes until one runs on this thread, which shows that a worker's place can be borrowed. A
  // default thread id equals no running thread's, so at least one probe is made; 2000 tries bound
  // the loop.
  for (std::thread::id probe_on; probe_on != std::this_thread::get_id() && probes < 2000; ++probes) {
    Counter done;
    ASSERT_EQ(p->AddTaskOrRun(Fn("probe",
                                 [&] {
                                   probe_on = std::this_thread::get_id();
                                   done.Add();
                                 })),
              nullptr);
    done.WaitFor(1);
    if (probe_on != std::this_thread::get_id()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread::id ran_on;
  // The line counts before and after a run mark its range in the log: inline covers before_here up
  // to before_handed, and handed covers before_handed up to after.
  const size_t before_here = log.Lines().size();
  ASSERT_EQ(p->AddTaskOrRun(Fn("inline", [&] { ran_on = std::this_thread::get_id(); })), nullptr);
  EXPECT_EQ(ran_on, std::this_thread::get_id()) << "it ran before AddTaskOrRun returned, on this thread";
  const size_t before_handed = log.Lines().size();
  // The elapsed time is the last line of a run. Once this count rises, the handed task's lines are
  // complete and ran_on can be read.
  const int elapsed = log.Count("Elapsed time:");
  ASSERT_EQ(p->AddTask(Fn("handed", [&] { ran_on = std::this_thread::get_id(); })), nullptr);
  while (log.Count("Elapsed time:") == elapsed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  const size_t after = log.Lines().size();
  p->Stop();
  // The same lines, in the same order, as a worker writes for a task.
  const auto lines = log.Lines();
  const auto here = Messages(lines, before_here, before_handed, "inline");
  const auto handed = Messages(lines, before_handed, after, "handed");
  EXPECT_EQ(here, handed);
  EXPECT_EQ(here.size(), 6u);
  // All probes plus the inline and the handed task: with one probe, 3.
  const int in = probes + 2;
  EXPECT_EQ(log.Count(gofmt::Sprintf("In tasks: %d, Out tasks: %d on pool here", in, in)), 1);
  // Each place's count includes what ran in it.
  EXPECT_EQ(log.JobsProcessed(), in);
}

TEST(WorkerPoolTest, AddTaskOrRunKeepsTheBoundAndTheOrder) {
  LogCapture log;
  auto p = Started(1, "bound");
  Gate gate;
  Counter started, done;
  ASSERT_EQ(p->AddTask(Fn("blocker",
                          [&] {
                            started.Add();
                            gate.Wait();
                          })),
            nullptr);
  started.WaitFor(1);
  // The only place is taken: these wait, in order, for the worker.
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(p->AddTaskOrRun(Fn("t" + std::to_string(i),
                                 [&, i] {
                                   std::lock_guard lock(mu);
                                   order.push_back(i);
                                   threads.push_back(std::this_thread::get_id());
                                   done.Add();
                                 })),
              nullptr);
  }
  // Each call returned without running its task: with no idle place the tasks were queued, not run
  // beyond the bound on this thread.
  EXPECT_EQ(done.Value(), 0);
  // t1 is on offer to the busy worker; t2 and t3 are pending.
  EXPECT_EQ(p->GetPendingTaskCount(), 2);
  gate.Open();
  done.WaitFor(3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());

  // Many submitters: never more tasks at once than workers.
  auto wide = Started(3, "wide");
  std::atomic<int> running{0}, most{0}, ran{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 16; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto [t, f] = task::NewResultTask<int>([&] {
          const int now = ++running;
          int seen = most.load();
          // Raises most to now unless it is already as high. A failed exchange reloads seen, so
          // the loop ends when this thread wins or another has stored an equal or larger value.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --running;
          ++ran;
          return tazuerr::Result<int>(1);
        });
        ASSERT_EQ(wide->AddTaskOrRun(std::move(t)), nullptr);
        // Waiting here gives each submitter at most one open task, so 16 submitters compete for 3
        // places all the time.
        ASSERT_TRUE(f.Wait().has_value());
      }
    });
  }
  for (auto& t : submitters) t.join();
  wide->Stop();
  p->Stop();
  EXPECT_EQ(ran.load(), 3200);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(log.Count("In tasks: 3200, Out tasks: 3200 on pool wide"), 1);
}

TEST(WorkerPoolTest, ALentPlaceHoldsItsTaskAndStopWaitsForIt) {
  LogCapture log;
  auto p = Started(1, "lent");
  // Runs a task through AddTaskOrRun on a thread of its own once the one
  // worker waits idle; the task must run on that thread, in the lent place.
  auto runLent = [&](const std::string& name, std::function<void()> body) {
    // Without an idle worker AddTaskOrRun would queue the task, and it would then run on the
    // worker's thread instead of this one.
    WaitForIdle(*p, 1);
    return std::thread([&p, name, body = std::move(body)] {
      std::thread::id ran_on;
      Counter done;
      EXPECT_EQ(p->AddTaskOrRun(Fn(name,
                                   [&] {
                                     ran_on = std::this_thread::get_id();
                                     body();
                                     done.Add();
                                   })),
                nullptr);
      done.WaitFor(1);  // at once when it ran here; a worker's run is awaited
      EXPECT_EQ(ran_on, std::this_thread::get_id()) << name << " ran on a worker, not in a lent place";
    });
  };
  Gate gate;
  Counter started, later;
  std::thread runner = runLent("here", [&] {
    started.Add();
    gate.Wait();
  });
  started.WaitFor(1);
  // The one place is lent: a task handed over now waits for it.
  ASSERT_EQ(p->AddTask(Fn("later", [&] { later.Add(); })), nullptr);
  // The pause gives a wrongly started task time to show itself. If it is too short the test may
  // miss a fault, but it cannot fail a correct pool.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(later.Value(), 0);
  gate.Open();
  runner.join();
  later.WaitFor(1);

  // Stop while a task runs in the lent place: it returns only after it.
  Gate gate2;
  Counter started2;
  std::atomic<bool> finished{false}, stopped{false};
  std::thread runner2 = runLent("here2", [&] {
    started2.Add();
    gate2.Wait();
    finished = true;
  });
  started2.WaitFor(1);
  std::thread stopper([&] {
    p->Stop();
    stopped = true;
  });
  // From here on Stop is under way, so stopped staying false is due to the lent place and not to a
  // thread that has yet to start.
  log.WaitFor("Input channel got closed");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load());
  gate2.Open();
  runner2.join();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(log.Count("lent#1: taskQ closed. Out!"), 1);
  // here, later and here2: runs in the lent place are added to the count of the worker that lent
  // it.
  EXPECT_EQ(log.Count("lent#1: Total jobs processed 3"), 1);
  EXPECT_NE(p->AddTaskOrRun(Fn("late", [] {})), nullptr);
}

// Holds the place of a one-worker pool with a task that waits until Release.
// Lives longer than the pool's run of its task.
class Blocker {
 public:
  // Returns only once the task is running, so after construction the pool's one place is taken and
  // whatever is added next has to wait.
  explicit Blocker(WorkerPool& p) {
    EXPECT_EQ(p.AddTask(Fn("blocker",
                           [this] {
                             started_.Add();
                             gate_.Wait();
                             done_ = true;
                           })),
              nullptr);
    started_.WaitFor(1);
  }
  // Has to be called before Stop or Abort is joined, since both wait for the running task.
  void Release() { gate_.Open(); }
  bool Done() const { return done_.load(); }

 private:
  Gate gate_;
  Counter started_;
  std::atomic<bool> done_{false};
};

// A task that records its name and the thread it ran on.
struct Ran {
  std::mutex mu;
  std::vector<std::string> names;        // guarded by mu, in the order run
  std::vector<std::thread::id> threads;  // guarded by mu
  Counter count;

  // The task captures this object by pointer, so the Ran must outlive its runs. It counts after
  // recording, so once count reaches n at least n entries are in the lists.
  task::TaskRef Task(const std::string& name) {
    return Fn(name, [this, name] {
      {
        std::lock_guard lock(mu);
        names.push_back(name);
        threads.push_back(std::this_thread::get_id());
      }
      count.Add();
    });
  }
  // Gives the first run under that name, or the default id if there was none.
  std::thread::id ThreadOf(const std::string& name) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return threads[i];
    }
    return {};
  }
};

// A caller of RunInPlace on a thread of its own; Join gives its answer.
class InPlaceCaller {
 public:
  // t_ keeps the task alive for the whole call, since RunInPlace gets only a reference. The id and
  // the result are written before done_.Add, which lets Join read them without a lock of their
  // own.
  InPlaceCaller(WorkerPool& p, task::TaskRef t)
      : t_(std::move(t)), th_([this, &p] {
          id_ = std::this_thread::get_id();
          result_ = p.RunInPlace(*t_);
          done_.Add();
        }) {}
  // A caller that never comes back fails here instead of hanging the test.
  pool::RunResult Join() {
    if (!done_.WaitWithin(std::chrono::seconds(10))) {
      // Aborts because there is no way on: joining the stuck thread would hang, and destroying a
      // thread that was not joined ends the process anyway.
      ADD_FAILURE() << "RunInPlace did not return";
      std::abort();
    }
    th_.join();
    return result_;
  }
  // Meaningful only after Join, as the thread writes id_ without a lock.
  std::thread::id Id() const { return id_; }

 private:
  task::TaskRef t_;
  pool::RunResult result_;
  std::thread::id id_;
  Counter done_;
  std::thread th_;  // last: it starts once the rest is there
};

TEST(WorkerPoolTest, RunInPlaceWaitsInLineAndRunsOnTheCallersThread) {
  LogCapture log;
  auto p = Started(1, "line");
  Blocker blocker(*p);
  // The only place is busy: callers and handed-over tasks wait in one line.
  Ran ran;
  // Waiting for the Incoming line of each caller before adding the next task fixes the order of
  // the line as a, b, c, d.
  InPlaceCaller a(*p, ran.Task("a"));
  log.WaitFor("Incoming task: {Name:a}");
  ASSERT_EQ(p->AddTask(ran.Task("b")), nullptr);
  InPlaceCaller c(*p, ran.Task("c"));
  log.WaitFor("Incoming task: {Name:c}");
  ASSERT_EQ(p->AddTask(ran.Task("d")), nullptr);
  // a is on offer; b, c and d are pending.
  EXPECT_EQ(p->GetPendingTaskCount(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.count.Value(), 0) << "a caller ran while every place was busy";
  const size_t before = log.Lines().size();
  blocker.Release();
  EXPECT_TRUE(a.Join().Ran());
  EXPECT_TRUE(c.Join().Ran());
  ran.count.WaitFor(4);
  p->Stop();
  const size_t after = log.Lines().size();
  EXPECT_EQ(ran.names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ran.ThreadOf("a"), a.Id());
  EXPECT_EQ(ran.ThreadOf("c"), c.Id());
  // b and d were handed over, so the worker runs them, in between and after the runs on the
  // callers' threads.
  EXPECT_NE(ran.ThreadOf("b"), a.Id());
  EXPECT_NE(ran.ThreadOf("b"), c.Id());
  EXPECT_NE(ran.ThreadOf("d"), c.Id());
  // The lines of a caller's run are a worker's: hand-over, receipt, time,
  // with the counts in arrival order.
  const auto lines = log.Lines();
  std::vector<std::string> seen;
  for (size_t i = before; i < after; ++i) {
    for (const char* part : {"Moved task out of pending", "line#1: Received task", "line#1: Elapsed time"}) {
      if (lines[i].find(part) != std::string::npos) seen.push_back(part);
    }
  }
  std::vector<std::string> want{"line#1: Elapsed time"};  // the blocker's end
  for (int i = 0; i < 4; ++i) {
    want.insert(want.end(), {"Moved task out of pending", "line#1: Received task", "line#1: Elapsed time"});
  }
  EXPECT_EQ(seen, want);
  // The blocker went out as 1, so a is 2, b is 3, c is 4 and d is 5.
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(log.Count(gofmt::Sprintf("task={%s} Outgoing=%d", name, 2 + (name[0] - 'a'))), 1) << name;
  }
  // The blocker and the four others. Even runs on a caller's thread are logged under line#1, the
  // worker whose place they used.
  EXPECT_EQ(log.Count("line#1: Received task:0x"), 5);
  EXPECT_EQ(log.Count("In tasks: 5, Out tasks: 5 on pool line"), 1);
  EXPECT_EQ(log.Count("line#1: Total jobs processed 5"), 1);
}

TEST(WorkerPoolTest, RunInPlaceKeepsTheBound) {
  LogCapture log;
  constexpr int kWorkers = 3, kCallers = 16, kEach = 200;
  auto p = Started(kWorkers, "bounded");
  std::atomic<int> running{0}, most{0}, elsewhere{0}, handedRan{0};
  auto body = [&](bool mustBeHere, std::thread::id here) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (mustBeHere && std::this_thread::get_id() != here) ++elsewhere;
    std::this_thread::yield();
    --running;
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      const auto here = std::this_thread::get_id();
      for (int i = 0; i < kEach; ++i) {
        // Caller 0 hands over every fourth task, 50 of its 200, so the bound is tested with both
        // kinds in one line.
        if (c == 0 && i % 4 == 0) {
          // Tasks handed over share the line and the places.
          ASSERT_EQ(p->AddTask(Fn("handed",
                                  [&body, &handedRan, here] {
                                    // here is copied because a handed task may run after the
                                    // caller's thread has finished; body and handedRan belong to
                                    // the test and last longer.
                                    body(false, here);
                                    ++handedRan;
                                  })),
                    nullptr);
          continue;
        }
        // The task can live on the stack, since the call runs it on this thread before it returns.
        FuncTask t("mine", [&] { body(true, here); });
        ASSERT_TRUE(p->RunInPlace(t).Ran());
      }
    });
  }
  for (auto& t : callers) t.join();
  while (handedRan.load() < kEach / 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stop would drop handed tasks still in the queue, hence the wait for all 50 of them first.
  p->Stop();
  EXPECT_LE(most.load(), kWorkers);
  EXPECT_GE(most.load(), 2) << "the callers never ran side by side";
  EXPECT_EQ(elsewhere.load(), 0);
  // 16 callers times 200 is 3200: 3150 run in place and 50 handed over, all in the same counts.
  const int total = kCallers * kEach;
  EXPECT_EQ(log.Count(gofmt::Sprintf("In tasks: %d, Out tasks: %d on pool bounded", total, total)), 1);
  EXPECT_EQ(log.JobsProcessed(), total);
}

TEST(WorkerPoolTest, StopOrAbortWhileCallersWaitDropsTheirTasks) {
  struct Case {
    const char* name;
    bool abort;
    const char* line;  // the manager's line for the dropped waiters
  } cases[] = {
      {"stopw", false, "DATALOSS: 1 tasks pending in the in-memory queue of stopw"},
      {"abortw", true, "PendingQManager: Received kill request! Out!! on pool abortw"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    auto p = Started(1, k.name);
    Blocker blocker(*p);
    Ran ran;
    InPlaceCaller first(*p, ran.Task("first"));  // the offer
    log.WaitFor("Incoming task: {Name:first}");
    InPlaceCaller second(*p, ran.Task("second"));  // in the queue
    log.WaitFor("Incoming task: {Name:second}");
    // Both calls wait for the blocker, so they need their own thread while the test first checks
    // the callers and only then releases it.
    std::thread stopper([&] { k.abort ? p->Abort() : p->Stop(); });
    // The callers come back unrun while the running task still holds its place.
    const pool::RunResult r1 = first.Join(), r2 = second.Join();
    EXPECT_FALSE(blocker.Done());
    // dropped means the task was accepted and then given up; refused means it was never accepted.
    // The two waiting callers see the first and the late one the second.
    for (const pool::RunResult& r : {r1, r2}) {
      EXPECT_TRUE(r.dropped);
      EXPECT_EQ(r.refused, nullptr);
      EXPECT_FALSE(r.Ran());
    }
    blocker.Release();
    stopper.join();
    // For Stop the line says 1 although two callers were dropped: only second was pending, as
    // first was on offer.
    EXPECT_EQ(log.Count(k.line), 1);
    EXPECT_TRUE(blocker.Done());
    EXPECT_EQ(ran.count.Value(), 0);
    // Later callers are refused at once, with the refusal's text.
    FuncTask late("late", [] {});
    const pool::RunResult refused = p->RunInPlace(late);
    EXPECT_FALSE(refused.dropped);
    EXPECT_EQ(tazuerr::Text(refused.refused), pool::kShutdownText);
  }
}

#ifdef ALLOC_COUNT_AVAILABLE
// A caller that waits in line costs no allocation once the pool has seen as
// many waiting at once before: its entry's queue element is reused.
TEST(WorkerPoolTest, CallersWaitingInLineAllocateNothing) {
  (void)clog::ClogInit(clog::Logger{nullptr, "info", "pool_test"});  // debug lines would allocate
  auto p = Started(1, "noalloc");
  constexpr int kCallers = 8;
  std::atomic<long> allocations{0};
  // The first round brings the pool to its peak of 8 callers in line; rounds two and three must
  // then manage with what it kept.
  for (int round = 0; round < 3; ++round) {
    Blocker blocker(*p);
    std::atomic<int> waiting{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, round] {
        FuncTask t("queued", [] {});
        // The counters are thread-local, so each caller measures only itself. The task is built
        // before counting starts and the check comes after it ends, so neither is charged to
        // RunInPlace.
        alloccount::mallocs = 0;
        alloccount::counting = true;
        ++waiting;
        const pool::RunResult r = p->RunInPlace(t);
        alloccount::counting = false;
        EXPECT_TRUE(r.Ran());
        if (round > 0) allocations += alloccount::mallocs;  // the first round fills the spares
      });
    }
    // Both conditions are needed: waiting goes up just before the call, so it does not prove that
    // a caller is in line yet. One of the 8 is on offer, which leaves 7 pending.
    while (waiting.load() < kCallers || p->GetPendingTaskCount() < kCallers - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    blocker.Release();
    for (auto& t : callers) t.join();
  }
  p->Stop();
  // No LogCapture here resets the logger, so the test undoes its own ClogInit.
  clog::ResetForTesting();
  EXPECT_EQ(allocations.load(), 0);
}
#endif

TEST(WorkerPoolDeathTest, DoAfterStopEndsTheProcess) {
  // This style starts the test binary afresh for the child instead of just forking, which matters
  // because the statement below creates threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only if the child exits with code 1; a Do that merely returned would fail it. Stop
  // comes first on a pool that never had Do, so it has to return there as well.
  EXPECT_EXIT(
      {
        auto p = NewWorkerPool(1);
        (*p)->Stop();
        (void)(*p)->Do("late");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
