#include "microservices/common/api/rest/internal/pool.h"

#include "shared/clog/clog.h"

namespace rest::internal {

ElasticPool::ElasticPool(std::size_t keep_idle, std::chrono::milliseconds idle_exit)
    : keep_idle_(keep_idle), idle_exit_(idle_exit) {}

ElasticPool::~ElasticPool() { Stop(); }

void ElasticPool::JoinExited(std::unique_lock<std::mutex>& l) {
  if (exited_.empty()) return;
  std::vector<std::thread> done;
  done.swap(exited_);
  l.unlock();
  for (auto& t : done) t.join();
  l.lock();
}

void ElasticPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> l(mu_);
  if (stopping_) {
    l.unlock();
    task();
    return;
  }
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_) {
    std::thread t([this] { Run(); });
    threads_.emplace(t.get_id(), std::move(t));
  } else {
    cv_.notify_one();
  }
  JoinExited(l);
}

void ElasticPool::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      try {
        task();
      } catch (...) {
        clog::LogFields{"REST", "HANDLER", nullptr}.Errorf("request task threw; dropped\n");
      }
      task = nullptr;
      l.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woke = cv_.wait_for(l, idle_exit_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke && threads_.size() > keep_idle_) {
      auto it = threads_.find(std::this_thread::get_id());
      if (it != threads_.end()) {
        exited_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      return;
    }
  }
}

void ElasticPool::Stop() {
  std::unique_lock<std::mutex> l(mu_);
  stopping_ = true;
  cv_.notify_all();
  std::map<std::thread::id, std::thread> all;
  all.swap(threads_);
  l.unlock();
  for (auto& [id, t] : all) t.join();
  l.lock();
  JoinExited(l);
}

std::size_t ElasticPool::Threads() {
  std::lock_guard<std::mutex> l(mu_);
  return threads_.size();
}

}  // namespace rest::internal
