// Helpers shared by the management journal operations.
#pragma once

#include <string_view>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql::detail {

// The log handle of the management journals.
inline clog::LogFields MgmtLog(const char* op, tazuerr::Err status = nullptr) {
  return {"POLICY", op, std::move(status)};
}

// Reads through the caller's transaction when there is one, else the pool.
inline sqldb::Row ReadRow(SqlDB& s, sqldb::Tx* tx, std::string_view q, const sqldb::Args& a) {
  return tx ? tx->QueryRow(q, a) : s.db->QueryRow(q, a);
}

// An insert refused by a constraint (SQLSTATE class 23), the only refusal
// that can mean the key is taken.
inline bool ConstraintRefusal(const tazuerr::Err& e) { return sqldb::SqlStateOf(e).starts_with("23"); }

}  // namespace tazusql::detail
