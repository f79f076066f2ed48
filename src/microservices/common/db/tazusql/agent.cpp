// Start and stop of the agent table.
#include "microservices/common/db/tazusql/internal/management.h"
#include "shared/clog/clog.h"

namespace tazusql {

// Shared by the whole process. InitAgents prepares both, the journal's add and delete methods run
// them, and finiAgentsListJournal closes them, so those methods belong between start and stop.
sqldb::Stmt agentInsertStmt;
sqldb::Stmt agentDeleteStmt;

namespace detail {

// The first column list is for SQL Server, the second for the MySQL family, where ON UPDATE also
// refreshes modifytime. The unique name matters beyond the schema: it makes a repeated
// registration fail its insert, which is how AddToAgentsListJournal notices a known agent.
std::string CreateAgents(DatastoreType t) {
  return CreateTable(
      t, "policy_agents",
      "id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT NULL, host NVARCHAR(512) NOT NULL, "
      "fdn NVARCHAR(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL "
      "DEFAULT GETDATE(), capabilities VARCHAR(512) DEFAULT '' NOT NULL, PRIMARY KEY (id), CONSTRAINT uc_agent "
      "UNIQUE (name)",
      "id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT NULL, host VARCHAR(512) NOT NULL, fdn "
      "VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL "
      "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, capabilities VARCHAR(512) DEFAULT '' NOT NULL, PRIMARY "
      "KEY (id), CONSTRAINT uc_agent UNIQUE (name)");
}

// Rows already in the table get the default '', which Split reads back as an empty capability
// list. Both texts test for the column themselves, so running them again changes nothing.
std::string MigrateAgents(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_agents' AND "
           "COLUMN_NAME = 'capabilities') BEGIN ALTER TABLE policy_agents ADD capabilities NVARCHAR(512) DEFAULT '' "
           "NOT NULL END";
  }
  return "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' NOT NULL";
}

}  // namespace detail

namespace {
// The order counts: the insert statement names the capabilities column, so the table and its
// migration must come before the preparing. The first failure ends the start and leaves the later
// statements unprepared.
tazuerr::Err InitAgents(SqlDB& s) {
  TAZU_RETURN_IF_ERROR(
      detail::CreateInit(s, "policy_agents", detail::CreateAgents(s.dbType), "Error creating agents table"));
  TAZU_RETURN_IF_ERROR(detail::MigrateInit(s, "policy_agents", "capabilities", detail::MigrateAgents(s.dbType),
                                           "Error altering policy_agents table"));
  if (auto e = managePolicyAgentTriggers(s)) {
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Error creating policy agent triggers", e);
  }
  TAZU_RETURN_IF_ERROR(detail::PrepareInto(
      s, agentInsertStmt,
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)",
      "Error preparing statement for inserting to agents table, query: %s"));
  return detail::PrepareInto(s, agentDeleteStmt, "DELETE FROM policy_agents WHERE id = ?",
                             "Error preparing statement for deleting from agents table, query: %s");
}
}  // namespace

tazuerr::Err SqlDB::initAgentsListJournal() {
  tazuerr::Err e = InitAgents(*this);
  if (e) clog::LogFields{"POLICY", "INIT", e}.Debugf("Agent table Initialization failed");
  return e;
}

void SqlDB::finiAgentsListJournal() {
  (void)agentInsertStmt.Close();
  (void)agentDeleteStmt.Close();
}

}  // namespace tazusql
