// The metadata journal: core_metadata_journal, one row per tiered file or
// directory (the tree exists only as parent ids up to "root"), and the file
// status monitor file_status_monitor, the marks of files due for a cleanup.
#include <algorithm>
#include <optional>
#include <set>

#include "microservices/common/db/tazusql/internal/data_journals.h"
#include "microservices/common/db/tazusql/internal/prepared.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql {

namespace {
// Prepared by initMetadataJournal, closed by finiMetadataJournal (exclusive
// hold). A default Stmt is closed: using it fails with an error.
sqldb::Stmt insertMetadataStmt;
// Serves both RetrievefromMetadataJournal and EntryStored, so the column order in kSelectMetadata
// must match the Scan calls of both.
sqldb::Stmt selectMetadataStmt;
sqldb::Stmt updateMetadataStmt;
sqldb::Stmt checkFileIDStmt;
// Per-request statements of the path lookup, the volume lookup and the
// modify watch, prepared with the others. Left closed when preparing fails:
// the operation then sends its text as a one-off statement, as before.
sqldb::Stmt parentOfStmt;
sqldb::Stmt volFromFileStmt;
sqldb::Stmt watchFileStmt;

constexpr char kInsertMetadata[] =
    "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, ?)";
// Both readers scan these columns by position: source, parentid, name, isfile, metadata. The scan
// error text in RetrievefromMetadataJournal also counts on isfile being column 3, counted from 0.
constexpr char kSelectMetadata[] =
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?";
// The key comes last here but first in kInsertMetadata, so the two argument lists are not
// interchangeable.
constexpr char kUpdateMetadata[] =
    "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?";
constexpr char kCheckFileID[] = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
// One step up the tree: an entry's parent id and its own name. GetFileInfo repeats it level by
// level, and UpdateMetadataMox uses it to read a move back.
constexpr char kParentOf[] = "select parentid, name from core_metadata_journal where fileid = ?";
// fileid is the primary key, so the inner select gives at most one source. For an unknown file it
// gives NULL, which equals no id, and the lookup ends with no row.
constexpr char kVolFromFile[] =
    "SELECT primaryvolume FROM policy_tiers WHERE id = (SELECT source FROM core_metadata_journal WHERE fileid = ?)";
constexpr char kWatchFile[] = "INSERT INTO file_status_monitor (fileid, ttl) VALUES (?, ?)";
constexpr char kRoot[] = "root";

// Gives IsSourceInUse and GetFileInfo one error code and text for whatever went wrong; the real
// reason is kept as the cause.
tazuerr::Err UnknownDBError(const tazuerr::Err& cause) {
  return tazuerr::New(tazuerr::ErrDBAccessFailed, "Unknown error accessing DB", cause);
}

// Whether the entry's row holds what a lost insert or update wrote: applied
// when it does; with no row, absent for an insert; with other values, absent
// for an update (the row as it was) and unknown for an insert (a row it did
// not write).
tazuerr::Result<detail::Outcome> EntryStored(std::string_view fileID, uint32_t source, std::string_view parentID,
                                             std::string_view name, bool isFile, std::string_view metadata,
                                             bool update) {
  // source and isfile are read into wide integers and compared as numbers, so a stored isfile of 2
  // matches neither true nor false.
  uint64_t gotSource = 0;
  int64_t gotIsFile = 0;
  std::string gotParent, gotName, gotMetadata;
  tazuerr::Err e = selectMetadataStmt.QueryRow(sqldb::MakeArgs(fileID))
                       .Scan(&gotSource, &gotParent, &gotName, &gotIsFile, &gotMetadata);
  // An update of no row changes nothing, sent or not: its answer is the
  // same as without the loss.
  if (sqldb::IsNoRows(e)) return update ? detail::Outcome::kApplied : detail::Outcome::kAbsent;
  // The read-back itself failed, so nothing is known about the row. The error goes back instead of
  // an outcome, leaving the decision to SettleLoss.
  if (e) return std::unexpected(e);
  // Each column the statement wrote has to match. The time column is left out because the database
  // fills it in.
  if (gotSource == source && gotParent == parentID && gotName == name && gotIsFile == (isFile ? 1 : 0) &&
      gotMetadata == metadata) {
    return detail::Outcome::kApplied;
  }
  return update ? detail::Outcome::kAbsent : detail::Outcome::kUnknown;
}

}  // namespace

namespace detail {

// Both forms leave an existing table untouched, so running this at each start is harmless. The
// foreign key means policy_tiers must exist first and that a tier row cannot be removed while
// entries still name it. In the MySQL form time moves on with each change of a row; in the SQL
// Server form the default covers the insert alone.
std::string getCreateCoreMetadataJournalQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN CREATE "
           "TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT NOT NULL, parentid VARCHAR(36) NOT "
           "NULL, name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, time DATETIME NOT "
           "NULL DEFAULT GETDATE(), FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
         "NULL, parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT "
         "NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, FOREIGN KEY "
         "(source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) ";
}

// Fetches at most one row, since the caller needs to know whether a file exists, not how many.
// Directories do not count: isfile has to be 1.
std::string getFirstSourceFromMetadata(DatastoreType t) {
  if (IsMSSQL(t)) return "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?";
  return "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1";
}

// The placeholders are in opposite order: SQL Server takes the batch size and then the tier, the
// other form the tier and then the batch size. Arguments therefore have to be built for the same
// dialect, as the callers do with BatchArgs.
std::string getDeleteMetadataByTierQuery(DatastoreType t) {
  if (IsMSSQL(t)) return "DELETE TOP(?) FROM core_metadata_journal WHERE source = ?";
  return "DELETE FROM core_metadata_journal WHERE source = ? LIMIT ?";
}

// Marks hold no tier id, so they are matched through the files' rows in core_metadata_journal.
// Once those rows are deleted this finds nothing, so a tier's marks have to go before its
// metadata. The placeholder order differs by dialect as in getDeleteMetadataByTierQuery.
std::string getDeleteFileMonitorByTierQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
           "core_metadata_journal WHERE isfile = '1' AND source = ?)";
  }
  return "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
         "core_metadata_journal WHERE isfile = '1' AND source = ?) LIMIT ?";
}

// One page of up to 50 overdue marks, oldest first, judged by the database's clock. The dialects
// round differently: SQL Server counts minute boundaries crossed, MySQL whole minutes elapsed. A
// ttl of 10:00:50 is therefore overdue at 10:01:00 on SQL Server, but at 10:01:50 on MySQL.
std::string getSelectTopFromFileMonitorQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETDATE(), ttl) < 0 ORDER by ttl ASC "
           "OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY";
  }
  return "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 ORDER by ttl ASC "
         "LIMIT 50 OFFSET ?";
}

}  // namespace detail

// Creates the table, then prepares the statements that name it. A failure in the table or in one
// of the four required statements stops the start with ErrInitDBFailed; the triggers and the
// optional statements cannot fail it.
tazuerr::Err SqlDB::initMetadataJournal() {
  auto failed = [](tazuerr::Err e) {
    clog::LogFields{"DATA", "INIT", e}.Errorf("Metadata journal Initialization failed");
    return e;
  };
  // Comes before the prepares below, which need the table to be there.
  if (auto e = execUnlessTable(*this, "core_metadata_journal", detail::getCreateCoreMetadataJournalQuery(dbType))) {
    return failed(tazuerr::New(tazuerr::ErrInitDBFailed, "Init Metadata journal failed", e));
  }
  // SQL Server only; a failed trigger does not stop the start.
  detail::IgnoreErr(manageCoreMetadataJournalTriggers(*this));
  struct Step {
    sqldb::Stmt* slot;
    const char* text;
    const char* message;
  };
  // These four have no one-off fallback: their operations call the statement directly, so each one
  // has to be prepared for the start to succeed.
  const Step steps[] = {
      {&insertMetadataStmt, kInsertMetadata, "Prepared statement for inserting into metadata journal failed"},
      {&selectMetadataStmt, kSelectMetadata, "Prepared statement for querying from metadata journal failed"},
      {&updateMetadataStmt, kUpdateMetadata, "Prepared statement for updating into metadata journal failed"},
      {&checkFileIDStmt, kCheckFileID, "Prepared statement for checking fileid from metadata journal failed"},
  };
  for (const Step& s : steps) {
    auto st = db->Prepare(s.text);
    if (!st) {
      *s.slot = sqldb::Stmt();
      // Returns at the first failure. This slot is left closed, later ones are not touched, and
      // the ones prepared earlier stay open until finiMetadataJournal closes them.
      return failed(tazuerr::New(tazuerr::ErrInitDBFailed, s.message, st.error()));
    }
    *s.slot = *st;
  }
  // Their operations go through QueryRowVia or ExecVia with the same text, so a closed slot costs
  // a one-off statement per call rather than a failure.
  const std::pair<sqldb::Stmt*, const char*> optional[] = {
      {&parentOfStmt, kParentOf}, {&volFromFileStmt, kVolFromFile}, {&watchFileStmt, kWatchFile}};
  for (const auto& [slot, text] : optional) *slot = detail::PrepareOptional(*db, text);
  return nullptr;
}

// Close errors are ignored so that one failing statement does not keep the others open. The
// statements are shared by the whole process, hence the exclusive hold: no operation may be using
// them meanwhile.
void SqlDB::finiMetadataJournal() {
  detail::IgnoreErr(parentOfStmt.Close());
  detail::IgnoreErr(volFromFileStmt.Close());
  detail::IgnoreErr(watchFileStmt.Close());
  detail::IgnoreErr(insertMetadataStmt.Close());
  detail::IgnoreErr(selectMetadataStmt.Close());
  detail::IgnoreErr(updateMetadataStmt.Close());
  detail::IgnoreErr(checkFileIDStmt.Close());
}

// Inserts one entry. When the answer to the insert is lost, EntryStored reads the row back to find
// out whether it was written; a retry without that check could hit the primary key of its own
// first attempt.
tazuerr::Err SqlDB::AddtoMetadataJournal(std::string_view fileID, uint32_t source, std::string_view parentID,
                                         std::string_view name, bool isFile, std::string_view metadata) {
  auto r = insertMetadataStmt.Exec(sqldb::MakeArgs(fileID, source, parentID, name, int64_t{isFile ? 1 : 0}, metadata));
  // The false marks an insert: no row then means it was not applied, and a row with other values
  // means someone else's row, reported as unknown.
  if (detail::SettleLoss(*db, r, "the insert of entry", fileID,
                         [&] { return EntryStored(fileID, source, parentID, name, isFile, metadata, false); })) {
    return nullptr;
  }
  if (!r) {
    auto msg = gofmt::Sprintf("New entry insertion into metadata journal failed, %v", r.error());
    auto e = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, r.error());
    clog::LogFields{"DATA", "CREATE", e}.Debugf("%s", msg);
    return e;
  }
  return nullptr;
}

// Looks up the entry named by m.FileID and fills in the rest of m. ParentID and Name are scanned
// straight into m, and Source and Isfile are set before the JSON is parsed, so after an error m
// may be partly overwritten and its contents should not be used.
tazuerr::Err SqlDB::RetrievefromMetadataJournal(calmsg::MetadataInfo& m) {
  uint64_t source = 0;
  int64_t isfile = 0;
  std::string metadata;
  tazuerr::Err failure =
      selectMetadataStmt.QueryRow(sqldb::MakeArgs(m.FileID)).Scan(&source, &m.ParentID, &m.Name, &isfile, &metadata);
  // Other services write these rows too: only 1 and 0 are a file flag.
  if (!failure && isfile != 0 && isfile != 1) {
    failure =
        tazuerr::Errorf("sql: Scan error on column index 3, name \"isfile\": value %d is not a file flag", isfile);
  }
  if (!failure) {
    m.Source = static_cast<uint32_t>(source);
    m.Isfile = isfile == 1;
    // The column holds JSON text. A parse failure is logged with its own code,
    // ErrUnmarshallingFailed, and then falls through to the common error path below.
    auto doc = calmsg::ParseDocument(metadata);
    if (doc) {
      m.Metadata = std::move(*doc);
      return nullptr;
    }
    auto msg = gofmt::Sprintf("json unmarshalling error, %v", doc.error());
    failure = tazuerr::New(tazuerr::ErrUnmarshallingFailed, msg, doc.error());
    clog::LogFields{"DATA", "READ", failure}.Debugf("%s", msg);
  }
  // Reached by a missing row, a read error, a bad file flag and bad JSON alike. The caller gets
  // ErrDBAccessFailed for all four and has to look at the cause to tell them apart.
  auto msg = gofmt::Sprintf("Metadata journal retrieval error, %v", failure);
  auto e = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, failure);
  clog::LogFields{"DATA", "READ", e}.Debugf("%s", msg);
  return e;
}

// Overwrites all the entry's values, so the caller passes the unchanged ones too. An id with no
// row is not an error, since the number of rows affected is not looked at.
tazuerr::Err SqlDB::UpdateMetadataJournal(std::string_view fileID, uint32_t source, std::string_view parentID,
                                          std::string_view name, bool isFile, std::string_view metadata) {
  auto r = updateMetadataStmt.Exec(sqldb::MakeArgs(source, parentID, name, isFile, metadata, fileID));
  // The true marks an update: a row with other values means the update did not take effect, and a
  // missing row counts as applied.
  if (detail::SettleLoss(*db, r, "the update of entry", fileID,
                         [&] { return EntryStored(fileID, source, parentID, name, isFile, metadata, true); })) {
    return nullptr;
  }
  if (!r) {
    auto msg = gofmt::Sprintf("Updation into metadata journal failed, %v", r.error());
    auto e = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, r.error());
    clog::LogFields{"DATA", "MODIFY", e}.Debugf("%s", msg);
    return e;
  }
  return nullptr;
}

// An existence check: nullptr means the row is there. A missing row and a failed read give the
// same code and message, with the difference kept in the cause.
tazuerr::Err SqlDB::CheckFileIDfromMetadataJournal(std::string_view fileID) {
  std::string name;
  // The name is read merely to have a column to scan; its value is dropped.
  if (tazuerr::Err e = checkFileIDStmt.QueryRow(sqldb::MakeArgs(fileID)).Scan(&name)) {
    return tazuerr::New(tazuerr::ErrDBAccessFailed, gofmt::Sprintf("Fileid %v not found", fileID), e);
  }
  return nullptr;
}

// Deletes within the caller's transaction, so the row is gone for good once the caller commits,
// and a rollback brings it back. Deleting an id that has no row succeeds.
tazuerr::Err SqlDB::DeletefromMetadataJournalwithTx(std::string_view fileID, sqldb::Tx& tx) {
  auto st = tx.Prepare("DELETE FROM core_metadata_journal WHERE fileid = ?");
  if (!st) {
    auto msg = gofmt::Sprintf("Creating a prepared statement for Deleting from metadata Journal, %v", st.error());
    auto e = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, st.error());
    clog::LogFields{"DATA", "MODIFY", e}.Errorf("%s", msg);
    return e;
  }
  auto r = st->Exec(sqldb::MakeArgs(fileID));
  // Closed before the result is checked, so the statement is released on the failure path as well.
  detail::IgnoreErr(st->Close());
  if (!r) {
    auto msg = gofmt::Sprintf("Deleting an entry with fileid: %s from metadata journal failed, %v", fileID, r.error());
    auto e = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, r.error());
    clog::LogFields{"DATA", "MODIFY", e}.Debugf("%s", msg);
    return e;
  }
  return nullptr;
}

// Stores expiry as the mark's ttl; once it has passed, GetAllFilesForStatusCheck lists the file.
// This is a plain insert and does not move the ttl of a mark already there.
tazuerr::Err SqlDB::WatchFileForModify(std::string_view fileID, std::chrono::system_clock::time_point expiry) {
  auto r = detail::ExecVia(*db, watchFileStmt, kWatchFile, sqldb::MakeArgs(fileID, expiry));
  // The mark is the file's one row in the monitor.
  if (detail::SettleLoss(*db, r, "the mark of file", fileID, [&]() -> tazuerr::Result<detail::Outcome> {
        // Runs when the insert's answer was lost. It checks for a mark of this file without
        // comparing its ttl, so one row is enough to count as applied.
        auto n = detail::CountOf(*db, "SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", fileID);
        if (!n) return std::unexpected(n.error());
        return *n > 0 ? detail::Outcome::kApplied : detail::Outcome::kAbsent;
      })) {
    return nullptr;
  }
  if (!r) {
    clog::LogFields{"MDATA", "MODIFY", r.error()}.Errorf("Failed to insert into file monitor, FILE ID: %s, %v", fileID,
                                                         r.error());
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to insert into file monitor", r.error());
  }
  return nullptr;
}

// Removing a mark that is not there succeeds too, so a repeated call does no harm and a lost
// answer needs no read-back.
tazuerr::Err SqlDB::UnWatchFileForModify(std::string_view fileID) {
  auto r = db->Exec("DELETE FROM file_status_monitor where fileid = ?", sqldb::MakeArgs(fileID));
  if (!r) {
    clog::LogFields{"MDATA", "DELETE", r.error()}.Errorf("Failed to delete entry from file monitor, FILE ID: %s, %v",
                                                         fileID, r.error());
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to delete entry from file monitor", r.error());
  }
  return nullptr;
}

// True as soon as one file entry names the tier; a tier with directory entries alone gives false.
// No row is a real answer here, while another error is returned as such, so a failed read is not
// mistaken for an unused tier.
tazuerr::Result<bool> SqlDB::IsSourceInUse(uint32_t tierID) {
  uint64_t source = 0;
  tazuerr::Err e = db->QueryRow(detail::getFirstSourceFromMetadata(dbType), sqldb::MakeArgs(tierID)).Scan(&source);
  if (!e) return true;
  if (sqldb::IsNoRows(e)) return false;
  clog::LogFields{"POLICY", "UPLOAD", e}.Warnf("Unknown error occurred while querying source in metadatatable, ID: %d",
                                               tierID);
  return std::unexpected(UnknownDBError(e));
}

// Deletes in batches inside the caller's transaction until a batch finds nothing. With 2500 rows
// and a batch size of 1000 the statements delete 1000, 1000, 500 and 0 rows, and the fourth ends
// the loop. Nothing is final until the caller commits. Database errors are returned unwrapped.
tazuerr::Err SqlDB::DeletefromMetadataJournalForTierIDwithTxandLimit(sqldb::Tx& tx, int64_t batchSize,
                                                                     calmsg::TierIDT tierID) {
  // A size of 0 would delete nothing, and the loop would take that as finished and report success.
  if (batchSize < 1) return detail::BadBatchSize(batchSize);
  const std::string q = detail::getDeleteMetadataByTierQuery(dbType);
  const sqldb::Args args = detail::BatchArgs(dbType, batchSize, tierID);
  for (;;) {
    auto r = tx.Exec(q, args);
    if (!r) return r.error();
    clog::LogFields{"POLICY", "UPLOAD", nullptr}.Infof("Deleted %d rows in core_metadata_journal for TierID %v",
                                                       r->rows_affected, tierID);
    if (r->rows_affected == 0) return nullptr;
  }
}

// The same batch loop, but on the pool: each batch stands by itself, so after an error the earlier
// batches stay deleted and a new call carries on with the rest. It has to run while the tier's
// rows are still in core_metadata_journal, because the query finds the marks through them.
tazuerr::Err SqlDB::DeletefromFileStatusMonitor(int64_t batchSize, calmsg::TierIDT tierID) {
  if (batchSize < 1) return detail::BadBatchSize(batchSize);
  const std::string q = detail::getDeleteFileMonitorByTierQuery(dbType);
  const sqldb::Args args = detail::BatchArgs(dbType, batchSize, tierID);
  for (;;) {
    auto r = db->Exec(q, args);
    if (!r) return r.error();
    clog::LogFields{"POLICY", "UPLOAD", nullptr}.Infof("Deleted %d rows in file_status_monitor for TierID %v",
                                                       r->rows_affected, tierID);
    if (r->rows_affected == 0) return nullptr;
  }
}

// Walks the parent ids up to "root". For file "f" in "b" in "a", where "a" sits under root, it
// gives Name "f", Top "a" and Dirs {"b", ""}. For a file directly under root the loop does not
// run: Top is then the file's own name, and Dirs holds just the empty string.
tazuerr::Result<FilePath> SqlDB::GetFileInfo(std::string_view fileID) {
  auto fail = [&](const tazuerr::Err& e) -> tazuerr::Result<FilePath> {
    clog::LogFields{"MDATA", "READ", e}.Warnf("Failed to get the parent information for File, ID: %s", fileID);
    return std::unexpected(UnknownDBError(e));
  };
  // One connection for the whole walk: a lease per level would, beyond the
  // pool's idle connections, close and open a connection per level.
  auto held = db->HoldConnection();
  if (!held) return fail(held.error());
  auto parentOf = [&](const std::string& id) {
    const sqldb::Args args = sqldb::MakeArgs(id);
    return detail::QueryRowVia(*held, parentOfStmt, kParentOf, args);
  };
  std::string parent, name;
  if (tazuerr::Err e = parentOf(std::string(fileID)).Scan(&parent, &name)) return fail(e);
  FilePath out;
  out.Name = name;
  // Added first and so last after the reversal: Dirs ends with an empty element, even when there
  // are no directories in between.
  out.Dirs.push_back("");
  // Moves can make the parent ids loop; stop at a repeated id or a depth no
  // real tree reaches.
  std::set<std::string> seen{std::string(fileID)};
  int depth = 0;
  while (parent != kRoot) {
    // The file's own id is in the set from the start, so a chain that leads back to the file is
    // caught as well as a loop among its ancestors.
    if (!seen.insert(parent).second) {
      return fail(tazuerr::Errorf("the parent ids of %s form a cycle at %s", std::string(fileID), parent));
    }
    if (++depth > detail::kMaxPathDepth) {
      return fail(
          tazuerr::Errorf("the path of %s is deeper than %d levels", std::string(fileID), detail::kMaxPathDepth));
    }
    // A copy, because the Scan on the next line overwrites parent with the id one level up.
    const std::string current = parent;
    if (tazuerr::Err e = parentOf(current).Scan(&parent, &name)) return fail(e);
    // When the new parent is root, the name just read is the topmost entry. It goes into Top after
    // the loop and is kept out of Dirs.
    if (parent != kRoot) out.Dirs.push_back(name);
  }
  out.Top = name;
  // The names were gathered from the file upwards; callers get them from the top down.
  std::reverse(out.Dirs.begin(), out.Dirs.end());
  return out;
}

// Goes from the file to its tier to that tier's primary volume. An unknown file gives no row,
// which comes back as ErrDBAccessFailed like a failed read.
tazuerr::Result<std::string> SqlDB::GetVolFromFileID(std::string_view fileID) {
  std::string vol;
  tazuerr::Err e = detail::QueryRowVia(*db, volFromFileStmt, kVolFromFile, sqldb::MakeArgs(fileID)).Scan(&vol);
  if (e) {
    clog::LogFields{"DATA", "READ", e}.Debugf("%s: Error occurred while querying for volume name from fileID",
                                              "GetVolFromFileID");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for volume name from fileID", e));
  }
  return vol;
}

// The rows are handed over still open: the caller reads them, checks their Err and closes them.
tazuerr::Result<sqldb::Rows> SqlDB::GetFileIDsFromMetaDataJournalByTierID(uint32_t tierID) {
  auto rows = db->Query(detail::getFileIDsOfTierQuery(), sqldb::MakeArgs(tierID));
  if (!rows) {
    clog::LogFields{"DATA", "READ", rows.error()}.Debugf("%s: Error occurred while querying for chunks for tier",
                                                         "GetFileIDFromMetaDataJournalByTierID");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for chunks for tier", rows.error()));
  }
  return rows;
}

// Moves or renames an entry by changing parentid and name alone. Children refer to their parent by
// id, so moving a directory takes this one row, however much lies below it.
tazuerr::Err SqlDB::UpdateMetadataMox(std::string_view fileID, std::string_view parentID, std::string_view name) {
  auto r = db->Exec("UPDATE core_metadata_journal SET parentid=?, name=? WHERE fileid=?",
                    sqldb::MakeArgs(parentID, name, fileID));
  // Moved: the entry has the new parent and name.
  if (detail::SettleLoss(*db, r, "the move of entry", fileID, [&]() -> tazuerr::Result<detail::Outcome> {
        std::string parent, got;
        tazuerr::Err e = db->QueryRow(kParentOf, sqldb::MakeArgs(fileID)).Scan(&parent, &got);
        if (sqldb::IsNoRows(e)) return detail::Outcome::kApplied;  // changes nothing, sent or not
        if (e) return std::unexpected(e);
        // Other values mean the row is still as it was before the move, so the update is reported
        // as not applied.
        return parent == parentID && got == name ? detail::Outcome::kApplied : detail::Outcome::kAbsent;
      })) {
    return nullptr;
  }
  if (!r) {
    clog::LogFields{"DATA", "READ", r.error()}.Errorf("%s: Error occurred while updating metadata for %s",
                                                      "UpdateMetadataMox", fileID);
    return tazuerr::New(tazuerr::ErrDBAccessFailed,
                        gofmt::Sprintf("Error occurred while updating metadata for %s", fileID), r.error());
  }
  return nullptr;
}

// Returns one page of overdue marks starting at offset. Files may hold fewer entries than the
// query returned, since unreadable rows are skipped, so its size does not tell how far to advance
// offset. On a read error midway, err is set and the files read so far are kept.
OverdueFiles SqlDB::GetAllFilesForStatusCheck(int64_t offset) {
  OverdueFiles out;
  clog::LogFields{"POLICY", "MODIFY", nullptr}.Debugf("Getting all files for status check");
  auto rows = db->Query(detail::getSelectTopFromFileMonitorQuery(dbType), sqldb::MakeArgs(offset));
  if (!rows) {
    clog::LogFields{"POLICY", "READ", rows.error()}.Debugf(
        "%s: Error occurred while querying for files for status check", "GetAllFilesForStatusCheck");
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for files for status check",
                           rows.error());
    return out;
  }
  while (rows->Next()) {
    calmsg::FileT f;
    NullTime ttl;
    // An unreadable row is left out of the page, not a failure of it.
    detail::IgnoreErr(rows->Scan(&f.FileId, &ttl));
    // ttl is scanned last and is declared anew for each row, so a row whose scan failed does not
    // carry over the previous row's time. A NULL ttl is skipped here too.
    if (!ttl.Valid) continue;
    f.Ttl = ttl.Time;
    out.Files.push_back(std::move(f));
  }
  // Next also returns false when reading breaks off, so this check is what tells a complete page
  // from a cut one.
  if (tazuerr::Err e = rows->Err()) {
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for files for status check", e);
  }
  detail::IgnoreErr(rows->Close());
  return out;
}

}  // namespace tazusql
