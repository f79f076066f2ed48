// Inserts that return the generated id, in both dialects.

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql {
namespace {

void LogMSSQL(const tazuerr::Err& e) {
  clog::LogFields{"POLICY", "INIT", e}.Errorf("Error while inserting data in mssql and getting the last insert id");
}

}  // namespace

// Nothing is appended to a prepared statement, so on SQL Server its own text must already return
// the new id as a row for Scan to read. Elsewhere the id comes from the result of ExecInsert.
tazuerr::Result<int64_t> SqlDB::InsertWrapperStmt(const sqldb::Stmt& stmt, const sqldb::Args& args) {
  if (dbType == DatastoreMSSQL) {
    int64_t id = 0;
    if (auto e = stmt.QueryRow(args).Scan(&id)) {
      LogMSSQL(e);
      return std::unexpected(e);
    }
    return id;
  }
  auto r = stmt.ExecInsert(args);
  if (!r) return std::unexpected(r.error());  // this form logs nothing
  return r->last_insert_id;
}

// Takes the same INSERT text for both dialects: on SQL Server kMSSQLIdSuffix is joined to its end,
// so insert and id lookup go out as one query and the text must still be valid with the suffix
// behind it.
tazuerr::Result<int64_t> SqlDB::InsertWrapperQuery(std::string_view query, const sqldb::Args& args) {
  if (dbType == DatastoreMSSQL) {
    int64_t id = 0;
    if (auto e = db->QueryRow(std::string(query) + kMSSQLIdSuffix, args).Scan(&id)) {
      LogMSSQL(e);
      return std::unexpected(e);
    }
    return id;
  }
  auto r = db->ExecInsert(query, args);
  if (!r) {
    clog::LogFields{"POLICY", "INIT", r.error()}.Errorf("Error while inserting data");
    return std::unexpected(r.error());
  }
  return r->last_insert_id;
}

// Runs on tx rather than db, so the row belongs to the caller's transaction. It neither commits
// nor rolls back, even on an error; ending the transaction is left to the caller.
tazuerr::Result<int64_t> SqlDB::InsertWrapperTx(sqldb::Tx& tx, std::string_view query, const sqldb::Args& args) {
  if (dbType == DatastoreMSSQL) {
    int64_t id = 0;
    if (auto e = tx.QueryRow(std::string(query) + kMSSQLIdSuffix, args).Scan(&id)) {
      LogMSSQL(e);
      return std::unexpected(e);
    }
    return id;
  }
  auto r = tx.ExecInsert(query, args);
  if (!r) {
    clog::LogFields{"POLICY", "INIT", r.error()}.Errorf("Error while inserting data");
    return std::unexpected(r.error());
  }
  return r->last_insert_id;
}

}  // namespace tazusql
