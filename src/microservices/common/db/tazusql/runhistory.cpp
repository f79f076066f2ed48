// Start and stop of the run history table and its view.
#include "microservices/common/db/tazusql/internal/management.h"
#include "shared/clog/clog.h"

namespace tazusql {

// One set of prepared statements is shared by the whole process, whatever the number of SqlDB
// objects. InitRunHistory prepares them and finiRunHistoryJournal closes them, so a journal method
// that runs one of them needs a successful initRunHistoryJournal before it.
sqldb::Stmt runInsertStmt;
sqldb::Stmt runByIDStmt;
sqldb::Stmt runRunningByTierStmt;
sqldb::Stmt runStoppedByTierStmt;
sqldb::Stmt runFailAllStmt;

namespace detail {

// The first column list is for SQL Server, the second for MySQL. Both refer to policy_tiers and
// policy_policies, so those tables must exist first. A changed column also needs a step in
// MigrateRunHistory for tables created earlier. The order of the columns counts too, because
// GetPartlyFromRunHistory selects * and reads by position.
std::string CreateRunHistory(DatastoreType t) {
  return CreateTable(
      t, "policy_runhistory",
      "id BIGINT NOT NULL IDENTITY(1,1), instance INT NULL, cloudtierid INT NOT NULL, starttime DATETIME NOT NULL, "
      "endtime DATETIME NULL, lastupdatedtime DATETIME NOT NULL, status NVARCHAR(32) NULL, errordetails "
      "NVARCHAR(200) NULL, triggersource NVARCHAR(32) NULL, stopsource NVARCHAR(32) NULL, filesmigrated BIGINT NULL, "
      "datasize BIGINT NOT NULL, filesdeleted BIGINT NULL, datasizedeleted BIGINT NULL, estimatedspace BIGINT NULL, "
      "estimateforrecall TINYINT NULL, policyid INT NULL, PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES "
      "policy_tiers(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)",
      "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED NULL, cloudtierid INT UNSIGNED NOT NULL, "
      "starttime DATETIME NOT NULL, endtime DATETIME NULL, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32) "
      "NULL, errordetails VARCHAR(200) NULL, triggersource VARCHAR(32) NULL, stopsource VARCHAR(32) NULL, "
      "filesmigrated BIGINT UNSIGNED NULL, datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED NULL, "
      "datasizedeleted BIGINT UNSIGNED NULL, estimatedspace BIGINT NULL, estimateforrecall TINYINT NULL, policyid "
      "INT(10) unsigned NULL, PRIMARY KEY (id), INDEX ic_cloudtierid (cloudtierid), FOREIGN KEY (cloudtierid) "
      "REFERENCES policy_tiers(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
}

// Brings an older table up to the shape that CreateRunHistory gives a new one. On SQL Server each
// ALTER stands behind its own catalog check, and estimatedspace and estimateforrecall are added as
// a pair under the check for the first of them.
std::string MigrateRunHistory(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND "
           "COLUMN_NAME = 'estimatedspace') BEGIN ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, "
           "estimateforrecall TINYINT DEFAULT 0 END IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE "
           "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid')  BEGIN ALTER TABLE policy_runhistory ADD "
           "policyid int foreign key references policy_policies(id) END IF EXISTS(SELECT * FROM "
           "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'errordetails')  "
           "BEGIN ALTER TABLE policy_runhistory ALTER COLUMN errordetails nvarchar(200) END ";
  }
  // Here policyid comes without its foreign key. EnsurePolicyFk adds the key in a later step,
  // after counting the ones already there.
  return "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, ADD COLUMN IF NOT "
         "EXISTS estimateforrecall TINYINT DEFAULT 0, ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned, MODIFY "
         "errordetails VARCHAR(200)";
}

// A key name cannot be bound as a parameter in DDL, so it is quoted as an identifier and put into
// the text.
std::string getRunHistoryPolicyFkDropQuery(std::string_view name) {
  return "ALTER TABLE policy_runhistory DROP FOREIGN KEY " + QuoteIdent(DatastoreMySQL, name);
}

// Counts the columns that already have their current shape. The three later columns count by name
// alone, errordetails only if it is nullable and 200 characters long. An up-to-date table gives 3
// + 1 = 4, while one whose errordetails is still 64 long gives 3. The filter on the current
// database keeps a table of the same name elsewhere on the server out of the count.
std::string RunHistoryCurrentQuery(DatastoreType t) {
  const bool mssql = t == DatastoreMSSQL;
  return std::string("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE ") +
         (mssql ? "TABLE_CATALOG = DB_NAME()" : "TABLE_SCHEMA = DATABASE()") +
         " AND TABLE_NAME = 'policy_runhistory' AND (COLUMN_NAME IN ('estimatedspace', 'estimateforrecall', "
         "'policyid') OR (COLUMN_NAME = 'errordetails' AND DATA_TYPE = '" +
         (mssql ? "nvarchar" : "varchar") + "' AND CHARACTER_MAXIMUM_LENGTH = 200 AND IS_NULLABLE = 'YES'))";
}

}  // namespace detail

namespace {

// MySQL: the foreign key on policyid is added only when the catalog shows
// none, so that repeated starts leave exactly one; keys doubled by starts
// that once ran side by side are dropped down to the first.
tazuerr::Err EnsurePolicyFk(SqlDB& s) {
  int64_t n = 0;
  if (auto e = s.Schema().QueryRow(detail::kRunHistoryPolicyFkCount).Scan(&n)) return e;
  if (n == 0) {
    if (auto r = s.Schema().Exec(detail::kRunHistoryPolicyFkAdd); !r) return r.error();
    return nullptr;
  }
  if (n == 1) return nullptr;
  // More than one key exists. The names are collected first, and the inner block ends the cursor's
  // life before the first ALTER TABLE is sent.
  std::vector<std::string> names;
  {
    auto rows = s.Schema().Query(detail::kRunHistoryPolicyFkNames);
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string name;
      if (auto e = rows->Scan(&name)) return e;
      names.push_back(std::move(name));
    }
    if (auto e = rows->Err()) return e;
  }
  // Starts at 1 to spare the first key: of a, b and c, b and c go. If a drop fails, the keys still
  // doubled are counted again at the next start.
  for (size_t i = 1; i < names.size(); ++i) {
    if (auto r = s.Schema().Exec(detail::getRunHistoryPolicyFkDropQuery(names[i])); !r) return r.error();
  }
  return nullptr;
}

// The order matters: the foreign key needs the policyid column from the migration, and the
// statements name columns that an older table gets only there. The first failure ends the start,
// and statements prepared up to then stay open until finiRunHistoryJournal.
tazuerr::Err InitRunHistory(SqlDB& s) {
  TAZU_RETURN_IF_ERROR(detail::CreateInit(s, "policy_runhistory", detail::CreateRunHistory(s.dbType),
                                          "Error creating run-history table"));
  if (auto e = migrateUnlessCurrent(s, detail::RunHistoryCurrentQuery(s.dbType), detail::kRunHistoryCurrentColumns,
                                    detail::MigrateRunHistory(s.dbType))) {
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Error altering run-history table", e);
  }
  // On SQL Server the migration text adds the key together with the column, so this step is for
  // MySQL only.
  if (s.dbType != DatastoreMSSQL) {
    if (auto e = EnsurePolicyFk(s))
      return tazuerr::New(tazuerr::ErrInitDBFailed, "Error altering run-history table", e);
  }
  if (auto e = managePolicyRunHistoryView(s)) {
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Error creating view for run information for latest", e);
  }
  // Sixteen columns and sixteen placeholders; AddToRunHistoryJournal binds its values in this
  // order. The id is left out because the database assigns it.
  std::string insert =
      "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
      "datasizedeleted,estimatedspace,estimateforrecall,policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)";
  if (s.dbType == DatastoreMSSQL) insert += kMSSQLIdSuffix;
  TAZU_RETURN_IF_ERROR(
      detail::PrepareInto(s, runInsertStmt, insert, "Error preparing statement for inserting to run-history table"));
  // The sixteen columns stand in the order Scan16 reads them. The policyid is not selected, so a
  // run found by ID does not carry it.
  TAZU_RETURN_IF_ERROR(detail::PrepareInto(
      s, runByIDStmt,
      "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
      "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, estimatedspace, estimateforrecall FROM "
      "policy_runhistory WHERE id = ? ",
      "Error preparing statement for query by ID run-history table"));
  // This statement and the next one select the fourteen columns that Scan14 expects, without the
  // two estimates. They differ only in the status they look for.
  TAZU_RETURN_IF_ERROR(detail::PrepareInto(
      s, runRunningByTierStmt,
      "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
      "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = "
      "? AND status = 'running'",
      "Error preparing statement for query by tier(running) from run-history table"));
  TAZU_RETURN_IF_ERROR(detail::PrepareInto(
      s, runStoppedByTierStmt,
      "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
      "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory WHERE cloudtierid = "
      "? AND status = 'stopped'",
      "Error preparing statement for query by tier(stopped) from run-history table"));
  // The parameters are the new status, the error text and then the old status that picks the rows.
  return detail::PrepareInto(s, runFailAllStmt,
                             "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ",
                             "Error preparing statement for updating status for all running jobs in run-history table");
}

}  // namespace

// Logs the failure once for all steps of the start and still hands the error to the caller.
tazuerr::Err SqlDB::initRunHistoryJournal() {
  tazuerr::Err e = InitRunHistory(*this);
  if (e) clog::LogFields{"POLICY", "INIT", e}.Errorf("Run history table Initialization failed");
  return e;
}

// Results of the closes are dropped. As the statements are shared, this ends their use for other
// SqlDB objects too, until the next initRunHistoryJournal.
void SqlDB::finiRunHistoryJournal() {
  (void)runFailAllStmt.Close();
  (void)runByIDStmt.Close();
  (void)runRunningByTierStmt.Close();
  (void)runStoppedByTierStmt.Close();
  (void)runInsertStmt.Close();
}

}  // namespace tazusql
