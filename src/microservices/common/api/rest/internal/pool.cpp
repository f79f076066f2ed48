#include "microservices/common/api/rest/internal/pool.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <boost/asio/post.hpp>

namespace rest::internal {

namespace asio = boost::asio;

namespace {

// Set by a leave order on the thread that carried it out, already
// uncounted: that thread ends.
thread_local bool tl_leave = false;
// The pool whose Loop runs on this thread, and what RunNextHere kept.
thread_local IoPool* tl_pool = nullptr;
thread_local std::vector<std::function<void()>> tl_kept;

}  // namespace

void LogThrown(const clog::detail::Fmt& format, const char* what) noexcept {
  try {
    clog::LogFields{"REST", "HANDLER", nullptr}.Errorf(format, what);
  } catch (...) {
    // Logging failed too; the caller goes on regardless.
  }
}

IoPool::IoPool(asio::io_context& ioc, std::size_t free_target, std::size_t max_threads,
               std::chrono::milliseconds idle_exit)
    : ioc_(ioc), free_target_(std::max<std::size_t>(1, free_target)),
      max_threads_(std::max(free_target_, max_threads == 0 ? free_target_ + kDefaultAboveFree : max_threads)),
      idle_exit_(idle_exit), tick_strand_(asio::make_strand(ioc)), tick_(tick_strand_) {}

IoPool::~IoPool() { JoinExited(); }

IoPool::Blocked::Blocked(IoPool& p) : p_(p) {
  const std::uint64_t s = p_.state_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (ThreadsOf(s) >= BlockedOf(s) + p_.free_target_) return;
  p_.Grow();
}

IoPool::Blocked::~Blocked() { p_.state_.fetch_sub(1, std::memory_order_acq_rel); }

void IoPool::Grow() {
  std::unique_lock<std::mutex> l(mu_);
  const std::uint64_t s = state_.load(std::memory_order_acquire);
  if (!running_ || ThreadsOf(s) >= BlockedOf(s) + free_target_) return;
  if (ThreadsOf(s) < max_threads_) {
    StartLocked();
    l.unlock();
    // Above the target now: the idle check runs until the pool is back.
    if (!ticking_.exchange(true)) {
      asio::post(tick_strand_, [this] { StartTicking(); });
    }
    return;
  }
  if (ceiling_told_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    clog::LogFields{"REST", "HANDLER", nullptr}.Warnf(
        "http: %d request threads, the most there may be: no more start; requests wait for a handler to return\n",
        max_threads_);
  } catch (...) {
    // Logging failed; the handler runs regardless.
  }
}

void IoPool::StartLocked() {
  // Counted before it runs: its leaving uncounts it. Ordered with the idle
  // check's last look (Tick) as a full fence.
  state_.fetch_add(kThread);
  try {
    std::thread t([this] { Loop(); });
    const auto id = t.get_id();
    live_.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    state_.fetch_sub(kThread, std::memory_order_acq_rel);
    // The threads there are go on serving; the next handler tries again.
    LogThrown("cannot start a request thread: %s\n", e.what());
  }
}

bool IoPool::TryLeave() {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  while (ThreadsOf(s) > BlockedOf(s) + free_target_) {
    if (state_.compare_exchange_weak(s, s - kThread, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool IoPool::RunNextHere(std::function<void()>& f) {
  if (tl_pool != this) return false;
  tl_kept.push_back(std::move(f));
  return true;
}

void IoPool::RunKept() noexcept {
  // What runs here may keep more; oldest first.
  for (std::size_t i = 0; i < tl_kept.size(); ++i) {
    std::function<void()> f = std::move(tl_kept[i]);
    (void)CatchAndLog("http: an I/O handler threw: %s; serving on\n", f);
  }
  tl_kept.clear();
}

void IoPool::Loop() {
  tl_leave = false;
  tl_pool = this;
  bool out_of_work = false;
  while (!out_of_work && !tl_leave) {
    // A handler that throws ends run_one() with the exception; it is logged
    // and the loop goes on (asio allows that), so no throw ends the process.
    // Connection steps catch their own; this is the last stop for the rest.
    (void)CatchAndLog("http: an I/O handler threw: %s; serving on\n", [&] {
      while (!tl_leave) {
        const std::size_t ran = ioc_.run_one();
        RunKept();
        if (ran == 0) {
          out_of_work = true;
          return;
        }
      }
    });
    // What the handler that threw kept runs before the next event.
    RunKept();
  }
  RunKept();
  tl_pool = nullptr;
  std::lock_guard<std::mutex> l(mu_);
  auto it = live_.find(std::this_thread::get_id());
  exited_.push_back(std::move(it->second));
  live_.erase(it);
  if (!tl_leave) state_.fetch_sub(kThread, std::memory_order_acq_rel);
  cv_.notify_all();
}

void IoPool::Run() {
  {
    std::lock_guard<std::mutex> l(mu_);
    running_ = true;
    for (std::size_t i = 0; i < free_target_; ++i) StartLocked();
  }
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return live_.empty(); });
    running_ = false;
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

void IoPool::Stop() {
  stopping_.store(true, std::memory_order_release);
  asio::post(tick_strand_, [this] { tick_.cancel(); });
}

void IoPool::StartTicking() {
  window_start_ = std::chrono::steady_clock::now();
  window_min_free_ = std::numeric_limits<std::size_t>::max();
  ArmTick();
}

void IoPool::ArmTick() {
  if (stopping_.load(std::memory_order_acquire)) return;
  const auto period = std::clamp<std::chrono::milliseconds>(idle_exit_ / 4, std::chrono::milliseconds(1),
                                                            std::chrono::milliseconds(1000));
  tick_.expires_after(period);
  tick_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Tick();
  });
}

// Samples the threads free to run I/O; those free at every sample of a whole
// idle_exit window beyond the target leave. Runs while the pool has threads
// beyond the target.
void IoPool::Tick() {
  JoinExited();
  std::uint64_t s = state_.load(std::memory_order_acquire);
  if (ThreadsOf(s) < max_threads_) ceiling_told_.store(false, std::memory_order_release);
  if (ThreadsOf(s) <= free_target_) {
    ticking_.store(false);
    // A thread started after the load above found the check still armed:
    // look again, or it would stay above the target unchecked.
    s = state_.load();
    if (ThreadsOf(s) <= free_target_ || ticking_.exchange(true)) return;
    return StartTicking();
  }
  const std::size_t threads = ThreadsOf(s);
  const std::size_t blocked = BlockedOf(s);
  const std::size_t free = threads > blocked ? threads - blocked : 0;
  window_min_free_ = std::min(window_min_free_, free);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= idle_exit_) {
    // Carried out later, by whichever thread takes it: the count is checked
    // again then.
    for (std::size_t i = free_target_; i < window_min_free_; ++i) {
      asio::post(ioc_, [this] { tl_leave = TryLeave(); });
    }
    window_start_ = now;
    window_min_free_ = std::numeric_limits<std::size_t>::max();
  }
  ArmTick();
}

void IoPool::JoinExited() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

}  // namespace rest::internal
