// Internals of sqldb: the ODBC handles, the pool's connections and the state
// behind the public handles. Only sqldb's .cpp files include this.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/sqldb/sqldb.h"

namespace sqldb::detail {

// The process-wide ODBC environment (ODBC 3, no driver-manager pooling).
SQLHENV Env();

// The driver's diagnostics of a handle as an error value.
tazuerr::Err Diag(SQLSMALLINT type, SQLHANDLE h, std::string_view what);
inline bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Parameter buffers of one execution; alive until it ends. A cached
// statement keeps its own across executions, with the texts copied in, so
// that a parameter bound as before needs no new binding call.
struct ParamBufs {
  struct One {
    SQLLEN ind = 0;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    unsigned char b = 0;
    SQL_TIMESTAMP_STRUCT ts{};
    std::string text;  // kept buffers: the text or bytes bound
    // The binding last made on the handle (kept buffers only).
    bool bound = false;
    SQLSMALLINT ctype = 0, sql_type = 0, digits = 0;
    SQLULEN size = 0;
    SQLPOINTER ptr = nullptr;
    SQLLEN len = 0;
  };
  std::vector<One> v;
  bool kept = false;  // a cached statement's: bindings stay on the handle
};
// Binds args on h. With kept buffers, only parameters whose binding differs
// from the last one on h are bound again.
tazuerr::Err BindParams(SQLHSTMT h, const Args& args, ParamBufs& bufs);

struct Column {
  SQLSMALLINT type = 0;
  bool is_unsigned = false;
};

// A prepared statement cached on one connection.
struct CachedStmt {
  SQLHSTMT h = SQL_NULL_HSTMT;
  std::weak_ptr<StmtState> owner;
  bool busy = false;  // an open result set reads from it
  // The result's columns as described once (the statement's shape is fixed
  // by its text), and the parameter bindings left on the handle.
  std::vector<Column> cols;
  ParamBufs params;
};

// A steady_clock time as an atomic count (0: none).
inline int64_t Ticks(Clock::time_point t) { return t == Clock::time_point::max() ? 0 : t.time_since_epoch().count(); }

// One ODBC connection. Owned by the pool (idle), a lease or a transaction.
struct Conn {
  ~Conn();
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::chrono::steady_clock::time_point created;
  bool broken = false;
  bool lost = false;  // broken because the connection went away
  // The deadline of the work that leases it (Ticks; 0: none), read by the
  // watchdog, which shuts the socket of a connection past it and sets
  // aborted. Written by the holder.
  std::atomic<int64_t> deadline{0};
  std::atomic<bool> aborted{false};
  // A duplicate of the driver's socket (-1: none found), so that the
  // watchdog never touches a descriptor the driver closed and another
  // socket took; and that socket's inode. Set once, before the watch.
  int watch_fd = -1;
  unsigned long watch_ino = 0;
  // Inside a transaction (nothing it sends applies before its COMMIT), and
  // while the COMMIT itself runs. Written by the holder.
  bool in_tx = false;
  bool committing = false;
  // When it last went back to idle, and the pool's loss count it has been
  // checked against (Pool::lost_epoch).
  std::chrono::steady_clock::time_point idle_since;
  uint64_t checked_epoch = 0;
  uint64_t seen_gen = 0;  // the pool's statement generation last swept at
  std::unordered_map<uint64_t, CachedStmt> cache;
  // A handle kept for the connection's own texts (begin, commit, rollback),
  // so that they allocate nothing.
  SQLHSTMT direct = SQL_NULL_HSTMT;

  // Frees cached statements whose handle was closed or dropped.
  void Sweep();
  // Sends a text without parameters on `direct`; `what` names the step in
  // the error.
  tazuerr::Err Direct(std::string_view sql, std::string_view what);
  void Note(const tazuerr::Err& e) {
    if (e && IsConnectionLost(e)) broken = lost = true;
  }
  // Note, and the error a caller gets: once the watchdog abandoned the
  // connection, the deadline's (see IsDeadlineExceeded).
  tazuerr::Err Fail(tazuerr::Err e);
  // The deadline's error when it has passed (nothing sent), else nullptr.
  // Called before anything is sent.
  tazuerr::Err Due();
  // Whether the driver finds the connection dead (a round trip).
  bool Dead();
};

struct Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(Options o);
  ~Pool();

  Options opts;
  // The server's addresses ("ip port"), from the connection string: where
  // the watchdog looks for a new connection's socket. Set at the start.
  std::vector<std::string> peers;
  std::atomic<uint64_t> stmt_gen{1};  // bumped when a statement closes
  std::atomic<uint64_t> next_stmt_id{1};

  mutable std::mutex mu;
  std::condition_variable cv;
  // guarded by mu
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  int in_use = 0;
  int64_t wait_count = 0;
  // Written under mu; read without it by Closed (asked before every store
  // operation).
  std::atomic<bool> closed{false};
  int max_open;
  int max_idle;
  std::chrono::seconds lifetime;
  // Bumped whenever a connection of the pool was found lost: every
  // connection checked against an older count is checked before its next
  // use. Written under mu.
  uint64_t lost_epoch = 0;
  // Failed connects not yet reported, and when the last report went out.
  std::mutex report_mu;
  int64_t unreported = 0;                               // guarded by report_mu
  std::chrono::steady_clock::time_point last_report{};  // guarded by report_mu
  bool reported = false;                                // guarded by report_mu

  // A connection: an idle one (checked when due), else a new one. fresh:
  // always a new one (an idle one is closed to make room at the open limit).
  tazuerr::Result<std::unique_ptr<Conn>> Acquire(bool fresh = false);
  void Release(std::unique_ptr<Conn> c);
  tazuerr::Result<std::unique_ptr<Conn>> Connect();
  bool ExpiredLocked(const Conn& c) const;
  // Hands a failed connect to opts.on_connect_error, at most once per
  // interval.
  void ReportConnectError(const tazuerr::Err& e);
};

// Deadlines (deadline.cpp).
// The deadline's error: nothing was sent (maybe_applied false), or a
// statement that could apply something was abandoned.
tazuerr::Err DeadlineErr(bool maybe_applied, std::string_view what, const tazuerr::Err& cause = nullptr);
// Finds the socket of a new connection (one of the sockets to the server the
// connection string names, told apart by a round trip when several are new)
// and puts it under the watchdog. A connection whose socket is not found
// stays usable, unwatched. Any thread; the connection is the caller's.
void Watch(Pool& pool, Conn& c);
// The server's addresses a pool connects to (Pool::peers).
std::vector<std::string> PeersOf(const std::string& conn_str);
// Takes c from the watchdog (before the driver's disconnect), then, with
// closed true (after it), lets its socket's number go.
void Unwatch(Conn& c, bool closed);
// A connect in progress, which the watchdog ends at its deadline by
// shutting every socket to the server that no connection owns yet (other
// connects in progress to it may fail too: they are past due or would have
// met the same silence).
class Connecting {
 public:
  Connecting(Pool& pool, Clock::time_point deadline);
  ~Connecting();
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;
  bool Aborted() const { return aborted_.load(); }

  Pool& pool;
  const int64_t deadline;
  std::atomic<bool> aborted_{false};
};

// Whether sql only reads: one statement whose first word is SELECT. Such a
// statement may be sent again after its connection was lost.
bool IsRead(std::string_view sql);

// Runs one statement of the pool as a unit of its own. run takes a leased
// connection (it owns it from then on) and returns a Result. The statement
// runs again on a new connection, once, when its connection was lost and it
// only reads; and again after a pause when the database rolled it back.
template <class F>
auto OnPool(const std::shared_ptr<Pool>& p, bool read, F&& run) {
  bool fresh = false;
  return RetryRolledBack([&] {
    for (;;) {
      auto c = p->Acquire(fresh);
      using R = decltype(run(std::move(*c)));
      if (!c) return R(std::unexpected(c.error()));
      R r = run(std::move(*c));
      if (!r && read && !fresh && IsConnectionLost(r.error())) {
        fresh = true;
        continue;
      }
      return r;
    }
  });
}

// One statement (stmt's, or sql when stmt is null) on a pooled connection,
// run as OnPool runs it: its result, or its open result set, which holds
// the connection until it ends.
tazuerr::Result<ExecResult> ExecOnPool(const std::shared_ptr<Pool>& p, const std::shared_ptr<StmtState>& stmt,
                                       std::string_view sql, const Args& args, bool want_id);
tazuerr::Result<Rows> QueryOnPool(const std::shared_ptr<Pool>& p, const std::shared_ptr<StmtState>& stmt,
                                  std::string_view sql, const Args& args);

// A leased connection; goes back to the pool when destroyed.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c) : pool(std::move(p)), conn(std::move(c)) {}
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
};

struct StmtState {
  StmtState(std::weak_ptr<Pool> p, uint64_t i, std::string t) : pool(std::move(p)), id(i), text(std::move(t)) {}
  ~StmtState();
  std::weak_ptr<Pool> pool;
  uint64_t id;
  std::string text;
  std::atomic<bool> closed{false};
};

// A connection leased for a series of statements: a transaction's (Tx) or
// a held connection's (Conn, no transaction to end).
struct TxState {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Lease> lease;  // null once finished
  std::mutex mu;                 // one statement at a time on the connection
  bool done = false;             // guarded by mu
  bool by_statement = false;     // begun with Options::begin_statement
  bool held = false;             // a Conn: no transaction to end
  // What a use after the end fails with.
  const tazuerr::Err& DoneError() const { return held ? ErrClosed() : ErrTxDone(); }
  std::vector<std::shared_ptr<StmtState>> prepared;  // closed when done
  std::vector<RowsState*> rows;                      // open result sets, guarded by mu
  ~TxState();
  tazuerr::Err FinishLocked(bool commit);
};

struct RowsState {
  std::shared_ptr<Pool> pool;
  std::optional<Lease> lease;    // pool path: the leased connection
  std::shared_ptr<TxState> tx;   // transaction path
  Conn* conn = nullptr;
  SQLHSTMT h = SQL_NULL_HSTMT;
  CachedStmt* cached = nullptr;  // h belongs to the cache entry when set
  bool on_row = false;
  bool closed = false;
  tazuerr::Err err;
  SQLSMALLINT ncols = 0;
  std::vector<Column> cols;  // described lazily (the cache entry's when cached)
  ~RowsState();
  tazuerr::Err CloseNow();
  const Column& Col(int i);
};

// Runs sql (prepared when stmt is set) on conn. With want_rows the result
// set is handed out (the statement handle kept open); otherwise it is
// closed and the affected rows (and on demand the last insert id) returned.
struct ExecOut {
  ExecResult res;
  SQLHSTMT h = SQL_NULL_HSTMT;
  CachedStmt* cached = nullptr;
  SQLSMALLINT ncols = 0;  // with want_rows: the result set's columns
};
tazuerr::Result<ExecOut> Run(Pool& pool, Conn& conn, const std::shared_ptr<StmtState>& stmt, std::string_view sql,
                             const Args& args, bool want_rows, bool want_id);
// Gets a prepared handle of the statement on conn (cached).
tazuerr::Result<CachedStmt*> Prepared(Conn& conn, const std::shared_ptr<StmtState>& st);

}  // namespace sqldb::detail
