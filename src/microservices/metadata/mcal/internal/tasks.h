// The store tasks of the CAL and the package's process-wide event producer
// slot. Internal to mcal (the tests
// include it to drive the tasks directly).
#pragma once

#include <any>
#include <chrono>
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
// pool stopped while the caller waited in line for a place).
inline constexpr char kTaskDroppedText[] = "store task dropped before it ran";

// Common part of the store tasks: the context, the provider, the input and
// the record to fill. A store task runs on its caller's own thread, in a
// place of "metadata" (WorkerPool::RunInPlace), and is gone before the call
// returns; so it refers to the caller's context, input and result record
// instead of copying them, and needs no channel: the caller reads its record
// once RunInPlace has returned. Execute takes the store's shared hold, runs
// Work into the record; an exception becomes the record's Err.
template <class In, class Out>
class StoreTask : public task::Task {
 public:
  StoreTask(const cal::Context& ctx, int provider, const In& arg, Out& result)
      : ctx_(ctx), provider_(provider), arg_(arg), result_(result) {}
  StoreTask(const StoreTask&) = delete;
  StoreTask& operator=(const StoreTask&) = delete;
  void Execute(std::vector<std::any>) final;

 protected:
  virtual const char* Label() const = 0;
  virtual bool LogsProvider() const { return true; }
  // The operation tag of the task's log lines.
  virtual const char* Op() const = 0;
  virtual void Work(Out& out) = 0;

  const cal::Context& ctx_;
  int provider_;
  const In& arg_;

 private:
  Out& result_;
};

class GetMetaDataObjectTask final : public StoreTask<calmsg::GetMetaDataObjectInput, calmsg::GetMetaDataObjectOutput> {
 public:
  using StoreTask::StoreTask;

 private:
  const char* Label() const override { return "GetMetaDataObjectTask.Execute()"; }
  const char* Op() const override { return "DOWNLOAD"; }
  void Work(calmsg::GetMetaDataObjectOutput& out) override;
};

class PutMetaDataObjectTask final : public StoreTask<calmsg::PutMetaDataObjectInput, calmsg::PutMetaDataObjectOutput> {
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

class GetFileChunkInfoTask final : public StoreTask<calmsg::GetFileChunkInfoInput, calmsg::GetFileChunkInfoOutput> {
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
  ForceDeleteObjectsTask(const cal::Context& ctx, const calmsg::DeleteObjectsByTierInput& arg,
                         calmsg::DeleteOutput& result)
      : StoreTask(ctx, 0, arg, result) {}

 private:
  const char* Label() const override { return "ForceDeleteObjectsTask.Execute()"; }
  const char* Op() const override { return "DELETE"; }
  bool LogsProvider() const override { return false; }
  void Work(calmsg::DeleteOutput& out) override;
};

// A new random (version 4) id in its 36-character lower-case form; the
// random source's failure as an error.
[[nodiscard]] tazuerr::Result<std::string> NewFileID();

// The expiry of a cleanup mark: now plus MOVE_ON_MODIFY_DURATION calendar
// days in local time (1 when unset or not a decimal integer). Read afresh.
std::chrono::system_clock::time_point getTimeToLive();
// now plus days calendar days in local time, at the same clock time (what
// mktime makes of the day's fields moved on), without reading the zone again.
std::chrono::system_clock::time_point DaysLaterInLocalTime(std::chrono::system_clock::time_point now, long long days);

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
