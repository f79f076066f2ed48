// Handlers of the object routes: read and test the body, hand the work to the
// CAL, wait for its answer and write the reply.
#include <utility>

#include <optional>
#include <string>

#include "microservices/metadata/api/mrest/internal/reply.h"
#include "microservices/metadata/api/mrest/mrest.h"
#include "shared/clog/clog.h"

namespace mrest {

namespace {
using internal::DecodeFailure;
using internal::WriteJSONReply;

// Each label opens log lines of its handler, which is how lines from routes that share a helper
// are told apart.
constexpr char kGetMetaDataObject[] = "opGetMetaDataObject";
constexpr char kPutMetaDataObject[] = "opPutMetaDataObject";
constexpr char kUploadObjectFinish[] = "opUploadObjectFinish";
constexpr char kUploadObjectFinishForDB[] = "opUploadObjectFinishForDB";
constexpr char kUploadObjectFinishForES[] = "opUploadObjectFinishForES";
constexpr char kGetFileChunkInfo[] = "opGetFileChunkInfo";
constexpr char kDeleteObject[] = "opDeleteObject";

// For a body that decoded well but holds an unusable value. DecodeFailure covers the body that
// could not be read, under a different error code, so callers can tell the two apart.
tazuerr::Err InputError(const char* message) { return tazuerr::New(tazuerr::ErrInputError, message); }

// commit and commit_db differ only in the label and the CAL operation.
using CommitOp = calmsg::UploadFinishObjectOutput (mcal::CAL::*)(const cal::Context&,
                                                                 const calmsg::UploadFinishObjectInput&, uint64_t);

// Decodes a chunk commit body and checks its job id and that it lists chunks;
// `stored`: the list goes to the file journal, so its offsets must fit it.
tazuerr::Err DecodeCommit(const clog::LogFields& log, const char* label, const rest::Request& r, commitarg& in,
                          bool stored) {
  tazuerr::Err e = calmsg::Decode(r.body, in);
  // Runs only after a clean decode, so the first failure is the one reported. An offset of
  // 2147483648 is one past the 32-bit signed maximum and is refused here when stored is true; with
  // stored false it passes.
  if (!e && stored) e = CheckStoredOffsets(in);
  // An offset too wide for the journal leaves by the same door as malformed JSON, so the caller
  // gets the same error code for both.
  if (e) {
    log.Errorf("%s Error decoding the input json\n", label);
    return DecodeFailure(e);
  }
  log.Debug(label, "jobid:", in.J);
  // Zero is the field's initial value and counts as no job id. This test comes before the one for
  // chunks, so a body lacking both is answered about the job id.
  if (in.J == 0) {
    log.Errorf("%s Invalid jobid in the request\n", label);
    return InputError("Invalid jobid in the request");
  }
  log.Debug(label, "entries:", in.Ch.size(), "capacity:", in.Ch.capacity());
  // Uses the invalid-format code, not the input-error code of the job id test above. Past this
  // point a caller may rely on at least one chunk being present.
  if (in.Ch.empty()) {
    log.Debug(label, "no chunk details");
    return tazuerr::New(tazuerr::ErrInvalidInputFormat, "No chunk details in the request");
  }
  return nullptr;
}

// Shared body of the two commit routes. The request is decoded, checked and given its context
// first; the CAL call, passed in as a member pointer, is made inside the closure given to AtStore,
// so a refused body never takes a store place.
tazuerr::Err ServeCommit(mcal::CAL* c, const char* label, CommitOp op, rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MREST", "UPLOAD", nullptr};
  log.Debug(label);
  commitarg in;
  if (tazuerr::Err e = DecodeCommit(log, label, r, in, true)) return e;
  for (const calmsg::FileChunkInfo& ch : in.Ch) {
    log.Debug(label, "chunkid:", ch.ChunkID, "offset:", ch.Offset);
    // Offsets count from 1 here. The whole list is checked before the CAL sees any of it: with
    // offsets 1, 2, 0 the third entry refuses the request and the first two are not committed
    // either.
    if (ch.ChunkID.empty() || ch.Offset < 1) {
      log.Errorf("%s Invalid chunk details in the request\n", label);
      return InputError("Invalid chunk details in the request");
    }
  }
  tazuerr::Result<cal::Context> ctx = rest::GetContext(r);
  if (!ctx) return ctx.error();
  // The closure takes over the chunk list and the context, so neither may be used in this function
  // afterwards. It answers through the writer it is handed, which hides the outer w.
  return internal::AtStore(
      w, r, [c, op, log, in = std::move(in), ctx = std::move(*ctx)](rest::ResponseWriter& w) -> tazuerr::Err {
        // Both lines carry the whole chunk list: its text is made once, at
        // the first line the level lets through.
        std::optional<std::string> list;
        const auto list_text = [&]() -> const std::string& {
          if (!list) list = gofmt::Sprintf("%v", in.Ch);
          return *list;
        };
        // The level is tested here because arguments are evaluated before Infof is entered;
        // without the test a long list would be formatted even when the line is dropped.
        if (clog::detail::Enabled(clog::kInfo)) {
          log.Infof("Received Chunk commit request, %s", list_text());
        }
        calmsg::UploadFinishObjectInput task_in;
        // Copied, not moved: the closure is not mutable, and list_text may still need in.Ch for
        // the closing line.
        task_in.Chunks = in.Ch;
        calmsg::UploadFinishObjectOutput out = (c->*op)(ctx, task_in, in.J);
        if (out.Err) {
          log.Errorf("Resp.Err: %v\n", out.Err);
          return out.Err;
        }
        // The CAL has already reported success, so a failure from here on concerns the reply alone
        // and does not undo the commit. The caller receives the file id that the CAL returned.
        if (tazuerr::Err e = WriteJSONReply(w, calmsg::File{out.File.FileID}, internal::kJSONType)) return e;
        if (clog::detail::Enabled(clog::kInfo)) {
          log.Infof("Processed Chunk commit request successfully, %s", list_text());
        }
        return nullptr;
      });
}

// Decodes a body naming one file and checks that it names one; the lines
// carry the handler's label.
tazuerr::Err DecodeFileRequest(const clog::LogFields& log, std::string_view label, const rest::Request& r,
                               calmsg::File& in) {
  // Shared by the metadata and chunk list lookups. On success in.FileID is not empty, and both
  // handlers rely on that without testing again.
  if (tazuerr::Err e = calmsg::Decode(r.body, in)) {
    log.Errorf("%s Error decoding the input json\n", label);
    return DecodeFailure(e);
  }
  log.Debug(label, "fileid:", in.FileID);
  if (in.FileID.empty()) {
    log.Errorf("%s No fileid in the request", label);
    return InputError("No fileid in the request");
  }
  return nullptr;
}

}  // namespace

tazuerr::Err GetMetaDataObjectHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MREST", "DOWNLOAD", nullptr};
  log.Debug(kGetMetaDataObject);
  calmsg::File in;
  if (tazuerr::Err e = DecodeFileRequest(log, kGetMetaDataObject, r, in)) return e;
  tazuerr::Result<cal::Context> ctx = rest::GetContext(r);
  if (!ctx) return ctx.error();
  return internal::AtStore(
      w, r, [c = CALSession, log, in = std::move(in), ctx = std::move(*ctx)](rest::ResponseWriter& w) -> tazuerr::Err {
        log.Infof("Received Get Metadata info call for File: %v\n", in.FileID);
        calmsg::GetMetaDataObjectInput task_in;
        // A copy, since in.FileID is still needed for the log line after the call.
        task_in.File = in;
        calmsg::GetMetaDataObjectOutput out = c->ProcessGetMetaDataObject(ctx, task_in);
        if (out.Err) {
          log.Debug(kGetMetaDataObject, out.Err);
          return out.Err;
        }
        // This route's content type has no space before the charset, unlike the other JSON replies
        // in these handlers. A client that compares the header as plain text would notice a
        // change.
        if (tazuerr::Err e = WriteJSONReply(w, out.Metadata, internal::kJSONTypeNoSpace)) return e;
        log.Infof("Successfully processed Get Metadata info call for File: %v, Metadata Info: %v\n", in.FileID,
                  out.Metadata);
        return nullptr;
      });
}

tazuerr::Err PutMetaDataObjectHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MREST", "UPLOAD", nullptr};
  log.Debugf(kPutMetaDataObject);
  metadataarg in;
  if (tazuerr::Err e = calmsg::Decode(r.body, in)) {
    log.Debug(kPutMetaDataObject, e);
    return DecodeFailure(e);
  }
  log.Debug(kPutMetaDataObject, "runid:", in.RunId);
  // The value comes from the body's "runid" key, though the reply text calls it a jobid. It
  // reaches the CAL as the run id.
  if (in.RunId == 0) {
    log.Debug(kPutMetaDataObject, "invalid jobid");
    return InputError("Invalid jobid in the request");
  }
  // The file id is logged but not tested: an entry without one goes on to the CAL, and the reply
  // carries the id that comes back. The parent and the name, tested next, are required.
  log.Debug("fileid:", in.Md.FileID, "parentid:", in.Md.ParentID, "isfile:", in.Md.Isfile, "name:", in.Md.Name,
            "metadata:", in.Md.Metadata);
  if (in.Md.ParentID.empty()) {
    log.Debug(kPutMetaDataObject, "no parentid");
    return InputError("No parentid in the request");
  }
  if (in.Md.Name.empty()) {
    log.Debug(kPutMetaDataObject, "no name");
    return InputError("No name in the request");
  }
  tazuerr::Result<cal::Context> ctx = rest::GetContext(r);
  if (!ctx) return ctx.error();
  return internal::AtStore(
      w, r, [c = CALSession, log, in = std::move(in), ctx = std::move(*ctx)](rest::ResponseWriter& w) -> tazuerr::Err {
        // Both lines carry the whole entry: its text is made once, at the
        // first line the level lets through.
        std::optional<std::string> entry;
        const auto entry_text = [&]() -> const std::string& {
          if (!entry) entry = gofmt::Sprintf("%v", in.Md);
          return *entry;
        };
        if (clog::detail::Enabled(clog::kInfo)) log.Infof("Received Put MetaData call for %s", entry_text());
        calmsg::PutMetaDataObjectInput task_in;
        task_in.Metadata = in.Md;
        // The tier id goes before the run id. Both are integers, so swapping them could compile
        // without complaint.
        calmsg::PutMetaDataObjectOutput out = c->ProcessPutMetadataObject(ctx, task_in, in.TierId, in.RunId);
        if (out.Err) {
          log.Errorf("Resp.Err: %v\n", out.Err);
          return out.Err;
        }
        if (tazuerr::Err e = WriteJSONReply(w, calmsg::File{out.File.FileID}, internal::kJSONType)) return e;
        if (clog::detail::Enabled(clog::kInfo)) log.Infof("Successfully stored metadata info %s\n", entry_text());
        return nullptr;
      });
}

// Differs from commit_db in the label and the CAL method; the checks and the reply are those of
// ServeCommit.
tazuerr::Err UploadObjectFinishHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  return ServeCommit(CALSession, kUploadObjectFinish, &mcal::CAL::ProcessUploadFinishObject, w, r);
}

tazuerr::Err UploadObjectFinishForDBHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  return ServeCommit(CALSession, kUploadObjectFinishForDB, &mcal::CAL::ProcessUploadFinishObjectForDB, w, r);
}

// Takes the chunk list without the per-chunk tests of ServeCommit and without a context. A chunk
// with offset 0 or an empty chunk id, refused by the other two commit routes, is passed on here.
tazuerr::Err UploadObjectFinishForESHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MREST", "UPLOAD", nullptr};
  // The closure below keeps this pointer, not a copy of the text. That holds because the label is
  // a constant with static storage; a locally built string would not do.
  const char* label = kUploadObjectFinishForES;
  log.Debug(label);
  commitarg in;
  if (tazuerr::Err e = DecodeCommit(log, label, r, in, false)) return e;
  return internal::AtStore(
      w, r, [c = CALSession, log, label, in = std::move(in)](rest::ResponseWriter& w) -> tazuerr::Err {
        log.Infof("%s Received Chunk commit request, %v", label, in.Ch);
        calmsg::UploadFinishObjectInput task_in;
        task_in.Chunks = in.Ch;
    // Queues the event only and always reports success.
        tazuerr::Err ignored = c->ProcessUploadFinishObjectForES(task_in, in.FileId, in.J);
        (void)ignored;
        // The caller gets a bare 200 with no body, unlike the other commits, which return a file
        // id.
        w.WriteHeader(200);
        log.Infof("%s Successfully processed Commit Chunk info to es for file: %s, jobid: %d, chunks: %v", label,
                  in.FileId, in.J, in.Ch);
        return nullptr;
      });
}

tazuerr::Err GetFileChunkInfoHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MREST", "DOWNLOAD", nullptr};
  log.Debug(kGetFileChunkInfo);
  calmsg::File in;
  if (tazuerr::Err e = DecodeFileRequest(log, kGetFileChunkInfo, r, in)) return e;
  tazuerr::Result<cal::Context> ctx = rest::GetContext(r);
  if (!ctx) return ctx.error();
  return internal::AtStore(
      w, r, [c = CALSession, log, in = std::move(in), ctx = std::move(*ctx)](rest::ResponseWriter& w) -> tazuerr::Err {
        log.Infof("Received Get File Chunks request for File %v", in.FileID);
        calmsg::GetFileChunkInfoInput task_in;
        task_in.File = in;
        calmsg::GetFileChunkInfoOutput out = c->ProcessGetFileChunkInfo(ctx, task_in);
        if (out.Err) {
          log.Debug(out.Err);
          return out.Err;
        }
    // A list the CAL left absent is written as an empty array: callers
    // expect a list of chunks.
        const std::vector<calmsg::FileChunkInfo> none;
        // Both arms are named vectors, so the conditional yields a reference and the chunk list is
        // not copied. A temporary in place of none would force a copy.
        if (tazuerr::Err e = WriteJSONReply(w, out.Chunks ? *out.Chunks : none, internal::kJSONType)) return e;
        log.Infof("Successfully processed Get File Chunks request for File %v", in.FileID);
        return nullptr;
      });
}

// Bound to two routes, objects/delete and metadata/delete, so a change here affects both. The
// decoded body is already the CAL's input type and is passed on whole.
tazuerr::Err DeleteObjectHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MREST", "DELETE", nullptr};
  log.Debug(kDeleteObject);
  calmsg::DeleteObjectInput in;
  if (tazuerr::Err e = calmsg::Decode(r.body, in)) {
    log.Errorf("%s Error decoding the input json %s\n", kDeleteObject, e);
    return DecodeFailure(e);
  }
  // Tested before the context is fetched and before a store place is asked for, so a delete that
  // names no file never reaches the CAL.
  if (in.FileId.empty()) {
    log.Errorf("%s No fileid in the request", kDeleteObject);
    return InputError("No fileid in the request");
  }
  tazuerr::Result<cal::Context> ctx = rest::GetContext(r);
  if (!ctx) return ctx.error();
  return internal::AtStore(
      w, r, [c = CALSession, log, in = std::move(in), ctx = std::move(*ctx)](rest::ResponseWriter& w) -> tazuerr::Err {
        log.Infof("Received Delete Object request for File %v", in.FileId);
        calmsg::DeleteOutput out = c->ProcessDeleteObject(ctx, in);
        if (out.Err) {
          log.Debug(kDeleteObject, out.Err);
          return out.Err;
        }
        // Set explicitly because no body follows; the JSON replies leave the status at its default
        // instead.
        w.WriteHeader(200);
        log.Infof("Successfully processed Delete Object request for File %v", in.FileId);
        return nullptr;
      });
}

}  // namespace mrest
