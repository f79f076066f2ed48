#include "microservices/common/api/rest/internal/pool.h"

#include <algorithm>
#include <system_error>

#include "shared/clog/clog.h"

namespace rest::internal {

ElasticPool::ElasticPool(std::size_t keep_idle, std::chrono::milliseconds idle_exit)
    : keep_idle_(keep_idle), idle_exit_(idle_exit) {}

ElasticPool::~ElasticPool() { Stop(); }

void ElasticPool::Join(std::vector<std::unique_ptr<Worker>>& done) {
  for (auto& w : done) {
    if (w->thread.joinable()) w->thread.join();
  }
  done.clear();
}

// Notifies under the worker's lock: once the worker sees the task it may
// run it, go idle, leave and be freed, so w must not be touched after.
void ElasticPool::Hand(Worker* w, std::function<void()> task) {
  std::lock_guard<std::mutex> l(w->mu);
  w->task = std::move(task);
  w->ready = true;
  w->cv.notify_one();
}

bool ElasticPool::Submit(std::function<void()> task) {
  std::vector<std::unique_ptr<Worker>> done;
  Worker* w = nullptr;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_) {
      l.unlock();
      task();
      return true;
    }
    done.swap(exited_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->idle = false;
    } else {
      auto fresh = std::make_unique<Worker>();
      fresh->task = std::move(task);
      fresh->ready = true;
      Worker* p = fresh.get();
      try {
        p->thread = std::thread([this, p] { Run(p); });
      } catch (const std::system_error& e) {
        l.unlock();
        Join(done);
        clog::LogFields{"REST", "HANDLER", nullptr}.Errorf("cannot start a request thread: %s\n", e.what());
        return false;
      }
      workers_.emplace(p, std::move(fresh));
    }
  }
  if (w != nullptr) Hand(w, std::move(task));
  Join(done);
  return true;
}

bool ElasticPool::Next(Worker* w, std::function<void()>& task) {
  std::unique_lock<std::mutex> wl(w->mu);
  for (;;) {
    if (w->cv.wait_for(wl, idle_exit_, [w] { return w->ready || w->exit; })) break;
    // Idle for long: leave unless a task is already on its way.
    wl.unlock();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (w->idle && !stopping_ && workers_.size() > keep_idle_) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), w));
        w->idle = false;
        auto it = workers_.find(w);
        exited_.push_back(std::move(it->second));
        workers_.erase(it);
        return false;
      }
    }
    wl.lock();
  }
  if (!w->ready) return false;
  task = std::move(w->task);
  w->task = nullptr;
  w->ready = false;
  return true;
}

void ElasticPool::Run(Worker* w) {
  std::function<void()> task;
  while (Next(w, task)) {
    try {
      task();
    } catch (...) {
      clog::LogFields{"REST", "HANDLER", nullptr}.Errorf("request task threw; dropped\n");
    }
    task = nullptr;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    w->idle = true;
    idle_.push_back(w);
  }
}

void ElasticPool::Stop() {
  std::vector<std::unique_ptr<Worker>> all;
  std::vector<Worker*> idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    idle.swap(idle_);
    for (Worker* w : idle) w->idle = false;
    for (auto& [p, w] : workers_) all.push_back(std::move(w));
    workers_.clear();
    for (auto& w : exited_) all.push_back(std::move(w));
    exited_.clear();
  }
  for (Worker* w : idle) {
    std::lock_guard<std::mutex> l(w->mu);
    w->exit = true;
    w->cv.notify_one();
  }
  Join(all);
}

std::size_t ElasticPool::Threads() {
  std::lock_guard<std::mutex> l(mu_);
  return workers_.size();
}

}  // namespace rest::internal
