// The helper program of the end-to-end benchmark (bench/e2e/run.sh):
//   seed                     fills ORVEXCore with the benchmark's rows (tier,
//                            run, objects, chunks, entries, file journal rows,
//                            a directory chain) and prints them as Lua for wrk
//   raw ROUTE CLIENTS SECS   the raw arm: the SQL statements of one request of
//                            ROUTE sent through libmariadb prepared statements
//                            by CLIENTS threads, each on its own connection,
//                            back to back for SECS seconds; prints
//                            "rps p50_us p99_us cpu_us_per_request errors"
//   level [NAME]             prints the configuration store's log level, and
//                            sets it to NAME when given
//   events BOOTSTRAP         prints the high watermark of ReportingEvents
// The database comes from TAZU_DB_HOST/PORT/USER/PASS.
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <librdkafka/rdkafkacpp.h>

#include "e2e_util.h"
#include "shared/czk/czk.h"
#include "shared/tazuerr/tazuerr.h"

namespace {

// These counts size both the seeded rows and the random picks in Client, so a row id drawn at run
// time is one that Seed wrote. Raising one needs a new seed first, or the raw arm asks for ids
// that have no row, which Stmt::Run still counts as success.
constexpr int kMetaFiles = 10000;   // e2eb-m-N: get_metadata
constexpr int kPutFiles = 10000;    // e2eb-u-N: put_metadata (updated)
constexpr int kChunkFiles = 1000;   // e2eb-c-N: get_chunkinfo, 8 chunks each
// The seed's chunk rows wrap around this pool: 1000 files of 8 chunks need 8000 ids, so ids 0 to
// 3903 serve two files each.
constexpr int kChunks = 4096;       // chunk and object pool
constexpr int kDirDepth = 100;      // e2eb-d-1 .. e2eb-d-100, a chain below root

using e2e::Die;
using e2e::Env;

// Opens one connection and hands it to the caller, who closes it. A connection is not shared
// between threads here: Seed has one and each Client makes its own.
MYSQL* Connect() {
  MYSQL* m = mysql_init(nullptr);
  if (!m) Die("mysql_init");
  const std::string host = Env("TAZU_DB_HOST", "127.0.0.1"), user = Env("TAZU_DB_USER", "tazu"),
                    pass = Env("TAZU_DB_PASS", "");
  const unsigned port = static_cast<unsigned>(std::stoul(Env("TAZU_DB_PORT", "13306")));
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), pass.c_str(), "ORVEXCore", port, nullptr, 0)) {
    Die(std::string("connect: ") + mysql_error(m));
  }
  return m;
}

// Runs a statement whose rows nobody needs. Storing and freeing a result leaves the connection
// ready for the next command; for a statement without rows there is nothing to free. The error
// text is cut to 120 characters because Rows can send 500 tuples in one statement.
void Q(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) Die(sql.substr(0, 120) + ": " + mysql_error(m));
  if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

// The first column of the first row as text. No row and a NULL both give an empty string, which
// Seed reads as "not there yet" before it inserts.
std::string One(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) Die(sql + ": " + mysql_error(m));
  MYSQL_RES* r = mysql_store_result(m);
  std::string out;
  if (r) {
    if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) out = row[0];
    mysql_free_result(r);
  }
  return out;
}

// A fixed id for chunk i, so the seed and the commits name the same chunk without a lookup: 4095
// gives a last group of 000000000fff. The prefix is repeated in Seed's cleanup and in the Lua
// table it prints, so all three must change together.
std::string ChunkID(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012x", i);
  return b;
}
// Same form as ChunkID with 9000 in the fourth group, which keeps the two id ranges apart and lets
// Seed select its objects by prefix.
std::string ObjectID(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "00000000-0000-4000-9000-%012x", i);
  return b;
}
std::string Id(const char* kind, int i) { return std::string("e2eb-") + kind + "-" + std::to_string(i); }

// Multi-row INSERT IGNORE in batches of 500 rows.
void Rows(MYSQL* m, const std::string& head, int n, const std::function<std::string(int)>& row) {
  // The inner loop moves i, so the outer one has no step of its own: 4096 rows become eight
  // statements of 500 and one of 96, and n = 0 sends nothing. The text from row(i) goes in as it
  // is, so it must be a whole tuple in parentheses with its strings quoted.
  for (int i = 0; i < n;) {
    std::string sql = "INSERT IGNORE INTO " + head + " VALUES ";
    for (int k = 0; k < 500 && i < n; ++k, ++i) {
      if (k) sql += ",";
      sql += row(i);
    }
    Q(m, sql);
  }
}

// Can be run again on a filled database: rows are looked up or inserted with IGNORE, and leftovers
// are deleted. Order matters, as the tier needs the account and policy ids, and the run and the
// journals need the tier's. Standard output carries only the Lua table.
int Seed() {
  MYSQL* m = Connect();
  Q(m, "INSERT IGNORE INTO policy_agents (id, name, host, fdn) VALUES ('e2eb-agent', 'e2eb-agent', 'h', 'f')");
  // A lookup guards the insert, so a second seed adds no second account. The policy, the tier and
  // the run follow the same pattern.
  if (One(m, "SELECT id FROM policy_cloudaccounts WHERE name = 'e2eb-acct'").empty()) {
    Q(m, "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('e2eb-acct', 's3', "
         "'http://s3', 'r1', 'kid', 'k')");
  }
  // Read back after the insert, so a new row and an old one take the same path. The id stays text
  // because it is only spliced into later statements, unquoted.
  const std::string acct = One(m, "SELECT id FROM policy_cloudaccounts WHERE name = 'e2eb-acct'");
  if (One(m, "SELECT id FROM policy_policies WHERE name = 'e2eb-pol'").empty()) {
    Q(m, "INSERT INTO policy_policies (name, version, rules) VALUES ('e2eb-pol', 1, '{}')");
  }
  const std::string pol = One(m, "SELECT id FROM policy_policies WHERE name = 'e2eb-pol'");
  if (One(m, "SELECT id FROM policy_tiers WHERE primaryvolume = 'e2eb-vol'").empty()) {
    Q(m, "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
         "policyid, nextrun, schedule, shadowvolume, epoch) VALUES ('e2eb-agent', 'e2eb-vol', 'e2eb-vol2', " +
             acct + ", 'e2eb-bucket', 'r1', " + pol + ", '2030-01-01 00:00:00', '', '', '')");
  }
  const std::string tier = One(m, "SELECT id FROM policy_tiers WHERE primaryvolume = 'e2eb-vol'");
  // With several matching runs the lowest id wins, so repeated seeds print the same run.
  std::string run = One(m, "SELECT id FROM policy_runhistory WHERE cloudtierid = " + tier +
                               " AND triggersource = "
                               "'e2eb' ORDER BY id LIMIT 1");
  if (run.empty()) {
    Q(m, "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
         "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "
         "estimatedspace, estimateforrecall, policyid) VALUES (1, " +
             tier +
             ", '2026-01-02 03:04:05', '2026-01-02 04:00:00', '2026-01-02 03:30:00', 'completed', '', "
             "'e2eb', '', 0, 0, 0, 0, 0, 0, " +
             pol + ")");
    run = One(m, "SELECT id FROM policy_runhistory WHERE cloudtierid = " + tier +
                     " AND triggersource = 'e2eb' "
                     "ORDER BY id LIMIT 1");
  }
  // Rows earlier runs left: the raw arm's and the service's commits of the
  // benchmark's chunks, and the marks of both arms' deletes.
  Q(m, "DELETE FROM core_file_journal WHERE chunkid LIKE '00000000-0000-4000-8000-%' AND fileid NOT LIKE 'e2eb-c-%'");
  // Also covers the raw arm's deletes, whose ids begin with e2eb-raw-del-.
  Q(m, "DELETE FROM file_status_monitor WHERE fileid LIKE 'e2eb-%'");
  const std::string hash(64, 'a');
  Rows(m, "core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount)", kChunks, [&](int i) {
    return "('" + ObjectID(i) + "', " + tier + ", " + acct + ", 'e2eb-bucket', 1000, '" + hash + "', 0, 1)";
  });
  // Objects of earlier seeds had no key number (the event builder refuses that).
  Q(m, "UPDATE core_object_journal SET enckey = 0 WHERE objectid LIKE '00000000-0000-4000-9000-%' AND enckey IS NULL");
  // Chunk i points at object i, one to one, over the same count as the objects above.
  Rows(m, "core_chunk_journal (chunkid, objectid)", kChunks,
       [&](int i) { return "('" + ChunkID(i) + "', '" + ObjectID(i) + "')"; });
  // The SQL quotes are part of the string, so the row builders splice it in bare.
  const std::string doc = "'{\"k\":\"v\",\"n\":1}'";
  Rows(m, "core_metadata_journal (fileid, source, parentid, name, isfile, metadata)", kMetaFiles, [&](int i) {
    return "('" + Id("m", i) + "', " + tier + ", 'root', 'f" + std::to_string(i) + "', 1, " + doc + ")";
  });
  // Updates get their own set of files, so put_metadata does not alter the rows that get_metadata
  // reads.
  Rows(m, "core_metadata_journal (fileid, source, parentid, name, isfile, metadata)", kPutFiles, [&](int i) {
    return "('" + Id("u", i) + "', " + tier + ", 'root', 'u" + std::to_string(i) + "', 1, " + doc + ")";
  });
  Rows(m, "core_metadata_journal (fileid, source, parentid, name, isfile, metadata)", kDirDepth, [&](int i) {
    // i counts from 0 and the ids from 1: i = 0 makes e2eb-d-1 below root, i = 4 makes e2eb-d-5
    // below e2eb-d-4.
    const std::string parent = i == 0 ? "root" : Id("d", i);
    return "('" + Id("d", i + 1) + "', " + tier + ", '" + parent + "', 'dir" + std::to_string(i + 1) + "', 0, '{}')";
  });
  // e2eb-p-D: a file whose path takes D parent lookups.
  Rows(m, "core_metadata_journal (fileid, source, parentid, name, isfile, metadata)", kDirDepth, [&](int i) {
    const int depth = i + 1;
    // e2eb-p-3 sits in e2eb-d-2, so its lookups are p-3, d-2 and d-1, after which the parent is
    // root.
    const std::string parent = depth == 1 ? "root" : Id("d", depth - 1);
    return "('" + Id("p", depth) + "', " + tier + ", '" + parent + "', 'file', 1, '{}')";
  });
  // Rows are written in file order, so the last file having its 8 rows stands for the whole set.
  // Any other count clears the set and writes it anew, which keeps a half-finished seed from
  // leaving files with too few or doubled chunks.
  if (One(m, "SELECT COUNT(*) FROM core_file_journal WHERE fileid = '" + Id("c", kChunkFiles - 1) + "'") != "8") {
    Q(m, "DELETE FROM core_file_journal WHERE fileid LIKE 'e2eb-c-%'");
    Rows(m, "core_file_journal (fileid, chunkid, chunkoffset)", kChunkFiles * 8, [&](int i) {
      // Row 4100 belongs to file 512 (4100 / 8), holds chunk 4 (4100 % 4096) and has offset 5
      // (4100 % 8 + 1).
      return "('" + Id("c", i / 8) + "', '" + ChunkID(i % kChunks) + "', " + std::to_string(i % 8 + 1) + ")";
    });
  }
  // The tier and run ids are printed without quotes, so Lua reads them as numbers.
  std::printf("return { tier = %s, run = %s, meta_files = %d, put_files = %d, chunk_files = %d, chunks = %d,\n"
              "  chunk_prefix = \"00000000-0000-4000-8000-\" }\n",
              tier.c_str(), run.c_str(), kMetaFiles, kPutFiles, kChunkFiles, kChunks);
  mysql_close(m);
  return 0;
}

// ---------------------------------------------------------------------------
// The raw arm

struct Bind {
  // Each entry points into the vectors below, which are sized once in the constructor and must not
  // be resized afterwards. Copying a filled Bind would leave the copy's entries pointing into the
  // source.
  std::vector<MYSQL_BIND> b;
  std::vector<std::string> s;
  std::vector<unsigned long> len;
  std::vector<long long> n;
  explicit Bind(size_t k) : b(k), s(k), len(k), n(k) {}
  void Text(size_t i, std::string v) {
    // The string is stored before its address is taken, since the assignment can change where its
    // bytes live.
    s[i] = std::move(v);
    len[i] = s[i].size();
    // Resetting the entry drops whatever an earlier value of another type left in it.
    b[i] = MYSQL_BIND{};
    b[i].buffer_type = MYSQL_TYPE_STRING;
    b[i].buffer = s[i].data();
    b[i].buffer_length = len[i];
    b[i].length = &len[i];
  }
  // Integers have a fixed width, so no length is set; the cleared entry makes the value signed.
  void Int(size_t i, long long v) {
    n[i] = v;
    b[i] = MYSQL_BIND{};
    b[i].buffer_type = MYSQL_TYPE_LONGLONG;
    b[i].buffer = &n[i];
  }
};

class Stmt {
 public:
  // Preparing in the constructor puts that cost before the timed window, as Client builds its
  // statements before it reports ready.
  Stmt(MYSQL* m, const char* sql) : st_(mysql_stmt_init(m)) {
    if (!st_ || mysql_stmt_prepare(st_, sql, std::strlen(sql)) != 0) Die(std::string("prepare: ") + sql);
  }
  ~Stmt() { mysql_stmt_close(st_); }
  // Runs with the parameters and reads every row; false on an error.
  bool Run(Bind& p) {
    // Bound again on every run because Text may have moved the buffers since the last one. The
    // Bind must have at least as many slots as the statement has question marks.
    if (mysql_stmt_bind_param(st_, p.b.data()) != 0) return false;
    if (mysql_stmt_execute(st_) != 0) return false;
    // No result columns means a write, which is finished here.
    if (mysql_stmt_field_count(st_) == 0) return true;
    // Texts read into fixed buffers: the rows are small.
    const unsigned cols = mysql_stmt_field_count(st_);
    std::vector<MYSQL_BIND> out(cols);
    std::vector<std::string> buf(cols, std::string(1024, '\0'));
    std::vector<unsigned long> len(cols);
    std::vector<my_bool> null(cols);
    for (unsigned i = 0; i < cols; ++i) {
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = buf[i].data();
      out[i].buffer_length = buf[i].size();
      out[i].length = &len[i];
      out[i].is_null = &null[i];
    }
    if (mysql_stmt_bind_result(st_, out.data()) != 0) return false;
    int rc;
    // A text longer than its 1024-byte buffer is cut and still counts as a row read. The loop ends
    // on the end of the rows or on an error.
    while ((rc = mysql_stmt_fetch(st_)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    }
    mysql_stmt_free_result(st_);
    // Only a clean end of rows is success. An empty result is success too, so a lookup that finds
    // nothing is not counted as an error.
    return rc == MYSQL_NO_DATA;
  }

 private:
  MYSQL_STMT* st_;
};

// Slot k of the insert statements writes 2^k rows: 1, 2, 4 and so on up to 64 in slot 6.
constexpr size_t kInsertSizes = 7;
constexpr size_t kMaxInsertRows = size_t{1} << (kInsertSizes - 1);

struct Route {
  std::string name;
  int chunks = 0;  // commit
  int depth = 0;   // getfilepath
};

// Splits the number off the two routes that carry one: "commit100" becomes commit with 100 chunks,
// "getfilepath5" becomes getfilepath with depth 5. Other names pass unchanged. A missing number
// makes std::stoi throw.
Route ParseRoute(const std::string& r) {
  Route out{r};
  if (r.rfind("commit", 0) == 0) out.chunks = std::stoi(r.substr(6)), out.name = "commit";
  if (r.rfind("getfilepath", 0) == 0) out.depth = std::stoi(r.substr(11)), out.name = "getfilepath";
  return out;
}

// Returns the time one day ahead in UTC, which the delete route stores as the mark's ttl.
std::string Now() {
  std::time_t t = std::time(nullptr) + 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// One client: its own connection and statements; returns latencies in us.
void Client(const Route& route, int id, const std::atomic<bool>& stop, std::vector<uint32_t>& lat,
            std::atomic<long>& errors, std::atomic<int>& ready, const std::atomic<bool>& start) {
  MYSQL* m = Connect();
  // A fixed seed per client repeats the same picks from run to run, while clients differ: client 0
  // starts from 1, client 1 from 7920.
  std::mt19937 rng(static_cast<unsigned>(id * 7919 + 1));
  Stmt meta(m, "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?");
  Stmt check(m, "SELECT name FROM core_metadata_journal WHERE fileid = ?");
  Stmt update(m, "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?");
  Stmt chunks(m, "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?");
  Stmt watch(m, "INSERT INTO file_status_monitor (fileid, ttl) VALUES (?, ?)");
  // The service's chunk-list inserts: one statement per power of two of
  // rows, up to 64.
  std::vector<std::unique_ptr<Stmt>> inserts;
  std::vector<Bind> insertArgs;
  for (size_t rows = 1; rows <= kMaxInsertRows; rows <<= 1) {
    std::string q = "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
    for (size_t i = 1; i < rows; ++i) q += ", (?, ?, ?)";
    // Held by pointer because Stmt closes its handle in the destructor; a copy made by a growing
    // vector would close it twice.
    inserts.push_back(std::make_unique<Stmt>(m, q.c_str()));
    insertArgs.emplace_back(3 * rows);
  }
  Stmt parent(m, "select parentid, name from core_metadata_journal where fileid = ?");
  const std::string tier = One(m, "SELECT id FROM policy_tiers WHERE primaryvolume = 'e2eb-vol'");
  // Process id, client number and the running seq together keep the inserted file ids distinct
  // between clients and between processes running at once.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(id) + "-";
  long seq = 0;
  Bind one(1), upd(6), two(2);
  // Room for 65536 latencies up front, so the vector seldom grows inside the timed window.
  lat.reserve(1 << 16);
  // Comes after all connecting and preparing, since Raw opens the window once every client has
  // counted itself here.
  ready.fetch_add(1);
  while (!start.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Checked between requests only, so a request under way when stop is set still finishes and is
  // counted. Relaxed order is enough: the latencies pass to Raw through the thread join.
  while (!stop.load(std::memory_order_relaxed)) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    if (route.name == "get_metadata") {
      one.Text(0, Id("m", static_cast<int>(rng() % kMetaFiles)));
      ok = meta.Run(one);
    } else if (route.name == "put_metadata") {
      one.Text(0, Id("d", 1));
      ok = check.Run(one);
      const std::string f = Id("u", static_cast<int>(rng() % kPutFiles));
      one.Text(0, f);
      // Each step runs only if the ones before it succeeded, so a failed put counts as one error.
      ok = ok && check.Run(one);
      upd.Int(0, std::stoll(tier));
      upd.Text(1, Id("d", 1));
      // The changing name gives a client's repeated updates of one row a new value to write.
      upd.Text(2, "name-" + std::to_string(seq));
      upd.Int(3, 1);
      upd.Text(4, "{\"k\":\"v\",\"n\":2}");
      upd.Text(5, f);
      ok = ok && update.Run(upd);
    } else if (route.name == "get_chunkinfo") {
      one.Text(0, Id("c", static_cast<int>(rng() % kChunkFiles)));
      ok = chunks.Run(one);
    } else if (route.name == "delete") {
      // The id names no seeded file: this route only inserts a mark, and a fresh id each time
      // keeps the marks apart.
      two.Text(0, "e2eb-raw-del-" + tag + std::to_string(seq));
      two.Text(1, Now());
      ok = watch.Run(two);
    } else if (route.name == "commit") {
      const std::string file = "e2eb-raw-" + tag + std::to_string(seq);
      // A single row relies on autocommit; more rows get a transaction, so that a failed batch
      // takes the earlier ones back.
      if (route.chunks > 1) ok = mysql_query(m, "START TRANSACTION") == 0;
      // Batches of 64 rows, the rest in falling powers of two, as the
      // service sends them.
      for (int from = 0; from < route.chunks && ok;) {
        // For 100 chunks the batches are 64, 32 and 4 rows. Size drops in step with n, so it stays
        // the slot of the statement that takes n rows, and n cannot fall below 1 while rows
        // remain.
        size_t n = kMaxInsertRows, size = kInsertSizes - 1;
        while (n > static_cast<size_t>(route.chunks - from)) n >>= 1, --size;
        Bind& args = insertArgs[size];
        for (size_t i = 0; i < n; ++i) {
          args.Text(3 * i, file);
          args.Text(3 * i + 1, ChunkID(from + static_cast<int>(i)));
          // Offsets count from 1 across the whole file, not per batch, as in the seeded rows.
          args.Int(3 * i + 2, from + static_cast<long long>(i) + 1);
        }
        ok = inserts[size]->Run(args);
        from += static_cast<int>(n);
      }
      // The commit itself can fail, so its result decides. After a failed batch the rollback runs
      // and the comma expression yields false.
      if (route.chunks > 1) ok = ok ? mysql_commit(m) == 0 : (mysql_rollback(m), false);
    } else if (route.name == "getfilepath") {
      std::string at = Id("p", route.depth);
      for (int d = 0; d < route.depth && ok; ++d) {
        one.Text(0, at);
        ok = parent.Run(one);
        // The next id is computed, because Stmt::Run throws the rows away. Depth 3 asks for p-3,
        // then d-2 (3 - 1 - 0), then d-1, and stops at root.
        at = d + 1 < route.depth ? Id("d", route.depth - 1 - d) : "root";
      }
    } else {
      Die("unknown route " + route.name);
    }
    if (!ok) errors.fetch_add(1);
    ++seq;
    // Failed requests are recorded as well, so they count in the rate and the percentiles.
    lat.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
  }
  mysql_close(m);
}

// User and system time of the whole process, all threads together, so Raw takes the difference of
// two readings.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Raw(const std::string& route_text, int clients, double secs) {
  const Route route = ParseRoute(route_text);
  // One vector per client, all made before the first thread starts, so each thread fills its own
  // without a lock.
  std::vector<std::vector<uint32_t>> lat(clients);
  std::atomic<long> errors{0};
  std::atomic<int> ready{0};
  std::atomic<bool> start{false}, stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] { Client(route, i, stop, lat[i], errors, ready, start); });
  }
  // The window opens once every client is connected and prepared.
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  // Both readings come before start is set, which leaves connecting and preparing out of the
  // figures.
  const double c0 = CpuSeconds();
  start.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(secs * 1000)));
  stop.store(true);
  for (auto& t : threads) t.join();
  // Taken after the joins, so the time includes the last requests that ran past stop, just as
  // their count does.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - c0;
  std::vector<uint32_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const size_t n = all.size();
  // Picks from the sorted list by position: 1000 samples at 0.50 give index 500. The cap at n - 1
  // keeps the index inside, and no samples give 0.
  auto pct = [&](double p) { return n ? all[std::min(n - 1, static_cast<size_t>(p * n))] : 0u; };
  // The CPU figure covers this client process, not the database server.
  std::printf("%.1f %u %u %.1f %ld\n", n / wall, pct(0.50), pct(0.99), n ? cpu * 1e6 / n : 0.0, errors.load());
  return 0;
}

int Level(int argc, char** argv) {
  auto cur = czk::GetConfigParam("loglevel");
  if (!cur) Die("loglevel: " + tazuerr::Text(cur.error()));
  // The old level is printed before any change, so a caller can keep it and set it back.
  std::printf("%s\n", cur->c_str());
  if (argc > 2) {
    if (tazuerr::Err e = czk::SetConfigParam("loglevel", argv[2])) Die("set loglevel: " + tazuerr::Text(e));
  }
  return 0;
}

int Events(const std::string& bootstrap) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  conf->set("log_level", "0", err);
  // The producer serves only as a client handle for the watermark query; nothing is sent through
  // it.
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), err));
  if (!p) Die("kafka: " + err);
  int64_t lo = 0, hi = 0;
  // The first asks can fail while the client learns the cluster; a topic
  // that never appears means no event was sent yet.
  RdKafka::ErrorCode rc = RdKafka::ERR_NO_ERROR;
  for (int i = 0; i < 50; ++i) {
    // Asks about partition 0 alone. Each try may wait 5 seconds, so 50 failing tries can take a
    // little over four minutes.
    rc = p->query_watermark_offsets("ReportingEvents", 0, &lo, &hi, 5000);
    if (rc == RdKafka::ERR_NO_ERROR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (rc != RdKafka::ERR_NO_ERROR) {
    std::fprintf(stderr, "e2e_bench: watermark of ReportingEvents: %s\n", RdKafka::err2str(rc).c_str());
    // After the last failed try the count is printed as 0 and the exit code stays 0; only the
    // message on standard error tells this from an empty topic.
    hi = 0;
  }
  std::printf("%lld\n", static_cast<long long>(hi));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: e2e_bench seed | raw ROUTE CLIENTS SECS | level [NAME] | events BOOTSTRAP");
  const std::string cmd = argv[1];
  if (cmd == "seed") return Seed();
  // Raw and events need their exact argument counts; a wrong count falls through to the error at
  // the end, just like an unknown command.
  if (cmd == "raw" && argc == 5) return Raw(argv[2], std::stoi(argv[3]), std::stod(argv[4]));
  if (cmd == "level") return Level(argc, argv);
  if (cmd == "events" && argc == 3) return Events(argv[2]);
  Die("bad arguments");
}
