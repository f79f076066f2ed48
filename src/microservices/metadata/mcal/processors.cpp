// The processing operations of the CAL: each runs one store task on its own
// thread in a place of the pool "metadata", then queues the event that
// follows it.
#include <string>
#include <type_traits>
#include <utility>

#include "microservices/metadata/mcal/internal/backlog.h"
#include "microservices/metadata/mcal/internal/tasks.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/clog/clog.h"

namespace mcal {

namespace {

clog::LogFields Log(const char* op, tazuerr::Err status = nullptr) { return clog::LogFields{"MCAL", op, status}; }

// The record of one store task, and whether the pool refused the task (its
// stop has begun): a refusal is the record's Err, logged by the pool, and is
// followed by no line or event of the operation.
template <class Out>
struct StoreRun {
  Out out;
  bool refused = false;
};

// Makes the store task of Task on this thread's stack and runs it here, in a
// place of the pool (waiting in line for one when every place is busy). The
// task fills the record it is made with; nothing is allocated or shared to
// hand the record back.
template <class Task, class Out, class In>
StoreRun<Out> RunStoreTask(pool::WorkerPool& p, const cal::Context& ctx, const In& in) {
  StoreRun<Out> r;
  Task t = [&] {
    if constexpr (std::is_constructible_v<Task, const cal::Context&, int, const In&, Out&>) {
      return Task(ctx, kProviderAmazonS3, in, r.out);
    } else {
      return Task(ctx, in, r.out);  // a task without provider
    }
  }();
  const pool::RunResult ran = p.RunInPlace(t);
  if (ran.refused) {
    r.out.Err = ran.refused;
    r.refused = true;
  } else if (ran.dropped) {
    r.out.Err = tazuerr::Plain(detail::kTaskDroppedText);
  }
  return r;
}

const std::vector<calmsg::FileChunkInfo>& ChunkList(const calmsg::UploadFinishObjectInput& in) {
  static const std::vector<calmsg::FileChunkInfo> kNone;
  return in.Chunks ? *in.Chunks : kNone;
}

}  // namespace

void CAL::QueueEvent(task::TaskRef t) {
  auto admitted = backlog_->Admit(std::move(t));
  if (!admitted) return;  // backlog full: dropped, counted and warned about
  // A refusal (only while the service stops) drops it; the pool has logged why.
  if (tazuerr::Err e = EventWorkers->AddTask(std::move(*admitted))) return;
}

uint64_t CAL::EventsDropped() const { return backlog_->Dropped(); }

calmsg::GetMetaDataObjectOutput CAL::ProcessGetMetaDataObject(const cal::Context& ctx,
                                                              const calmsg::GetMetaDataObjectInput& in) {
  Log("DOWNLOAD").Debug("CAL:ProcessGetMetaDataObject");
  return RunStoreTask<detail::GetMetaDataObjectTask, calmsg::GetMetaDataObjectOutput>(*CloudBrokers, ctx, in).out;
}

calmsg::PutMetaDataObjectOutput CAL::ProcessPutMetadataObject(const cal::Context& ctx,
                                                              const calmsg::PutMetaDataObjectInput& in, uint32_t tierID,
                                                              uint64_t jobID) {
  cal::Context vctx = cal::Context::WithValue(ctx, cal::IntKey(kTierIDKey), tierID);
  auto r = RunStoreTask<detail::PutMetaDataObjectTask, calmsg::PutMetaDataObjectOutput>(*CloudBrokers, vctx, in);
  if (r.refused) return std::move(r.out);
  if (r.out.Err) {
    Log("UPLOAD", r.out.Err).Errorf("ORVEX-Metadata: Unable to send MetadataEvent : %v", r.out.Err);
    return std::move(r.out);
  }
  QueueEvent(NewMetadataEventTask(in.Metadata, r.out.File.FileID, jobID));
  return std::move(r.out);
}

namespace {
// The commit shared by commit and commit_db, with the error line of a failed
// one. The caller goes on only when neither refused nor failed.
StoreRun<calmsg::UploadFinishObjectOutput> Commit(pool::WorkerPool& p, const cal::Context& ctx,
                                                  const calmsg::UploadFinishObjectInput& in, uint64_t jobID) {
  cal::Context vctx = cal::Context::WithValue(ctx, cal::IntKey(kJobIDKey), jobID);
  auto r = RunStoreTask<detail::UploadFinishObjectTask, calmsg::UploadFinishObjectOutput>(p, vctx, in);
  if (!r.refused && r.out.Err) {
    Log("UPLOAD", r.out.Err)
        .Errorf("ORVEX-Metadata: Unable to send FileEvent for file id %s: %v", r.out.File.FileID, r.out.Err);
  }
  return r;
}
}  // namespace

calmsg::UploadFinishObjectOutput CAL::ProcessUploadFinishObject(const cal::Context& ctx,
                                                                const calmsg::UploadFinishObjectInput& in,
                                                                uint64_t jobID) {
  Log("UPLOAD").Debug("CAL:ProcessUploadFinishObject");
  auto r = Commit(*CloudBrokers, ctx, in, jobID);
  if (r.refused || r.out.Err) return std::move(r.out);
  QueueEvent(NewFileEventTask(r.out.File.FileID, in.Chunks, jobID, true, false));
  return std::move(r.out);
}

calmsg::UploadFinishObjectOutput CAL::ProcessUploadFinishObjectForDB(const cal::Context& ctx,
                                                                     const calmsg::UploadFinishObjectInput& in,
                                                                     uint64_t jobID) {
  Log("UPLOAD").Debug("CAL:ProcessUploadFinishObjectDB");
  auto r = Commit(*CloudBrokers, ctx, in, jobID);
  if (r.refused || r.out.Err) return std::move(r.out);
  Log("UPLOAD").Debugf("Chunk updated in DB, fileid: %s, chunks: %v", r.out.File.FileID, ChunkList(in));
  return std::move(r.out);
}

tazuerr::Err CAL::ProcessUploadFinishObjectForES(const calmsg::UploadFinishObjectInput& in, const std::string& fileID,
                                                 uint64_t jobID) {
  Log("UPLOAD").Debug("CAL:ProcessUploadFinishObjectForES");
  QueueEvent(NewFileEventTask(fileID, in.Chunks, jobID, true, false));
  Log("UPLOAD").Debugf("Chunk updated to ES for fileid: %s, chunks: %v", fileID, ChunkList(in));
  return nullptr;
}

calmsg::GetFileChunkInfoOutput CAL::ProcessGetFileChunkInfo(const cal::Context& ctx,
                                                            const calmsg::GetFileChunkInfoInput& in) {
  Log("DOWNLOAD").Debug("CAL:ProcessGetFileChunkInfo");
  return RunStoreTask<detail::GetFileChunkInfoTask, calmsg::GetFileChunkInfoOutput>(*CloudBrokers, ctx, in).out;
}

calmsg::DeleteOutput CAL::ProcessDeleteObject(const cal::Context& ctx, const calmsg::DeleteObjectInput& in) {
  Log("DELETE").Debug("CAL:ProcessDeleteObject");
  auto r = RunStoreTask<detail::DeleteObjectTask, calmsg::DeleteOutput>(*CloudBrokers, ctx, in);
  if (r.refused || (!in.UndoTx && !in.AdminRecall)) return std::move(r.out);
  if (r.out.Err) {
    Log("DELETE", r.out.Err).Errorf("ORVEX-Metadata: Unable to send FileEvent : %s", r.out.Err);
    return std::move(r.out);
  }
  QueueEvent(NewFileEventTask(in.FileId, std::nullopt, in.RunId, false, in.UndoTx));
  return std::move(r.out);
}

calmsg::DeleteOutput CAL::ProcessForceDeleteObjects(const cal::Context& ctx,
                                                    const calmsg::DeleteObjectsByTierInput& in) {
  Log("DELETE").Debug("CAL:ProcessForceDeleteObjects");
  return RunStoreTask<detail::ForceDeleteObjectsTask, calmsg::DeleteOutput>(*CloudBrokers, ctx, in).out;
}

}  // namespace mcal
