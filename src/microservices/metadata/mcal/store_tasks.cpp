// The store tasks run by the pool "metadata": each reads or writes the
// journals for one processing operation and answers with one result record.
#include <utility>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "microservices/common/db/db.h"
#include "microservices/metadata/mcal/internal/tasks.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/clog/clog.h"
#include "shared/sqldb/sqldb.h"

namespace mcal::detail {

namespace {

clog::LogFields Log(const char* op, tazuerr::Err status = nullptr) { return clog::LogFields{"MCAL", op, status}; }

// Gives up making a fresh directory id after this many ids that were taken.
constexpr int kMaxIdAttempts = 16;

// A decimal integer in the whole text (optional sign), as the settings use.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<boost::uuids::uuid> ParseUUIDStrict(const std::string& s) {
  try {
    return boost::uuids::string_generator()(s);
  } catch (...) {
    return std::nullopt;
  }
}

// True when an entry lookup failed because no row has the id (the read's
// "no rows" error, itself or as a cause), not because the store failed.
bool NoSuchEntry(const tazuerr::Err& e) {
  if (sqldb::IsNoRows(e)) return true;
  const auto* coded = dynamic_cast<const tazuerr::ErrorT*>(e.get());
  if (coded == nullptr) return false;
  for (const tazuerr::Err& cause : coded->Causes()) {
    if (sqldb::IsNoRows(cause)) return true;
  }
  return false;
}

// The code of a failed write's answer: `refused` (a retryable refusal: the
// change was not made) unless the store could not learn whether the change
// was made, which no retry may be asked for.
const char* WriteFailed(const tazuerr::Err& e, const char* refused) {
  return tazusql::IsOutcomeUnknown(e) ? tazuerr::ErrInternalError : refused;
}

}  // namespace

tazuerr::Result<std::string> NewFileID() {
  try {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::exception& e) {
    return std::unexpected(tazuerr::Errorf("random source failed: %s", e.what()));
  }
}

int ParseWorkerCount(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultStoreWorkers;
  int n = 0;
  // Zero or fewer workers would never run a store task.
  if (!ParseDecimal(std::string_view(value), n) || n < 1) return kDefaultStoreWorkers;
  return n;
}

bool WorkerCountFallsBack(const char* value) {
  int n = 0;
  return value != nullptr && *value != '\0' && !(ParseDecimal(std::string_view(value), n) && n >= 1);
}

long long MoveOnModifyDays(const char* value, bool* held) {
  if (held != nullptr) *held = false;
  if (value == nullptr || *value == '\0') return 1;
  long long parsed = 0;
  if (ParseDecimal(std::string_view(value), parsed)) {
    if (parsed >= -kMaxMoveOnModifyDays && parsed <= kMaxMoveOnModifyDays) return parsed;
  } else {
    // Digits beyond the range of a long long are a decimal integer too:
    // held like any other huge value, not taken for text.
    std::string_view s(value);
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 1;
    parsed = negative ? -1 : 1;
  }
  if (held != nullptr) *held = true;
  return parsed < 0 ? -kMaxMoveOnModifyDays : kMaxMoveOnModifyDays;
}

std::chrono::system_clock::time_point DaysLaterInLocalTime(std::chrono::system_clock::time_point now, long long days) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += static_cast<int>(days);
  tm.tm_isdst = -1;  // same clock time on the new day, whatever its zone offset
  const auto sub = now - std::chrono::system_clock::from_time_t(t);  // keep the fraction of a second
  const auto fallback = [&]() -> std::chrono::system_clock::time_point {
    const std::time_t moved = std::mktime(&tm);
    if (moved == static_cast<std::time_t>(-1)) return now + std::chrono::hours(24) * days;
    return std::chrono::system_clock::from_time_t(moved) + sub;
  };
  // mktime reads the zone again at every call (a stat of /etc/localtime
  // when TZ is unset); localtime_r reads it once. The new wall time is
  // found from the offset in force there, and left to mktime only near a
  // change of offset, where that wall time may be missing or twice.
  std::tm fields = tm;
  const std::time_t wall = timegm(&fields);  // the wall time's fields read as UTC
  if (wall == static_cast<std::time_t>(-1)) return fallback();
  std::time_t moved = wall - tm.tm_gmtoff;
  std::tm at{};
  if (localtime_r(&moved, &at) == nullptr) return fallback();
  moved = wall - at.tm_gmtoff;
  for (const std::time_t probe : {moved, moved - 86400, moved + 86400}) {
    std::tm near{};
    if (localtime_r(&probe, &near) == nullptr || near.tm_gmtoff != at.tm_gmtoff) return fallback();
  }
  return std::chrono::system_clock::from_time_t(moved) + sub;
}

std::chrono::system_clock::time_point getTimeToLive() {
  return DaysLaterInLocalTime(std::chrono::system_clock::now(),
                              MoveOnModifyDays(std::getenv("MOVE_ON_MODIFY_DURATION")));
}

std::string EventTime(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "0001-01-01 00:00:00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

template <class In, class Out>
void StoreTask<In, Out>::Execute(std::vector<std::any>) {
  Out& out = result_;
  try {
    Log(Op()).Debug(Label());
    if (LogsProvider()) Log(Op()).Debugf("%s Provider: AmazonS3\n", Label());
    db::SharedHold hold;
    // A store left closed by a failed re-initialisation answers every task
    // with ErrDBAccessFailed instead of reaching its closed handle.
    if (tazuerr::Err closed = hold.Err() ? hold.Err() : db::Instance()->CheckOpen()) {
      out.Err = closed;
    } else {
      Work(out);
    }
  } catch (const std::exception& e) {
    out.Err = tazuerr::New(tazuerr::ErrInternalError, "Store task failed", tazuerr::Plain(e.what()));
  } catch (...) {
    out.Err = tazuerr::New(tazuerr::ErrInternalError, "Store task failed");
  }
}

template class StoreTask<calmsg::GetMetaDataObjectInput, calmsg::GetMetaDataObjectOutput>;
template class StoreTask<calmsg::PutMetaDataObjectInput, calmsg::PutMetaDataObjectOutput>;
template class StoreTask<calmsg::UploadFinishObjectInput, calmsg::UploadFinishObjectOutput>;
template class StoreTask<calmsg::GetFileChunkInfoInput, calmsg::GetFileChunkInfoOutput>;
template class StoreTask<calmsg::DeleteObjectInput, calmsg::DeleteOutput>;
template class StoreTask<calmsg::DeleteObjectsByTierInput, calmsg::DeleteOutput>;

void GetMetaDataObjectTask::Work(calmsg::GetMetaDataObjectOutput& out) {
  out.Metadata.FileID = arg_.File.FileID;
  if (tazuerr::Err e = db::Instance()->RetrievefromMetadataJournal(out.Metadata)) {
    out.Err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error obtaining metadata details", e);
  }
  Log(Op()).Debugf("%s Err: %v Metadata: %v\n", Label(), out.Err, out.Metadata);
}

void PutMetaDataObjectTask::Work(calmsg::PutMetaDataObjectOutput& out) {
  const calmsg::MetadataInfo& m = arg_.Metadata;
  auto tier = cal::GetUInt32FromContext(kTierIDKey, ctx_);
  if (!tier) {
    out.Err = tier.error();
    return;
  }
  calmsg::Writer w;
  w.Put(m.Metadata);
  if (w.Err()) {
    out.Err = tazuerr::New(tazuerr::ErrInvalidInputFormat, "Error decoding the metadata json", w.Err());
    return;
  }
  const std::string text = w.Take();
  tazusql::SqlDB* s = db::Instance();

  if (m.ParentID != "root") {
    if (tazuerr::Err e = s->CheckFileIDfromMetadataJournal(m.ParentID)) {
      // Only a parent that is not there is the caller's mistake; a lost
      // connection or a time-out is the store's, and worth a retry.
      out.Err = NoSuchEntry(e) ? tazuerr::New(tazuerr::ErrInputError, "Invalid parentid")
                               : tazuerr::New(tazuerr::ErrDBAccessFailed, "Error obtaining metadata details", e);
      return;
    }
  }

  std::string id = m.FileID;
  tazuerr::Err stored;
  if (!id.empty() && m.Isfile) {
    if (s->CheckFileIDfromMetadataJournal(id)) {
      stored = s->AddtoMetadataJournal(id, *tier, m.ParentID, m.Name, true, text);
    } else {
      stored = s->UpdateMetadataJournal(id, *tier, m.ParentID, m.Name, true, text);
    }
  } else if (!id.empty()) {
    if (tazuerr::Err e = s->CheckFileIDfromMetadataJournal(id)) {
      out.Err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error obtaining metadata details", e);
      return;
    }
    stored = s->UpdateMetadataJournal(id, *tier, m.ParentID, m.Name, false, text);
  } else if (m.Isfile) {
    out.Err = tazuerr::New(tazuerr::ErrInputError, "Invalid fileid");
    return;
  } else {
    for (int attempt = 0;; ++attempt) {
      auto fresh = NewFileID();
      if (!fresh) {
        out.Err = fresh.error();
        return;
      }
      if (s->CheckFileIDfromMetadataJournal(*fresh)) {
        id = std::move(*fresh);
        break;
      }
      if (attempt + 1 >= kMaxIdAttempts) {
        out.Err = tazuerr::New(tazuerr::ErrDBUpdateFailed, "Error updating DB with metadata details",
                               tazuerr::Plain("no free directory id found"));
        return;
      }
    }
    stored = s->AddtoMetadataJournal(id, *tier, m.ParentID, m.Name, false, text);
  }
  if (stored) {
    out.Err = tazuerr::New(WriteFailed(stored, tazuerr::ErrDBUpdateFailed), "Error updating DB with metadata details",
                           stored);
    return;
  }
  out.File.FileID = id;
}

void UploadFinishObjectTask::Work(calmsg::UploadFinishObjectOutput& out) {
  static const std::vector<calmsg::FileChunkInfo> kNone;
  const auto& chunks = arg_.Chunks ? *arg_.Chunks : kNone;
  Log(Op()).Debugf("%s Total Chunks and offsets: %v\n", Label(), chunks.size());
  auto id = NewFileID();
  if (!id) {
    out.Err = id.error();
    return;
  }
  auto uuid = ParseUUIDStrict(*id);
  if (!uuid) {
    out.Err = tazuerr::Plain("random source gave a malformed id");
    return;
  }
  if (tazuerr::Err e = db::Instance()->AddtoFileJournal(*uuid, chunks)) {
    out.Err = tazuerr::New(WriteFailed(e, tazuerr::ErrDBUpdateFailed), "Error updating DB with file details", e);
    return;
  }
  out.File.FileID = *id;
}

void GetFileChunkInfoTask::Work(calmsg::GetFileChunkInfoOutput& out) {
  const std::string& id = arg_.File.FileID;
  Log(Op()).Debugf("%s for file %s\n", Label(), id);
  auto list = db::Instance()->RetrievefromFileJournal(id);
  if (!list) {
    Log(Op(), list.error()).Errorf("%s for file %s failed with error %v\n", Label(), id, list.error());
    out.Err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error obtaining file details", list.error());
    return;
  }
  if (list->empty()) {
    Log(Op()).Errorf("%s for file %s failed with error %v\n", Label(), id, tazuerr::Err());
    out.Err = tazuerr::New(tazuerr::ErrInputError, "Fileid not found");
    return;
  }
  out.Chunks = std::move(*list);
}

void DeleteObjectTask::Work(calmsg::DeleteOutput& out) {
  Log(Op()).Debugf("Deleting object %v", arg_);
  tazusql::SqlDB* s = db::Instance();
  if (arg_.UndoTx || arg_.AdminRecall) {
    // A recall counts as sent; the caller's input stays as it was. The chunk
    // list is read inside the delete's transaction.
    const bool metadataSent = arg_.AdminRecall || arg_.MetadataSent;
    tazusql::FileDelete r = s->DeletefromAllJournalsOfFile(arg_.FileId, metadataSent);
    if (r.list) {
      Log(Op(), r.list).Errorf("%s for file %s failed with error %v\n", Label(), arg_.FileId, r.list);
      out.Err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error obtaining file details", r.list);
    } else if (r.del) {
      out.Err = tazuerr::New(WriteFailed(r.del, tazuerr::ErrDBUpdateFailed), "Error deleting in DB", r.del);
    }
    return;
  }
  if (tazuerr::Err e = s->WatchFileForModify(arg_.FileId, getTimeToLive())) {
    out.Err = tazuerr::New(WriteFailed(e, tazuerr::ErrDBAccessFailed), "Failed to mark the file for cleanup.", e);
  }
}

void ForceDeleteObjectsTask::Work(calmsg::DeleteOutput& out) {
  tazusql::SqlDB* s = db::Instance();
  tazuerr::Err e = s->ForceDeleteFromAllJournals(arg_.TierId);
  if (!e) e = s->ForceDeleteFromObjectJournal(arg_.TierId);
  if (e) out.Err = tazuerr::New(tazuerr::ErrDBUpdateFailed, "Error force deleting all chunk related tables in DB", e);
}

}  // namespace mcal::detail
