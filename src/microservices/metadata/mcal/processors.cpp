// The processing operations of the CAL: each runs one store task on the pool
// "metadata", waits for its record and queues the event that follows it.
#include <utility>

#include <string>

#include "microservices/metadata/mcal/internal/backlog.h"
#include "microservices/metadata/mcal/internal/tasks.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/clog/clog.h"

namespace mcal {

namespace {

clog::LogFields Log(const char* op, tazuerr::Err status = nullptr) { return clog::LogFields{"MCAL", op, status}; }

// Hands the task to the pool (or runs it here, in an idle worker's place) and
// waits for its record; a refusal (the pool's stop has begun) comes back at
// once as the record's Err.
template <class Out, class T>
Out RunStoreTask(pool::WorkerPool& p, std::shared_ptr<T> t, const detail::ResultRef<Out>& ch) {
  if (tazuerr::Err e = p.AddTaskOrRun(std::move(t))) {
    Out o{};
    o.Err = e;
    return o;
  }
  return ch->Receive();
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
  auto ch = std::make_shared<detail::ResultChannel<calmsg::GetMetaDataObjectOutput>>();
  return RunStoreTask(*CloudBrokers, detail::NewGetMetaDataObjectTask(ctx, kProviderAmazonS3, in, ch), ch);
}

calmsg::PutMetaDataObjectOutput CAL::ProcessPutMetadataObject(const cal::Context& ctx,
                                                              const calmsg::PutMetaDataObjectInput& in,
                                                              uint32_t tierID, uint64_t jobID) {
  cal::Context vctx = cal::Context::WithValue(ctx, cal::IntKey(kTierIDKey), tierID);
  auto ch = std::make_shared<detail::ResultChannel<calmsg::PutMetaDataObjectOutput>>();
  auto t = detail::NewPutMetaDataObjectTask(vctx, kProviderAmazonS3, in, ch);
  if (tazuerr::Err e = CloudBrokers->AddTaskOrRun(std::move(t))) {
    calmsg::PutMetaDataObjectOutput o;
    o.Err = e;
    return o;
  }
  calmsg::PutMetaDataObjectOutput out = ch->Receive();
  if (out.Err) {
    Log("UPLOAD", out.Err).Errorf("ORVEX-Metadata: Unable to send MetadataEvent : %v", out.Err);
    return out;
  }
  QueueEvent(NewMetadataEventTask(in.Metadata, out.File.FileID, jobID));
  return out;
}

namespace {
// The commit shared by commit and commit_db; nullopt when the pool refused.
calmsg::UploadFinishObjectOutput Commit(pool::WorkerPool& p, const cal::Context& ctx,
                                        const calmsg::UploadFinishObjectInput& in, uint64_t jobID, bool& refused) {
  cal::Context vctx = cal::Context::WithValue(ctx, cal::IntKey(kJobIDKey), jobID);
  auto ch = std::make_shared<detail::ResultChannel<calmsg::UploadFinishObjectOutput>>();
  if (tazuerr::Err e = p.AddTaskOrRun(detail::NewUploadFinishObjectTask(vctx, kProviderAmazonS3, in, ch))) {
    refused = true;
    calmsg::UploadFinishObjectOutput o;
    o.Err = e;
    return o;
  }
  return ch->Receive();
}
}  // namespace

calmsg::UploadFinishObjectOutput CAL::ProcessUploadFinishObject(const cal::Context& ctx,
                                                                const calmsg::UploadFinishObjectInput& in,
                                                                uint64_t jobID) {
  Log("UPLOAD").Debug("CAL:ProcessUploadFinishObject");
  bool refused = false;
  calmsg::UploadFinishObjectOutput out = Commit(*CloudBrokers, ctx, in, jobID, refused);
  if (refused) return out;
  if (out.Err) {
    Log("UPLOAD", out.Err).Errorf("ORVEX-Metadata: Unable to send FileEvent for file id %s: %v", out.File.FileID,
                                  out.Err);
    return out;
  }
  QueueEvent(NewFileEventTask(out.File.FileID, in.Chunks, jobID, true, false));
  return out;
}

calmsg::UploadFinishObjectOutput CAL::ProcessUploadFinishObjectForDB(const cal::Context& ctx,
                                                                     const calmsg::UploadFinishObjectInput& in,
                                                                     uint64_t jobID) {
  Log("UPLOAD").Debug("CAL:ProcessUploadFinishObjectDB");
  bool refused = false;
  calmsg::UploadFinishObjectOutput out = Commit(*CloudBrokers, ctx, in, jobID, refused);
  if (refused) return out;
  if (out.Err) {
    Log("UPLOAD", out.Err).Errorf("ORVEX-Metadata: Unable to send FileEvent for file id %s: %v", out.File.FileID,
                                  out.Err);
    return out;
  }
  Log("UPLOAD").Debugf("Chunk updated in DB, fileid: %s, chunks: %v", out.File.FileID, ChunkList(in));
  return out;
}

tazuerr::Err CAL::ProcessUploadFinishObjectForES(const calmsg::UploadFinishObjectInput& in,
                                                 const std::string& fileID, uint64_t jobID) {
  Log("UPLOAD").Debug("CAL:ProcessUploadFinishObjectForES");
  QueueEvent(NewFileEventTask(fileID, in.Chunks, jobID, true, false));
  Log("UPLOAD").Debugf("Chunk updated to ES for fileid: %s, chunks: %v", fileID, ChunkList(in));
  return nullptr;
}

calmsg::GetFileChunkInfoOutput CAL::ProcessGetFileChunkInfo(const cal::Context& ctx,
                                                            const calmsg::GetFileChunkInfoInput& in) {
  Log("DOWNLOAD").Debug("CAL:ProcessGetFileChunkInfo");
  auto ch = std::make_shared<detail::ResultChannel<calmsg::GetFileChunkInfoOutput>>();
  return RunStoreTask(*CloudBrokers, detail::NewGetFileChunkInfoTask(ctx, kProviderAmazonS3, in, ch), ch);
}

calmsg::DeleteOutput CAL::ProcessDeleteObject(const cal::Context& ctx, const calmsg::DeleteObjectInput& in) {
  Log("DELETE").Debug("CAL:ProcessDeleteObject");
  auto ch = std::make_shared<detail::ResultChannel<calmsg::DeleteOutput>>();
  auto t = detail::NewDeleteObjectTask(ctx, kProviderAmazonS3, in, ch);
  if (tazuerr::Err e = CloudBrokers->AddTaskOrRun(std::move(t))) {
    calmsg::DeleteOutput o;
    o.Err = e;
    return o;
  }
  calmsg::DeleteOutput out = ch->Receive();
  if (!in.UndoTx && !in.AdminRecall) return out;
  if (out.Err) {
    Log("DELETE", out.Err).Errorf("ORVEX-Metadata: Unable to send FileEvent : %s", out.Err);
    return out;
  }
  QueueEvent(NewFileEventTask(in.FileId, std::nullopt, in.RunId, false, in.UndoTx));
  return out;
}

calmsg::DeleteOutput CAL::ProcessForceDeleteObjects(const cal::Context& ctx,
                                                    const calmsg::DeleteObjectsByTierInput& in) {
  Log("DELETE").Debug("CAL:ProcessForceDeleteObjects");
  auto ch = std::make_shared<detail::ResultChannel<calmsg::DeleteOutput>>();
  return RunStoreTask(*CloudBrokers, detail::NewForceDeleteObjectsTask(ctx, in, ch), ch);
}

}  // namespace mcal
