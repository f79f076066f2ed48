// Statements prepared at start that their operations can do without: a
// statement whose preparing failed is left closed, and the operation then
// sends its text as a one-off statement.
#pragma once

#include <cstddef>
#include <string_view>

#include "shared/sqldb/sqldb.h"

namespace tazusql::detail {

// text prepared on db, or a closed statement when preparing fails.
inline sqldb::Stmt PrepareOptional(sqldb::DB& db, std::string_view text) {
  auto st = db.Prepare(text);
  return st ? *st : sqldb::Stmt();
}

// Whether st (text, prepared) serves db: it is open and so is db. The
// statements are the process's; a handle whose own store is closed sends
// the text and fails as a closed store does.
inline bool UsePrepared(const sqldb::DB& db, const sqldb::Stmt& st) { return !st.Closed() && !db.Closed(); }

inline sqldb::Row QueryRowVia(sqldb::DB& db, const sqldb::Stmt& st, std::string_view text, const sqldb::Args& args) {
  return UsePrepared(db, st) ? st.QueryRow(args) : db.QueryRow(text, args);
}

inline tazuerr::Result<sqldb::ExecResult> ExecVia(sqldb::DB& db, const sqldb::Stmt& st, std::string_view text,
                                                  const sqldb::Args& args) {
  return UsePrepared(db, st) ? st.Exec(args) : db.Exec(text, args);
}

// The index of the smallest power of two not below n (n >= 1): the slot of
// a statement family prepared for 1, 2, 4, ... rows.
inline int PowerOfTwoIndex(size_t n) {
  int i = 0;
  while ((size_t{1} << i) < n) ++i;
  return i;
}

}  // namespace tazusql::detail
