// The file and metadata events: built from the store, encoded as JSON and
// published on "ReportingEvents" by the tasks of the pool "Metadata Event".
// A failure at any step is logged and the event dropped; nobody waits for it.
#include <utility>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/db.h"
#include "microservices/metadata/mcal/internal/tasks.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/clog/clog.h"

namespace mcal {

namespace {

// Turns file commits, undos and metadata changes into JSON messages for the event topic. Each task
// owns the data it was built with, so Execute can run later on a pool thread. The file task first
// fills its event from the store through PrepareFileCommitEventObject, under a shared hold that
// ends before encoding and sending; the metadata task needs no store read. Both finish in
// SendEvent, which reports a producer that could not be opened apart from a message that could not
// be sent, because the two are logged differently.
clog::LogFields Log(tazuerr::Err status = nullptr) { return clog::LogFields{"MCAL", "CREATEEVENT", status}; }

// A run time as the store returns it: in the process's local time zone.
std::string RecordTimeText(calmsg::RecordTime t) {
  if (calmsg::IsZeroTime(t)) return "0001-01-01 00:00:00";
  // floor rounds towards the past, so a time before 1970 keeps its own second: half a second
  // before the epoch gives -1, where a plain cast would give 0.
  const std::time_t tt =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return "0001-01-01 00:00:00";
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Any of the four UUID forms (tazusql::ParseUUID).
tazuerr::Result<tazusql::UUID> ParseChunkID(const std::string& s) {
  // The accepted lengths are 32 bare hex digits, 36 with hyphens, 38 with hyphens and braces, and
  // 45 for the 9 characters of urn:uuid: before the hyphenated form. Checking them first gives a
  // wrong length its own error text.
  const size_t n = s.size();
  if (n != 32 && n != 36 && n != 38 && n != 45) {
    return std::unexpected(tazuerr::Errorf("invalid UUID length: %d", static_cast<int>(n)));
  }
  if (auto id = tazusql::ParseUUID(s)) return *id;
  // Reached only after parsing failed, to pick the error text. Only the input is lowercased, so
  // URN:UUID: also counts as a right prefix and falls through to the format error. The cast keeps
  // tolower defined for bytes above 127.
  if (n == 45 && !(s.size() >= 9 && std::equal(s.begin(), s.begin() + 9, "urn:uuid:", [](char a, char b) {
                     return std::tolower(static_cast<unsigned char>(a)) == b;
                   }))) {
    return std::unexpected(tazuerr::Errorf("invalid urn prefix: %q", s.substr(0, 9)));
  }
  return std::unexpected(tazuerr::Plain("invalid UUID format"));
}

// Sends one JSON text on the event topic through the process-wide producer.
// Returns the open failure (first) or the send failure (second).
struct SendFailure {
  // At most one of the two is set; both null means the send reported no error.
  tazuerr::Err open;
  tazuerr::Err send;
};
SendFailure SendEvent(std::string json) {
  auto p = detail::TakeProducer();
  if (!p) return {p.error(), nullptr};
  mq::Message m;
  m.Value = std::move(json);
  m.Topic = kEventTopic;
  return {nullptr, p->Send(m)};
}

}  // namespace

// The caller must hold the store and have checked that it is open, as FileEventTask::Execute does.
// A jobID of 0 skips the run lookup. An event that is not an upload takes the current time and
// leaves agent, volume, target, bucket, size and run times unset.
tazuerr::Result<calmsg::FileEvent> PrepareFileCommitEventObject(
    const std::string& fileID, const std::optional<std::vector<calmsg::FileChunkInfo>>& chunks, uint64_t jobID,
    bool isUpload, bool isUndo) {
  calmsg::FileEvent ev;
  calmsg::DbRunHistory run;
  tazusql::SqlDB* s = db::Instance();
  if (jobID != 0) {
    auto r = s->FindByRunIDInRunHistory(jobID);
    if (!r) return std::unexpected(r.error());
    run = std::move(*r);
    ev.JobID = jobID;
    ev.TierID = run.ClTierID;
  }
  if (!isUpload) {
    ev.Time = detail::EventTime(std::chrono::system_clock::now());
  } else {
    auto view = s->FindByIDInTiersView(run.ClTierID);
    if (!view) return std::unexpected(view.error());
    ev.AgentName = view->AgentName;
    ev.VolName = view->PrimaryVolume;
    ev.TargetName = view->TargetName;
    ev.BucketName = view->BucketName;

    uint64_t total = 0;
    if (chunks) {
      // The objects of every chunk in few reads; the failures stay those of
      // reading chunk by chunk: the first chunk whose id does not parse or
      // whose object read fails ends the building.
      std::vector<tazusql::UUID> ids;
      ids.reserve(chunks->size());
      // Kept back instead of returned at once, because an earlier chunk's read failure must win.
      // With ids A, B and a malformed C, only A and B are read: if B fails, its error is returned,
      // otherwise C's parse error is.
      tazuerr::Err bad_id;
      for (const calmsg::FileChunkInfo& c : *chunks) {
        auto id = ParseChunkID(c.ChunkID);
        if (!id) {
          bad_id = id.error();
          break;
        }
        ids.push_back(*id);
      }
      // The loop below relies on the results coming in the order of ids, both for the first
      // failure and for the target.
      const std::vector<tazusql::ChunkObject> objects = s->RetrieveObjectsfromChunksWithTimestamp(ids);
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].err) return std::unexpected(objects[i].err);
        // The target is taken from the first chunk alone; later chunks add only their size.
        if (i == 0) ev.TargetId = objects[i].Target;
        total += objects[i].Size;
      }
      if (bad_id) return std::unexpected(bad_id);
    }
    ev.Size = total;
    ev.JobStartTime = RecordTimeText(run.StartTime);
    ev.JobEndTime = RecordTimeText(run.EndTime);

    // An upload carries the file's stored timestamp, not the current time, and without it the
    // whole event is given up.
    auto t = s->RetrieveFileTimestamp(fileID);
    if (!t) {
      Log(t.error()).Errorf("Error Parsing Time String: %s", t.error());
      return std::unexpected(t.error());
    }
    ev.Time = std::move(*t);
  }
  ev.FileID = fileID;
  // Copies the optional itself, so an absent chunk list stays distinct from an empty one.
  ev.ChunkIDs = chunks;
  ev.IsUpload = isUpload;
  // isUndo counts only when isUpload is false: an upload with isUndo set still gives IsDelete
  // false, and with both false the event is neither upload nor delete.
  ev.IsDelete = isUpload ? false : isUndo;
  return ev;
}

FileEventTask::FileEventTask(std::string fileId, std::optional<std::vector<calmsg::FileChunkInfo>> chunkIds,
                             uint64_t jobId, bool isUpload, bool isUndo)
    : fileId_(std::move(fileId)), chunkIds_(std::move(chunkIds)), jobId_(jobId), isUpload_(isUpload), isUndo_(isUndo) {}

std::string FileEventTask::Describe(bool) const { return "{" + fileId_ + "}"; }

// The arguments are ignored; everything comes from the members set at construction.
void FileEventTask::Execute(std::vector<std::any>) {
  try {
    // The lambda bounds the hold's lifetime. Were it kept through SendEvent, a slow Kafka would
    // also delay whoever waits for the exclusive hold, such as the stop sequence closing the
    // store.
    tazuerr::Result<calmsg::FileEvent> ev = [&] {
      db::SharedHold hold;
      // The store may have closed while the task was queued. Checking under the hold matters,
      // since main closes it under the exclusive hold and so cannot do so between this check and
      // the reads.
      if (tazuerr::Err closed = db::Instance()->CheckOpen()) {
        return tazuerr::Result<calmsg::FileEvent>(std::unexpected(closed));
      }
      return PrepareFileCommitEventObject(fileId_, chunkIds_, jobId_, isUpload_, isUndo_);
    }();
    if (!ev) {
      Log(ev.error()).Errorf("Error while creating File-Commit Event Object: %s", ev.error());
      return;
    }
    Log().Debugf("***Reporting-Metadata***: File event : %+v", *ev);
    auto json = calmsg::Marshal(*ev);
    if (!json) {
      Log(json.error()).Errorf("File Marshalling error in file event task %v", json.error());
      return;
    }
    SendFailure f = SendEvent(std::move(*json));
    if (f.open) {
      clog::LogFields{"MCAL", "INIT", f.open}.Errorf(
          "Error: %v while initializing sync event producer for file event\n", f.open);
    } else if (f.send) {
      Log(f.send).Errorf("Error while sending File Event to MQ : %s", f.send);
    }
  } catch (const std::exception& e) {
    Log().Errorf("Error while creating File-Commit Event Object: %s", e.what());
  } catch (...) {
    Log().Errorf("Error while creating File-Commit Event Object: %s", "unknown exception");
  }
}

std::shared_ptr<FileEventTask> NewFileEventTask(std::string fileId,
                                                std::optional<std::vector<calmsg::FileChunkInfo>> chunkIds,
                                                uint64_t jobId, bool isUpload, bool isUndo) {
  return std::make_shared<FileEventTask>(std::move(fileId), std::move(chunkIds), jobId, isUpload, isUndo);
}

MetadataEventTask::MetadataEventTask(calmsg::MetadataInfo metadataEventObject, std::string fileId, uint64_t jobId)
    : metadataEventObject_(std::move(metadataEventObject)), fileId_(std::move(fileId)), jobId_(jobId) {}

std::string MetadataEventTask::Describe(bool) const { return "{" + fileId_ + "}"; }

// Takes no store hold: every field comes from the copy stored in the task, so this event can still
// be built after the store has closed.
void MetadataEventTask::Execute(std::vector<std::any>) {
  try {
    calmsg::MetadataEvent ev;
    ev.FileID = fileId_;
    ev.ParentID = metadataEventObject_.ParentID;
    ev.Name = metadataEventObject_.Name;
    ev.JobID = jobId_;
    ev.Isfile = metadataEventObject_.Isfile;
    Log().Debugf("***Reporting-Metadata***: Metadata event : %+v", ev);
    auto json = calmsg::Marshal(ev);
    if (!json) {
      clog::LogFields{"DCAL", "CREATEEVENT", json.error()}.Errorf("Metadata Marshalling error");
      return;
    }
    SendFailure f = SendEvent(std::move(*json));
    if (f.open) {
      clog::LogFields{"MCAL", "INIT", f.open}.Errorf(
          "Error: %v while initializing sync event producer for metadata event \n", f.open);
    } else if (f.send) {
      Log(f.send).Errorf("%s Execute: New Metadata Event failed to send to Repcollector.\n", f.send);
    }
  } catch (const std::exception& e) {
    Log().Errorf("%s Execute: New Metadata Event failed to send to Repcollector.\n", e.what());
  } catch (...) {
    Log().Errorf("%s Execute: New Metadata Event failed to send to Repcollector.\n", "unknown exception");
  }
}

std::shared_ptr<MetadataEventTask> NewMetadataEventTask(calmsg::MetadataInfo metadataEventObject, std::string fileId,
                                                        uint64_t jobId) {
  return std::make_shared<MetadataEventTask>(std::move(metadataEventObject), std::move(fileId), jobId);
}

}  // namespace mcal
