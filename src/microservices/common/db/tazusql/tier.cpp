// Start and stop of the tier table and its view.
#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/internal/prepared.h"
#include "shared/clog/clog.h"

namespace tazusql {

// Creates policy_tiers, brings an older table up to the current columns, sets up its triggers and
// view, and prepares the statements held in these globals. The order matters because the column
// check, the view and the delete statement all need the table, so a failure in one of those steps
// ends the start. Stopping closes the statements and leaves the schema in place.
sqldb::Stmt tierDeleteStmt;
sqldb::Stmt tierViewByIDStmt;

namespace detail {

// The first column list is SQL Server's, the second the MySQL family's, so a column change belongs
// in both. The foreign keys need policy_agents, policy_cloudaccounts and policy_policies to exist
// already, which is why this journal starts after theirs. uc_src_pri allows one tier per volume of
// an agent: agent A may have rows for C: and D:, but a second row for A and C: is refused.
std::string CreateTiers(DatastoreType t) {
  return CreateTable(
      t, "policy_tiers",
      "id INT NOT NULL IDENTITY(1,1), agentid VARCHAR(36) NOT NULL, primaryvolume NVARCHAR(16) NOT NULL, "
      "secondaryvolume NVARCHAR(16) NOT NULL, cloudaccountid INT NOT NULL, bucketname NVARCHAR(64) NOT NULL, region "
      "NVARCHAR(64) NOT NULL, encryption TINYINT NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT "
      "NOT NULL, isrecall TINYINT NOT NULL DEFAULT 0, schedule VARCHAR(256) NULL, nextrun DATETIME NOT NULL, "
      "nextstoprun DATETIME NULL, shadowvolume NVARCHAR(256) NULL, epoch VARCHAR(256) NULL, createtime DATETIME NOT "
      "NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT "
      "uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY "
      "(cloudaccountid) REFERENCES policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)",
      "id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, primaryvolume VARCHAR(16) NOT NULL, "
      "secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT NULL, bucketname VARCHAR(64) NOT NULL, "
      "region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT "
      "0, policyid INT UNSIGNED NOT NULL, isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, schedule VARCHAR(256) NULL, "
      "nextrun DATETIME NOT NULL, nextstoprun DATETIME NULL, shadowvolume VARCHAR(256) NULL, epoch VARCHAR(256) "
      "NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, "
      "primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES "
      "policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id)");
}

// Serves tables made before isrecall existed; DEFAULT 0 fills the rows already there. Both forms
// test for the column themselves, so a repeated run changes nothing.
std::string MigrateTiers(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' AND "
           "COLUMN_NAME = 'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END";
  }
  return "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0";
}

}  // namespace detail

namespace {
tazuerr::Err InitTiers(SqlDB& s) {
  TAZU_RETURN_IF_ERROR(
      detail::CreateInit(s, "policy_tiers", detail::CreateTiers(s.dbType), "Error creating tier table"));
  TAZU_RETURN_IF_ERROR(
      detail::MigrateInit(s, "policy_tiers", "isrecall", detail::MigrateTiers(s.dbType), "Error altering tier table"));
  (void)managePolicyTierTriggers(s);  // the start goes on without the trigger
  // Unlike the trigger step above, a failure here fails the start, with the builder's error kept
  // as the cause.
  if (auto e = managePolicyTierView(s)) {
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Error creating tiers view table", e);
  }
  TAZU_RETURN_IF_ERROR(
      detail::PrepareInto(s, tierDeleteStmt, "DELETE FROM policy_tiers WHERE id = ?",
                          "Error preparing statement for deleting from cloud tier table by ID, query: %s"));
  // No error is checked here, so the start succeeds whatever comes of preparing this statement.
  tierViewByIDStmt = detail::PrepareOptional(*s.db, detail::TierViewByIDText());
  return nullptr;
}
}  // namespace

// InitTiers has several early returns; the wrapper gives them one common log line and passes the
// error on unchanged.
tazuerr::Err SqlDB::initTiersJournal() {
  tazuerr::Err e = InitTiers(*this);
  if (e) clog::LogFields{"POLICY", "INIT", e}.Debugf("Cloud tier table Initialization failed");
  return e;
}

// Closes in the reverse of the order in which InitTiers prepares them.
void SqlDB::finiCloudTiersJournal() {
  (void)tierViewByIDStmt.Close();
  (void)tierDeleteStmt.Close();
}

}  // namespace tazusql
