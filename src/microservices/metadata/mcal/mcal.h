// mcal: the request-processing layer of the metadata service. The CAL stands
// between the API handlers and the SQL store: every processing operation wraps
// its input in a store task and runs it on the caller's own thread in a place
// of the worker pool "metadata" (waiting in line when every place is busy, so
// that at most the pool's worker count of store tasks run at once), takes the
// one result record and, after a successful metadata store, commit, undo or
// recall, hands an event task to the pool "Metadata Event" without waiting
// for it. The CAL owns both pools and the process-wide event producer; the
// event tasks build the file and metadata events and publish them as JSON on
// the Kafka topic "ReportingEvents".
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/cal/cal.h"
#include "microservices/common/calmsg/calmsg.h"
#include "shared/pool/pool.h"
#include "shared/task/task.h"
#include "shared/tazuerr/tazuerr.h"

namespace mcal {

namespace detail {
class EventBacklog;  // internal/backlog.h
}

// Integer keys of the request-context values the CAL sets.
inline constexpr int64_t kTierIDKey = 4;   // uint32_t: the tier of a metadata store
inline constexpr int64_t kJobIDKey = 32;   // uint64_t: the job id of a commit

// The storage provider every store task carries (Amazon S3).
inline constexpr int kProviderAmazonS3 = 1;

// Worker counts: "metadata" defaults to 10 (METADATA_THREADS overrides it with
// a positive decimal integer), "Metadata Event" is always 10.
inline constexpr int kDefaultStoreWorkers = 10;
inline constexpr int kEventWorkers = 10;

// The most events waiting to be sent (queued or running on "Metadata
// Event"); beyond it a new event is dropped, counted and warned about.
inline constexpr int kEventBacklogCap = 10000;

// At stop, how long the events being sent get to finish before their Kafka
// waits are cancelled.
inline constexpr std::chrono::milliseconds kEventStopGrace{2000};

// The topic of both event kinds.
inline constexpr char kEventTopic[] = "ReportingEvents";

// The one CAL of the process, held by the service entry. Every Process...
// operation may be called from any number of threads at once, between NewCAL
// and Stop; each runs its store task on the calling thread once a place of
// "metadata" is free and blocks until then.
// Results are returned by value and owned by the caller; success or failure
// is the record's Err. Inputs are copied into the tasks, so the caller's
// records are never touched by a worker.
class CAL {
 public:
  ~CAL();  // Stop()
  CAL(const CAL&) = delete;
  CAL& operator=(const CAL&) = delete;

  // The pool "metadata" (store tasks) and the pool "Metadata Event" (event
  // tasks). Owned by the CAL; never null while it lives.
  std::unique_ptr<pool::WorkerPool> CloudBrokers;
  std::unique_ptr<pool::WorkerPool> EventWorkers;

  // Stops the store pool (running tasks finish), then the event pool (running
  // events finish, queued ones are dropped), then closes the event producer.
  // Call once the API server has stopped; repeating it does nothing more.
  void Stop();

  // Reads one metadata entry (route get_metadata).
  [[nodiscard]] calmsg::GetMetaDataObjectOutput ProcessGetMetaDataObject(const cal::Context& ctx,
                                                                         const calmsg::GetMetaDataObjectInput& in);

  // Stores one metadata entry under the tier tierID; on success the result's
  // File.FileID is the id stored (a new one for a directory without id) and a
  // metadata event with jobID follows (route put_metadata).
  [[nodiscard]] calmsg::PutMetaDataObjectOutput ProcessPutMetadataObject(const cal::Context& ctx,
                                                                         const calmsg::PutMetaDataObjectInput& in,
                                                                         uint32_t tierID, uint64_t jobID);

  // Commits a chunk list under a new file id; on success an upload file event
  // follows (route commit). The handler has checked the chunk list.
  [[nodiscard]] calmsg::UploadFinishObjectOutput ProcessUploadFinishObject(const cal::Context& ctx,
                                                                           const calmsg::UploadFinishObjectInput& in,
                                                                           uint64_t jobID);

  // As ProcessUploadFinishObject, without an event (route commit_db).
  [[nodiscard]] calmsg::UploadFinishObjectOutput ProcessUploadFinishObjectForDB(
      const cal::Context& ctx, const calmsg::UploadFinishObjectInput& in, uint64_t jobID);

  // Only the upload event of fileID with the input's chunks, nothing stored
  // (route commit_es). Always returns nullptr, even when the event pool is
  // stopping and the event is dropped.
  [[nodiscard]] tazuerr::Err ProcessUploadFinishObjectForES(const calmsg::UploadFinishObjectInput& in,
                                                            const std::string& fileID, uint64_t jobID);

  // The chunk list of one file (route get_chunkinfo); a file without chunks
  // fails with ErrInputError "Fileid not found".
  [[nodiscard]] calmsg::GetFileChunkInfoOutput ProcessGetFileChunkInfo(const cal::Context& ctx,
                                                                       const calmsg::GetFileChunkInfoInput& in);

  // Undo or recall (UndoTx / AdminRecall): deletes the file from every
  // journal, then a file event follows. Neither: marks the file for cleanup
  // (routes objects/delete, metadata/delete).
  [[nodiscard]] calmsg::DeleteOutput ProcessDeleteObject(const cal::Context& ctx, const calmsg::DeleteObjectInput& in);

  // Removes everything of one tier from the journals (route forcedelete).
  [[nodiscard]] calmsg::DeleteOutput ProcessForceDeleteObjects(const cal::Context& ctx,
                                                               const calmsg::DeleteObjectsByTierInput& in);

  // The worker count of "metadata" as started.
  int StoreWorkers() const { return storeWorkers_; }
  // Events refused so far because kEventBacklogCap events were waiting.
  uint64_t EventsDropped() const;

 private:
  friend tazuerr::Result<std::unique_ptr<CAL>> NewCAL();
  CAL();
  // Hands an event to "Metadata Event" unless the backlog is full; a refused
  // event is dropped (counted, or logged by the pool while it stops).
  void QueueEvent(task::TaskRef t);

  int storeWorkers_ = kDefaultStoreWorkers;
  std::shared_ptr<detail::EventBacklog> backlog_;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
};

// Starts both pools and opens the event producer (a failed open is logged and
// the first event task tries again). Call once at start, after the store's
// Init. Fails only when a pool cannot start its threads; nothing is left
// running then.
[[nodiscard]] tazuerr::Result<std::unique_ptr<CAL>> NewCAL();

// Ends every event producer open and send in progress at once and refuses
// later ones (the events are dropped and logged): for a stop that comes
// while the service is still starting, when NewCAL may be opening the
// producer. Stop does the same by itself after a short grace.
void CancelEvents();

// ---------------------------------------------------------------------------
// Events

// Builds the file event of a commit (upload true) or of an undo / recall
// (upload false), reading the run, the tier view, the chunks' objects and the
// file's journal time from the store. The caller holds the store's shared
// re-initialisation hold. The event counts only when no error is returned.
[[nodiscard]] tazuerr::Result<calmsg::FileEvent> PrepareFileCommitEventObject(
    const std::string& fileID, const std::optional<std::vector<calmsg::FileChunkInfo>>& chunks, uint64_t jobID,
    bool isUpload, bool isUndo);

// Builds and sends one file event; failures are logged and the event dropped.
class FileEventTask final : public task::Task {
 public:
  FileEventTask(std::string fileId, std::optional<std::vector<calmsg::FileChunkInfo>> chunkIds, uint64_t jobId,
                bool isUpload, bool isUndo);
  void Execute(std::vector<std::any> args) override;
  std::string Describe(bool plus) const override;

 private:
  std::string fileId_;
  std::optional<std::vector<calmsg::FileChunkInfo>> chunkIds_;  // a copy of the caller's list
  uint64_t jobId_ = 0;
  bool isUpload_ = false;
  bool isUndo_ = false;
};
[[nodiscard]] std::shared_ptr<FileEventTask> NewFileEventTask(
    std::string fileId, std::optional<std::vector<calmsg::FileChunkInfo>> chunkIds, uint64_t jobId, bool isUpload,
    bool isUndo);

// Sends one metadata event (nothing is read from the store).
class MetadataEventTask final : public task::Task {
 public:
  MetadataEventTask(calmsg::MetadataInfo metadataEventObject, std::string fileId, uint64_t jobId);
  void Execute(std::vector<std::any> args) override;
  std::string Describe(bool plus) const override;

 private:
  calmsg::MetadataInfo metadataEventObject_;
  std::string fileId_;
  uint64_t jobId_ = 0;
};
[[nodiscard]] std::shared_ptr<MetadataEventTask> NewMetadataEventTask(calmsg::MetadataInfo metadataEventObject,
                                                                      std::string fileId, uint64_t jobId);

}  // namespace mcal
