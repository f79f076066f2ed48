// Start and stop of the cloud account table.
#include "microservices/common/db/tazusql/internal/management.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {

// Creates the policy_cloudaccounts table at start and readies the one statement that is kept
// prepared for it. initCloudAccountJournal runs table, triggers and prepare in that order, and the
// first failure ends the run. The detail helpers build the SQL text and wrap a failed step in
// ErrInitDBFailed with the driver's error as cause. The statement is a namespace variable, not a
// SqlDB member, so SqlDB instances in one process share it; DeleteFromCloudAccountJournal needs it
// prepared first.
sqldb::Stmt cloudAccountDeleteStmt;

namespace detail {

// The names and bodies are pasted in unescaped, so pass only fixed text from the code. Both forms
// leave an existing table as it is, which means an edited body does not reach databases that
// already have the table.
std::string CreateTable(DatastoreType t, std::string_view table, std::string_view mssql_body,
                        std::string_view mysql_body) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='" + std::string(table) +
           "' AND xtype='U') BEGIN CREATE TABLE " + std::string(table) + " (" + std::string(mssql_body) + ") END";
  }
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (" + std::string(mysql_body) + ")";
}

tazuerr::Err PrepareInto(SqlDB& s, sqldb::Stmt& stmt, const std::string& text, std::string_view msg) {
  auto p = s.db->Prepare(text);
  if (!p) {
    std::string m(msg);
    // A message with %s gets the statement text put in; one without is used as it stands.
    if (m.find("%s") != std::string::npos) m = gofmt::Sprintf(msg, text);
    return tazuerr::New(tazuerr::ErrInitDBFailed, m, p.error());
  }
  // Reached only on success, so a failed prepare leaves the previous statement in place.
  stmt = std::move(*p);
  return nullptr;
}

tazuerr::Err ExecInit(SqlDB& s, const std::string& text, std::string_view msg) {
  if (auto r = s.Schema().Exec(text); !r) return tazuerr::New(tazuerr::ErrInitDBFailed, std::string(msg), r.error());
  return nullptr;
}

tazuerr::Err CreateInit(SqlDB& s, std::string_view table, const std::string& text, std::string_view msg) {
  if (auto e = execUnlessTable(s, table, text)) return tazuerr::New(tazuerr::ErrInitDBFailed, std::string(msg), e);
  return nullptr;
}

tazuerr::Err MigrateInit(SqlDB& s, std::string_view table, std::string_view column, const std::string& text,
                         std::string_view msg) {
  if (auto e = execUnlessColumn(s, table, column, text)) {
    return tazuerr::New(tazuerr::ErrInitDBFailed, std::string(msg), e);
  }
  return nullptr;
}

std::string CreateCloudAccounts(DatastoreType t) {
  // Both bodies must keep the same columns, since the queries on this table are shared by both
  // servers. uc_name makes a second account with the same name fail on insert.
  return CreateTable(
      t, "policy_cloudaccounts",
      "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT "
      "NULL, region NVARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
      "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY "
      "(id), CONSTRAINT uc_name UNIQUE (name)",
      "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri "
      "VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT "
      "NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)");
}

}  // namespace detail

namespace {
tazuerr::Err InitCloudAccounts(SqlDB& s) {
  // The table comes first because the triggers and the delete both refer to it.
  TAZU_RETURN_IF_ERROR(detail::CreateInit(s, "policy_cloudaccounts", detail::CreateCloudAccounts(s.dbType),
                                          "Error creating cloud accounts table"));
  if (auto e = managePolicyCloudAccountTriggers(s)) {
    return tazuerr::New(tazuerr::ErrInitDBFailed, "Error creating cloud accounts triggers", e);
  }
  return detail::PrepareInto(s, cloudAccountDeleteStmt, "DELETE FROM policy_cloudaccounts WHERE id = ?",
                             "Error preparing statement for deleting from cloud account table by ID, query: %s");
}
}  // namespace

tazuerr::Err SqlDB::initCloudAccountJournal() {
  tazuerr::Err e = InitCloudAccounts(*this);
  if (e) clog::LogFields{"POLICY", "INIT", e}.Debugf("Cloud account table Initialization failed");
  return e;
}

// The result of closing is dropped, as the caller gets no status from a stop.
void SqlDB::finiCloudAccountJournal() { (void)cloudAccountDeleteStmt.Close(); }

}  // namespace tazusql
