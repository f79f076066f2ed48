// The connection pool, the ODBC environment, diagnostics and the DB handle.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "shared/sqldb/internal/odbc.h"
#include "shared/sqldb/sqldb.h"

namespace sqldb {
namespace detail {
namespace {

// Runs a pool of ODBC connections and offers the public database handle on top of it, along with
// error classification and connection-string quoting. Work takes a connection with Acquire, which
// reuses an idle one or opens and sets up a new one, and a Lease hands it back through Release,
// which keeps or disconnects it. The pool's mutex guards the idle list and the open and in-use
// counts, and disconnects and round trips are made with it unlocked. Begin and Prepare go through
// OnPool, whose retry depends on the error tests here telling a lost connection from a refusal or
// a rollback.
std::atomic<int> idle_floor{0};  // KeepIdleConnsAtLeast
std::atomic<int64_t> opened{0};  // ConnectionsOpened

// The most idle connections p keeps: its own cap or the process's floor,
// within its open limit. p.mu held.
int IdleCapLocked(const Pool& p) {
  // With max_idle 2, a floor of 5 and max_open 4, cap is 5 and the result 4. A max_open of zero or
  // less means no limit, so it must not enter the min.
  const int cap = std::max(p.max_idle, idle_floor.load(std::memory_order_relaxed));
  return p.max_open > 0 ? std::min(cap, p.max_open) : cap;
}

}  // namespace

// The static is initialised once, even with several threads arriving together. A failure is
// remembered too: the null handle is returned for the rest of the process, so callers test for it.
SQLHENV Env() {
  static SQLHENV env = []() -> SQLHENV {
    SQLHENV e = SQL_NULL_HENV;
    // Driver-manager pooling stays off: the pool below is the only one.
    SQLSetEnvAttr(SQL_NULL_HANDLE, SQL_ATTR_CONNECTION_POOLING, (SQLPOINTER)SQL_CP_OFF, 0);
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQL_NULL_HENV;
    // The version has to be declared before a connection handle can be allocated from this
    // environment.
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    return e;
  }();
  return env;
}

}  // namespace detail

// Walks the driver manager's list and compares descriptions exactly, case included. No connection
// is needed.
bool DriverRegistered(std::string_view name) {
  SQLHENV env = detail::Env();
  if (env == SQL_NULL_HENV) return false;
  SQLCHAR desc[256];
  SQLCHAR attrs[1024];
  SQLSMALLINT desc_len = 0, attrs_len = 0;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST;; dir = SQL_FETCH_NEXT) {
    const SQLRETURN rc = SQLDrivers(env, dir, desc, sizeof desc, &desc_len, attrs, sizeof attrs, &attrs_len);
    // The end of the list also arrives here, as SQL_NO_DATA, so "not found" and a failed call both
    // give false.
    if (!detail::Ok(rc)) return false;
    if (std::string_view(reinterpret_cast<const char*>(desc)) == name) return true;
  }
}

namespace detail {

// Joins up to four diagnostic records into one text, such as "42000 (1064): first; 01000 (0):
// second", while state and native code come from the first record alone. Call it right after the
// failing call and before the handle is freed, because the next ODBC call on the handle discards
// the records.
tazuerr::Err Diag(SQLSMALLINT type, SQLHANDLE h, std::string_view what) {
  std::string first_state;
  int first_native = 0;
  std::string text;
  for (SQLSMALLINT i = 1; i <= 4; ++i) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024] = {0};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len);
    if (!Ok(rc)) break;
    std::string s(reinterpret_cast<char*>(state));
    if (i == 1) {
      first_state = s;
      first_native = native;
    } else {
      text += "; ";
    }
    text += s + " (" + std::to_string(native) + "): " + reinterpret_cast<char*>(msg);
  }
  // The handle may hold no record; the error then has an empty state and native code 0, so the
  // classifiers further down do not match it.
  if (text.empty()) text = std::string(what) + " failed (no diagnostics)";
  return std::make_shared<const DriverError>(first_state, first_native, std::move(text));
}

// Skips leading white space and compares six letters without regard to case, so "  select 1"
// passes. What passes may be sent twice, hence the doubtful cases answer false: even a trailing
// semicolon, as in "SELECT 1;", does.
bool IsRead(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  if (sql.size() - i < 6) return false;
  for (size_t k = 0; k < 6; ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != "SELECT"[k]) return false;
  }
  // A batch may write before it selects (the SQL Server insert that reads
  // its new id).
  return sql.find(';') == std::string_view::npos;
}

// next is the number of the coming attempt and must be at least 2, or the shift count goes
// negative. With a first pause of 20 ms and next 3, base is 40 ms and the random pause lies
// between 20 and 60 ms. The spread keeps units that collided from meeting again in step.
bool PauseBeforeRetry(const RetryPolicy& p, int next) {
  thread_local std::minstd_rand rng(std::random_device{}());
  // The exponent stops at 16, which bounds the growth of the pause however many attempts are made.
  const auto base = std::chrono::microseconds(p.first_pause) * (int64_t{1} << std::min(next - 2, 16));
  std::uniform_int_distribution<int64_t> d(base.count() / 2, base.count() * 3 / 2);
  const auto pause = std::chrono::microseconds(d(rng));
  const Clock::time_point deadline = ThreadDeadline();
  // Gives up without sleeping when the pause would use up the thread's remaining time; the caller
  // should then not retry.
  if (deadline != Clock::time_point::max() && Clock::now() + pause >= deadline) return false;
  std::this_thread::sleep_for(pause);
  return true;
}

bool Conn::Dead() {
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN rc = SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  // A driver that cannot answer counts as dead: a needless reconnect costs less than handing out a
  // connection in doubt.
  return !Ok(rc) || dead == SQL_CD_TRUE;
}

void Pool::ReportConnectError(const tazuerr::Err& e) {
  if (!opts.on_connect_error) return;
  int64_t more = 0;
  {
    std::lock_guard<std::mutex> lk(report_mu);
    const auto now = std::chrono::steady_clock::now();
    // The first failure is reported at once, since reported is still false. If three more follow
    // within the interval they are just counted, and the next one after it goes out with more = 3.
    if (reported && now - last_report < opts.connect_error_interval) {
      ++unreported;
      return;
    }
    reported = true;
    last_report = now;
    more = unreported;
    unreported = 0;
  }
  // Called with report_mu released, so a slow callback does not hold up other failing connects.
  opts.on_connect_error(e, more);
}

void Conn::Sweep() {
  for (auto it = cache.begin(); it != cache.end();) {
    auto owner = it->second.owner.lock();
    // A busy entry stays even when its statement is gone, because an open result set still reads
    // from the handle; a later sweep takes it.
    if (!it->second.busy && (!owner || owner->closed.load())) {
      SQLFreeHandle(SQL_HANDLE_STMT, it->second.h);
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

// The order matters: the watchdog lets go first, then statement handles are freed, then the
// connection is disconnected and its handle freed. The duplicate descriptor closes last, and its
// number is given up after that.
Conn::~Conn() {
  Unwatch(*this, false);
  for (auto& [id, c] : cache) SQLFreeHandle(SQL_HANDLE_STMT, c.h);
  cache.clear();
  if (direct != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, direct);
  if (dbc != SQL_NULL_HDBC) {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  if (watch_fd >= 0) {
    // The last reference to the socket: a broken connection ends with a
    // reset, so that nothing still queued on it reaches the server.
    if (broken) {
      // Linger on with a time of zero makes close discard unsent data and reset the TCP
      // connection.
      linger l{1, 0};
      setsockopt(watch_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(watch_fd);
    Unwatch(*this, true);
  }
}

StmtState::~StmtState() {
  // Lets connections free their cached copy at their next use.
  if (auto p = pool.lock()) p->stmt_gen.fetch_add(1);
}

// The limits are copied out of opts because the setters change them later under mu. They are read
// from opts, not o, which has been moved from.
Pool::Pool(Options o) : opts(std::move(o)) {
  max_open = opts.max_open;
  max_idle = opts.max_idle;
  lifetime = opts.max_lifetime;
  peers = PeersOf(opts.connection_string);
}

Pool::~Pool() = default;

bool Pool::ExpiredLocked(const Conn& c) const {
  // Age counts from the login, not from the last use. A lifetime of zero or less turns expiry off.
  return lifetime.count() > 0 && std::chrono::steady_clock::now() - c.created >= lifetime;
}

// Call without holding mu, which is locked near the end. Acquire has already counted the
// connection in open and in_use, and takes that back when this fails.
tazuerr::Result<std::unique_ptr<Conn>> Pool::Connect() {
  SQLHENV env = Env();
  if (env == SQL_NULL_HENV) return std::unexpected(tazuerr::Plain("sqldb: no ODBC environment"));
  const Clock::time_point deadline = ThreadDeadline();
  const bool bounded = deadline != Clock::time_point::max();
  if (bounded && Clock::now() >= deadline) {
    return std::unexpected(DeadlineErr(false, "the request's deadline passed before a connection was opened"));
  }
  auto c = std::make_unique<Conn>();
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &c->dbc))) {
    c->dbc = SQL_NULL_HDBC;
    return std::unexpected(Diag(SQL_HANDLE_ENV, env, "allocating a connection"));
  }
  // The login waits no longer than the deadline leaves (whole seconds, at
  // least one); a connect that hangs past it anyway is ended by the watchdog.
  std::chrono::seconds login = opts.login_timeout;
  if (bounded) {
    // Rounded up: with 1.2 s left and a login timeout of 5 s, left is 2 and the login gets 2 s. A
    // timeout of zero sets no limit of its own, so left is used alone. The floor of one second
    // matters because zero would mean waiting without limit.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    login = login.count() > 0 ? std::min(login, left) : left;
    login = std::max(login, std::chrono::seconds(1));
  }
  if (login.count() > 0) {
    SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)(intptr_t)login.count(), 0);
  }
  SQLRETURN rc;
  bool cut = false;
  {
    Connecting watch(*this, deadline);
    rc = SQLDriverConnect(c->dbc, nullptr, (SQLCHAR*)opts.connection_string.c_str(), SQL_NTS, nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
    // Read while the guard still exists. A login that succeeded but came back after the deadline
    // counts as cut as well.
    cut = watch.Aborted() || (bounded && Clock::now() >= deadline);
  }
  if (!Ok(rc) || cut) {
    tazuerr::Err e = Ok(rc) ? nullptr : Diag(SQL_HANDLE_DBC, c->dbc, "connecting");
    // A login that succeeded too late must be disconnected before its handle can be freed.
    if (Ok(rc)) SQLDisconnect(c->dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
    // Cleared so that the destructor of c does not disconnect and free the same handle again.
    c->dbc = SQL_NULL_HDBC;
    // A cut connect says more about the caller's deadline than about the server, so it skips
    // ReportConnectError and carries any driver error as its cause.
    if (cut)
      return std::unexpected(DeadlineErr(false, "the request's deadline passed while a connection was opened", e));
    ReportConnectError(e);
    return std::unexpected(e);
  }
  detail::opened.fetch_add(1, std::memory_order_relaxed);
  c->created = std::chrono::steady_clock::now();
  // The cache is empty, so statements closed up to now leave nothing to sweep.
  c->seen_gen = stmt_gen.load();
  Watch(*this, *c);
  // Set before the session statements, so that the caller's deadline covers them too.
  c->deadline.store(Ticks(deadline), std::memory_order_relaxed);
  for (const std::string& s : opts.session_init) {
    auto r = Run(*this, *c, nullptr, s, {}, false, false);
    // A connection without its full session setup is not handed out: returning destroys c, which
    // disconnects it.
    if (!r) return std::unexpected(r.error());
  }
  for (const Options::Conditional& w : opts.session_init_when) {
    // Asks for rows, so the open statement handle comes back and has to be freed below.
    auto r = Run(*this, *c, nullptr, w.probe, {}, true, false);
    if (!r) {
      if (c->broken) return std::unexpected(r.error());
      continue;  // the server does not know what the probe asks for
    }
    int64_t v = 0;
    SQLLEN ind = SQL_NULL_DATA;
    // ind stays SQL_NULL_DATA when there is no row, and is put back to it when reading fails. No
    // row, a NULL, a failed read and a value other than 1 thus all skip the statement.
    if (Ok(SQLFetch(r->h)) && !Ok(SQLGetData(r->h, 1, SQL_C_SBIGINT, &v, 0, &ind))) ind = SQL_NULL_DATA;
    SQLFreeHandle(SQL_HANDLE_STMT, r->h);
    if (ind == SQL_NULL_DATA || v != 1) continue;
    auto s = Run(*this, *c, nullptr, w.statement, {}, false, false);
    if (!s) return std::unexpected(s.error());
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    // Starts at the current count, so Acquire does not test the connection for losses that came
    // before it.
    c->checked_epoch = lost_epoch;
  }
  return c;
}

tazuerr::Result<std::unique_ptr<Conn>> Pool::Acquire(bool fresh) {
  const Clock::time_point deadline = ThreadDeadline();
  const int64_t due = Ticks(deadline);
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    if (closed) return std::unexpected(ErrClosed());
    // With max_open 10, ten open and three idle, this closes one and open falls to 9, which lets
    // the next pass reach Connect. Below the limit no room is needed and the idle ones stay.
    if (fresh && !idle.empty() && max_open > 0 && open >= max_open) {
      // Room for the new connection: the oldest idle one goes.
      std::unique_ptr<Conn> c = std::move(idle.front());
      idle.erase(idle.begin());
      --open;
      lk.unlock();
      c.reset();
      lk.lock();
      // The mutex was released, so the pool may have closed or another thread may have taken the
      // freed place: start over.
      continue;
    }
    while (!fresh && !idle.empty()) {
      // Taken from the end where Release puts them, so the most recently used goes out first and
      // surplus ones age at the front.
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      bool drop = ExpiredLocked(*c);
      if (!drop && (c->checked_epoch != lost_epoch ||
                    std::chrono::steady_clock::now() - c->idle_since >= opts.check_idle_after)) {
        // The check is a round trip: made outside the lock, the connection
        // counted as in use meanwhile.
        const uint64_t epoch = lost_epoch;
        ++in_use;
        lk.unlock();
        // Puts the check under the caller's deadline, so the watchdog can end one that hangs.
        c->deadline.store(due, std::memory_order_relaxed);
        drop = c->Dead() || c->aborted.load();
        lk.lock();
        --in_use;
        if (!drop) c->checked_epoch = epoch;
      }
      if (drop) {
        --open;
        lk.unlock();
        c.reset();
        lk.lock();
        // The dropped connection left a place under the open limit, which a waiter may use.
        cv.notify_one();
        if (closed) return std::unexpected(ErrClosed());
        continue;
      }
      ++in_use;
      c->deadline.store(due, std::memory_order_relaxed);
      return c;
    }
    if (max_open <= 0 || open < max_open) {
      // The place is reserved before unlocking; otherwise several threads could connect at once
      // and pass max_open.
      ++open;
      ++in_use;
      lk.unlock();
      auto c = Connect();
      if (!c) {
        lk.lock();
        --open;
        --in_use;
        // Gives the reserved place back and wakes a waiter, who would otherwise sleep on although
        // it is free.
        cv.notify_one();
      }
      return c;
    }
    // Counts waits, not callers: one that wakes, finds nothing and waits again is counted twice.
    ++wait_count;
    if (due == 0) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      return std::unexpected(DeadlineErr(false, "no connection came free before the request's deadline"));
    }
  }
}

// The caller must have dropped its result sets and ended its transaction, as the connection may go
// straight to another user.
void Pool::Release(std::unique_ptr<Conn> c) {
  std::unique_lock<std::mutex> lk(mu);
  --in_use;
  // One lost connection makes every other one suspect: a server that
  // restarted, or a node that died, took them all.
  if (c->lost) ++lost_epoch;
  c->deadline.store(0, std::memory_order_relaxed);
  // The watchdog has shut this connection's socket, so it must not return to the idle list even if
  // no statement noticed.
  if (c->aborted.load()) c->broken = true;
  c->idle_since = std::chrono::steady_clock::now();
  if (closed || c->broken || ExpiredLocked(*c) || static_cast<int>(idle.size()) >= IdleCapLocked(*this)) {
    --open;
    // A waiter is woken here too: it gets no idle connection, but may now open one.
    cv.notify_one();
    lk.unlock();
    c.reset();  // disconnects outside the lock
    return;
  }
  idle.push_back(std::move(c));
  cv.notify_one();
}

}  // namespace detail

const tazuerr::Err& ErrNoRows() {
  static const tazuerr::Err e = tazuerr::Plain("sql: no rows in result set");
  return e;
}
const tazuerr::Err& ErrClosed() {
  static const tazuerr::Err e = tazuerr::Plain("sql: database or statement is closed");
  return e;
}
const tazuerr::Err& ErrTxDone() {
  static const tazuerr::Err e = tazuerr::Plain("sql: transaction has already been committed or rolled back");
  return e;
}
// Compares identity, not text: it matches the one shared object, and not an error that wraps it.
bool IsNoRows(const tazuerr::Err& e) { return e && e.get() == ErrNoRows().get(); }
// Looks at the outermost error alone, unlike the Is... tests below. Null or another kind of error
// gives an empty string.
std::string SqlStateOf(const tazuerr::Err& e) {
  auto* x = dynamic_cast<const DriverError*>(e.get());
  return x ? x->SqlState() : std::string();
}
int NativeOf(const tazuerr::Err& e) {
  auto* x = dynamic_cast<const DriverError*>(e.get());
  return x ? x->Native() : 0;
}

namespace {
// Whether test holds for e or for an error among its causes.
template <class P>
bool AnyInChain(const tazuerr::Err& e, const P& test, int depth = 0) {
  // The depth limit keeps a very long or circular chain of causes from recursing without end.
  if (!e || depth > 16) return false;
  // A driver error settles its branch: its own answer is returned without looking further down.
  if (auto* x = dynamic_cast<const DriverError*>(e.get())) return test(*x);
  if (auto* t = dynamic_cast<const tazuerr::ErrorT*>(e.get())) {
    for (const tazuerr::Err& c : t->Causes()) {
      if (AnyInChain(c, test, depth + 1)) return true;
    }
  }
  return false;
}
}  // namespace

bool IsRolledBack(const tazuerr::Err& e) {
  // Either mark is enough, so native code 1213 counts even under another SQLSTATE.
  return AnyInChain(e, [](const DriverError& x) { return x.SqlState() == "40001" || x.Native() == 1213; });
}

namespace {
// A server's answer that it applied nothing (see IsRefused).
bool Refusal(const DriverError& x) { return x.Native() == 1047 || x.Native() == 1180; }
}  // namespace

bool IsRefused(const tazuerr::Err& e) { return AnyInChain(e, Refusal); }

bool IsConnectionLost(const tazuerr::Err& e) {
  return AnyInChain(e, [](const DriverError& x) {
    // A connect that failed (08001, 08004) lost nothing, nor did a refusal
    // that came over the connection (1047 is of class 08). MariaDB: server
    // has gone away / lost connection.
    if (Refusal(x)) return false;
    const std::string& s = x.SqlState();
    // So "08S01" is a loss and "08001" is not, while "HY000" with native code 2013 is one through
    // its code.
    return (s.rfind("08", 0) == 0 && s != "08001" && s != "08004") || x.Native() == 2006 || x.Native() == 2013 ||
           x.Native() == 2055;
  });
}

// Doubles closing braces, so a}b becomes {a}}b} and the value cannot end its own quoting. Inside
// the braces a semicolon is plain text.
std::string QuoteValue(std::string_view v) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

// Attr("Database", "a;b") gives Database={a;b}; ready to be appended to others. The key is written
// as it is, without quoting.
std::string Attr(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += QuoteValue(value);
  out += ';';
  return out;
}

// ---------------------------------------------------------------------------

tazuerr::Result<std::shared_ptr<DB>> DB::Open(Options opts) {
  if (detail::Env() == SQL_NULL_HENV) return std::unexpected(tazuerr::Plain("sqldb: no ODBC environment"));
  auto p = std::make_shared<detail::Pool>(std::move(opts));
  return std::make_shared<DB>(std::move(p));
}

DB::DB(std::shared_ptr<detail::Pool> p) : pool_(std::move(p)) {}
// Leases out at this point hold the pool themselves, so their connections can still be released to
// it afterwards.
DB::~DB() { (void)Close(); }

tazuerr::Err DB::Ping() {
  auto c = pool_->Acquire();
  if (!c) return c.error();
  detail::Lease l(pool_, std::move(*c));
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN rc = SQLGetConnectAttr(l.conn->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  if (detail::Ok(rc) && dead == SQL_CD_TRUE) {
    // Makes Release, run by the Lease on return, disconnect it instead of putting it back.
    l.conn->broken = true;
    return tazuerr::Plain("sqldb: connection is dead");
  }
  auto r = detail::Run(*pool_, *l.conn, nullptr, "SELECT 1", {}, false, false);
  if (!r) return r.error();
  return nullptr;
}

tazuerr::Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  return detail::ExecOnPool(pool_, nullptr, sql, args, false);
}

tazuerr::Result<ExecResult> DB::ExecInsert(std::string_view sql, const Args& args) {
  return detail::ExecOnPool(pool_, nullptr, sql, args, true);
}

tazuerr::Result<Rows> DB::Query(std::string_view sql, const Args& args) {
  return detail::QueryOnPool(pool_, nullptr, sql, args);
}

Row DB::QueryRow(std::string_view sql, const Args& args) {
  auto r = Query(sql, args);
  // The error travels inside the Row, to be met when the row is used.
  if (!r) return Row(r.error());
  return Row(std::move(*r));
}

tazuerr::Result<Stmt> DB::Prepare(std::string_view sql) {
  // Created outside the lambda, so a second try prepares the same statement under the same id.
  auto st = std::make_shared<detail::StmtState>(pool_, pool_->next_stmt_id.fetch_add(1), std::string(sql));
  // Preparing changes nothing: tried once more on a new connection when
  // the connection was lost.
  return detail::OnPool(pool_, true, [&](std::unique_ptr<detail::Conn> c) -> tazuerr::Result<Stmt> {
    detail::Lease l(pool_, std::move(c));
    // Prepared on one connection right away, so that a faulty text fails here. The handle stays in
    // that connection's cache when the Lease returns it.
    auto p = detail::Prepared(*l.conn, st);
    if (!p) return std::unexpected(p.error());
    return Stmt(pool_, st, nullptr);
  });
}

// The state owns the Lease, so the connection counts as in use until the holder ends it. Nothing
// is sent here.
tazuerr::Result<Conn> DB::HoldConnection() {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = std::make_shared<detail::TxState>();
  s->pool = pool_;
  s->lease = std::make_unique<detail::Lease>(pool_, std::move(*c));
  s->held = true;
  return Conn(std::move(s));
}

tazuerr::Result<Tx> DB::Begin() {
  // Nothing of the unit has reached the server before the begin succeeded:
  // a begin on a lost connection is tried once more on a new one.
  return detail::OnPool(pool_, true, [&](std::unique_ptr<detail::Conn> c) -> tazuerr::Result<Tx> {
    auto l = std::make_unique<detail::Lease>(pool_, std::move(c));
    const std::string& begin = pool_->opts.begin_statement;
    l->conn->in_tx = true;  // nothing from here on applies before the COMMIT
    if (!begin.empty()) {
      // Opened by a statement, the connection stays in autocommit mode: no
      // round trips to switch it off and on again.
      if (tazuerr::Err e = l->conn->Direct(begin, "beginning a transaction")) {
        // No transaction began, and a refused connection goes back to the pool, so the mark must
        // not stay on it.
        l->conn->in_tx = false;
        // After a refusal the connection is known to be unchanged. After another error it is
        // unclear whether a transaction is open, so the next user must not get it.
        if (!IsRefused(e)) l->conn->broken = true;
        return std::unexpected(e);
      }
    } else {
      // This path sets an attribute directly instead of going through Direct, so the deadline is
      // checked here.
      if (auto e = l->conn->Due()) {
        l->conn->in_tx = false;
        return std::unexpected(e);
      }
      SQLRETURN rc = SQLSetConnectAttr(l->conn->dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
      if (!detail::Ok(rc)) {
        // Fail comes before the flags are changed: it notes a lost connection, and the error it
        // returns is what OnPool's retry looks at.
        auto e = l->conn->Fail(detail::Diag(SQL_HANDLE_DBC, l->conn->dbc, "beginning a transaction"));
        l->conn->in_tx = false;
        l->conn->broken = true;
        return std::unexpected(e);
      }
    }
    auto s = std::make_shared<detail::TxState>();
    s->by_statement = !begin.empty();
    s->pool = pool_;
    s->lease = std::move(l);
    return Tx(std::move(s));
  });
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard<std::mutex> lk(pool_->mu);
  pool_->max_open = n;
  // Lowers max_idle for good: with max_idle 8, a limit of 5 makes it 5, and a later limit of 20
  // leaves it there. Open connections are not closed here.
  if (n > 0 && pool_->max_idle > n) pool_->max_idle = n;
  pool_->cv.notify_all();
}

// Applies to all pools of the process, within their open limits, and is looked at when a
// connection is released or SetMaxIdleConns runs.
void KeepIdleConnsAtLeast(int n) { detail::idle_floor.store(std::max(n, 0), std::memory_order_relaxed); }
int64_t ConnectionsOpened() { return detail::opened.load(std::memory_order_relaxed); }

void DB::SetMaxIdleConns(int n) {
  // Declared outside the locked block, so the disconnects happen after mu is released.
  std::vector<std::unique_ptr<detail::Conn>> drop;
  {
    std::lock_guard<std::mutex> lk(pool_->mu);
    pool_->max_idle = n < 0 ? 0 : n;
    while (static_cast<int>(pool_->idle.size()) > detail::IdleCapLocked(*pool_)) {
      drop.push_back(std::move(pool_->idle.back()));
      pool_->idle.pop_back();
      --pool_->open;
    }
    pool_->cv.notify_all();
  }
}

void DB::SetConnMaxLifetime(std::chrono::seconds d) {
  std::lock_guard<std::mutex> lk(pool_->mu);
  // Nothing is closed at once: connections are measured against the new lifetime when next
  // acquired or released.
  pool_->lifetime = d;
}

PoolStats DB::Stats() const {
  std::lock_guard<std::mutex> lk(pool_->mu);
  PoolStats s;
  s.open = pool_->open;
  // Includes connections still being opened or checked, so it can exceed the number running
  // statements.
  s.in_use = pool_->in_use;
  s.idle = static_cast<int>(pool_->idle.size());
  s.wait_count = pool_->wait_count;
  return s;
}

// Closes the idle connections; those in use are disconnected by Release, which sees closed.
// Waiters wake and get ErrClosed. A second call finds nothing left to do.
tazuerr::Err DB::Close() {
  std::vector<std::unique_ptr<detail::Conn>> drop;
  {
    std::lock_guard<std::mutex> lk(pool_->mu);
    pool_->closed = true;
    for (auto& c : pool_->idle) drop.push_back(std::move(c));
    // Moving the pointers out left the vector's size unchanged, so it still gives the number
    // closed; this must come before clear.
    pool_->open -= static_cast<int>(pool_->idle.size());
    pool_->idle.clear();
    pool_->cv.notify_all();
  }
  return nullptr;
}

bool DB::Closed() const { return pool_->closed.load(); }

}  // namespace sqldb
