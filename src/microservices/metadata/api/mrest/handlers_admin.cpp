// Handlers of the administrative routes: the tier purge (through the CAL),
// the health probe, and the three routes that call the store directly on the
// request's thread (re-initialisation, rename or move, path lookup).
#include <utility>

#include "microservices/common/db/db.h"
#include "microservices/metadata/api/mrest/internal/reply.h"
#include "microservices/metadata/api/mrest/mrest.h"
#include "shared/clog/clog.h"

namespace mrest {

namespace {
constexpr char kForceDeleteObjects[] = "opForceDeleteObjects";
}  // namespace

tazuerr::Err ForceDeleteObjectsHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MREST", "DELETE", nullptr};
  log.Debug(kForceDeleteObjects);
  calmsg::DeleteObjectsByTierInput in;
  if (tazuerr::Err e = calmsg::Decode(r.body, in)) {
    log.Errorf("%s Error decoding the input json %s\n", kForceDeleteObjects, e);
    return internal::DecodeFailure(e);
  }
  tazuerr::Result<cal::Context> ctx = rest::GetContext(r);
  if (!ctx) return ctx.error();
  return internal::AtStore(
      w, r, [c = CALSession, log, tier = in.TierId, ctx = std::move(*ctx)](rest::ResponseWriter& w) -> tazuerr::Err {
        log.Infof("Received force Delete Object request for Tier id %v", tier);
        calmsg::DeleteOutput out = c->ProcessForceDeleteObjects(ctx, calmsg::DeleteObjectsByTierInput{tier});
        if (out.Err) {
          log.Debug(out.Err);
          return out.Err;
        }
        w.WriteHeader(200);
        log.Infof("Successfully processed Force Delete Object request for tier %v", tier);
        return nullptr;
      });
}

tazuerr::Err MetadataHealthHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request&) {
  w.WriteHeader(200);
  return nullptr;
}

namespace {
// What the caller of initdb is told of a failed Init: its code (and so its
// status) with the code table's message and no detail. The failure's own
// texts name the database account and host (driver messages); they go to
// the log only.
tazuerr::Err ReplyOnlyTheCode(const tazuerr::Err& err) {
  tazuerr::ErrorCodeT code = tazuerr::CodeOf(err);
  if (code.String().empty()) code = tazuerr::ErrInternalError;
  return tazuerr::New(code, "");
}
}  // namespace

tazuerr::Err InitializeDBConnectionHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  // One at a time (their gate has one slot): the others wait in line
  // without a thread, and are dropped when their clients go.
  return rest::AtGate(w, r, [this, &r](rest::ResponseWriter& w) -> tazuerr::Err {
    tazuerr::Err err;
    {
      // Tasks and direct store calls under way finish first; new ones wait
      // until Init has returned.
      db::ExclusiveHold hold;
      if (rest::ClientGone(r)) {
        // Its client gave up while the store was busy: nobody asks for it
        // any more.
        clog::LogFields{"DATA", "INIT", nullptr}.Info("re-initialisation not run: its client has gone");
        w.Abort();
        return nullptr;
      }
      db::Instance()->Fini();
      err = Settings ? db::Instance()->Init(*Settings) : db::Instance()->Init();
    }
    if (err) {
      clog::LogFields{"DATA", "INIT", nullptr}.Errorf(
          "Error initializing DB before beginning Data migration, exiting, err: %v\n", err);
      return ReplyOnlyTheCode(err);
    }
    w.WriteHeader(200);
    return nullptr;
  });
}

tazuerr::Err UpdateMetadataMOXHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MCAL", "CREATEEVENT", nullptr};
  calmsg::UpdateMetaMOX in;
  if (tazuerr::Err e = calmsg::Decode(r.body, in)) return internal::DecodeFailure(e);
  log.Debugf("%+v", in);
  return internal::AtStore(w, r, [log, in = std::move(in)](rest::ResponseWriter& w) -> tazuerr::Err {
    tazuerr::Err err;
    {
      db::SharedHold hold;
      err = hold.Err() ? hold.Err() : db::Instance()->CheckOpen();
      if (!err) err = db::Instance()->UpdateMetadataMox(in.FileID, in.ParentID, in.Name);
    }
    if (err) {
      log.Errorf("Error while updating metadata journal: %s", err);
      // An unknown outcome is no refusal to retry (the move may be made).
      return tazuerr::New(tazusql::IsOutcomeUnknown(err) ? tazuerr::ErrInternalError : tazuerr::ErrDBUpdateFailed,
                          "Error updating db for metadata ", err);
    }
    w.WriteHeader(200);
    return nullptr;
  });
}

namespace {
// The lookup of getfilepath, once the request holds its store place.
tazuerr::Err ServeFilePath(const clog::LogFields& log, const calmsg::FileForPath& in, rest::ResponseWriter& w);
}  // namespace

tazuerr::Err GetFilePathHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  clog::LogFields log{"MCAL", "CREATEEVENT", nullptr};
  calmsg::FileForPath in;
  tazuerr::Err decode_err = calmsg::Decode(r.body, in);
  log.Debugf("%+v", in);
  if (decode_err) return internal::DecodeFailure(decode_err);
  return internal::AtStore(
      w, r, [log, in = std::move(in)](rest::ResponseWriter& w) -> tazuerr::Err { return ServeFilePath(log, in, w); });
}

namespace {
tazuerr::Err ServeFilePath(const clog::LogFields& log, const calmsg::FileForPath& in, rest::ResponseWriter& w) {
  calmsg::FilePathResp resp;
  tazuerr::Err err;
  {
    db::SharedHold hold;
    // A closed store is reported below like a failed read.
    err = hold.Err() ? hold.Err() : db::Instance()->CheckOpen();
    if (!err && in.OnlyVol) {
      tazuerr::Result<std::string> vol = db::Instance()->GetVolFromFileID(in.FileID);
      if (vol) {
        resp.Volume = std::move(*vol);
      } else {
        err = vol.error();
      }
    } else if (!err) {
      tazuerr::Result<tazusql::FilePath> fp = db::Instance()->GetFileInfo(in.FileID);
      if (fp) {
        resp.FileID = in.FileID;
        std::vector<std::string> path = std::move(fp->Dirs);
        path.push_back(std::move(fp->Name));
        resp.FilePath = std::move(path);
      } else {
        err = fp.error();
      }
    }
  }
  if (err) {
    log.Errorf("Error while getting filepath from metadata journal: %s", err);
    return tazuerr::New(tazuerr::ErrDBUpdateFailed, "Error gettng filepah from  db for metadata ", err);
  }
  tazuerr::Result<std::string> text = calmsg::Marshal(resp);
  if (!text) return tazuerr::New(tazuerr::ErrInvalidInputFormat, "Error encoding the input json", text.error());
  log.Debugf("%+v", resp);
  w.WriteHeader(200);
  w.Write(*text);
  return nullptr;
}

}  // namespace

}  // namespace mrest
