// The chunk journal: core_chunk_journal, one row per chunk naming the object
// that holds it (one to one, deleted with the object). The use counts read
// and lowered here are those of the chunk's object row.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "microservices/common/db/tazusql/internal/data_journals.h"
#include "microservices/common/db/tazusql/internal/prepared.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql {

namespace {
// Prepared by initChunkJournal, closed by finiChunkJournal (exclusive hold).
sqldb::Stmt selectChunkObjectStmt;
// Has one column more than selectChunkObjectStmt, the chunk's time, placed before the size; the
// two reads therefore scan different lists of targets.
sqldb::Stmt selectChunkObjectTimeStmt;
// The timed read for 1, 2, 4, ... kMaxChunksPerRead chunks at once (the
// chunk id comes last); a shorter list repeats its last id. A statement left
// closed (its preparing failed) is sent as a one-off text.
constexpr int kChunkReadSizes = 7;
// 1 << 6 is 64, the size of the last slot: slot i serves 1 << i chunks. Raising kChunkReadSizes by
// one doubles the largest read, and its arguments grow from 128 to 256.
constexpr size_t kMaxChunksPerRead = size_t{1} << (kChunkReadSizes - 1);
sqldb::Stmt selectChunksObjectTimeStmt[kChunkReadSizes];

constexpr char kSelectChunkObject[] =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, core_object_journal.size FROM core_chunk_journal "
    "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?";
constexpr char kInsertChunk[] = "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)";
constexpr char kSelectChunkHash[] =
    "SELECT core_object_journal.hash FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
// The ascending offset gives GetChunkInfoForFile its chunks in file order, as it does no sorting
// itself.
constexpr char kSelectFileChunks[] =
    "SELECT core_file_journal.chunkid, core_file_journal.chunkoffset FROM core_file_journal WHERE "
    "core_file_journal.fileid = ? ORDER BY core_file_journal.chunkoffset ASC";

// A chunk without a row also ends up here, so callers see ErrDBAccessFailed for it too; the
// original error stays attached as the cause.
tazuerr::Err ChunkReadError(const tazuerr::Err& e) {
  auto out = tazuerr::New(tazuerr::ErrDBAccessFailed, gofmt::Sprintf("chunk retrieval error %v", e), e);
  clog::LogFields{"DATA", "READ", out}.Error(out->Message());
  return out;
}

// The timed read of n chunks: the single read's columns, then the position
// of the first of the n ids that the row's chunk id equals. The database
// compares (its collation: other writers' ids differ in case), so a row is
// matched to the argument it answers, never by its stored text. Its
// arguments are the n ids twice (ChunksObjectTimeArgs).
std::string ChunksObjectTimeText(DatastoreType t, size_t n) {
  // Built by editing the single read's text, so that text must contain the FROM part searched for
  // below and must end with the chunkid condition. For n = 2 the result selects "CASE
  // core_chunk_journal.chunkid WHEN ? THEN 0 WHEN ? THEN 1 END" as an eighth column and ends in
  // "IN (?, ?)".
  std::string q = detail::getSelectChunkObjectTimeQuery(t);
  std::string answers = ", CASE core_chunk_journal.chunkid";
  // CASE takes the first WHEN that matches, so an id repeated as padding answers with its earliest
  // position.
  for (size_t i = 0; i < n; ++i) answers += " WHEN ? THEN " + std::to_string(i);
  const std::string from = " FROM core_chunk_journal INNER JOIN";
  q.insert(q.find(from), answers + " END");
  const std::string where = "core_chunk_journal.chunkid = ?";
  q.erase(q.size() - where.size());
  q += "core_chunk_journal.chunkid IN (?";
  for (size_t i = 1; i < n; ++i) q += ", ?";
  return q + ")";
}

// The arguments of ChunksObjectTimeText for ids.
sqldb::Args ChunksObjectTimeArgs(const std::vector<std::string>& ids) {
  sqldb::Args args;
  args.reserve(2 * ids.size());
  // The first pass fills the WHEN marks, the second the IN list: ids a and b are sent as a, b, a,
  // b.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& id : ids) args.emplace_back(id);
  }
  return args;
}

tazuerr::Err UUIDError(std::string_view text) {
  return tazuerr::New(tazuerr::ErrUnmarshallingFailed, "json unmarshalling error",
                      tazuerr::Errorf("invalid UUID %q", std::string(text)));
}

// Runs the decrement of every chunk in tx; the statement lives for the call.
template <class List>
tazuerr::Err DecreaseUseCounts(DatastoreType t, sqldb::Tx& tx, const List& chunks) {
  auto st = tx.Prepare(detail::getDecreaseUseCountQuery(t));
  if (!st) {
    auto e = tazuerr::New(
        tazuerr::ErrDBAccessFailed,
        gofmt::Sprintf("Creating a prepared statement for Decreasing use count in chunk failed, %v", st.error()),
        st.error());
    clog::LogFields{"DATA", "MODIFY", e}.Error(e->Message());
    return e;
  }
  for (const auto& c : chunks) {
    auto r = st->Exec(sqldb::MakeArgs(c.ChunkID));
    if (!r) {
      detail::IgnoreErr(st->Close());
      auto e = tazuerr::New(
          tazuerr::ErrDBAccessFailed,
          gofmt::Sprintf("Decreasing usecount for chunkid : %s in chunk journal failed, %v\n", c.ChunkID, r.error()),
          r.error());
      clog::LogFields{"DATA", "MODIFY", e}.Error(e->Message());
      return e;
    }
  }
  detail::IgnoreErr(st->Close());
  return nullptr;
}
}  // namespace

namespace detail {

// The foreign key needs core_object_journal to exist first. UNIQUE (objectid) keeps chunk and
// object one to one, and the cascade removes the chunk row when its object goes.
std::string getCreateCoreChunkJournalQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') BEGIN CREATE "
           "TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time DATETIME NOT "
           "NULL DEFAULT GETDATE(), PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal "
           "(objectid) ON DELETE CASCADE, UNIQUE (objectid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT "
         "NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY "
         "(chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, UNIQUE "
         "(objectid))";
}

// Both dialects give the chunk's time in UTC. On SQL Server the current offset is added: at UTC+2
// DATEDIFF yields -7200 seconds, so 14:00 local becomes 12:00. The MySQL family converts from the
// session's time zone. ChunksObjectTimeText edits this text, so a change to its FROM part or its
// ending must be made there too.
std::string getSelectChunkObjectTimeQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
           "core_object_journal.enckey, core_object_journal.usecount, DATEADD(second, DATEDIFF(second, GETDATE(), "
           "GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), core_object_journal.size FROM "
           "core_chunk_journal INNER JOIN core_object_journal ON "
           "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
  }
  return "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
         "core_object_journal.enckey, core_object_journal.usecount, CONVERT_TZ(core_chunk_journal.time, "
         "@@session.time_zone, '+00:00'), core_object_journal.size FROM core_chunk_journal INNER JOIN "
         "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
         "core_chunk_journal.chunkid = ?";
}

// The chunk id only leads to the object; the count that goes down is in core_object_journal. The
// dialects differ just in how an UPDATE names its join.
std::string getDecreaseUseCountQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER JOIN "
           "core_chunk_journal CCJ ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ?";
  }
  return "UPDATE core_object_journal INNER JOIN core_chunk_journal ON "
         "core_chunk_journal.objectid=core_object_journal.objectid SET core_object_journal.usecount = "
         "core_object_journal.usecount - 1 WHERE core_chunk_journal.chunkid = ?";
}

}  // namespace detail

// Creates the table if the catalog lacks it, then prepares the reads that name it. The two single
// reads are required and end the start when they fail; the batch reads are not.
tazuerr::Err SqlDB::initChunkJournal() {
  const std::string create = detail::getCreateCoreChunkJournalQuery(dbType);
  if (auto ce = execUnlessTable(*this, "core_chunk_journal", create)) {
    auto e =
        tazuerr::New(tazuerr::ErrInitDBFailed,
                     gofmt::Sprintf("Error preparing statement for inserting to chunk table, query: %s", create), ce);
    clog::LogFields{"DATA", "INIT", e}.Errorf("Init Chunk journal failed, %v\n", e);
    return e;
  }
  // The trigger exists on SQL Server only; a failure there does not stop the start.
  detail::IgnoreErr(manageCoreChunkTriggers(*this));
  auto prepare = [&](sqldb::Stmt& slot, const std::string& text) -> tazuerr::Err {
    auto st = db->Prepare(text);
    if (!st) {
      // Clears the slot so that no handle from an earlier start stays behind in it.
      slot = sqldb::Stmt();
      auto e = tazuerr::New(
          tazuerr::ErrInitDBFailed,
          gofmt::Sprintf(" Prepared statement for querying from chunk and object journal failed, %v", st.error()),
          st.error());
      clog::LogFields{"DATA", "INIT", e}.Error(e->Message());
      return e;
    }
    slot = *st;
    return nullptr;
  };
  TAZU_RETURN_IF_ERROR(prepare(selectChunkObjectStmt, kSelectChunkObject));
  TAZU_RETURN_IF_ERROR(prepare(selectChunkObjectTimeStmt, detail::getSelectChunkObjectTimeQuery(dbType)));
  // Fills slot 0 for one chunk up to slot 6 for 64. A failure here costs speed and not function,
  // because QueryVia can still be given the text.
  for (int i = 0; i < kChunkReadSizes; ++i) {
    selectChunksObjectTimeStmt[i] = detail::PrepareOptional(*db, ChunksObjectTimeText(dbType, size_t{1} << i));
  }
  return nullptr;
}

void SqlDB::finiChunkJournal() {
  for (sqldb::Stmt& st : selectChunksObjectTimeStmt) detail::IgnoreErr(st.Close());
  detail::IgnoreErr(selectChunkObjectStmt.Close());
  detail::IgnoreErr(selectChunkObjectTimeStmt.Close());
}

// The object's row must already be visible in tx because of the foreign key. A chunk id used
// before, or an object that already has a chunk, fails the insert. Commit and rollback are left to
// the caller.
tazuerr::Err SqlDB::AddtoChunkJournalwithTx(sqldb::Tx& tx, const UUID& chunkID, const UUID& objectID) {
  const std::string chunk = detail::UUIDText(chunkID);
  auto r = tx.Exec(kInsertChunk, sqldb::MakeArgs(chunk, detail::UUIDText(objectID)));
  if (!r) {
    auto e = tazuerr::New(
        tazuerr::ErrAddingChunkFailed,
        gofmt::Sprintf("Inserting an entry with chunkid: %s to chunk journal failed, %v", chunk, r.error()), r.error());
    clog::LogFields{"DATA", "CREATE", e}.Error(e->Message());
    return e;
  }
  clog::LogFields{"DATA", "CREATE", nullptr}.Debugf("Inserting an entry with chunkid: %s to chunk journal succeeded\n",
                                                    chunk);
  return nullptr;
}

// Unlike the timed read, this one returns an object whose use count is below 1 as a normal result,
// so callers who care must check UseCount themselves.
ChunkObject SqlDB::RetrieveObjectfromChunk(const UUID& chunkID) {
  const std::string chunk = detail::UUIDText(chunkID);
  ChunkObject out;
  std::string object;
  uint64_t target = 0;
  // size, enckey and usecount are nullable columns that this store always
  // fills: a NULL (another writer's) fails the read.
  tazuerr::Err e = selectChunkObjectStmt.QueryRow(sqldb::MakeArgs(chunk))
                       .Scan(&object, &target, &out.Bucket, &out.KeyID, &out.UseCount, &out.Size);
  out.Target = static_cast<uint32_t>(target);
  // Logged before the error is looked at, so after a failed read the object id in this line can be
  // empty.
  clog::LogFields{"DATA", "READ", nullptr}.Debugf("Chunk id is %s and object id is %s", chunk, object);
  if (e) {
    out.err = ChunkReadError(e);
    return out;
  }
  if (out.UseCount < 1) {
    clog::LogFields{"DATA", "READ", nullptr}.Debugf("Use count is 0. Should be only when doing a admin recall. %s",
                                                    chunk);
  }
  auto id = detail::ParseUUID(object);
  if (!id) {
    out.err = UUIDError(object);
    return out;
  }
  out.ObjectID = *id;
  return out;
}

// Treats a use count below 1 as a deleted chunk and answers ErrNoSuchEntry. ObjectID is set only
// on full success, though the other fields may be filled beside an error.
ChunkObject SqlDB::RetrieveObjectfromChunkWithTimestamp(const UUID& chunkID) {
  const std::string chunk = detail::UUIDText(chunkID);
  ChunkObject out;
  std::string object;
  uint64_t target = 0;
  // CONVERT_TZ gives NULL when it cannot convert the time. The optional lets the rest of the row
  // through, with an empty ChunkTime.
  std::optional<std::string> when;
  tazuerr::Err e = selectChunkObjectTimeStmt.QueryRow(sqldb::MakeArgs(chunk))
                       .Scan(&object, &target, &out.Bucket, &out.KeyID, &out.UseCount, &when, &out.Size);
  out.Target = static_cast<uint32_t>(target);
  out.ChunkTime = when.value_or("");
  if (e) {
    out.err = ChunkReadError(e);
    return out;
  }
  if (out.UseCount < 1) {
    out.err = tazuerr::New(tazuerr::ErrNoSuchEntry, "Deleted Chunk");
    return out;
  }
  auto id = detail::ParseUUID(object);
  if (!id) {
    out.err = UUIDError(object);
    return out;
  }
  out.ObjectID = *id;
  return out;
}

// Gives the same answers as calling the timed read for one id after another and stopping at the
// first failure. Results keep the order of chunkIDs, duplicates included. Only the last entry can
// carry an error, and then the result may be shorter than the input, so callers must check that
// entry before matching by index.
std::vector<ChunkObject> SqlDB::RetrieveObjectsfromChunksWithTimestamp(const std::vector<UUID>& chunkIDs) {
  // One row as the single read scans it, with the same failures.
  struct Found {
    ChunkObject o;
    std::string object;
    tazuerr::Err scan;
  };
  std::vector<ChunkObject> out;
  out.reserve(chunkIDs.size());
  for (size_t from = 0; from < chunkIDs.size();) {
    // 70 ids take two rounds: 64 first, then the remaining 6, which are sent with the statement
    // for 8.
    const size_t n = std::min(kMaxChunksPerRead, chunkIDs.size() - from);
    const int size = detail::PowerOfTwoIndex(n);
    std::vector<std::string> ids;
    ids.reserve(size_t{1} << size);
    for (size_t i = 0; i < (size_t{1} << size); ++i) {
      // The min repeats the last id as padding: with n = 6 and 8 places, places 6 and 7 take the
      // id at place 5 again. The IN list then matches no additional row.
      ids.push_back(detail::UUIDText(chunkIDs[from + std::min(i, n - 1)]));
    }
    const sqldb::Args args = ChunksObjectTimeArgs(ids);
    const sqldb::Stmt& st = selectChunksObjectTimeStmt[size];
    auto rows = detail::QueryVia(
        *db, st, [&] { return ChunksObjectTimeText(dbType, size_t{1} << size); }, args);
    // Keyed by the id text asked, which equal ids share.
    std::unordered_map<std::string, Found> found;
    // A failure of the query or the stream concerns the whole round, while a row that does not
    // scan is kept in Found::scan and concerns its own chunk alone.
    tazuerr::Err failed = rows ? nullptr : rows.error();
    if (rows) {
      while (rows->Next()) {
        Found f;
        uint64_t target = 0;
        std::optional<std::string> when;
        f.scan = rows->Scan(&f.object, &target, &f.o.Bucket, &f.o.KeyID, &f.o.UseCount, &when, &f.o.Size);
        f.o.Target = static_cast<uint32_t>(target);
        f.o.ChunkTime = when.value_or("");
        int64_t answers = -1;
        // Columns 0 to 6 are those of the single read, so column 7 is the position added by
        // ChunksObjectTimeText. Without it the row cannot be assigned to an id, which is why this
        // failure ends the round.
        if (tazuerr::Err e = rows->ScanColumn(7, &answers)) {
          failed = e;
          break;
        }
        if (answers < 0 || static_cast<size_t>(answers) >= ids.size()) continue;  // cannot be: it was asked
        found.emplace(ids[static_cast<size_t>(answers)], std::move(f));
      }
      // Must come before the lookups: if the stream broke off, an id without a row may simply not
      // have been reached, and would be reported as missing.
      if (!failed) failed = rows->Err();
      detail::IgnoreErr(rows->Close());
    }
    // Covers the n real ids and not the padding. Found entries are copied, not moved out, because
    // the same id may be asked for again.
    for (size_t i = from; i < from + n; ++i) {
      ChunkObject o;
      auto it = failed ? found.end() : found.find(detail::UUIDText(chunkIDs[i]));
      if (failed || it == found.end()) {
        // An id without a row gets the same error that QueryRow gives the single read.
        o.err = ChunkReadError(failed ? failed : sqldb::ErrNoRows());
      } else {
        const Found& f = it->second;
        o = f.o;
        if (f.scan) {
          o.err = ChunkReadError(f.scan);
        } else if (f.o.UseCount < 1) {
          o.err = tazuerr::New(tazuerr::ErrNoSuchEntry, "Deleted Chunk");
        } else if (auto id = detail::ParseUUID(f.object)) {
          o.ObjectID = *id;
        } else {
          o.err = UUIDError(f.object);
        }
      }
      const bool stop = o.err != nullptr;
      out.push_back(std::move(o));
      // The failing entry is already in the list, so the caller sees which chunk stopped the read;
      // later ids are not answered even if their rows were fetched.
      if (stop) return out;
    }
    from += n;
  }
  return out;
}

// Passes the database error on unwrapped, so callers can still use sqldb::IsNoRows to recognise an
// unknown chunk.
tazuerr::Result<std::string> SqlDB::GetObjectIdForChunkId(std::string_view chunkID) {
  std::string object;
  tazuerr::Err e =
      db->QueryRow("SELECT objectid FROM core_chunk_journal where chunkid = ?", sqldb::MakeArgs(chunkID)).Scan(&object);
  if (e) return std::unexpected(e);
  return object;
}

// Leaves the transaction open in both outcomes; the caller commits it, or rolls it back on an
// error so that no part of the list stays lowered.
tazuerr::Err SqlDB::DecreaseUseCountinChunkJournalwithTx(const std::vector<calmsg::FileChunkInfo>& chunks,
                                                         sqldb::Tx& tx) {
  return DecreaseUseCounts(dbType, tx, chunks);
}

// Hands out an open row stream with chunkid first and objectid second. The caller reads it, checks
// Err at its end and closes it.
tazuerr::Result<sqldb::Rows> SqlDB::GetUnUsedChunksfromJournal() {
  auto rows =
      db->Query("SELECT core_chunk_journal.chunkid,core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
                "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
                "core_object_journal.usecount=0");
  if (!rows) {
    clog::LogFields{"DATA", "READ", rows.error()}.Debugf("%s: Error occurred while querying for deleted chunks",
                                                         "GetDeletedChunksfromJournal");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for deleted chunks", rows.error()));
  }
  return rows;
}

// Deletes no rows: it lowers the use counts in one transaction. A chunk going from 1 to 0 then
// appears in GetUnUsedChunksfromJournal. If the second of two chunks fails, the first one's
// decrement is undone as well.
tazuerr::Err SqlDB::DeletefromChunkJournal(const std::vector<calmsg::Chunk>& chunks) {
  auto tx = db->Begin();
  if (!tx) {
    clog::LogFields{"DATA", "INIT", tx.error()}.Errorf("Creating a transaction failed, %v\n", tx.error());
    return tx.error();
  }
  // On an error the Tx rolls back when it goes out of scope; else commit.
  TAZU_RETURN_IF_ERROR(DecreaseUseCounts(dbType, *tx, chunks));
  return tx->Commit();
}

CheckSumMatch SqlDB::RetrieveObjectInfoByCheckSum(uint32_t source, uint32_t target, std::string_view bucket,
                                                  std::string_view hash) {
  CheckSumMatch out;
  std::string object;
  tazuerr::Err e =
      db->QueryRow("SELECT objectid, usecount FROM core_object_journal WHERE source = ? AND target = ? AND "
                   "bucket = ? AND hash = ?",
                   sqldb::MakeArgs(source, target, bucket, hash))
          .Scan(&object, &out.UseCount);
  // Tested before the general error check, since the missing row also arrives as an error. Here it
  // is a normal answer, NotFound with no err, meaning that no such object is stored yet.
  if (sqldb::IsNoRows(e)) {
    out.UseCount = 0;
    out.NotFound = true;
    return out;
  }
  if (e) {
    auto msg = "Error fetching objectId for checksum: " + std::string(hash);
    clog::LogFields{"DATA", "READ", e}.Errorf("%s", msg);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, e);
    return out;
  }
  // A stored id that does not parse gives the zero UUID, without an error.
  if (auto id = detail::ParseUUID(object)) out.ObjectID = *id;
  return out;
}

// Reads the file's chunks and fetches each one's hash with a second statement while the first
// result is still open. On an error, Chunks keeps what was read before it, so err must be checked
// first. A file without chunks gives an empty list and no error.
FileChunkHashes SqlDB::GetChunkInfoForFile(std::string_view fileID) {
  FileChunkHashes out;
  auto fail = [&](std::string msg, const tazuerr::Err& cause) {
    auto e = tazuerr::New(tazuerr::ErrDBAccessFailed, std::move(msg), cause);
    clog::LogFields{"POLICY", "READ", e}.Error(e->Message());
    out.err = e;
  };
  auto hashStmt = db->Prepare(kSelectChunkHash);
  if (!hashStmt) {
    fail(gofmt::Sprintf("Creating a prepared statement failed, %v", hashStmt.error()), hashStmt.error());
    return out;
  }
  auto rows = db->Query(kSelectFileChunks, sqldb::MakeArgs(fileID));
  if (!rows) {
    fail(gofmt::Sprintf("Failed to query the Chunk and Offset information for file with ID: ,%s %v", fileID,
                        rows.error()),
         rows.error());
    hashStmt->Close();
    return out;
  }
  while (rows->Next()) {
    calmsg::ChunkInfo c;
    if (tazuerr::Err e = rows->Scan(&c.ChunkID, &c.Offset)) {
      fail(gofmt::Sprintf("chunk info retrieval error %v", e), e);
      break;
    }
    // A chunk that the file names but the chunk journal lacks returns no row here, and that fails
    // the whole call instead of leaving a gap.
    if (tazuerr::Err e = hashStmt->QueryRow(sqldb::MakeArgs(c.ChunkID)).Scan(&c.Hash)) {
      fail(gofmt::Sprintf("chunk Hash info retrieval error %v", e), e);
      break;
    }
    out.Chunks.push_back(std::move(c));
  }
  // The stream's error is asked for only if nothing failed before, so the first cause is not
  // overwritten.
  if (!out.err) {
    if (tazuerr::Err e = rows->Err()) fail(gofmt::Sprintf("chunk info retrieval error %v", e), e);
  }
  detail::IgnoreErr(rows->Close());
  hashStmt->Close();
  return out;
}

}  // namespace tazusql
