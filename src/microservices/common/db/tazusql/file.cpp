// The file journal: core_file_journal, one row per chunk of a file with the
// chunk's offset; also creates the file status monitor's table. A file's
// rows are written once, all or none, and deleted together.
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "microservices/common/db/tazusql/internal/data_journals.h"
#include "microservices/common/db/tazusql/internal/prepared.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql {

namespace {
// Prepared by initFileJournal, closed by finiFileJournal (exclusive hold).
sqldb::Stmt selectFileChunksStmt;
sqldb::Stmt selectFileTimeStmt;
// Multi-row inserts of 1, 2, 4, ... kMaxInsertRows chunk rows: a file's rows
// go in as few statements as its count's binary digits per kMaxInsertRows.
// A statement left closed (its preparing failed) is sent as a one-off text.
constexpr int kInsertSizes = 7;
constexpr size_t kMaxInsertRows = size_t{1} << (kInsertSizes - 1);
sqldb::Stmt insertFileChunksStmt[kInsertSizes];

constexpr char kSelectFileChunks[] = "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
constexpr char kAddPlainChunkKey[] =
    "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)";

void InitLine(const tazuerr::Err& e, const char* module, const char* text) {
  clog::LogFields{module, "INIT", e}.Errorf(text, e);
}

std::string InsertFileChunksText(size_t rows) {
  std::string q = "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
  for (size_t i = 1; i < rows; ++i) q += ", (?, ?, ?)";
  return q;
}

void InsertFailed(const tazuerr::Err& e) {
  clog::LogFields{"DATA", "INIT", e}.Errorf("One of the new entry insertion into core_file_journal failed, %v\n", e);
}

// Whether the n rows of a file's chunk list are in the journal: applied with
// all of them, absent with none, unknown with some of them only.
tazuerr::Result<detail::Outcome> ChunkListStored(sqldb::DB& db, const std::string& file, size_t n) {
  auto rows = detail::CountOf(db, "SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", file);
  if (!rows) return std::unexpected(rows.error());
  if (*rows == static_cast<int64_t>(n)) return detail::Outcome::kApplied;
  if (*rows == 0) return detail::Outcome::kAbsent;
  return detail::Outcome::kUnknown;
}
}  // namespace

namespace detail {

std::string getCreateCoreFileJournalQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') BEGIN CREATE TABLE "
           "core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, "
           "time DATETIME NOT NULL DEFAULT GETDATE(), FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
           "(chunkid))END";
  }
  return "CREATE TABLE IF NOT EXISTS core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, "
         "chunkoffset INT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (chunkid) "
         "REFERENCES core_chunk_journal (chunkid), INDEX ic_file (chunkid), INDEX if_file (fileid))";
}

std::string getCreateCoreFileMonitorQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN CREATE "
           "TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL,UNIQUE (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL, "
         "UNIQUE (fileid) )";
}

// The file's time as the database server's own clock shows it. SQL Server's
// column holds that clock already (GETDATE()). The MySQL family's TIMESTAMP
// is read in the session's zone, which the store keeps at UTC, so it is
// turned into the server's global zone here (SYSTEM included), read afresh
// by every execution.
std::string getTimeFromFileJournal(DatastoreType t) {
  if (IsMSSQL(t)) return "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?";
  return "SELECT CONVERT_TZ(time, '+00:00', @@global.time_zone) FROM core_file_journal  WHERE fileid = ?";
}

std::string getFileJournalCascadeLookupQuery(DatastoreType t) {
  // Only constraints of this database's core_file_journal: a table of that
  // name in another database must neither be matched nor named here.
  const char* current = IsMSSQL(t) ? "DB_NAME()" : "DATABASE()";
  return std::string(
             "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
             "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME and "
             "ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA and ref.CONSTRAINT_CATALOG=tab.CONSTRAINT_CATALOG where "
             "ref.DELETE_RULE ='CASCADE' and tab.TABLE_NAME='core_file_journal' and ") +
         (IsMSSQL(t) ? "tab.TABLE_CATALOG=" : "tab.TABLE_SCHEMA=") + current;
}

std::string getFileJournalChunkKeyCountQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "select COUNT(*) from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
           "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME and "
           "ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA inner join INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS uq on "
           "ref.UNIQUE_CONSTRAINT_NAME=uq.CONSTRAINT_NAME and ref.UNIQUE_CONSTRAINT_SCHEMA=uq.CONSTRAINT_SCHEMA where "
           "tab.TABLE_NAME='core_file_journal' and uq.TABLE_NAME='core_chunk_journal' and tab.TABLE_CATALOG=DB_NAME()";
  }
  return "select COUNT(*) from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS where CONSTRAINT_SCHEMA=DATABASE() and "
         "TABLE_NAME='core_file_journal' and REFERENCED_TABLE_NAME='core_chunk_journal'";
}

std::string getAlterCoreFileJournalDropQuery(DatastoreType t, std::string_view constraint) {
  if (IsMSSQL(t)) return "ALTER TABLE core_file_journal DROP CONSTRAINT " + QuoteIdent(t, constraint);
  return "ALTER TABLE core_file_journal DROP FOREIGN KEY " + QuoteIdent(t, constraint);
}

std::string getAlterCoreFileJournalOffsetQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'";
  }
  return "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
}

}  // namespace detail

tazuerr::Err SqlDB::initFileJournal() {
  if (auto e = execUnlessTable(*this, "core_file_journal", detail::getCreateCoreFileJournalQuery(dbType))) {
    InitLine(e, "DATA", "Init File journal failed, %v\n");
    return e;
  }
  // A table of the older layout deletes a file's rows with their chunk: swap
  // that cascading key for a plain one.
  std::string constraint;
  tazuerr::Err e = Schema().QueryRow(detail::getFileJournalCascadeLookupQuery(dbType)).Scan(&constraint);
  if (e && !sqldb::IsNoRows(e)) {
    InitLine(e, "DATA", "Alter File journal failed to find constraint to drop, %v\n");
    return e;
  }
  if (!e) {
    clog::LogFields{"DATA", "INIT", nullptr}.Debugf("Constraint to drop be dropped %s\n", constraint);
    if (auto r = Schema().Exec(detail::getAlterCoreFileJournalDropQuery(dbType, constraint)); !r) {
      InitLine(r.error(), "DATA", "Alter File journal drop failed, %v\n");
      return r.error();
    }
    if (auto r = Schema().Exec(kAddPlainChunkKey); !r) {
      InitLine(r.error(), "DATA", "Alter File journal add failed, %v\n");
      return r.error();
    }
  }
  // A start that ended between the drop and the add left no key to the
  // chunk journal, and the swap above no longer runs: every start adds the
  // plain key whenever the catalog shows none.
  int64_t keys = 0;
  if (tazuerr::Err ke = Schema().QueryRow(detail::getFileJournalChunkKeyCountQuery(dbType)).Scan(&keys)) {
    InitLine(ke, "DATA", "Alter File journal add failed, %v\n");
    return ke;
  }
  if (keys == 0) {
    if (auto r = Schema().Exec(kAddPlainChunkKey); !r) {
      InitLine(r.error(), "DATA", "Alter File journal add failed, %v\n");
      return r.error();
    }
  }
  // The rename runs only while the older column offset is there; on the
  // current layout the start logs the same line as when it failed there.
  auto older = catalogHas(*this, detail::getColumnExistsQuery(dbType),
                          sqldb::MakeArgs(std::string("core_file_journal"), std::string("offset")));
  tazuerr::Err renamed = older ? nullptr : older.error();
  if (older && *older) {
    if (auto r = Schema().Exec(detail::getAlterCoreFileJournalOffsetQuery(dbType)); !r) renamed = r.error();
  } else if (older) {
    renamed = tazuerr::Plain("core_file_journal has no column offset");
  }
  if (renamed) {
    clog::LogFields{"DATA", "INIT", renamed}.Debugf(
        "Alter File journal offset chunk failed, maybe column has been already altered, %v\n", renamed);
  }
  if (tazuerr::Err ie = manageFileIndexes(*this)) {
    auto out = tazuerr::New(tazuerr::ErrInitDBFailed, "Init File journal failed", ie);
    clog::LogFields{"DATA", "INIT", out}.Debugf("Init File journal failed, %v\n", out);
    return out;
  }
  if (auto e = execUnlessTable(*this, "file_status_monitor", detail::getCreateCoreFileMonitorQuery(dbType))) {
    InitLine(e, "MDATA", "Init File Monitors failed, %v\n");
    return e;
  }
  auto chunks = db->Prepare(kSelectFileChunks);
  if (!chunks) {
    selectFileChunksStmt = sqldb::Stmt();
    InitLine(chunks.error(), "DATA", "Prepared statement for retrieving from file journal failed, %v\n");
    return chunks.error();
  }
  selectFileChunksStmt = *chunks;
  auto times = db->Prepare(detail::getTimeFromFileJournal(dbType));
  if (!times) {
    selectFileTimeStmt = sqldb::Stmt();
    auto out = tazuerr::New(
        tazuerr::ErrInitDBFailed,
        gofmt::Sprintf(" Prepared statement for querying from file journal failed, %v", times.error()), times.error());
    clog::LogFields{"DATA", "INIT", out}.Error(out->Message());
    return out;
  }
  selectFileTimeStmt = *times;
  for (int i = 0; i < kInsertSizes; ++i) {
    insertFileChunksStmt[i] = detail::PrepareOptional(*db, InsertFileChunksText(size_t{1} << i));
  }
  return nullptr;
}

void SqlDB::finiFileJournal() {
  for (sqldb::Stmt& st : insertFileChunksStmt) detail::IgnoreErr(st.Close());
  detail::IgnoreErr(selectFileChunksStmt.Close());
  detail::IgnoreErr(selectFileTimeStmt.Close());
}

tazuerr::Err SqlDB::AddtoFileJournal(const UUID& fileID, const std::vector<calmsg::FileChunkInfo>& chunks) {
  // The column holds 32 bits; refuse rather than let a session setting decide
  // between an error and a silently clipped offset.
  for (const auto& c : chunks) {
    if (c.Offset < std::numeric_limits<int32_t>::min() || c.Offset > std::numeric_limits<int32_t>::max()) {
      auto e = tazuerr::New(
          tazuerr::ErrInvalidInput,
          gofmt::Sprintf("Offset %d of chunk %s is outside the range of the file journal", c.Offset, c.ChunkID));
      InsertFailed(e);
      return e;
    }
  }
  const std::string file = detail::UUIDText(fileID);
  // Rows [from, from + n) in one statement, n a power of two up to
  // kMaxInsertRows; inside tx when given.
  auto insert = [&](size_t from, size_t n, sqldb::Tx* tx) -> tazuerr::Result<sqldb::ExecResult> {
    sqldb::Args args;
    args.reserve(3 * n);
    for (size_t i = from; i < from + n; ++i) {
      args.emplace_back(file);
      args.emplace_back(chunks[i].ChunkID);
      args.emplace_back(static_cast<int64_t>(chunks[i].Offset));
    }
    const sqldb::Stmt& st = insertFileChunksStmt[detail::PowerOfTwoIndex(n)];
    auto text = [&] { return InsertFileChunksText(n); };
    return tx ? detail::ExecVia(*tx, st, text, args) : detail::ExecVia(*db, st, text, args);
  };
  // One try of the whole list: a single chunk is its own autocommit
  // statement, more go in one transaction.
  auto store = [&]() -> tazuerr::Err {
    if (chunks.size() == 1) {
      if (auto r = insert(0, 1, nullptr); !r) {
        InsertFailed(r.error());
        return r.error();
      }
      return nullptr;
    }
    auto tx = db->Begin();
    if (!tx) {
      clog::LogFields{"DATA", "INIT", tx.error()}.Errorf("Creating a transaction failed, %v\n", tx.error());
      return tx.error();
    }
    // The Tx rolls back on every way out that does not reach the commit. The
    // rows go in batches of kMaxInsertRows, the rest in falling powers of two.
    for (size_t from = 0; from < chunks.size();) {
      size_t n = kMaxInsertRows;
      while (n > chunks.size() - from) n >>= 1;
      if (auto r = insert(from, n, &*tx); !r) {
        InsertFailed(r.error());
        detail::IgnoreErr(tx->Rollback());
        return r.error();
      }
      from += n;
    }
    return tx->Commit();
  };
  // A list rolled back by a deadlock or a lost certification goes again.
  // One whose connection was lost may have been applied all the same (the
  // server, or a cluster's other nodes, may hold its commit): the file id is
  // this call's own, so its rows tell. Stored: success. Not stored: nothing
  // of it reached the database, and it goes once more. Not known: neither a
  // success nor a refusal (IsOutcomeUnknown).
  // (The single chunk's statement is retried by the pool itself.)
  int sent = 0;
  return sqldb::RetryRolledBack(
      [&]() -> tazuerr::Err {
        for (;;) {
          tazuerr::Err e = store();
          ++sent;
          if (!e || chunks.empty() || !sqldb::IsConnectionLost(e)) return e;
          const detail::Outcome o = detail::LookUpOutcome(*db, "the commit of file " + file,
                                                          [&] { return ChunkListStored(*db, file, chunks.size()); });
          if (o == detail::Outcome::kApplied) return nullptr;
          if (o == detail::Outcome::kUnknown) return detail::OutcomeUnknown(e);
          if (sent >= 2) return e;
        }
      },
      chunks.size() == 1 ? sqldb::RetryPolicy{.tries = 1} : sqldb::kRetry);
}

tazuerr::Result<std::vector<calmsg::FileChunkInfo>> SqlDB::RetrievefromFileJournal(std::string_view fileID) {
  return RetrievefromFileJournal(fileID, nullptr);
}

tazuerr::Result<std::vector<calmsg::FileChunkInfo>> SqlDB::RetrievefromFileJournal(std::string_view fileID,
                                                                                   sqldb::Tx* tx) {
  auto rows = tx ? tx->Use(selectFileChunksStmt).Query(sqldb::MakeArgs(fileID))
                 : selectFileChunksStmt.Query(sqldb::MakeArgs(fileID));
  if (!rows) {
    clog::LogFields{"DATA", "INIT", rows.error()}.Errorf(
        "Retrieving chunkids from file journal for fileid: %s resulted in error, %v\n", fileID, rows.error());
    return std::unexpected(rows.error());
  }
  std::vector<calmsg::FileChunkInfo> out;
  while (rows->Next()) {
    calmsg::FileChunkInfo c;
    if (tazuerr::Err e = rows->Scan(&c.ChunkID, &c.Offset)) {
      clog::LogFields{"DATA", "INIT", e}.Errorf(
          "Scanning chunkids from file journal for fileid: %s resulted in error, %v\n", fileID, e);
      detail::IgnoreErr(rows->Close());
      return std::unexpected(e);
    }
    out.push_back(std::move(c));
  }
  if (tazuerr::Err e = rows->Err()) {
    clog::LogFields{"DATA", "INIT", e}.Errorf(
        "Scanning chunkids from file journal for fileid: %s resulted in error, %v during final step\n", fileID, e);
    detail::IgnoreErr(rows->Close());
    return std::unexpected(e);
  }
  detail::IgnoreErr(rows->Close());
  return out;
}

tazuerr::Result<std::string> SqlDB::RetrieveFileTimestamp(std::string_view fileID) {
  auto rows = selectFileTimeStmt.Query(sqldb::MakeArgs(fileID));
  if (!rows) {
    auto e =
        tazuerr::New(tazuerr::ErrDBAccessFailed, gofmt::Sprintf("File retrieval error %v", rows.error()), rows.error());
    clog::LogFields{"DATA", "READ", e}.Error(e->Message());
    return std::unexpected(e);
  }
  std::string text;
  while (rows->Next()) {
    if (tazuerr::Err e = rows->Scan(&text)) {
      clog::LogFields{"DATA", "INIT", e}.Errorf(
          "Scanning timestamp from file journal for fileid: %s resulted in error, %v\n", fileID, e);
      detail::IgnoreErr(rows->Close());
      return std::unexpected(e);
    }
  }
  if (tazuerr::Err e = rows->Err()) {
    clog::LogFields{"DATA", "INIT", e}.Errorf(
        "Scanning timestamp from file journal for fileid: %s resulted in error, %v during final step\n", fileID, e);
    detail::IgnoreErr(rows->Close());
    return std::unexpected(e);
  }
  detail::IgnoreErr(rows->Close());
  clog::LogFields{"DATA", "INIT", nullptr}.Infof("Time: %s", text);
  return text;
}

tazuerr::Err SqlDB::DeletefromFileJournalwithTx(std::string_view fileID, sqldb::Tx& tx) {
  auto st = tx.Prepare("DELETE FROM core_file_journal WHERE fileid = ?");
  if (!st) {
    clog::LogFields{"DATA", "INIT", st.error()}.Errorf("Creating a prepared statement failed, %v\n", st.error());
    return st.error();
  }
  auto r = st->Exec(sqldb::MakeArgs(fileID));
  detail::IgnoreErr(st->Close());
  if (!r) {
    clog::LogFields{"DATA", "INIT", r.error()}.Errorf(
        "Deleting an entry with fileid: %s from file journal failed, %v\n", fileID, r.error());
    return r.error();
  }
  return nullptr;
}

tazuerr::Result<sqldb::Rows> SqlDB::GetDanglingFilesFromFileJournal(std::string_view chunkID) {
  auto rows = db->Query("SELECT core_file_journal.fileid FROM core_file_journal INNER JOIN core_chunk_journal ON "
                        "core_file_journal.chunkid=core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid = ?",
                        sqldb::MakeArgs(chunkID));
  if (!rows) {
    clog::LogFields{"DATA", "READ", rows.error()}.Debugf("%s: Error occurred while querying for dangling files",
                                                         "GetDanglingFilesFromFileJournal");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for dangling files", rows.error()));
  }
  return rows;
}

tazuerr::Result<uint64_t> SqlDB::GetCountFromFileJournal() {
  uint64_t n = 0;
  if (tazuerr::Err e = db->QueryRow("SELECT COUNT(*) FROM core_file_journal").Scan(&n)) return std::unexpected(e);
  return n;
}

tazuerr::Result<FileDetails> SqlDB::RetrieveFileDetails(std::string_view fileID) {
  // The time statement has one column: the file's time text. The integer has
  // no column to come from and is always 0.
  FileDetails out;
  tazuerr::Err e = selectFileTimeStmt.QueryRow(sqldb::MakeArgs(fileID)).Scan(&out.Time);
  if (e) {
    auto err = tazuerr::New(tazuerr::ErrDBAccessFailed, gofmt::Sprintf("File retrieval error %v", e), e);
    clog::LogFields{"DATA", "READ", err}.Error(err->Message());
    return std::unexpected(err);
  }
  return out;
}

}  // namespace tazusql
