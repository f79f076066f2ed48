// Statements prepared at start that their operations can do without: a
// statement whose preparing failed is left closed, and the operation then
// sends its text as a one-off statement. Every such use goes through the
// *Via helpers below, on the pool, a transaction or a held connection.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "shared/sqldb/sqldb.h"

namespace tazusql::detail {

// text prepared on db, or a closed statement when preparing fails.
inline sqldb::Stmt PrepareOptional(sqldb::DB& db, std::string_view text) {
  auto st = db.Prepare(text);
  return st ? *st : sqldb::Stmt();
}

// Whether st can run on the runner: the statement is open and so is the
// runner (the pool, a transaction or a held connection). The statements are
// the process's; a store handle whose own pool is closed sends the text and
// fails as a closed pool does.
inline bool Serves(const sqldb::DB& db, const sqldb::Stmt& st) { return !st.Closed() && !db.Closed(); }
inline bool Serves(const sqldb::Tx& tx, const sqldb::Stmt& st) { return !st.Closed() && !tx.Done(); }
inline bool Serves(const sqldb::Conn& c, const sqldb::Stmt& st) { return !st.Closed() && !c.Released(); }

// st bound to the runner.
inline sqldb::Stmt On(sqldb::DB&, const sqldb::Stmt& st) { return st; }
inline sqldb::Stmt On(sqldb::Tx& tx, const sqldb::Stmt& st) { return tx.Use(st); }
inline sqldb::Stmt On(sqldb::Conn& c, const sqldb::Stmt& st) { return c.Use(st); }

// The one-off text: a text, or a function that builds it (called only when
// the text is sent).
template <class Text>
decltype(auto) TextOf(const Text& text) {
  if constexpr (std::is_invocable_v<const Text&>) {
    return text();
  } else {
    return std::string_view(text);
  }
}

// st run on the runner when it serves (Serves), else its text sent there
// as a one-off statement.
template <class Runner, class Text>
sqldb::Row QueryRowVia(Runner& on, const sqldb::Stmt& st, const Text& text, const sqldb::Args& args) {
  return Serves(on, st) ? On(on, st).QueryRow(args) : on.QueryRow(TextOf(text), args);
}
template <class Runner, class Text>
tazuerr::Result<sqldb::Rows> QueryVia(Runner& on, const sqldb::Stmt& st, const Text& text, const sqldb::Args& args) {
  return Serves(on, st) ? On(on, st).Query(args) : on.Query(TextOf(text), args);
}
template <class Runner, class Text>
tazuerr::Result<sqldb::ExecResult> ExecVia(Runner& on, const sqldb::Stmt& st, const Text& text,
                                           const sqldb::Args& args) {
  return Serves(on, st) ? On(on, st).Exec(args) : on.Exec(TextOf(text), args);
}

// The index of the smallest power of two not below n (n >= 1): the slot of
// a statement family prepared for 1, 2, 4, ... rows.
inline int PowerOfTwoIndex(size_t n) {
  int i = 0;
  while ((size_t{1} << i) < n) ++i;
  return i;
}

}  // namespace tazusql::detail
