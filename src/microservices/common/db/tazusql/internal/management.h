// The management tables' prepared statements (shared with the management
// store's operations in this package) and the schema texts their start
// operations run. Valid between the table's start and stop operations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/tazusql/tazusql.h"

namespace tazusql {

extern sqldb::Stmt cloudAccountDeleteStmt;
extern sqldb::Stmt agentInsertStmt;
extern sqldb::Stmt agentDeleteStmt;
extern sqldb::Stmt policyInsertStmt;
extern sqldb::Stmt policyFamilyDeleteStmt;
extern sqldb::Stmt policyUpdateStmt;
extern sqldb::Stmt tierDeleteStmt;
// The tier view's read by id (every file event makes one). Left closed when
// preparing fails: the read then goes as a one-off text.
extern sqldb::Stmt tierViewByIDStmt;
extern sqldb::Stmt runInsertStmt;
extern sqldb::Stmt runByIDStmt;
extern sqldb::Stmt runRunningByTierStmt;
extern sqldb::Stmt runStoppedByTierStmt;
extern sqldb::Stmt runFailAllStmt;

namespace detail {

// The tier view's columns as its readers scan them, and its read by id.
inline constexpr char kTierViewColumns[] =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, region, encryption, active, "
    "policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view";
inline const std::string& TierViewByIDText() {
  static const std::string text = std::string(kTierViewColumns) + " WHERE id = ?";
  return text;
}

// "IF NOT EXISTS (... sysobjects ...) BEGIN CREATE TABLE <t> (<body>) END" on
// SQL Server, "CREATE TABLE IF NOT EXISTS <t> (<body>)" otherwise.
std::string CreateTable(DatastoreType t, std::string_view table, std::string_view mssql_body,
                        std::string_view mysql_body);

// The creation statement and the migration statements of a management table
// in the dialect (tests read them).
std::string CreateCloudAccounts(DatastoreType t);
std::string CreateAgents(DatastoreType t);
std::string MigrateAgents(DatastoreType t);
std::string CreatePolicies(DatastoreType t);
std::string MigratePolicies(DatastoreType t);
std::string CreateTiers(DatastoreType t);
std::string MigrateTiers(DatastoreType t);
std::string CreateRunHistory(DatastoreType t);
// SQL Server: one batch. MySQL: the column changes; the foreign key on
// policyid is added by a second statement only when the catalog has none.
std::string MigrateRunHistory(DatastoreType t);
inline constexpr char kRunHistoryPolicyFkCount[] =
    "SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND REFERENCED_TABLE_NAME IS NOT NULL";
inline constexpr char kRunHistoryPolicyFkAdd[] =
    "ALTER TABLE policy_runhistory ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id)";
// The names of those keys, the oldest first, and the drop of one of them.
inline constexpr char kRunHistoryPolicyFkNames[] =
    "SELECT CONSTRAINT_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY "
    "LENGTH(CONSTRAINT_NAME), CONSTRAINT_NAME";
std::string getRunHistoryPolicyFkDropQuery(std::string_view name);
// Counts the columns the run history's migration brings, in the form it
// leaves them: kRunHistoryCurrentColumns when nothing is left to do.
std::string RunHistoryCurrentQuery(DatastoreType t);
inline constexpr int64_t kRunHistoryCurrentColumns = 4;

// Prepares text on the pool into stmt; a failure is ErrInitDBFailed with msg
// (and the text where msg has a %s).
[[nodiscard]] tazuerr::Err PrepareInto(SqlDB& s, sqldb::Stmt& stmt, const std::string& text, std::string_view msg);
// Runs one statement; a failure is ErrInitDBFailed with msg.
[[nodiscard]] tazuerr::Err ExecInit(SqlDB& s, const std::string& text, std::string_view msg);
// The same, only when the catalog shows the table (the column of the
// table) missing.
[[nodiscard]] tazuerr::Err CreateInit(SqlDB& s, std::string_view table, const std::string& text, std::string_view msg);
[[nodiscard]] tazuerr::Err MigrateInit(SqlDB& s, std::string_view table, std::string_view column,
                                       const std::string& text, std::string_view msg);

}  // namespace detail
}  // namespace tazusql
