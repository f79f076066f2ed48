// The object journal: core_object_journal, one row per cloud object holding
// chunk data, with its tier, cloud account, bucket, size, hash, key id and
// use count.
#include "microservices/common/db/tazusql/internal/data_journals.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql {

namespace {
// Prepared by initObjectJournal, closed by finiObjectJournal; written only
// under the exclusive re-initialisation hold. A default Stmt is closed.
sqldb::Stmt selectObjectStmt;

// The column order is the order of the Scan targets in GetObjectfromJournal; change both together.
constexpr char kSelectObject[] = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";
// The eight placeholders are filled by position in AddtoObjectJournalwithTx. The time column is
// left out, so the server's default stamps the row.
constexpr char kInsertObject[] =
    "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?)";
constexpr char kDeleteObject[] = "DELETE from core_object_journal  where objectid = ? ";
}  // namespace

namespace detail {

// Both forms do nothing when the table exists, so later column changes need a migration of their
// own. The foreign keys require policy_tiers and policy_cloudaccounts to be there first. Only the
// second form declares secondary indexes inline.
std::string getCreateCoreObjectJournalQuery(DatastoreType t) {
  if (IsMSSQL(t)) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_object_journal' AND xtype='U') BEGIN CREATE "
           "TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, "
           "bucket NVARCHAR(64) NOT NULL, size INT, hash CHAR(64) NOT NULL, enckey BIGINT, time DATETIME NOT NULL "
           "DEFAULT GETDATE(), usecount INT, FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) "
           "REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
         "NULL, target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL,\tsize INT UNSIGNED, hash CHAR(64) NOT "
         "NULL, enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT SIGNED, INDEX "
         "ih_object (hash), INDEX it_object (target), INDEX ib_object (bucket), INDEX ie_object (enckey), INDEX "
         "iu_object (usecount), FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES "
         "policy_cloudaccounts(id), PRIMARY KEY (objectid))";
}

// The placeholders come in opposite orders: SQL Server's TOP takes the batch size before the tier,
// LIMIT takes it after. The arguments must therefore be built for the same dialect, which is why
// the caller passes dbType to BatchArgs as well.
std::string getForceDeleteObjectsQuery(DatastoreType t) {
  if (IsMSSQL(t)) return "DELETE TOP(?) FROM core_object_journal WHERE source = ?";
  return "DELETE FROM core_object_journal WHERE source = ? LIMIT ?";
}

}  // namespace detail

// The steps depend on each other: the table must exist before its usecount column is altered or
// its indexes are managed, and the select is prepared last, against the finished table. The first
// failure ends the start with ErrInitDBFailed and the cause attached.
tazuerr::Err SqlDB::initObjectJournal() {
  if (auto e = execUnlessTable(*this, "core_object_journal", detail::getCreateCoreObjectJournalQuery(dbType))) {
    clog::LogFields{"POLICY", "INIT", e}.Debugf("Init Object journal failed, %v\n", e);
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Init Object journal failed", e);
  }
  // The usecount alteration is run for the MySQL family only; SQL Server goes straight on to the
  // indexes.
  if (!detail::IsMSSQL(dbType)) {
    if (auto e = migrateUnlessCurrent(*this, detail::kObjectUseCountCurrent, 1, detail::kAlterObjectUseCount)) {
      clog::LogFields{"POLICY", "INIT", e}.Debugf("Alter Object journal failed, %v\n", e);
      return tazuerr::New(tazuerr::ErrInitDBFailed, "Alter Object journal failed", e);
    }
  }
  if (tazuerr::Err e = manageObjectIndexes(*this)) {
    clog::LogFields{"POLICY", "INIT", e}.Debugf("Init Object journal failed, %v\n", e);
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Init Object journal failed", e);
  }
  auto st = db->Prepare(kSelectObject);
  if (!st) {
    // Replaces whatever an earlier initialisation left with a closed statement, so a failed start
    // does not go on reading through the old one.
    selectObjectStmt = sqldb::Stmt();
    clog::LogFields{"POLICY", "INIT", st.error()}.Debugf(
        "Prepared statement for querying from object journal failed %v\n", st.error());
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Prepared statement for querying from object journal failed",
                        st.error());
  }
  selectObjectStmt = *st;
  return nullptr;
}

// A failure to close is dropped, since a stop has no caller to report it to.
void SqlDB::finiObjectJournal() { detail::IgnoreErr(selectObjectStmt.Close()); }

// Writes one row inside the caller's transaction and neither commits nor rolls back; on an error
// the caller must decide what becomes of the transaction. objectID is the primary key, so a second
// insert of the same object fails, as does a source or target without its tier or cloud account
// row.
tazuerr::Err SqlDB::AddtoObjectJournalwithTx(sqldb::Tx& tx, const UUID& objectID, uint32_t source, uint32_t target,
                                             std::string_view bucket, int64_t size, std::string_view hash,
                                             int64_t keyID) {
  const std::string id = detail::UUIDText(objectID);
  // The last argument is usecount: a new object starts with a count of 1.
  auto r = tx.Exec(kInsertObject, sqldb::MakeArgs(id, source, target, bucket, size, hash, keyID, int64_t{1}));
  if (!r) {
    clog::LogFields{"POLICY", "CREATE", r.error()}.Errorf(
        "Inserting an entry with objectid: %s to object journal failed, %v\n", id, r.error());
    return tazuerr::New(tazuerr::ErrDBAccessFailed,
                        gofmt::Sprintf("Inserting an entry with objectid: %s to object journal failed", id), r.error());
  }
  return nullptr;
}

// Reads through the prepared statement, so initObjectJournal must have succeeded before. An object
// without a row is not told apart by code: it too comes back as ErrDBAccessFailed, with the scan
// error as its cause.
tazuerr::Result<std::pair<uint32_t, std::string>> SqlDB::GetObjectfromJournal(const UUID& objectID) {
  uint64_t target = 0;
  std::string bucket;
  tazuerr::Err e = selectObjectStmt.QueryRow(sqldb::MakeArgs(detail::UUIDText(objectID))).Scan(&target, &bucket);
  if (e) {
    clog::LogFields{"DATA", "READ", e}.Debugf(
        "%s: Getting target and bucket detials from core_object_journal failed %v", "GetObjectfromJournel", e);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed,
                                        "Getting target and bucket detials from core_object_journal failed", e));
  }
  // The column is a 32-bit INT in both dialects, so narrowing the 64-bit scan target loses
  // nothing.
  return std::pair<uint32_t, std::string>(static_cast<uint32_t>(target), std::move(bucket));
}

// Hands back an open row stream, which the caller has to read and close. The error here covers
// only the start of the query; one that breaks the stream later shows in the rows' own Err().
tazuerr::Result<sqldb::Rows> SqlDB::GetObjectsByTierID(uint32_t tierID) {
  auto rows = db->Query("SELECT objectid FROM core_object_journal WHERE source = ?", sqldb::MakeArgs(tierID));
  if (!rows) {
    clog::LogFields{"DATA", "READ", rows.error()}.Debugf("%s: Error occurred while querying for objects per tier",
                                                         "GetObjectsByTierID");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for objects per tier", rows.error()));
  }
  return rows;
}

// Runs in the caller's transaction and leaves the commit to it. The affected count is not looked
// at, so deleting an object that has no row succeeds.
tazuerr::Err SqlDB::DeletefromObjectJournalwithTx(sqldb::Tx& tx, const UUID& objectID) {
  auto st = tx.Prepare(kDeleteObject);
  if (!st) {
    clog::LogFields{"POLICY", "DELETE", st.error()}.Errorf("Creating a prepared statement failed, %v\n", st.error());
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Creating a prepared statement failed", st.error());
  }
  const std::string id = detail::UUIDText(objectID);
  auto r = st->Exec(sqldb::MakeArgs(id));
  // Closed before the result is tested, so that the statement is released on the failure path too.
  // An error from Close is ignored because the delete's own result decides the answer.
  detail::IgnoreErr(st->Close());
  if (!r) {
    clog::LogFields{"POLICY", "DELETE", r.error()}.Errorf(
        "Deleting an entry with objectid: %s from object journal failed, %v\n", id, r.error());
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Deleting an entry from Object journal failed", r.error());
  }
  return nullptr;
}

// Deletes a tier's rows in batches until a statement finds none. With 2500 rows and a batch of
// 1000 the counts are 1000, 1000, 500 and 0, so four statements run. Batching bounds each
// statement, not the transaction: nothing is final until the caller commits.
tazuerr::Err SqlDB::ForceDeletefromObjectJournalwithTxandLimit(sqldb::Tx& tx, uint32_t tierID, int64_t batchSize) {
  // A limit of 0 would delete nothing, report 0 rows and so pass for a finished job; it is refused
  // before the loop.
  if (batchSize < 1) return detail::BadBatchSize(batchSize);
  const std::string q = detail::getForceDeleteObjectsQuery(dbType);
  const sqldb::Args args = detail::BatchArgs(dbType, batchSize, tierID);
  const char* line = detail::IsMSSQL(dbType) ? "Deleted %d rows in core_object_journal for forcedelete"
                                             : "Deleted %d rows in core_object_journal for force delete";
  for (;;) {
    auto r = tx.Exec(q, args);
    // The error goes up bare and unlogged; ForceDeleteFromObjectJournal logs it and adds the code.
    if (!r) return r.error();
    clog::LogFields{"POLICY", "UPLOAD", nullptr}.Infof(line, r->rows_affected);
    if (r->rows_affected == 0) return nullptr;
  }
}

// Wraps the batched delete in a transaction of its own, so the tier's rows go together or, if a
// batch or the commit fails, the caller gets ErrDBAccessFailed.
tazuerr::Err SqlDB::ForceDeleteFromObjectJournal(uint32_t tierID) {
  auto begun = Begin();
  if (!begun) {
    clog::LogFields{"DATA", "INIT", begun.error()}.Errorf("Creating a transaction failed, %v\n", begun.error());
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to create transaction.", begun.error());
  }
  // The guard owns the transaction from here on, so the early returns below leave its clean-up to
  // the guard.
  detail::TxGuard tx(std::move(*begun));
  if (tazuerr::Err e = ForceDeletefromObjectJournalwithTxandLimit(*tx, tierID, detail::kObjectForceDeleteBatch)) {
    clog::LogFields{"DATA", "INIT", e}.Errorf("Deleting all marked deleted from object journal failed, %v\n", e);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Deleting all marked deleted from object journal failed", e);
  }
  if (tazuerr::Err e = tx->Commit()) {
    clog::LogFields{"DATA", "INIT", e}.Errorf("Commiting a transaction for deleting objects failed, Err: %v\n", e);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to commit transaction.", e);
  }
  return nullptr;
}

// Target holds the cloud account id and is NOT NULL, so COUNT(target) counts each matching row. A
// failed query returns an error and not false, which a caller could take as leave to remove the
// account.
tazuerr::Result<bool> SqlDB::IsCloudAccountInUseByData(uint32_t cloudAccountID) {
  int64_t n = 0;
  tazuerr::Err e =
      db->QueryRow("SELECT COUNT(target) FROM core_object_journal where target = ? ", sqldb::MakeArgs(cloudAccountID))
          .Scan(&n);
  if (e) {
    clog::LogFields{"DATA", "READ", e}.Warnf("Unknown error occurred while querying target in object table, ID: %d",
                                             cloudAccountID);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Unknown error accessing DB", e));
  }
  return n != 0;
}

// Like GetObjectsByTierID, this returns an open stream that the caller reads, checks with Err()
// and closes.
tazuerr::Result<sqldb::Rows> SqlDB::GetChunksAndObjectsByTierID(uint32_t tierID) {
  auto rows = db->Query(detail::getChunksAndObjectsOfTierQuery(), sqldb::MakeArgs(tierID));
  if (!rows) {
    clog::LogFields{"DATA", "READ", rows.error()}.Debugf("%s: Error occurred while querying for chunks by tier id",
                                                         "GetChunksAndObjectsByTierID");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred while querying for chunks by tier id", rows.error()));
  }
  return rows;
}

}  // namespace tazusql
