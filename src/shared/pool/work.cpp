/*
 * Runs the workers' loop and the steps, taken under mu, that pass a waiting task from the queue
 * through the single offer to a worker or a waiting caller. Taking the offer refills it from inQ
 * and wakes an idle worker for the new one, so each hand-over sets up the next. If the entry taken
 * has a waiter, the place is lent to that caller and its worker sleeps until ReturnLocked gives
 * the place back or passes it on. Tasks run with mu released.
 */
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "shared/clog/clog.h"
#include "shared/pool/internal/channels.h"

namespace pool::detail {
namespace {

constexpr auto kWorkerTick = std::chrono::seconds(60);

clog::LogFields Log(const char* op) { return clog::LogFields{"THREADPOOL", op, nullptr}; }

// "<int>.<frac>" with trailing zeros of the fraction removed.
std::string Fraction(uint64_t v, uint64_t unit, int digits) {
  std::string s = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return s;
  char buf[16];
  // The zero padding keeps the fraction's place value: 1050 with unit 1000 leaves 50, printed as
  // "050" and trimmed to "05", giving "1.05" and not "1.5".
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(frac));
  std::string f(buf);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  std::string sign;
  uint64_t u;
  if (n < 0) {
    sign = "-";
    // Adding 1 before negating keeps the smallest int64_t from overflowing, as its magnitude does
    // not fit in the signed type.
    u = static_cast<uint64_t>(-(n + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(n);
  }
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u, 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + Fraction(u, 1000000, 6) + "ms";
  const uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours: 3605 s gives "1h0m5s", while 5 s gives "5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Fraction(u, 1000000000, 9) + "s";
}

void ListIdleLocked(Channels& ch, int index) {
  Slot& s = *ch.slots[static_cast<size_t>(index)];
  if (s.listed) return;
  s.listed = true;
  ch.idle.push_back(index);
}

int TakeIdleLocked(Channels& ch) {
  if (ch.idle.empty()) return -1;
  const int index = ch.idle.back();
  ch.idle.pop_back();
  ch.slots[static_cast<size_t>(index)]->listed = false;
  return index;
}

bool WakeOneLocked(Channels& ch) {
  const int index = TakeIdleLocked(ch);
  if (index < 0) return false;
  Slot& s = *ch.slots[static_cast<size_t>(index)];
  // The index has already left the idle list, so a second call before this worker runs picks
  // another one. The flag is what the worker's wait tests; a notification without it would send
  // the worker back to sleep.
  s.woken = true;
  s.cv.notify_one();
  return true;
}

void WakeAllLocked(Channels& ch) {
  // This sets no flag, so the caller must set killed or task_closed first. Lent workers sleep on
  // and see the stop once their place returns.
  for (auto& s : ch.slots) s->cv.notify_all();
}

void ReturnLocked(Channels& ch, int index) {
  Slot& s = *ch.slots[static_cast<size_t>(index)];
  if (!ch.killed && ch.offer.waiter != nullptr) {
    // The next in line runs its task itself: the place passes straight to it.
    GrantLocked(ch, index, *TakeOfferLocked(ch).waiter);
    return;
  }
  s.lent = false;
  if (ch.offer || ch.killed || ch.task_closed) {
    s.woken = true;
    s.cv.notify_one();
  } else {
    ListIdleLocked(ch, index);  // it still sleeps: idle as it was
  }
}

Entry TakeOfferLocked(Channels& ch) {
  Entry e = std::exchange(ch.offer, Entry{});
  const uint64_t out = ++ch.outgoing;
  const int pendingBefore = ch.inQ.Len();
  // Refilling before mu is released keeps inQ empty whenever there is no offer. Otherwise a newly
  // submitted task could become the offer ahead of older queued ones. With A offered and B, C
  // queued, A is returned, B becomes the offer and pending drops from 2 to 1.
  if (std::optional<Entry> head = ch.inQ.DequeueTUnsafe()) {
    ch.offer = std::move(*head);
    WakeOneLocked(ch);
  }
  const int pendingAfter = ch.inQ.Len();
  ch.pending.store(pendingAfter);
  LogMovedLocked(ch, *e.task, out, pendingBefore);
  if (ch.offer) {
    Log("DEQUEUE").Debugf("%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s",
                          kManagerPrefix, *ch.offer.task, pendingAfter, ch.name);
  }
  return e;
}

void LogMovedLocked(const Channels& ch, const task::Task& t, uint64_t out, int pending) {
  Log("DEQUEUE").Debugf("%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
                        kManagerPrefix, t, out, pending, ch.name);
}

void GrantLocked(Channels& ch, int index, Waiter& w) {
  ch.slots[static_cast<size_t>(index)]->lent = true;
  // The waiter lives on its caller's stack and may be gone once mu is released, so both the write
  // and the notification happen under the lock.
  w.place = index;
  w.cv.notify_one();
}

queueTunsafe::Queue<Entry> DropAllLocked(Channels& ch, Entry* offer) {
  *offer = std::exchange(ch.offer, Entry{});
  queueTunsafe::Queue<Entry> dropped = std::move(ch.inQ);
  ch.pending.store(0);
  auto wake = [](const Entry& e) {
    if (e.waiter == nullptr) return;
    e.waiter->dropped = true;
    e.waiter->cv.notify_one();
  };
  wake(*offer);
  // Once mu is released the woken callers may return, so the waiter pointers left in the returned
  // entries must not be followed.
  for (auto it = dropped.NextItem(); it.first != nullptr; it = dropped.NextItem(it.second)) wake(*it.first);
  return dropped;
}

void RunOne(const std::string& prefix, task::Task& t) {
  Log("EXECUTE").Debugf("%s Received task:%v *task=%v\n", prefix, static_cast<const void*>(&t), t);
  const auto start = std::chrono::steady_clock::now();
  // A throwing task must not take the worker (and the process) with it.
  try {
    t.Execute({});
  } catch (const std::exception& e) {
    Log("EXECUTE").Errorf("%s Task %v failed with an exception: %s\n", prefix, t, e.what());
  } catch (...) {
    Log("EXECUTE").Errorf("%s Task %v failed with an unknown exception\n", prefix, t);
  }
  Log("EXECUTE").Debugf("%s Elapsed time:%v\n", prefix, FormatDuration(std::chrono::steady_clock::now() - start));
}

void Work(int index, Channels& ch) {
  Slot& me = *ch.slots[static_cast<size_t>(index)];
  const std::string& name = me.name;
  const std::string& prefix = me.prefix;
  uint64_t lastProcessed = 0;
  try {
    Log("EXECUTE").Debugf("Running: %s\n", name);
    auto nextTick = std::chrono::steady_clock::now() + kWorkerTick;
    std::unique_lock lock(ch.mu);
    for (;;) {
      // A worker that finds an offer after finishing a task skips the wait and never enters the
      // idle list.
      if (me.lent || !(ch.killed || ch.offer || ch.task_closed)) {
        // Idle, or lent: a lent worker ends nothing and takes nothing until
        // its place is back.
        if (!me.lent) ListIdleLocked(ch, index);
        me.woken = false;
        // An offer alone does not end the wait; the worker picked for it has woken set. A timeout
        // also returns, which lets the tick below run.
        me.cv.wait_until(lock, nextTick, [&] { return me.woken || (!me.lent && (ch.killed || ch.task_closed)); });
        if (me.listed) {
          // Not picked (a tick, a stop): off the idle list.
          for (size_t i = 0; i < ch.idle.size(); ++i) {
            // The index can sit anywhere in the list, since others may have gone idle later. Left
            // there, it could be picked while this worker is not waiting, and the wake-up would be
            // lost on it.
            if (ch.idle[i] == index) {
              ch.idle.erase(ch.idle.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            }
          }
          me.listed = false;
        }
        me.woken = false;
      }
      if (!me.lent) {
        if (ch.killed) {
          const uint64_t processed = me.processed;
          lock.unlock();
          Log("STOP").Infof("%s Total jobs processed %v\n", prefix, processed);
          Log("STOP").Infof("%s kill channel! Bailing out...\n", prefix);
          return;
        }
        // Another worker may have taken the offer before this one got mu; it then finds nothing
        // here and goes back to idle.
        if (ch.offer) {
          Entry e = TakeOfferLocked(ch);
          if (e.waiter != nullptr) {
            // Its caller runs it in this place; this worker sleeps on, lent.
            GrantLocked(ch, index, *e.waiter);
            continue;
          }
          lock.unlock();
          RunOne(prefix, *e.task);
          e = Entry{};  // the task's own clean-up runs outside the lock
          lock.lock();
          ++me.processed;
          continue;
        }
        if (ch.task_closed) {
          const uint64_t processed = me.processed;
          lock.unlock();
          Log("STOP").Errorf("%s taskQ closed. Out!\n", prefix);
          Log("STOP").Errorf("%s Total jobs processed %v\n", prefix, processed);
          return;
        }
      }
      if (std::chrono::steady_clock::now() >= nextTick) {
        // Ticks missed during a long task are caught up one per pass, and the count check keeps
        // them from repeating the line. A worker idle again at 150 s passes the ticks for 60 s and
        // 120 s at once but logs only the first.
        nextTick += kWorkerTick;
        if (me.processed != lastProcessed) {
          lastProcessed = me.processed;
          lock.unlock();
          Log("KEEPALIVE").Debugf("%s Total jobs processed: %v\n", prefix, lastProcessed);
          lock.lock();
        }
      }
    }
  } catch (const std::exception& e) {
    // Only a failing allocation in the bookkeeping gets here.
    Log("STOP").Errorf("%s worker failed: %s\n", prefix, e.what());
  } catch (...) {
    Log("STOP").Errorf("%s worker failed: %s\n", prefix, "unknown exception");
  }
}

}  // namespace pool::detail
