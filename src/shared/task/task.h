// task: the unit of work that a worker pool runs. A Task has the single
// operation Execute; the submitter makes it and hands a shared reference to the
// pool, which holds it until a worker has run it (or drops it at shutdown).
// ResultTask adds a one-shot result that its waiter receives exactly once on
// every path: the value, the error of a failed or throwing body, or an error
// when the task was dropped without running.
#pragma once

#include <any>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/tazuerr/tazuerr.h"

namespace task {

class Task {
 public:
  virtual ~Task() = default;
  // Runs the work; the pool passes an empty list. Called once, on a worker
  // thread. An exception that leaves it is caught and logged by the worker.
  virtual void Execute(std::vector<std::any> args) = 0;
  // How the task reads in log lines (%v / %+v); no secrets, no request data
  // worth hiding. The default is "{}".
  virtual std::string Describe(bool plus) const;
};

using TaskRef = std::shared_ptr<Task>;

// %v / %+v of a task in log lines.
void GoFormat(std::string& out, const Task& t, bool plus);

// The error a waiter receives when its task was destroyed without running
// (dropped by a pool at shutdown, or refused and released).
inline constexpr const char kDroppedText[] = "task dropped before it ran";

namespace detail {
template <class T>
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<tazuerr::Result<T>> value;  // guarded by mu

  // The first delivery wins; later ones are ignored.
  void Deliver(tazuerr::Result<T> v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }
};
}  // namespace detail

// The waiting side of a ResultTask. Copyable; any copy may Wait.
template <class T>
class ResultFuture {
 public:
  ResultFuture() = default;
  explicit ResultFuture(std::shared_ptr<detail::OneShot<T>> s) : s_(std::move(s)) {}
  // Blocks until the task delivered (or was dropped) and returns the result.
  [[nodiscard]] tazuerr::Result<T> Wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->value.has_value(); });
    return *s_->value;
  }
  // True once a result is there.
  bool Ready() const {
    std::lock_guard lock(s_->mu);
    return s_->value.has_value();
  }

 private:
  std::shared_ptr<detail::OneShot<T>> s_;
};

// A task around a function that yields a Result<T>. The function must own (or
// share) every piece of data it uses: it runs on a worker after the
// submitter may have moved on.
template <class T>
class ResultTask final : public Task {
 public:
  using Fn = std::function<tazuerr::Result<T>()>;
  ResultTask(Fn fn, std::string describe)
      : fn_(std::move(fn)), describe_(std::move(describe)), s_(std::make_shared<detail::OneShot<T>>()) {}
  ~ResultTask() override { s_->Deliver(std::unexpected(tazuerr::Plain(kDroppedText))); }

  void Execute(std::vector<std::any>) override {
    try {
      s_->Deliver(fn_());
    } catch (const std::exception& e) {
      s_->Deliver(std::unexpected(tazuerr::Errorf("task failed: %s", e.what())));
    } catch (...) {
      s_->Deliver(std::unexpected(tazuerr::Plain("task failed: unknown exception")));
    }
  }
  std::string Describe(bool) const override { return describe_; }
  ResultFuture<T> Future() const { return ResultFuture<T>(s_); }

 private:
  Fn fn_;
  std::string describe_;
  std::shared_ptr<detail::OneShot<T>> s_;
};

// Makes a ResultTask and its future. Hand the task to a pool and drop your
// own reference to it; then Wait on the future.
template <class T>
std::pair<TaskRef, ResultFuture<T>> NewResultTask(typename ResultTask<T>::Fn fn, std::string describe = "{}") {
  auto t = std::make_shared<ResultTask<T>>(std::move(fn), std::move(describe));
  auto f = t->Future();
  return {std::move(t), std::move(f)};
}

}  // namespace task
