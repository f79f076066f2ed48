// The elastic pool of threads that run the server's io_context. Request
// handlers run inline on these threads and may block (on a store result),
// so the pool keeps about `free_target` threads free to run I/O: a thread
// that enters a handler starts another when fewer would be left. Threads
// found free beyond that for `idle_exit` leave (the check runs only while
// the pool has threads beyond the target, so a pool at rest wakes for
// nothing); the pool joins every thread it started. A thread told to leave
// checks again when it leaves, so a burst of handlers between the order and
// its carrying out keeps its free threads. The pool never runs more than
// `max_threads`: at that ceiling a handler runs without a thread started for
// it, and I/O waits for a thread to come back from a handler (one warning
// line per time it is reached).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "shared/clog/clog.h"

namespace rest::internal {

// Logs one line of a throw caught by CatchAndLog. Logging failures are
// swallowed: the caller goes on either way.
void LogThrown(const clog::detail::Fmt& format, const char* what) noexcept;

// Runs f; whatever it throws is logged with `format` (one %s: what was
// thrown, "unknown exception" for a throw of another type) and false is
// returned, so the caller goes on.
template <class F>
bool CatchAndLog(clog::detail::Fmt format, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    LogThrown(format, e.what());
  } catch (...) {
    LogThrown(format, "unknown exception");
  }
  return false;
}

class IoPool {
 public:
  // Above the free target by default: room for the store gate's places
  // (10 unless set) three times over.
  static constexpr std::size_t kDefaultAboveFree = 32;

  // max_threads 0: free_target + kDefaultAboveFree; never below free_target.
  IoPool(boost::asio::io_context& ioc, std::size_t free_target, std::size_t max_threads,
         std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the threads and returns when the io_context is out of work and
  // every thread has ended (after Stop), all of them joined. One caller.
  void Run();
  // Lets the io_context run out of work: the idle check is no longer
  // re-armed. Any thread.
  void Stop();

  // Held by a pool thread while it runs a handler that may block; while
  // held, that thread does not count as free to run I/O.
  class Blocked {
   public:
    explicit Blocked(IoPool& p);
    ~Blocked();
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

   private:
    IoPool& p_;
  };

  // On one of this pool's threads: keeps f to run on this thread as soon as
  // the handler it runs now has returned, and returns true. Elsewhere
  // returns false and leaves f alone. So work handed on by a handler runs
  // without waking another thread.
  bool RunNextHere(std::function<void()>& f);

  std::size_t MaxThreads() const { return max_threads_; }
  // Threads alive now, and those inside a handler (tests, benchmark).
  std::size_t Threads() const { return ThreadsOf(state_.load(std::memory_order_relaxed)); }
  std::size_t BlockedThreads() const { return BlockedOf(state_.load(std::memory_order_relaxed)); }

 private:
  // The threads counted (high half) and those inside a handler (low half),
  // in one word: a thread that leaves and one that enters a handler see
  // each other.
  static constexpr std::uint64_t kThread = std::uint64_t{1} << 32;
  static std::size_t ThreadsOf(std::uint64_t s) { return static_cast<std::size_t>(s >> 32); }
  static std::size_t BlockedOf(std::uint64_t s) { return static_cast<std::size_t>(s & (kThread - 1)); }

  // From a handler that found too few threads free: starts one, unless the
  // pool is at its ceiling.
  void Grow();
  void StartLocked();
  // Uncounts this thread when more than free_target_ threads stay free.
  bool TryLeave();
  void Loop();
  static void RunKept() noexcept;
  // On tick_strand_: a new window, and the first tick armed.
  void StartTicking();
  void ArmTick();
  void Tick();
  void JoinExited();

  boost::asio::io_context& ioc_;
  const std::size_t free_target_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> stopping_{false};
  // The ceiling's warning is written; cleared once the pool has shrunk
  // below it.
  std::atomic<bool> ceiling_told_{false};

  // The idle check is armed, or about to be.
  std::atomic<bool> ticking_{false};
  // Touched on tick_strand_ only.
  boost::asio::strand<boost::asio::io_context::executor_type> tick_strand_;
  boost::asio::steady_timer tick_;  // on tick_strand_
  std::chrono::steady_clock::time_point window_start_;
  std::size_t window_min_free_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;                         // guarded by mu_
  std::map<std::thread::id, std::thread> live_;  // guarded by mu_
  std::vector<std::thread> exited_;              // guarded by mu_: ended, not yet joined
};

}  // namespace rest::internal
