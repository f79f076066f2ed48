// Prepared single-row INSERT and primary-key SELECT from 8 threads, through
// sqldb (ODBC) and through MariaDB Connector/C directly, against the rig's
// MariaDB. Prints operations per second and the ratio sqldb / direct.
//
//   sqldb_bench [seconds per phase, default 3]
// Settings from $TAZU_RIG_ENV or .rig/rig.env (TAZU_DB_PORT, _USER, _PASS).
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/sqldb/sqldb.h"

namespace {

// Also sets max_open and max_idle of the sqldb pool, so each worker can have a connection of its
// own, as in the direct phases.
constexpr int kThreads = 8;
constexpr int kRows = 10000;  // rows the SELECT phase reads from

// Splits each line at its first '=', so a value may itself contain '='. Lines without one are
// skipped, and a file that cannot be opened gives an empty map, which main notices by the empty
// port.
std::map<std::string, std::string> RigEnv() {
  std::map<std::string, std::string> m;
  const char* p = std::getenv("TAZU_RIG_ENV");
  std::ifstream in(p ? p : TAZU_DEFAULT_RIG_ENV);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

struct Cfg {
  std::string port, user, pass, db;
  int seconds = 3;
};

// Starts kThreads workers, lets them run for the given seconds, then raises stop. Each worker
// counts in a local variable and adds it to total once, as it returns, so the measured loops share
// no counter. With 8 workers returning 3000 each after 3.0 s the result is 24000 / 3.0 = 8000 per
// second.
template <class Fn>
double Run(int seconds, Fn per_thread) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest outlives
    // them, as they are joined below.
    ts.emplace_back([&, t] { total += per_thread(t, stop); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : ts) th.join();
  // Read after the joins, so operations still in flight when stop was set count together with the
  // time they took.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return total.load() / secs;
}

// ---- sqldb ---------------------------------------------------------------

std::string Odbc(const Cfg& c, bool with_db) {
  std::string s = "DRIVER={MariaDB Unicode};" + sqldb::Attr("SERVER", "127.0.0.1") + sqldb::Attr("PORT", c.port) +
                  sqldb::Attr("UID", c.user) + sqldb::Attr("PWD", c.pass);
  // Left out for the admin connection, which is opened before the database exists.
  if (with_db) s += sqldb::Attr("DATABASE", c.db);
  return s + "CHARSET=utf8mb4;";
}

std::pair<double, double> BenchSqldb(const Cfg& c) {
  auto db = sqldb::DB::Open({.connection_string = Odbc(c, true), .max_open = kThreads, .max_idle = kThreads});
  if (!db) return {0, 0};
  // Both statements are prepared once, before the clock starts, and shared by all workers.
  auto ins = (*db)->Prepare("INSERT INTO b_odbc (k, v) VALUES (?, ?)");
  auto sel = (*db)->Prepare("SELECT v FROM b_odbc WHERE id = ?");
  if (!ins || !sel) {
    std::fprintf(stderr, "prepare failed\n");
    return {0, 0};
  }
  double insert = Run(c.seconds, [&](int t, std::atomic<bool>& stop) {
    int64_t n = 0;
    while (!stop) {
      if (ins->Exec(sqldb::MakeArgs(t, "value-" + std::to_string(n))).has_value()) ++n;
    }
    return n;
  });
  double select = Run(c.seconds, [&](int t, std::atomic<bool>& stop) {
    int64_t n = 0;
    // A different seed per thread gives each its own key sequence. BenchDirect uses the same seeds
    // and step, so both sides ask for the same ids in the same order; unsigned arithmetic wraps by
    // definition.
    uint32_t x = 2654435761u * (t + 1);
    std::string v;
    while (!stop) {
      x = x * 1664525u + 1013904223u;
      // x % kRows is 0 to 9999 and the ids start at 1, hence the + 1: x = 20005 reads id 6. Only a
      // row that was found and scanned counts, so the INSERT phase must have filled the range
      // first.
      if (sel->QueryRow(sqldb::MakeArgs(static_cast<int64_t>(x % kRows) + 1)).Scan(&v) == nullptr) ++n;
    }
    return n;
  });
  return {insert, select};
}

// ---- Connector/C ---------------------------------------------------------

MYSQL* Connect(const Cfg& c) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, "127.0.0.1", c.user.c_str(), c.pass.c_str(), c.db.c_str(), std::atoi(c.port.c_str()),
                          nullptr, 0)) {
    // The message belongs to the handle, so it is printed before the close. On success the caller
    // owns the handle and closes it.
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

std::pair<double, double> BenchDirect(const Cfg& c) {
  double insert = Run(c.seconds, [&](int t, std::atomic<bool>& stop) -> int64_t {
    // One connection per thread, since a MYSQL handle must not be used by two threads at once.
    // Connecting and preparing fall inside the measured time; a thread that cannot connect adds 0.
    MYSQL* m = Connect(c);
    if (!m) return 0;
    MYSQL_STMT* st = mysql_stmt_init(m);
    const char* q = "INSERT INTO b_direct (k, v) VALUES (?, ?)";
    mysql_stmt_prepare(st, q, std::strlen(q));
    int64_t n = 0;
    long long k = t;
    char buf[64];
    unsigned long len = 0;
    MYSQL_BIND b[2];
    // Members not set below must be zero, as the library reads them too.
    std::memset(b, 0, sizeof b);
    b[0].buffer_type = MYSQL_TYPE_LONGLONG;
    b[0].buffer = &k;
    b[1].buffer_type = MYSQL_TYPE_STRING;
    b[1].buffer = buf;
    // The library reads the length through this pointer at each execute, so updating len in the
    // loop is enough.
    b[1].length = &len;
    while (!stop) {
      // snprintf returns the length without the terminator: n = 42 gives "value-42" and len 8.
      // Even a 19-digit n needs only 25 bytes of the 64.
      len = std::snprintf(buf, sizeof buf, "value-%lld", static_cast<long long>(n));
      mysql_stmt_bind_param(st, b);
      if (mysql_stmt_execute(st) == 0) ++n;
    }
    mysql_stmt_close(st);
    mysql_close(m);
    return n;
  });
  double select = Run(c.seconds, [&](int t, std::atomic<bool>& stop) -> int64_t {
    MYSQL* m = Connect(c);
    if (!m) return 0;
    MYSQL_STMT* st = mysql_stmt_init(m);
    const char* q = "SELECT v FROM b_direct WHERE id = ?";
    mysql_stmt_prepare(st, q, std::strlen(q));
    long long id = 0;
    MYSQL_BIND in;
    std::memset(&in, 0, sizeof in);
    in.buffer_type = MYSQL_TYPE_LONGLONG;
    in.buffer = &id;
    char out[256];
    unsigned long olen = 0;
    MYSQL_BIND ob;
    std::memset(&ob, 0, sizeof ob);
    ob.buffer_type = MYSQL_TYPE_STRING;
    ob.buffer = out;
    // Room for the column's 64 characters at up to 4 bytes each.
    ob.buffer_length = sizeof out;
    ob.length = &olen;
    uint32_t x = 2654435761u * (t + 1);
    int64_t n = 0;
    while (!stop) {
      x = x * 1664525u + 1013904223u;
      id = x % kRows + 1;
      mysql_stmt_bind_param(st, &in);
      // A failed execute leaves no result to bind or fetch; the loop goes back to test stop.
      if (mysql_stmt_execute(st) != 0) continue;
      mysql_stmt_bind_result(st, &ob);
      mysql_stmt_store_result(st);
      if (mysql_stmt_fetch(st) == 0) ++n;
      // Releases the stored result before the next execute, also when the fetch found no row.
      mysql_stmt_free_result(st);
    }
    mysql_stmt_close(st);
    mysql_close(m);
    return n;
  });
  return {insert, select};
}

}  // namespace

int main(int argc, char** argv) {
  auto env = RigEnv();
  // The process id keeps concurrent runs on one machine from using the same database name. A
  // missing setting comes out of env[] as an empty string.
  Cfg c{env["TAZU_DB_PORT"], env["TAZU_DB_USER"], env["TAZU_DB_PASS"], "bench_sqldb_" + std::to_string(::getpid()),
        argc > 1 ? std::atoi(argv[1]) : 3};
  if (c.port.empty()) {
    std::fprintf(stderr, "no rig settings (run scripts/services)\n");
    return 2;
  }
  auto admin = sqldb::DB::Open({.connection_string = Odbc(c, false)});
  if (!admin || !(*admin)->Exec("CREATE DATABASE " + c.db).has_value()) {
    std::fprintf(stderr, "cannot create the bench database\n");
    return 2;
  }
  // Two tables of the same shape, so each side starts empty with its own ids.
  for (const char* t : {"b_odbc", "b_direct"}) {
    (void)(*admin)->Exec(std::string("CREATE TABLE ") + c.db + "." + t +
                         " (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, k BIGINT NOT NULL, v VARCHAR(64) NOT NULL)");
  }
  // The sides run one after the other, so neither competes with the other for the server.
  auto [si, ss] = BenchSqldb(c);
  auto [di, ds] = BenchDirect(c);
  (void)(*admin)->Exec("DROP DATABASE " + c.db);
  std::printf("%d threads, %d s per phase\n", kThreads, c.seconds);
  std::printf("%-28s %12s %12s %8s\n", "", "sqldb/s", "direct/s", "ratio");
  std::printf("%-28s %12.0f %12.0f %8.2f\n", "prepared INSERT", si, di, di > 0 ? si / di : 0);
  std::printf("%-28s %12.0f %12.0f %8.2f\n", "prepared SELECT by key", ss, ds, ds > 0 ? ss / ds : 0);
  // Compares the unrounded ratio: 0.896 is printed above as 0.90 and is still "not met". Without
  // any direct SELECT the target is not met either.
  std::printf("target: SELECT ratio >= 0.90: %s\n", ds > 0 && ss / ds >= 0.9 ? "met" : "not met");
  return 0;
}
