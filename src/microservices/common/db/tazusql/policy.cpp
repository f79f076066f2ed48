// Start and stop of the policy table.
#include "microservices/common/db/tazusql/internal/management.h"
#include "shared/clog/clog.h"

namespace tazusql {

// Brings policy_policies to its current shape and keeps three prepared statements that the policy
// operations share. A start creates the table, migrates an older one, sets up the trigger and only
// then prepares the statements, since their SQL names columns the migration may have to add. The
// statements are globals, so they serve callers only between initPolicyJournal and
// finiPolicyJournal.
sqldb::Stmt policyInsertStmt;
sqldb::Stmt policyFamilyDeleteStmt;
sqldb::Stmt policyUpdateStmt;

namespace detail {

// Passes one column list per dialect, SQL Server's first. Only the MySQL list refreshes modifytime
// by itself on an update. Rules is shorter on SQL Server, where NVARCHAR(n) stops at 4000. Name
// carries no unique constraint, so several rows may share one.
std::string CreatePolicies(DatastoreType t) {
  return CreateTable(
      t, "policy_policies",
      "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, description NVARCHAR(512) NULL, createtime "
      "DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), version SMALLINT NOT "
      "NULL, rules NVARCHAR(3996) NOT NULL, masterid int NULL, status tinyint NULL, PRIMARY KEY (id)",
      "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, description VARCHAR(512) NULL, createtime "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON "
      "UPDATE CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, masterid int "
      "unsigned NULL, status tinyint NULL, PRIMARY KEY (id)");
}

// Rows from before the two columns get masterid 0 and status 1, that is, no master and active. The
// old unique constraint on name is dropped in the same step. SQL Server tests for the columns and
// for the constraint separately, so a half-migrated table is completed.
std::string MigratePolicies(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_policies' AND "
           "COLUMN_NAME = 'masterid') BEGIN ALTER TABLE policy_policies ADD masterid int NOT NULL DEFAULT 0, status "
           "TINYINT NOT NULL DEFAULT 1 END IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE "
           "CONSTRAINT_TYPE='UNIQUE' AND TABLE_NAME='policy_policies' ) BEGIN ALTER TABLE policy_policies DROP "
           "CONSTRAINT u_policy_name END";
  }
  return "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD COLUMN IF NOT "
         "EXISTS status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
}

}  // namespace detail

namespace {
tazuerr::Err InitPolicies(SqlDB& s) {
  TAZU_RETURN_IF_ERROR(
      detail::CreateInit(s, "policy_policies", detail::CreatePolicies(s.dbType), "Error creating policies table"));
  if (auto e =
          migrateUnlessCurrent(s, detail::getPoliciesCurrentQuery(s.dbType), 1, detail::MigratePolicies(s.dbType))) {
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Error altering policies table", e);
  }
  (void)managePoliciesTriggers(s);  // the start goes on without the trigger
  std::string insert =
      "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?)";
  // On SQL Server the batch also ends in a query for the new id, so running this statement yields
  // a row there.
  if (s.dbType == DatastoreMSSQL) insert += kMSSQLIdSuffix;
  TAZU_RETURN_IF_ERROR(detail::PrepareInto(s, policyInsertStmt, insert,
                                           "Error preparing statement for inserting to policy table, query: %s"));
  // Marks a whole family with status 3. For id 7 with masterid 5 it marks 7, the rows whose
  // masterid is 5, and row 5 itself. For an id whose masterid is 0 only that row is marked, as the
  // != 0 test keeps unrelated masterless policies out. MySQL refuses a subquery that reads the
  // updated table directly, hence the derived table t2.
  TAZU_RETURN_IF_ERROR(detail::PrepareInto(
      s, policyFamilyDeleteStmt,
      "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * from "
      "policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select * from "
      "policy_policies) AS t2 WHERE id = ?)",
      "Error preparing statement for deleting from policy table by ID, query: %s"));
  return detail::PrepareInto(s, policyUpdateStmt,
                             "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?",
                             "Error preparing statement for updating to policy table by ID, query: %s");
}
}  // namespace

tazuerr::Err SqlDB::initPolicyJournal() {
  tazuerr::Err e = InitPolicies(*this);
  if (e) clog::LogFields{"POLICY", "INIT", e}.Debugf("Policy table Initialization failed");
  return e;
}

void SqlDB::finiPolicyJournal() {
  (void)policyInsertStmt.Close();
  (void)policyFamilyDeleteStmt.Close();
  (void)policyUpdateStmt.Close();
}

}  // namespace tazusql
