// sqldb: the thin SQL access layer over unixODBC. A DB is a connection pool
// (maximum open, maximum idle, connection lifetime) from which statements are
// executed, prepared once for every thread, read row by row and grouped in
// transactions. One code path serves both drivers: MariaDB Connector/ODBC for
// the MySQL family and FreeTDS for SQL Server. Nothing here logs or throws;
// every failure is an error value whose text never carries the connection
// string.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared/tazuerr/tazuerr.h"

namespace sqldb {

// ---------------------------------------------------------------------------
// Values

// A byte string (VARBINARY / BLOB), as opposed to text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A point in time, in microseconds (what both servers keep) so that dates
// back to year 1 fit. Bound and read as UTC: the store keeps every session's
// time zone at UTC. A system_clock time bound as a parameter is cut to
// microseconds.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// One parameter or one column value. monostate is SQL NULL.
using Value = std::variant<std::monostate, std::string, Bytes, int64_t, uint64_t, bool, double, Time>;

// Parameters of one statement, in placeholder order ("?").
using Args = std::vector<Value>;

namespace detail {
template <class T>
Value ToValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::monostate>) {
    return std::monostate{};
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Bytes>) {
    return Value(v);
  } else if constexpr (std::is_convertible_v<const D&, Time>) {
    return Value(Time(v));
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    return Value(std::chrono::floor<std::chrono::microseconds>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else {
    // std::optional<T>: NULL when empty.
    return v ? ToValue(*v) : Value(std::monostate{});
  }
}
}  // namespace detail

// Builds Args from any mix of integers, bools, texts, Bytes, Time, optionals
// and Values: sqldb::MakeArgs(id, name, std::optional<int64_t>{}).
template <class... A>
Args MakeArgs(const A&... a) {
  // Moved in one by one: a braced list would copy every text once more.
  Args out;
  out.reserve(sizeof...(A));
  (out.push_back(detail::ToValue(a)), ...);
  return out;
}

// ---------------------------------------------------------------------------
// Errors

// An error of the driver or of this layer. The text is
// "<SQLSTATE> (<native code>): <driver message>" for driver errors.
class DriverError : public tazuerr::ErrorBase {
 public:
  DriverError(std::string sqlstate, int native, std::string text)
      : sqlstate_(std::move(sqlstate)), native_(native), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  const std::string& SqlState() const { return sqlstate_; }
  int Native() const { return native_; }

 private:
  std::string sqlstate_;
  int native_;
  std::string text_;
};

// The one "no rows" error of single-row reads ("sql: no rows in result set").
const tazuerr::Err& ErrNoRows();
// Use of a closed DB, statement, result set or finished transaction.
const tazuerr::Err& ErrClosed();
const tazuerr::Err& ErrTxDone();
bool IsNoRows(const tazuerr::Err& e);
// The SQLSTATE of a driver error, "" for other errors.
std::string SqlStateOf(const tazuerr::Err& e);
// The native (server) error code of a driver error, 0 for other errors.
int NativeOf(const tazuerr::Err& e);
// Whether the ODBC driver manager has a driver of this name registered
// (odbcinst.ini), as SQLDrivers lists them. Says nothing of its library.
bool DriverRegistered(std::string_view name);
// Whether e (or one of its causes) says the database rolled back the whole
// unit of work that got it: a deadlock, or a write set that lost
// certification on a cluster (SQLSTATE 40001, MySQL 1213). Nothing of the
// unit stays, so it may be run again from its start.
bool IsRolledBack(const tazuerr::Err& e);
// Whether e (or one of its causes) says the server refused the statement
// and applied nothing of it, its connection still serving: a Galera node
// outside the primary component (1047 "WSREP has not yet prepared node for
// application use", SQLSTATE 08S01; 1180 at a commit it could not
// replicate). Not a lost connection: sending it again to the same node
// gets the same answer.
bool IsRefused(const tazuerr::Err& e);
// Whether e (or one of its causes) says an open connection was lost
// (SQLSTATE class 08 but for the failed connects 08001 and 08004 and the
// refusals of IsRefused; MySQL 2006, 2013, 2055). A statement sent before
// the loss may or may not have been applied.
bool IsConnectionLost(const tazuerr::Err& e);

// ---------------------------------------------------------------------------
// Deadlines
//
// A failing network often closes nothing: a statement sent into a silent
// link waits on TCP for minutes and no error says the connection was lost.
// So the store work of a request runs against the request's deadline, kept
// per thread: every pool wait, connect, statement, fetch, retry pause and
// outcome look-up started on a thread inside a DeadlineScope ends by then. A
// connection still at work at the deadline is abandoned: a watchdog thread
// shuts its socket (the driver's call returns with an error), the connection
// is never used again and is closed with a reset, so the server rolls back
// what was not committed and gets nothing more of what was queued.

using Clock = std::chrono::steady_clock;

// Sets the calling thread's deadline for as long as it lives (the previous
// one comes back after). Scopes nest; an inner one never extends an outer.
class DeadlineScope {
 public:
  explicit DeadlineScope(Clock::time_point at);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Clock::time_point prev_;
};
// The calling thread's deadline; time_point::max() outside every scope.
Clock::time_point ThreadDeadline();

// Whether e (or one of its causes) says the work stopped at its deadline.
// Such an error is also IsConnectionLost when the statement abandoned could
// have applied something (an autocommit statement or a COMMIT had been handed
// to the driver): its outcome must be looked up. Otherwise (the statement was
// never sent, or the transaction's COMMIT was not) nothing was applied.
bool IsDeadlineExceeded(const tazuerr::Err& e);

// How a unit of work rolled back by the database is run again: at most
// `tries` runs in all, pausing between them for a time that doubles from
// `first_pause` (each pause drawn from half to one and a half of it, so
// that two clients in conflict do not retry in step).
struct RetryPolicy {
  int tries = 5;
  std::chrono::milliseconds first_pause{5};
};
// The policy every pool statement and RetryRolledBack use.
inline constexpr RetryPolicy kRetry{};

namespace detail {
// The pause before run number `next` (2, 3, ...) of a rolled-back unit;
// false, without pausing, when the pause would end past the thread's
// deadline.
bool PauseBeforeRetry(const RetryPolicy& p, int next);
}  // namespace detail

// Runs unit (a callable returning tazuerr::Err, or a Result whose error()
// is one) until it succeeds, fails otherwise than by a rollback
// (IsRolledBack), or has run p.tries times, or the thread's deadline leaves
// no room for the next pause; returns the last run's result. Any thread;
// the unit must begin its own transaction each run.
template <class F>
auto RetryRolledBack(F&& unit, const RetryPolicy& p = kRetry) {
  for (int run = 1;; ++run) {
    auto r = unit();
    tazuerr::Err e;
    if constexpr (std::is_same_v<decltype(r), tazuerr::Err>) {
      e = r;
    } else if (!r) {
      e = r.error();
    }
    if (!e || run >= p.tries || !IsRolledBack(e)) return r;
    if (!detail::PauseBeforeRetry(p, run + 1)) return r;
  }
}

// ---------------------------------------------------------------------------
// Connection strings

// One ODBC connection-string attribute value in braces with every "}"
// doubled, so that no value can end its attribute or add another one.
std::string QuoteValue(std::string_view v);
// "KEY={value};" with the value quoted.
std::string Attr(std::string_view key, std::string_view value);

// ---------------------------------------------------------------------------
// Pool

struct Options {
  // The full ODBC connection string (DRIVER={...};SERVER=...). Kept in the
  // pool, never put into an error text.
  std::string connection_string;
  // Statements run on every new connection before first use, in order
  // (session settings). A failure fails that connect.
  std::vector<std::string> session_init{};
  // Date-time columns read as a generic Value (Scanner targets) come as the
  // text "YYYY-MM-DD hh:mm:ss[.ffffff]" in a Bytes when true (the MySQL
  // family's form), as a Time when false.
  bool times_as_text = true;
  // How the last insert id is read on the same connection ("" = none); the
  // first column is the id. The MySQL form resets the value after reading
  // it, so an insert into a table without a generated id reads 0 instead of
  // an earlier insert's id.
  std::string last_insert_id_query = "SELECT LAST_INSERT_ID(), LAST_INSERT_ID(0)";
  // The text that opens a transaction on a connection left in autocommit
  // mode ("START TRANSACTION"); COMMIT and ROLLBACK end it. Empty: Begin
  // switches autocommit off and the end switches it on again.
  std::string begin_statement{};
  // Bounds each connect (SQL_ATTR_LOGIN_TIMEOUT); 0 = the driver's default.
  std::chrono::seconds login_timeout{0};
  // 0 = unlimited open connections.
  int max_open = 0;
  int max_idle = 2;
  // 0 = connections are reused for ever.
  std::chrono::seconds max_lifetime{0};
  // Session settings that apply only on some servers: on every new
  // connection, after session_init, each probe (a query of one value) runs
  // and, when it reads 1, its statement follows. A probe that fails (the
  // server lacks what it asks for) counts as 0; a failed statement fails the
  // connect.
  struct Conditional {
    std::string probe;
    std::string statement;
  };
  std::vector<Conditional> session_init_when{};
  // A connection taken from idle that has not been used for this long is
  // checked with a round trip first, and closed instead of used when dead
  // (the server may have closed it meanwhile). So is every connection that
  // was open when another one of the pool was found lost.
  std::chrono::milliseconds check_idle_after{1000};
  // Called, from the thread that tried, when opening a connection fails;
  // at most once per connect_error_interval (the rest are counted and
  // handed to the next call). Must not use the pool.
  std::function<void(const tazuerr::Err& e, int64_t more)> on_connect_error{};
  std::chrono::seconds connect_error_interval{60};
};

class DB;
class Stmt;
class Tx;
class Conn;
class Rows;
class Row;

namespace detail {
struct Pool;
struct Conn;
struct StmtState;
struct TxState;
struct RowsState;
class LeasedConn;
}  // namespace detail

struct ExecResult {
  int64_t rows_affected = 0;
  // Only set by ExecInsert on the MySQL family (0 when none was generated).
  int64_t last_insert_id = 0;
};

// ---------------------------------------------------------------------------
// Typed reads
//
// Scan targets: std::string* (text or bytes), Bytes*, int64_t*, int32_t*,
// uint64_t*, bool*, double*, Time*, Value*, std::optional<T>* of these (NULL
// gives nullopt) and any type with a member `tazuerr::Err Scan(const Value&)`
// (called with the column's natural value, NULL as monostate). A NULL read
// into a non-optional, non-Scanner target is an error naming the column.

template <class T>
concept Scanner = requires(T& t, const Value& v) {
  { t.Scan(v) } -> std::convertible_to<tazuerr::Err>;
};

namespace detail {
// One read target, type-erased.
struct Target {
  enum class Kind { kString, kBytes, kI64, kI32, kU64, kBool, kDouble, kTime, kValue, kScanner };
  Kind kind;
  void* ptr;
  bool optional;  // ptr is std::optional<X>*
  tazuerr::Err (*scan)(void*, const Value&) = nullptr;
};
template <class T>
struct TargetKind;
template <>
struct TargetKind<std::string> {
  static constexpr auto k = Target::Kind::kString;
};
template <>
struct TargetKind<Bytes> {
  static constexpr auto k = Target::Kind::kBytes;
};
template <>
struct TargetKind<int64_t> {
  static constexpr auto k = Target::Kind::kI64;
};
template <>
struct TargetKind<int32_t> {
  static constexpr auto k = Target::Kind::kI32;
};
template <>
struct TargetKind<uint64_t> {
  static constexpr auto k = Target::Kind::kU64;
};
template <>
struct TargetKind<bool> {
  static constexpr auto k = Target::Kind::kBool;
};
template <>
struct TargetKind<double> {
  static constexpr auto k = Target::Kind::kDouble;
};
template <>
struct TargetKind<Time> {
  static constexpr auto k = Target::Kind::kTime;
};
template <>
struct TargetKind<Value> {
  static constexpr auto k = Target::Kind::kValue;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
Target MakeTarget(T* p) {
  if constexpr (Scanner<T>) {
    return Target{Target::Kind::kScanner, p, false,
                  [](void* q, const Value& v) -> tazuerr::Err { return static_cast<T*>(q)->Scan(v); }};
  } else if constexpr (IsOptional<T>::value) {
    return Target{TargetKind<typename IsOptional<T>::type>::k, p, true, nullptr};
  } else {
    return Target{TargetKind<T>::k, p, false, nullptr};
  }
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Result sets

// An open result set. It holds its connection (and, inside a transaction,
// shares the transaction's) until Close or destruction. One thread at a time.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Moves to the next row; false at the end or on an error (see Err()).
  // Either frees the cursor and gives the connection back at once.
  bool Next();
  // Reads the current row's columns, in order, into the targets. Fewer
  // targets than columns read the leading columns.
  template <class... T>
  [[nodiscard]] tazuerr::Err Scan(T*... targets) {
    detail::Target list[] = {detail::MakeTarget(targets)...};
    return ScanTargets(list, sizeof...(T));
  }
  // Reads the current row's column `index` into one target; columns are
  // read forward: after Scan, only columns beyond those it read.
  template <class T>
  [[nodiscard]] tazuerr::Err ScanColumn(int index, T* target) {
    detail::Target t = detail::MakeTarget(target);
    return ScanColumnTarget(index, t);
  }
  // The error that ended Next, nullptr at a normal end.
  [[nodiscard]] tazuerr::Err Err() const;
  // Frees the cursor and gives the connection back. Safe to repeat.
  [[nodiscard]] tazuerr::Err Close();
  int ColumnCount() const;

  // Internal.
  explicit Rows(std::unique_ptr<detail::RowsState> s);
  [[nodiscard]] tazuerr::Err ScanTargets(detail::Target* t, size_t n);
  [[nodiscard]] tazuerr::Err ScanColumnTarget(int index, detail::Target& t);

 private:
  // Reads columns first, first + 1, ... into the n targets.
  [[nodiscard]] tazuerr::Err ScanFrom(int first, detail::Target* t, size_t n);

  std::unique_ptr<detail::RowsState> s_;
};

// The result of a single-row read: the first row, read on Scan. Scan returns
// ErrNoRows() when there was no row, or the statement's error.
class Row {
 public:
  explicit Row(tazuerr::Err err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  template <class... T>
  [[nodiscard]] tazuerr::Err Scan(T*... targets) {
    detail::Target list[] = {detail::MakeTarget(targets)...};
    return ScanTargets(list, sizeof...(T));
  }
  [[nodiscard]] tazuerr::Err Err() const { return err_; }

 private:
  [[nodiscard]] tazuerr::Err ScanTargets(detail::Target* t, size_t n);
  tazuerr::Err err_;
  Rows rows_;
};

// ---------------------------------------------------------------------------
// Prepared statements

// A statement prepared "once": a shared handle (copyable, any thread) to an
// SQL text. Each use leases a connection and runs that connection's cached
// prepared statement, preparing it there on first use. After Close every use
// fails with ErrClosed(). A default Stmt is closed.
class Stmt {
 public:
  Stmt() = default;

  [[nodiscard]] tazuerr::Result<ExecResult> Exec(const Args& args = {}) const;
  // Exec, then the last insert id on the same connection.
  [[nodiscard]] tazuerr::Result<ExecResult> ExecInsert(const Args& args = {}) const;
  [[nodiscard]] tazuerr::Result<Rows> Query(const Args& args = {}) const;
  [[nodiscard]] Row QueryRow(const Args& args = {}) const;
  // Frees the statement everywhere. Safe to repeat; nullptr always.
  tazuerr::Err Close();
  bool Closed() const;
  const std::string& Text() const;

  // Internal.
  Stmt(std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::StmtState> st, std::shared_ptr<detail::TxState> tx);

 private:
  friend class detail::LeasedConn;
  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<detail::StmtState> st_;
  std::shared_ptr<detail::TxState> tx_;  // set for statements of a transaction
};

// ---------------------------------------------------------------------------
// Transactions and held connections

namespace detail {
// What a transaction and a held connection share: one leased connection
// whose statements are sent one at a time (an internal lock); its result
// sets may stay open while further statements run. Move-only; destruction
// ends it (a transaction rolls back) and gives the connection back. Once
// ended, every use fails with Ended().
class LeasedConn {
 public:
  LeasedConn(LeasedConn&&) noexcept;
  LeasedConn& operator=(LeasedConn&&) noexcept;
  LeasedConn(const LeasedConn&) = delete;
  LeasedConn& operator=(const LeasedConn&) = delete;

  [[nodiscard]] tazuerr::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  [[nodiscard]] tazuerr::Result<Rows> Query(std::string_view sql, const Args& args = {});
  [[nodiscard]] Row QueryRow(std::string_view sql, const Args& args = {});
  // A pool statement run on this connection.
  [[nodiscard]] Stmt Use(const Stmt& pool_stmt);

 protected:
  // held: a Conn (ErrClosed() once ended), else a Tx (ErrTxDone()).
  LeasedConn(std::shared_ptr<TxState> s, bool held);
  ~LeasedConn();
  const tazuerr::Err& Ended() const;
  // Ends it (commit or roll back a transaction); Ended() when it was over.
  [[nodiscard]] tazuerr::Err Finish(bool commit);
  bool Finished() const;

  std::shared_ptr<TxState> s_;
  bool held_;
};
}  // namespace detail

// A transaction on one leased connection (default isolation, autocommit off).
// Rolls back on destruction unless Commit succeeded. Exec, Query, QueryRow
// and Use run inside it.
class Tx : public detail::LeasedConn {
 public:
  Tx();

  [[nodiscard]] tazuerr::Result<ExecResult> ExecInsert(std::string_view sql, const Args& args = {});
  // A statement prepared on the transaction's connection; usable until the
  // transaction ends or it is closed.
  [[nodiscard]] tazuerr::Result<Stmt> Prepare(std::string_view sql);

  [[nodiscard]] tazuerr::Err Commit();
  // ErrTxDone() when already finished.
  [[nodiscard]] tazuerr::Err Rollback();
  bool Done() const;

  // Internal.
  explicit Tx(std::shared_ptr<detail::TxState> s);
};

// One connection held for a series of statements that need no transaction
// (DB::HoldConnection): each commits on its own, as on the pool, and none
// leases a connection of its own. Release or destruction gives the
// connection back and ends nothing on the server; after Release every use
// fails with ErrClosed().
class Conn : public detail::LeasedConn {
 public:
  Conn();
  // Gives the connection back (its open result sets end). Safe to repeat.
  void Release();
  bool Released() const;

  // Internal.
  explicit Conn(std::shared_ptr<detail::TxState> s);
};

// ---------------------------------------------------------------------------
// The pool

struct PoolStats {
  int open = 0;    // connections that exist
  int in_use = 0;  // leased (statements, result sets, transactions)
  int idle = 0;
  int64_t wait_count = 0;
};

// Every pool of the process, present and future, keeps at least n idle
// connections (within its open limit) whatever its SetMaxIdleConns says. For
// a process that runs up to n statements at once by design: fewer idle
// connections would close one at nearly every release beyond the cap and
// open one at the next use. Any thread; the default 0 leaves each pool's cap.
void KeepIdleConnsAtLeast(int n);

// Connections this process's pools have opened since it started (tests and
// figures: a database server's own count includes every other client). Any
// thread.
int64_t ConnectionsOpened();

// The connection pool. Shared by every thread; Close makes later uses fail.
// Open does not connect (Ping does); a failed connect surfaces at first use.
class DB {
 public:
  [[nodiscard]] static tazuerr::Result<std::shared_ptr<DB>> Open(Options opts);
  ~DB();

  [[nodiscard]] tazuerr::Err Ping();
  [[nodiscard]] tazuerr::Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  [[nodiscard]] tazuerr::Result<ExecResult> ExecInsert(std::string_view sql, const Args& args = {});
  [[nodiscard]] tazuerr::Result<Rows> Query(std::string_view sql, const Args& args = {});
  [[nodiscard]] Row QueryRow(std::string_view sql, const Args& args = {});
  // Checks the text by preparing it once on a connection; the handle is
  // valid on every connection afterwards.
  [[nodiscard]] tazuerr::Result<Stmt> Prepare(std::string_view sql);
  [[nodiscard]] tazuerr::Result<Tx> Begin();
  // One connection held for a series of statements that need no
  // transaction (see Conn).
  [[nodiscard]] tazuerr::Result<Conn> HoldConnection();

  void SetMaxOpenConns(int n);
  // Never below the process-wide floor of KeepIdleConnsAtLeast.
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::seconds d);
  PoolStats Stats() const;

  // Closes idle connections now and the leased ones when they come back;
  // every later use fails with ErrClosed(). Safe to repeat.
  tazuerr::Err Close();
  bool Closed() const;

  // Internal.
  explicit DB(std::shared_ptr<detail::Pool> p);

 private:
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace sqldb
