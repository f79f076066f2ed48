// The store tasks of the CAL, the one-shot result channel they answer on, and
// the package's process-wide event producer slot. Internal to mcal (the tests
// include it to drive the tasks directly).
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/cal/cal.h"
#include "microservices/common/calmsg/calmsg.h"
#include "shared/mq/mq.h"
#include "shared/task/task.h"
#include "shared/tazuerr/tazuerr.h"

namespace mcal::detail {

// The error a caller receives when its store task was dropped unrun (the
// pool stopped with the task still queued).
inline constexpr char kTaskDroppedText[] = "store task dropped before it ran";

// A one-shot channel without buffer between one store task and its caller.
// The first Send wins; a task destroyed without sending delivers a record
// whose Err is kTaskDroppedText, so no caller waits forever.
template <class Out>
class ResultChannel {
 public:
  void Send(Out v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_.emplace(std::move(v));
    }
    cv_.notify_all();
  }
  // Blocks until the one record arrived; no time limit.
  Out Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Out> value_;  // guarded by mu_
};
template <class Out>
using ResultRef = std::shared_ptr<ResultChannel<Out>>;

// Common part of the store tasks: the context, the provider, a copy of the
// input, and the channel. Execute takes the store's shared hold, runs Work
// and sends its record; an exception becomes the record's Err.
template <class In, class Out>
class StoreTask : public task::Task {
 public:
  StoreTask(cal::Context ctx, int provider, In arg, ResultRef<Out> result)
      : ctx_(std::move(ctx)), provider_(provider), arg_(std::move(arg)), result_(std::move(result)) {}
  ~StoreTask() override {
    if (!sent_) {
      Out o{};
      o.Err = tazuerr::Plain(kTaskDroppedText);
      result_->Send(std::move(o));
    }
  }
  void Execute(std::vector<std::any>) final;

 protected:
  virtual const char* Label() const = 0;
  virtual bool LogsProvider() const { return true; }
  // The operation tag of the task's log lines.
  virtual const char* Op() const = 0;
  virtual void Work(Out& out) = 0;

  cal::Context ctx_;
  int provider_;
  In arg_;

 private:
  ResultRef<Out> result_;
  bool sent_ = false;  // written by the one worker that runs the task
};

class GetMetaDataObjectTask final
    : public StoreTask<calmsg::GetMetaDataObjectInput, calmsg::GetMetaDataObjectOutput> {
 public:
  using StoreTask::StoreTask;

 private:
  const char* Label() const override { return "GetMetaDataObjectTask.Execute()"; }
  const char* Op() const override { return "DOWNLOAD"; }
  void Work(calmsg::GetMetaDataObjectOutput& out) override;
};

class PutMetaDataObjectTask final
    : public StoreTask<calmsg::PutMetaDataObjectInput, calmsg::PutMetaDataObjectOutput> {
 public:
  using StoreTask::StoreTask;

 private:
  const char* Label() const override { return "PutMetaDataObjectTask.Execute()"; }
  const char* Op() const override { return "UPLOAD"; }
  void Work(calmsg::PutMetaDataObjectOutput& out) override;
};

class UploadFinishObjectTask final
    : public StoreTask<calmsg::UploadFinishObjectInput, calmsg::UploadFinishObjectOutput> {
 public:
  using StoreTask::StoreTask;

 private:
  const char* Label() const override { return "UploadFinishObjectTask.Execute()"; }
  const char* Op() const override { return "UPLOAD"; }
  void Work(calmsg::UploadFinishObjectOutput& out) override;
};

class GetFileChunkInfoTask final
    : public StoreTask<calmsg::GetFileChunkInfoInput, calmsg::GetFileChunkInfoOutput> {
 public:
  using StoreTask::StoreTask;

 private:
  const char* Label() const override { return "GetFileChunkInfoTask.Execute()"; }
  const char* Op() const override { return "DOWNLOAD"; }
  void Work(calmsg::GetFileChunkInfoOutput& out) override;
};

class DeleteObjectTask final : public StoreTask<calmsg::DeleteObjectInput, calmsg::DeleteOutput> {
 public:
  using StoreTask::StoreTask;

 private:
  const char* Label() const override { return "DeleteObjectTask.Execute()"; }
  const char* Op() const override { return "DELETE"; }
  void Work(calmsg::DeleteOutput& out) override;
};

class ForceDeleteObjectsTask final : public StoreTask<calmsg::DeleteObjectsByTierInput, calmsg::DeleteOutput> {
 public:
  ForceDeleteObjectsTask(cal::Context ctx, calmsg::DeleteObjectsByTierInput arg, ResultRef<calmsg::DeleteOutput> r)
      : StoreTask(std::move(ctx), 0, std::move(arg), std::move(r)) {}

 private:
  const char* Label() const override { return "ForceDeleteObjectsTask.Execute()"; }
  const char* Op() const override { return "DELETE"; }
  bool LogsProvider() const override { return false; }
  void Work(calmsg::DeleteOutput& out) override;
};

std::shared_ptr<GetMetaDataObjectTask> NewGetMetaDataObjectTask(cal::Context ctx, int provider,
                                                                calmsg::GetMetaDataObjectInput arg,
                                                                ResultRef<calmsg::GetMetaDataObjectOutput> result);
std::shared_ptr<PutMetaDataObjectTask> NewPutMetaDataObjectTask(cal::Context ctx, int provider,
                                                                calmsg::PutMetaDataObjectInput arg,
                                                                ResultRef<calmsg::PutMetaDataObjectOutput> result);
std::shared_ptr<UploadFinishObjectTask> NewUploadFinishObjectTask(
    cal::Context ctx, int provider, calmsg::UploadFinishObjectInput arg,
    ResultRef<calmsg::UploadFinishObjectOutput> result);
std::shared_ptr<GetFileChunkInfoTask> NewGetFileChunkInfoTask(cal::Context ctx, int provider,
                                                              calmsg::GetFileChunkInfoInput arg,
                                                              ResultRef<calmsg::GetFileChunkInfoOutput> result);
std::shared_ptr<DeleteObjectTask> NewDeleteObjectTask(cal::Context ctx, int provider, calmsg::DeleteObjectInput arg,
                                                      ResultRef<calmsg::DeleteOutput> result);
std::shared_ptr<ForceDeleteObjectsTask> NewForceDeleteObjectsTask(cal::Context ctx,
                                                                  calmsg::DeleteObjectsByTierInput arg,
                                                                  ResultRef<calmsg::DeleteOutput> result);

// A new random (version 4) id in its 36-character lower-case form; the
// random source's failure as an error.
[[nodiscard]] tazuerr::Result<std::string> NewFileID();

// The expiry of a cleanup mark: now plus MOVE_ON_MODIFY_DURATION calendar
// days in local time (1 when unset or not a decimal integer). Read afresh.
std::chrono::system_clock::time_point getTimeToLive();

// The worker count of "metadata" from a METADATA_THREADS value: a positive
// decimal integer, else kDefaultStoreWorkers.
int ParseWorkerCount(const char* value);
// True when a METADATA_THREADS value is set but not a positive integer (the
// default count is used instead).
bool WorkerCountFallsBack(const char* value);

// Marks further away than a century are held at a century: the expiry must
// stay a date the store and the calendar arithmetic can hold.
inline constexpr long long kMaxMoveOnModifyDays = 36525;
// The days of a cleanup mark from a MOVE_ON_MODIFY_DURATION value: 1 when
// unset or not a decimal integer, else the value held to a century either
// way; *held (when given) tells whether it was held.
long long MoveOnModifyDays(const char* value, bool* held = nullptr);

// The event time layout "YYYY-MM-DD hh:mm:ss" of t in the local zone.
std::string EventTime(std::chrono::system_clock::time_point t);

// The process-wide event producer slot (one lock guards it).
// The held producer, opening (and storing) one when none is held. The open
// runs under the slot's lock, so concurrent callers open at most one.
[[nodiscard]] tazuerr::Result<mq::Producer> TakeProducer();
// Stores p (replacing nothing: a held producer is kept and p closed).
void StoreProducer(mq::Producer p);
// Empties the slot and returns what it held (absent when nothing).
mq::Producer ReleaseProducer();
// True when a producer is held.
bool HasProducer();

}  // namespace mcal::detail
