// The gate: slots handed out in arrival order, waiters kept without a thread.
// While nobody waits a slot is taken and given back with one atomic step
// each; the lock is taken only by requests that wait and by the slots given
// to them.
#include <mutex>
#include <utility>

#include "microservices/common/api/rest/rest.h"

namespace rest {

bool Gate::TryEnter() {
  std::ptrdiff_t a = avail_.load(std::memory_order_relaxed);
  while (a > 0) {
    if (avail_.compare_exchange_weak(a, a - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool Gate::Enter(Admit admit) {
  if (avail_.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;
  std::lock_guard<std::mutex> l(mu_);
  // A slot given back between the count and the lock is this one's.
  if (handed_ > 0) {
    --handed_;
    return true;
  }
  waiting_.push_back(std::move(admit));
  return false;
}

Gate::Admit Gate::Leave() {
  if (avail_.fetch_add(1, std::memory_order_acq_rel) >= 0) return {};
  std::lock_guard<std::mutex> l(mu_);
  if (waiting_.empty()) {
    ++handed_;  // its waiter has not come to the line yet
    return {};
  }
  Admit next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

std::size_t Gate::Free() const {
  const std::ptrdiff_t a = avail_.load(std::memory_order_acquire);
  return a > 0 ? static_cast<std::size_t>(a) : 0;
}

std::size_t Gate::Waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_.size();
}

}  // namespace rest
