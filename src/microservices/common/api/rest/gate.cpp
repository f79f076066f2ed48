// The gate: slots handed out in arrival order, waiters kept without a thread.
#include <mutex>
#include <utility>

#include "microservices/common/api/rest/rest.h"

namespace rest {

bool Gate::TryEnter() {
  std::lock_guard<std::mutex> l(mu_);
  if (free_ == 0 || !waiting_.empty()) return false;
  --free_;
  return true;
}

bool Gate::Enter(Admit admit) {
  std::lock_guard<std::mutex> l(mu_);
  if (free_ > 0 && waiting_.empty()) {
    --free_;
    return true;
  }
  waiting_.push_back(std::move(admit));
  return false;
}

Gate::Admit Gate::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  if (waiting_.empty()) {
    ++free_;
    return {};
  }
  Admit next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

std::size_t Gate::Free() const {
  std::lock_guard<std::mutex> l(mu_);
  return free_;
}

std::size_t Gate::Waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_.size();
}

}  // namespace rest
