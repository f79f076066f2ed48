// Faults while the service serves, each against the whole process: the
// database killed with -9 and restarted, or hung, under committing clients;
// Kafka killed under load; ZooKeeper stopped with its data kept or wiped; a
// stop signal under load; and thousands of idle connections with a slow
// sender. The database and ZooKeeper are the tests' own, and what the service
// stored is read back with SQL on that database. Each test prints its figures
// on a "figures:" line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "microservices/metadata/service_fixture.h"
#include "shared/czk/czk.h"
#include "shared/zk/private_zk.h"
#include "shared/sqldb/sqldb.h"
#include "support/private_db.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using servicetest::Service;
using servicetest::ServiceTest;
using servicetest::Token;

constexpr char kCommitDB[] = "/api/v1/objects/upload_chunk/commit_db";
constexpr char kCommit[] = "/api/v1/objects/upload_chunk/commit";
constexpr char kChunkInfo[] = "/api/v1/objects/get_chunkinfo";
constexpr char kAlive[] = "/api/v1/metadata/isalive";
constexpr char kUpdateMox[] = "/api/v1/metadata/updatemetadatamox";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Outcome {
  bool connected = false;
  bool sent = false;
  int status = 0;  // 0: no reply
  std::string body;
  Clock::time_point sent_at;  // when the request (without a held last byte) was sent
  Clock::duration took{};
};

// One POST on a fresh connection; the reply read to its end or until limit.
// With hold, the last byte of the request follows the rest after that pause
// (the server is reading the request meanwhile).
Outcome Post(const std::string& path, const std::string& body, const std::string& token, Clock::duration limit = 90s,
             Clock::duration hold = {}) {
  Outcome o;
  o.sent_at = Clock::now();
  const auto start = Clock::now();
  const int fd = testsupport::ConnectLoopback(8080);
  if (fd < 0) return o;
  o.connected = true;
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t off = 0;
  const size_t first = hold == Clock::duration{} ? req.size() : req.size() - 1;
  while (off < first) {
    const ssize_t n = send(fd, req.data() + off, first - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  o.sent_at = Clock::now();
  if (off == first && first < req.size()) {
    std::this_thread::sleep_for(hold);
    if (send(fd, req.data() + first, 1, MSG_NOSIGNAL) == 1) ++off;
  }
  o.sent = off == req.size();
  std::string in;
  char buf[16384];
  while (o.sent) {
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  o.took = Clock::now() - start;
  if (in.size() >= 12 && in.compare(0, 5, "HTTP/") == 0) {
    o.status = std::atoi(in.c_str() + 9);
    const size_t e = in.find("\r\n\r\n");
    if (e != std::string::npos) o.body = in.substr(e + 4);
  }
  return o;
}

// A commit of one chunk (offsets start at 1).
std::string CommitBody(const std::string& chunk, int n) {
  return nlohmann::json{{"jobid", 1}, {"fileid", ""}, {"entries", {{{"chunkid", chunk}, {"offset", n + 1}}}}}.dump();
}

long StatusFigure(pid_t pid, const std::string& name) { return servicetest::ProcStatus(pid, name); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void RaiseFdLimit() { servicetest::RaiseDescriptorLimit(); }

// The id of chunk n (1-based) of the seeded store, and of its object.
std::string ChunkId(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "10000000-0000-4000-8000-%012d", n);
  return b;
}
constexpr int kSeededChunks = 40000;
// Seeded chunks beyond the clients' (ChunkId(kSeededChunks + 1) on), for
// commits a test starts on its own.
constexpr int kOwnChunks = 16;

class FaultTest : public ServiceTest {
 protected:
  // A private database for the service, its schema made by the service's
  // start, seeded with kSeededChunks + kOwnChunks chunks (each with its
  // object) for the commits to name; then the service serving on it.
  void StartOnPrivateDb() {
    std::string why;
    db_ = testsupport::PrivateMariaDB::Start(*rig_, {}, &why);
    ASSERT_NE(db_, nullptr) << why;
    SetEnv("DB_URI", "127.0.0.1:" + std::to_string(db_->port()));
    service_ = std::make_unique<Service>(root_, env_);
    ASSERT_TRUE(WaitServing(*service_)) << service_->Log();
    const std::string n = std::to_string(kSeededChunks + kOwnChunks);
    for (const std::string& sql :
         {std::string(
              "INSERT INTO ORVEXCore.core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
              "usecount) SELECT CONCAT('00000000-0000-4000-8000-', LPAD(seq, 12, '0')), 1, 1, 'b', 1, 'h', 0, 1 "
              "FROM seq_1_to_") +
              n,
          std::string("INSERT INTO ORVEXCore.core_chunk_journal (chunkid, objectid) SELECT "
                      "CONCAT('10000000-0000-4000-8000-', LPAD(seq, 12, '0')), "
                      "CONCAT('00000000-0000-4000-8000-', LPAD(seq, 12, '0')) FROM seq_1_to_") +
              n}) {
      std::string out;
      // Only what the commits read: the objects' tier and account rows are
      // left out (checked by no commit), so the seeding session skips the
      // foreign key checks.
      ASSERT_TRUE(db_->Sql("USE ORVEXCore; SET SESSION foreign_key_checks = 0; " + sql, &out)) << sql << "\n" << out;
    }
  }

  std::unique_ptr<testsupport::PrivateMariaDB> db_;
  std::unique_ptr<Service> service_;
};

// The file journal's rows as the database holds them, read with SQL on the
// private database rather than through the service.
struct Journal {
  std::map<std::pair<std::string, std::string>, int> rows;  // (file id, chunk id) -> rows
  std::map<std::string, int> per_chunk;
  std::string error;

  bool Read(const testsupport::PrivateMariaDB& db) {
    std::string out;
    if (!db.Sql("SELECT fileid, chunkid FROM ORVEXCore.core_file_journal", &out)) {
      error = out;
      return false;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      ++rows[{line.substr(0, tab), line.substr(tab + 1)}];
      ++per_chunk[line.substr(tab + 1)];
    }
    return true;
  }
  int Count(const std::string& file, const std::string& chunk) const {
    const auto it = rows.find({file, chunk});
    return it == rows.end() ? 0 : it->second;
  }
  long ChunksInTwoRows() const {
    return std::count_if(per_chunk.begin(), per_chunk.end(), [](const auto& c) { return c.second > 1; });
  }
};

// One commit as the clients saw it: when it went out, when its reply (or the
// end of waiting) came, the status (0: no reply) and the file id answered.
struct Commit {
  Clock::time_point start, end;
  int status = 0;
  std::string file, chunk;
  bool own = false;  // one of the test's own, not a client's
};

// When the database at port takes a login and answers a statement again,
// tried every 10 ms until then: the start of the last try it refused, and the
// end of the first it answered. Nothing if it does not answer by until.
struct Return {
  Clock::time_point refused, answered;
};
std::optional<Return> AwaitAnswer(const testsupport::Rig& rig, int port, Clock::time_point until) {
  sqldb::Options o;
  o.connection_string = "DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=" + std::to_string(port) + ";" +
                        sqldb::Attr("UID", rig.Value("TAZU_DB_USER")) + sqldb::Attr("PWD", rig.Value("TAZU_DB_PASS"));
  o.login_timeout = 1s;
  o.max_idle = 0;
  Return r{Clock::now(), {}};
  while (Clock::now() < until) {
    const auto tried = Clock::now();
    auto db = sqldb::DB::Open(o);
    if (db && (*db)->Ping() == nullptr) {
      r.answered = Clock::now();
      return r;
    }
    r.refused = tried;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The database's outages: killed with -9 and restarted (connections fail at
// once, so requests are refused), or hung with SIGSTOP (connections stay open
// and nothing answers; no store statement has a deadline, so the requests
// wait for the database and are answered once it goes on).
struct DbOutage {
  const char* name;
  bool hang;
  Clock::duration length;
};

// Named by the case, so ctest's test names stay the same from build to build.
void PrintTo(const DbOutage& o, std::ostream* os) { *os << o.name; }

class DatabaseOutageTest : public FaultTest, public testing::WithParamInterface<DbOutage> {};

// Clients commit before, during and after the outage. No request waits much
// past the database's return; refusals come only while the database is
// gone; the service answers 200 soon after the database answers again; and
// every commit answered 200 is in the journals once, as SQL on the database
// shows.
TEST_P(DatabaseOutageTest, EveryRequestEndsAndServingResumesWithTheDatabase) {
  const DbOutage& outage = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  testsupport::PrivateMariaDB* db = db_.get();
  std::string why;

  const std::string token = Token("server");
  // How long after the database answers again a request may still wait,
  // beyond what the machine makes a commit take in this run: the longest
  // commit before the outage, with the same clients on the same machine,
  // twice over (the one caught at the return, and its own).
  constexpr auto kSlack = 250ms;
  const std::string path = kCommitDB;
  std::mutex mu;
  std::vector<Commit> commits;  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  // 16 clients, each committing about 50 times a second.
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < kSeededChunks / 16; ++i) {
        std::this_thread::sleep_for(20ms);
        Commit c;
        c.chunk = ChunkId(t * (kSeededChunks / 16) + i + 1);
        c.start = Clock::now();
        // The client waits well past the outage, so a late reply is seen.
        Outcome o = Post(path, CommitBody(c.chunk, i), token, 30s);
        c.end = Clock::now();
        c.status = o.status;
        if (o.status == 200) {
          nlohmann::json j = nlohmann::json::parse(o.body, nullptr, false);
          c.file = j.is_object() ? j.value("fileid", "") : "";
        }
        std::lock_guard<std::mutex> g(mu);
        commits.push_back(std::move(c));
      }
    });
  }
  // Commits of the test's own, started while the database is killed: two
  // at each of 0.5, 1.5, 2.5 and 3.5 s into the outage, whatever the clients
  // have in flight then.
  constexpr int kOwnCommits = 8;
  static_assert(kOwnCommits <= kOwnChunks);
  std::vector<std::thread> own;
  auto finish = [&] {
    stop = true;
    for (auto& c : clients) c.join();
    for (auto& c : own) c.join();
    clients.clear();
    own.clear();
  };
  std::this_thread::sleep_for(3s);
  const auto out_at = Clock::now();
  if (outage.hang) {
    db->Freeze();
  } else {
    db->Kill();
  }
  // From here the killed database applies nothing until it takes logins
  // again.
  const auto killed_at = Clock::now();
  if (!outage.hang) {
    for (int k = 0; k < kOwnCommits; ++k) {
      own.emplace_back([&, k] {
        std::this_thread::sleep_until(killed_at + 500ms + (k / 2) * 1s);
        Commit c;
        c.own = true;
        c.chunk = ChunkId(kSeededChunks + k + 1);
        c.start = Clock::now();
        Outcome o = Post(path, CommitBody(c.chunk, k), token, 30s);
        c.end = Clock::now();
        c.status = o.status;
        if (o.status == 200) {
          nlohmann::json j = nlohmann::json::parse(o.body, nullptr, false);
          c.file = j.is_object() ? j.value("fileid", "") : "";
        }
        std::lock_guard<std::mutex> g(mu);
        commits.push_back(std::move(c));
      });
    }
  }
  std::this_thread::sleep_for(outage.length);
  // The database answers again from back_at on; a killed one surely did not
  // before gone_until (it refused a login then). The restart returns only a
  // while after it takes logins, so the return is watched on its own.
  Clock::time_point back_at, gone_until;
  if (outage.hang) {
    db->Thaw();
    back_at = gone_until = Clock::now();
  } else {
    // The server dies with the thread that started it: restarted here,
    // watched from another thread.
    auto watch = std::async(std::launch::async, [&] { return AwaitAnswer(*rig_, db->port(), Clock::now() + 120s); });
    const bool restarted = db->Restart(&why);
    const std::optional<Return> r = watch.get();
    if (!restarted || !r) finish();
    ASSERT_TRUE(restarted) << why;
    ASSERT_TRUE(r.has_value()) << "the restarted database did not answer";
    back_at = r->answered;
    gone_until = r->refused;
    std::printf("figures: the database answered %.0f ms after the restart began, the restart returned %.0f ms after "
                "that\n",
                Ms(back_at - (killed_at + outage.length)), Ms(Clock::now() - back_at));
  }
  auto first_ok = [&]() -> std::optional<Clock::time_point> {
    std::lock_guard<std::mutex> g(mu);
    std::optional<Clock::time_point> first;
    for (const Commit& c : commits) {
      if (c.status == 200 && c.end >= back_at && (!first || c.end < *first)) first = c.end;
    }
    return first;
  };
  for (const auto until = back_at + 10s; !first_ok() && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(4s);
  finish();

  const std::optional<Clock::time_point> ok_again = first_ok();
  ASSERT_TRUE(ok_again.has_value()) << "no 200 after the database came back";
  struct Phase {
    long answered = 0, refused = 0, unanswered = 0;
    std::string first_refusal;
  } before, during, between, after;
  // The longest wait past the later of a request's start and the database's
  // return, and the requests that waited out the hang.
  double longest_past_return_ms = 0;
  double longest_before_ms = 0;
  long waited_out = 0;
  for (const Commit& c : commits) {
    Phase& p = c.end < out_at ? before : c.end < back_at ? during : c.end < *ok_again + 1s ? between : after;
    if (&p == &before) longest_before_ms = std::max(longest_before_ms, Ms(c.end - c.start));
    if (c.status == 200) {
      ++p.answered;
    } else if (c.status != 0) {
      if (p.refused++ == 0) p.first_refusal = std::to_string(c.status);
    } else {
      ++p.unanswered;
    }
    longest_past_return_ms = std::max(longest_past_return_ms, Ms(c.end - std::max(c.start, back_at)));
    if (c.start < back_at - 1s && c.end >= back_at && c.status == 200) ++waited_out;
  }

  // The journals as the database has them: each acknowledged commit's row
  // once, and no chunk in two rows.
  Journal journal;
  ASSERT_TRUE(journal.Read(*db)) << journal.error;
  long acked = 0, found_once = 0;
  std::vector<std::string> wrong;
  for (const Commit& c : commits) {
    if (c.status != 200) continue;
    ++acked;
    if (journal.Count(c.file, c.chunk) == 1) {
      ++found_once;
    } else if (wrong.size() < 5) {
      wrong.push_back(c.file + " " + c.chunk + ": " + std::to_string(journal.Count(c.file, c.chunk)) + " rows");
    }
  }
  const long doubled = journal.ChunksInTwoRows();
  // A refusal says the commit was not made: nothing of a refused commit is
  // stored.
  long refused_yet_stored = 0;
  for (const Commit& c : commits) refused_yet_stored += c.status == 429 && journal.per_chunk.count(c.chunk) ? 1 : 0;

  const double serve_again_ms = Ms(*ok_again - back_at);
  std::printf("figures: %s for %.0f s: %ld commits acknowledged, %ld of them once in the journals, %ld chunks in "
              "two rows; refused/unanswered %ld/%ld before, %ld/%ld during, %ld/%ld in the second after the first "
              "200, %ld/%ld later (%ld answered later); %ld waited out the outage; longest wait past the "
              "database's return %.0f ms (longest commit before the outage %.0f ms); 200 again %.0f ms after the "
              "database answered\n",
              outage.name, std::chrono::duration<double>(outage.length).count(), acked, found_once, doubled,
              before.refused, before.unanswered, during.refused, during.unanswered, between.refused, between.unanswered,
              after.refused, after.unanswered, after.answered, waited_out, longest_past_return_ms, longest_before_ms,
              serve_again_ms);
  EXPECT_GT(before.answered, 0);
  EXPECT_EQ(before.refused + before.unanswered, 0) << "refused before the outage: " << before.first_refusal;
  if (outage.hang) {
    // Held, not refused: each request caught by the hang is answered 200.
    EXPECT_EQ(during.refused, 0) << "refused while the database hung: " << during.first_refusal;
    EXPECT_GT(waited_out, 0) << "the hang was not seen";
  } else {
    // Every commit started while the database was gone (the test's own
    // among them) is answered: 200 only once the database answered again
    // (held until its outcome was known; its row once, checked above), or
    // 429 with nothing of it stored.
    long started = 0, own_started = 0, held = 0, refused = 0;
    std::vector<std::string> wrongly;
    for (const Commit& c : commits) {
      if (c.start < killed_at || c.start >= gone_until) continue;
      ++started;
      own_started += c.own ? 1 : 0;
      const auto stored = journal.per_chunk.find(c.chunk);
      const int rows = stored == journal.per_chunk.end() ? 0 : stored->second;
      if (c.status == 200 && c.end >= gone_until) {
        ++held;
      } else if (c.status == 429 && rows == 0) {
        ++refused;
      } else if (wrongly.size() < 5) {
        wrongly.push_back(c.chunk + ": " + (c.status ? std::to_string(c.status) : std::string("no reply")) + " " +
                          std::to_string(Ms(c.end - gone_until)) + " ms after the database's return, " +
                          std::to_string(rows) + " rows");
      }
    }
    std::printf("figures: %ld commits started while the database was gone (%ld of the test's own): %ld held and "
                "answered 200 after its return, %ld refused with 429\n",
                started, own_started, held, refused);
    EXPECT_EQ(own_started, kOwnCommits) << "the test's own commits did not start while the database was gone";
    EXPECT_EQ(held + refused, started) << testing::PrintToString(wrongly);
  }
  EXPECT_EQ(during.unanswered + between.unanswered + after.unanswered, 0);
  EXPECT_GT(after.answered, 0);
  EXPECT_EQ(after.refused, 0) << "refused a second after serving again: " << after.first_refusal;
  EXPECT_LT(longest_past_return_ms, Ms(kSlack) + 2 * longest_before_ms)
      << "a request waited on after the database returned";
  EXPECT_LT(serve_again_ms, 2000.0);
  EXPECT_EQ(found_once, acked) << testing::PrintToString(wrong);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(refused_yet_stored, 0) << "commits answered 429 were stored";
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Outages, DatabaseOutageTest,
                         testing::Values(DbOutage{"killed -9 and restarted", false, 5s},
                                         DbOutage{"hung (SIGSTOP)", true, 6s}),
                         [](const testing::TestParamInfo<DbOutage>& i) {
                           return std::string(i.param.hang ? "HungWithSigstop" : "KilledAndRestarted");
                         });

TEST_F(FaultTest, StopSignalUnderLoadAnswersEveryRequestInFlight) {
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  const std::string token = Token("server");
  // Every request holds its last byte back for 400 ms, so at any moment most
  // of the 32 clients' requests are being read by the server. One whose head
  // went out 200 ms or more before the signal was in flight at the signal:
  // long accepted and being read (a connection still in the listen queue a
  // moment before the signal may be reset, and is not counted). Each of those
  // must be answered 200 and its rows be in the journal after the exit.
  constexpr auto kHold = 400ms;
  constexpr auto kMargin = 200ms;
  std::atomic<bool> stop{false};
  std::atomic<bool> signalled{false};
  Clock::time_point signal_at;
  std::mutex mu;
  long in_flight = 0, before = 0;
  std::vector<Commit> answered_in_flight;
  std::vector<std::string> lost;
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t) {
    clients.emplace_back([&, t] {
      // Spread the clients over one hold so they do not run in step.
      std::this_thread::sleep_for(t * kHold / 32);
      for (int i = 0; !stop.load() && i < kSeededChunks / 32; ++i) {
        Commit c;
        c.chunk = ChunkId(t * (kSeededChunks / 32) + i + 1);
        Outcome o = Post(kCommitDB, CommitBody(c.chunk, i), token, 90s, kHold);
        std::lock_guard<std::mutex> g(mu);
        if (!signalled.load()) {
          if (o.status == 200) ++before;
        } else if (o.connected && o.sent_at + kMargin <= signal_at) {
          ++in_flight;
          if (o.status == 200) {
            nlohmann::json j = nlohmann::json::parse(o.body, nullptr, false);
            c.file = j.is_object() ? j.value("fileid", "") : "";
            c.status = o.status;
            answered_in_flight.push_back(std::move(c));
          } else if (lost.size() < 5) {
            lost.push_back("status " + std::to_string(o.status) + " after " + std::to_string(Ms(o.took)) +
                           " ms, sent " + std::to_string(Ms(signal_at - o.sent_at)) + " ms before the signal");
          }
        }
        if (!o.connected) return;  // the listener has closed
      }
    });
  }
  std::this_thread::sleep_for(3s);
  {
    std::lock_guard<std::mutex> g(mu);
    signal_at = Clock::now();
    signalled = true;
  }
  s.Signal(SIGTERM);
  const int status = s.Wait(60s);
  const double stop_ms = Ms(Clock::now() - signal_at);
  stop = true;
  for (auto& c : clients) c.join();

  // The rows of the commits answered in flight, once each, after the exit.
  Journal journal;
  ASSERT_TRUE(journal.Read(*db_)) << journal.error;
  long stored = 0;
  std::vector<std::string> missing;
  for (const Commit& c : answered_in_flight) {
    if (journal.Count(c.file, c.chunk) == 1) {
      ++stored;
    } else if (missing.size() < 5) {
      missing.push_back(c.file + " " + c.chunk + ": " + std::to_string(journal.Count(c.file, c.chunk)) + " rows");
    }
  }
  std::printf("figures: %ld answered before the signal, %ld in flight at the signal, %zu of them answered 200 "
              "and %ld of those in the journal once; exit %d after %.0f ms\n",
              before, in_flight, answered_in_flight.size(), stored, status, stop_ms);
  EXPECT_GT(before, 0);
  EXPECT_GT(in_flight, 0);
  EXPECT_EQ(static_cast<long>(answered_in_flight.size()), in_flight) << testing::PrintToString(lost);
  EXPECT_EQ(stored, static_cast<long>(answered_in_flight.size())) << testing::PrintToString(missing);
  EXPECT_EQ(status, 0) << s.Log().substr(0, 4000);
  EXPECT_LT(stop_ms, 15000.0);
}

// 2000 connections that never send a byte and one request head trickling in
// a byte a second. The server holds them all (each idle one is closed at the
// 30 s idle deadline, so it was accepted and timed) at little memory and no
// thread each, the slow sender is cut at its 30 s read deadline, and health
// checks are served meanwhile.
TEST_F(FaultTest, IdleConnectionsAndASlowSender) {
  RaiseFdLimit();
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  constexpr int kIdle = 2000;
  const long threads_before = StatusFigure(s.Pid(), "Threads"), rss_before = StatusFigure(s.Pid(), "VmRSS");
  std::vector<pollfd> idle;
  std::vector<Clock::time_point> opened, ended(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    const int fd = testsupport::ConnectLoopback(8080);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(pollfd{fd, POLLIN, 0});
    opened.push_back(Clock::now());
  }
  // Each idle connection's end: EOF (or a reset) from the server.
  std::thread watcher([&] {
    int left = kIdle;
    std::vector<pollfd> fds = idle;
    while (left > 0 && Clock::now() - opened.front() < 45s) {
      if (poll(fds.data(), fds.size(), 200) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char b[256];
        if (recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;  // bytes, not an end
        ended[i] = Clock::now();
        fds[i].fd = -1;
        --left;
      }
    }
  });
  // The slow sender: a request head that trickles in, one byte a second.
  const int slow = testsupport::ConnectLoopback(8080);
  ASSERT_GE(slow, 0);
  const auto slow_start = Clock::now();
  const std::string head = "POST /api/v1/metadata/isalive HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  ASSERT_EQ(send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> cut{false};
  double cut_after_s = 0;
  std::thread sender([&] {
    while (Clock::now() - slow_start < 60s) {
      if (send(slow, "a", 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{slow, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        char b[256];
        const ssize_t n = recv(slow, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) break;
      }
    }
    cut_after_s = std::chrono::duration<double>(Clock::now() - slow_start).count();
    cut = true;
  });
  // Others are served meanwhile; the process is measured 5 s in, with every
  // connection open.
  long served = 0, tries = 0, threads_open = -1, rss_open = -1;
  double worst_ms = 0;
  while (!cut.load() && Clock::now() - slow_start < 60s) {
    Outcome o = Post(kAlive, "", "", 10s);
    ++tries;
    if (o.status == 200) ++served;
    worst_ms = std::max(worst_ms, Ms(o.took));
    if (threads_open < 0 && Clock::now() - slow_start >= 5s) {
      threads_open = StatusFigure(s.Pid(), "Threads");
      rss_open = StatusFigure(s.Pid(), "VmRSS");
    }
    std::this_thread::sleep_for(500ms);
  }
  sender.join();
  watcher.join();
  close(slow);
  long closed = 0;
  double first_end_s = 1e9, last_end_s = 0;
  for (int i = 0; i < kIdle; ++i) {
    close(idle[i].fd);
    if (ended[i] == Clock::time_point{}) continue;
    ++closed;
    const double after = std::chrono::duration<double>(ended[i] - opened[i]).count();
    first_end_s = std::min(first_end_s, after);
    last_end_s = std::max(last_end_s, after);
  }
  std::printf("figures: %d idle connections, %ld closed by the server %.1f to %.1f s after their connect; threads "
              "%ld before, %ld with all open; RSS %ld KiB before, %ld KiB with all open; %ld of %ld health checks "
              "served (slowest %.0f ms); slow sender cut after %.1f s\n",
              kIdle, closed, first_end_s, last_end_s, threads_before, threads_open, rss_before, rss_open, served, tries,
              worst_ms, cut_after_s);
  EXPECT_EQ(closed, kIdle) << "idle connections the server never closed";
  EXPECT_GE(first_end_s, 29.5);
  EXPECT_LE(last_end_s, 32.0);
  EXPECT_LE(threads_open, threads_before + 8) << "threads grow with idle connections";
#if !defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the figure is the sanitizer's own (its shadow and
  // per-thread caches); the bound is for the service's memory.
  EXPECT_LT(rss_open - rss_before, 6 * 1024) << "memory per idle connection";
#endif
  EXPECT_EQ(served, tries);
  // 134 ms seen alone, 547 ms beside the other tests and 591 ms under
  // ThreadSanitizer; a thread per connection took 3.9 s.
  EXPECT_LT(worst_ms, 1500.0);
  EXPECT_GE(cut_after_s, 29.5);
  EXPECT_LE(cut_after_s, 32.0);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

// A request sent on a connection of its own, its reply read later.
struct Pending {
  std::unique_ptr<testsupport::Client> conn;
  bool sent = false;
};
std::string Request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
Pending Send(const std::string& request) {
  Pending p;
  p.conn = std::make_unique<testsupport::Client>(8080);
  p.sent = p.conn->connected() && p.conn->Send(request);
  return p;
}

// The most threads the process had between Start and Stop, sampled from /proc.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid) : pid_(pid) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), StatusFigure(pid_, "Threads"));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  long Stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
    }
    return peak_.load();
  }
  ~ThreadPeak() { Stop(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

// The process's threads once they have stayed the same for a while.
long SettledThreads(pid_t pid) {
  long last = StatusFigure(pid, "Threads");
  for (int same = 0, i = 0; same < 10 && i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    const long now = StatusFigure(pid, "Threads");
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Occurrences of text in log from offset from on.
long Occurrences(const std::string& log, const std::string& text, size_t from) {
  long n = 0;
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// With the database hung and 30 store requests waiting for it (10 of them in
// the store's places, the rest in line), what the chain refuses without the
// store is still answered: no token, a forged token, the wrong method, a body
// that is not JSON; the health check too. Every waiting request is answered
// once the database goes on, with the reply a request that did not wait
// gets (the Date aside), whether it ran in a store place or after the line.
TEST_F(FaultTest, RefusalsThatNeedNoStoreAreAnsweredWhileTheDatabaseHangs) {
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  const std::string token = Token("server");
  const std::string get = "/api/v1/objects/get_metadata";
  db_->Freeze();
  std::vector<Pending> waiting;
  for (int i = 0; i < 30; ++i) {
    waiting.push_back(Send(Request("POST", get, "{\"fileid\":\"fault-hang\"}", token)));
    ASSERT_TRUE(waiting.back().sent);
  }
  // The waiting requests are read and in the store or in line.
  std::this_thread::sleep_for(1s);
  // The signature's first character changed: every bit of it is signature
  // (the last one's low bits are padding the decoder ignores, so changing
  // that one may leave the token genuine).
  std::string forged = token;
  char& c = forged[forged.rfind('.') + 1];
  c = c == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string code;  // of the error body, "" for none
  };
  const std::vector<Case> cases = {
      {"no token", Request("POST", get, "{\"fileid\":\"x\"}", ""), 401, "ErrTokenInvalidOrExpired"},
      {"forged token", Request("POST", get, "{\"fileid\":\"x\"}", forged), 401, "ErrTokenInvalidOrExpired"},
      {"GET", Request("GET", get, "", token), 405, ""},
      {"not JSON", Request("POST", get, "not json", token), 400, "ErrInvalidInputFormat"},
      {"not JSON, commit", Request("POST", kCommit, "{", token), 400, "ErrInvalidInputFormat"},
      {"health check", Request("POST", kAlive, "", ""), 200, ""},
  };
  std::string took;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    Pending p = Send(c.request);
    ASSERT_TRUE(p.sent);
    auto r = p.conn->Read(10s);
    took += std::string(c.name) + " " + std::to_string(static_cast<long>(Ms(Clock::now() - t0))) + " ms, ";
    ASSERT_TRUE(r.has_value()) << "no reply while the store hangs";
    EXPECT_EQ(r->status, c.status);
    if (!c.code.empty()) {
      nlohmann::json j = r->Json();
      EXPECT_EQ(j.is_object() ? j["error"].value("code", "") : "", c.code) << r->body;
    }
  }
  db_->Thaw();
  // A reply, its Date line left out.
  auto dateless = [](const testsupport::HttpReply& r) {
    std::string head = r.head;
    const size_t at = head.find("\r\nDate: ");
    if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
    return head + "\n" + r.body;
  };
  std::vector<testsupport::HttpReply> replies;
  for (Pending& p : waiting) {
    if (auto r = p.conn->Read(60s)) replies.push_back(*r);
  }
  // Sent once the line is through: it waits for nothing.
  Pending fresh = Send(Request("POST", get, "{\"fileid\":\"fault-hang\"}", token));
  auto want = fresh.conn->Read(60s);
  ASSERT_TRUE(want.has_value());
  const long answered = static_cast<long>(replies.size());
  const long same = std::count_if(replies.begin(), replies.end(),
                                  [&](const testsupport::HttpReply& r) { return dateless(r) == dateless(*want); });
  std::printf("figures: database hung, 30 store requests waiting: %s; %ld of 30 answered after the thaw, %ld of them "
              "as without a wait (status %d)\n",
              took.c_str(), answered, same, want->status);
  EXPECT_EQ(answered, 30);
  EXPECT_EQ(same, answered) << dateless(*want);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

// 2000 connections each sending a health check at once: none of them may
// block, so none costs a thread; every one is answered 200.
TEST_F(FaultTest, ThousandsOfHealthChecksAtOnceTakeNoThreadEach) {
  RaiseFdLimit();
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  constexpr int kClients = 2000;
  const long idle = SettledThreads(s.Pid());
  std::vector<std::unique_ptr<testsupport::Client>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<testsupport::Client>(8080));
    ASSERT_TRUE(conns.back()->connected()) << "connection " << i;
  }
  ThreadPeak peak(s.Pid());
  const std::string alive = Request("POST", kAlive, "", "");
  for (auto& c : conns) ASSERT_TRUE(c->Send(alive));
  long ok = 0;
  for (auto& c : conns) {
    auto r = c->Read(30s);
    if (r && r->status == 200) ++ok;
  }
  const long most = peak.Stop();
  std::printf("figures: %d health checks at once: %ld answered 200; threads %ld idle, at most %ld (+%ld)\n", kClients,
              ok, idle, most, most - idle);
  EXPECT_EQ(ok, kClients);
  EXPECT_LE(most - idle, 48) << "threads grow with requests that never block";
  conns.clear();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

// With the database hung under a store request, 3 waves of 60
// re-initialisations whose clients give up after 3 s: the first waits on its
// thread for the store request to end, the others wait in line without a
// thread each, the health check is answered meanwhile, and after the thaw
// none of them runs, their clients having gone.
TEST_F(FaultTest, ReinitialisationsWaitWithoutAThreadAndDoNotRunForClientsGone) {
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  const std::string token = Token("server");
  const long idle = SettledThreads(s.Pid());
  ThreadPeak peak(s.Pid());
  std::atomic<bool> done{false};
  std::atomic<long> alive_tries{0}, alive_ok{0};
  std::thread prober([&] {
    while (!done.load()) {
      Outcome o = Post(kAlive, "", "", 5s);
      ++alive_tries;
      if (o.status == 200) ++alive_ok;
      std::this_thread::sleep_for(200ms);
    }
  });
  db_->Freeze();
  Pending store = Send(Request("POST", "/api/v1/objects/get_metadata", "{\"fileid\":\"fault-held\"}", token));
  ASSERT_TRUE(store.sent);
  std::this_thread::sleep_for(500ms);
  const std::string initdb = Request("POST", "/api/v1/metadata/initdb", "", token);
  long sent = 0, answered = 0;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<Pending> clients;
    for (int i = 0; i < 60; ++i) {
      clients.push_back(Send(initdb));
      sent += clients.back().sent ? 1 : 0;
    }
    std::this_thread::sleep_for(3s);
    for (Pending& p : clients) answered += p.conn->Read(0ms).has_value() ? 1 : 0;
  }
  const size_t thaw_mark = s.Log().size();
  db_->Thaw();
  // Whatever was still to run has run or been dropped once a store call
  // after the thaw is answered and a few seconds have passed.
  const bool store_answered = store.conn->Read(60s).has_value();
  const std::string mox = R"({"fileid":"fault-reinit-none","parentid":"root","type":"n"})";
  Outcome after = Post(kUpdateMox, mox, token, 60s);
  std::this_thread::sleep_for(3s);
  done = true;
  prober.join();
  const long most = peak.Stop();
  const long reinits = Occurrences(s.Log(), "Init Core journals succeeded", thaw_mark);
  std::printf("figures: database hung, 3 waves of 60 re-initialisations (%ld sent, %ld answered before their "
              "clients gave up): threads %ld idle, at most %ld (+%ld); %ld of %ld health checks answered; %ld "
              "re-initialisations ran after the thaw; the store request answered %d; a store call after it: %d\n",
              sent, answered, idle, most, most - idle, alive_ok.load(), alive_tries.load(), reinits, store_answered,
              after.status);
  EXPECT_EQ(sent, 180);
  // What the gates let block at once, each on a thread the pool adds to keep
  // its free threads free: every store place (10, METADATA_THREADS unset) and
  // the one re-initialisation; beyond them the free threads themselves (2 by
  // default), which a thread told to leave may still be counted with while
  // its replacement starts. Nothing else here blocks a thread: health checks
  // and requests in line hold none. The ceiling is 32 above the free threads.
  constexpr long kStorePlaces = 10, kReinitPlaces = 1, kFreeThreads = 2;
  EXPECT_LE(most - idle, kStorePlaces + kReinitPlaces + kFreeThreads) << "a thread per waiting re-initialisation";
  EXPECT_EQ(alive_ok.load(), alive_tries.load());
  EXPECT_GT(alive_tries.load(), 0);
  EXPECT_EQ(reinits, 0) << "re-initialisations ran for clients long gone";
  EXPECT_TRUE(store_answered);
  EXPECT_EQ(after.status, 200);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

// With the database hung, 2 store places taken and 50 commits waiting in
// line whose clients close or half-close after 1.5 s: none of those commits
// runs after the thaw (the journal has no row of theirs) and no half-closed
// client gets a reply; the requests in the places and a commit sent after
// the thaw are served.
TEST_F(FaultTest, QueuedRequestsWhoseClientsLeftAreDropped) {
  SetEnv("METADATA_THREADS", "2");
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  const std::string token = Token("server");
  db_->Freeze();
  std::vector<Pending> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(Send(Request("POST", "/api/v1/objects/get_metadata", "{\"fileid\":\"fault-held\"}", token)));
    ASSERT_TRUE(holders.back().sent);
  }
  std::this_thread::sleep_for(500ms);
  constexpr int kGone = 50;
  std::vector<Pending> gone;
  for (int i = 0; i < kGone; ++i) {
    gone.push_back(Send(Request("POST", kCommitDB, CommitBody(ChunkId(i + 1), i), token)));
    ASSERT_TRUE(gone.back().sent);
  }
  std::this_thread::sleep_for(1500ms);
  // The clients give up: every second one half-closes (ends its sending, as
  // `nc -N` does, and waits on for a reply), the others close.
  std::vector<Pending> half;
  for (int i = 1; i < kGone; i += 2) half.push_back(std::move(gone[static_cast<size_t>(i)]));
  for (Pending& p : half) p.conn->CloseSending();
  gone.clear();
  std::this_thread::sleep_for(500ms);
  db_->Thaw();
  long held_answered = 0, half_answered = 0;
  for (Pending& p : holders) held_answered += p.conn->Read(60s).has_value() ? 1 : 0;
  for (Pending& p : half) half_answered += p.conn->Read(1s).has_value() ? 1 : 0;
  // In line behind anything still waiting: answered once the line is through.
  Outcome last = Post(kCommitDB, CommitBody(ChunkId(kGone + 1), kGone), token, 60s);
  Journal journal;
  ASSERT_TRUE(journal.Read(*db_)) << journal.error;
  long ran = 0;
  for (int i = 0; i < kGone; ++i) ran += journal.per_chunk.count(ChunkId(i + 1)) > 0 ? 1 : 0;
  std::printf(
      "figures: database hung, %d queued commits whose clients closed or half-closed after 1.5 s: %ld ran "
      "after the thaw, %ld half-closed answered; %ld of 2 held requests answered; a commit after the thaw: %d\n",
      kGone, ran, half_answered, held_answered, last.status);
  EXPECT_EQ(ran, 0) << "requests ran for clients that had gone";
  EXPECT_EQ(half_answered, 0);
  EXPECT_EQ(held_answered, 2);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(journal.per_chunk.count(ChunkId(kGone + 1)), 1u);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

// The largest receive buffer the kernel may grow a socket's to (the last
// figure of tcp_rmem), or -1.
long MaxReceiveBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
  long lo = -1, def = -1, most = -1;
  in >> lo >> def >> most;
  return most;
}

// With the database hung and the one store place taken, a client whose
// request waits in the store's line pipelines a head far beyond the 1 MiB
// header limit behind it. While its request waits the server reads no more
// of it than that limit (and one read beyond), so what the client gets in is
// bounded by the limit plus the two sockets' buffers; the rest stays with the
// client. After the thaw the held request is answered and the service serves.
TEST_F(FaultTest, WhatAQueuedClientPipelinesIsReadOnlyUpToAHeadsWorth) {
  SetEnv("METADATA_THREADS", "1");
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  const std::string token = Token("server");
  const std::string get = "/api/v1/objects/get_metadata";
  db_->Freeze();
  Pending holder = Send(Request("POST", get, "{\"fileid\":\"fault-held\"}", token));
  ASSERT_TRUE(holder.sent);
  std::this_thread::sleep_for(500ms);
  const int fd = testsupport::ConnectLoopback(8080, 65536);
  ASSERT_GE(fd, 0);
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  const long rcvbuf = MaxReceiveBuffer();
  ASSERT_GT(rcvbuf, 0);
  constexpr long kHeaderLimit = 1 << 20, kOneRead = 65536;
  const long bound = kHeaderLimit + kOneRead + rcvbuf + sndbuf;
  // The waiting request, then a head that never ends.
  std::string bytes = Request("POST", get, "{\"fileid\":\"fault-queued\"}", token);
  bytes += "POST " + get + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ";
  bytes.resize(static_cast<size_t>(bound + (16l << 20)), 'v');
  const long rss_before = StatusFigure(s.Pid(), "VmRSS");
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  // Sent until the server takes nothing more for 2 s.
  size_t in = 0;
  while (in < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + in, bytes.size() - in, MSG_NOSIGNAL);
    if (n > 0) {
      in += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) <= 0) break;
  }
  const long rss_full = StatusFigure(s.Pid(), "VmRSS");
  std::printf("figures: a queued client pipelining %zu bytes: %zu got in (bound %ld: 1 MiB, one read, receive buffer "
              "at most %ld, send buffer %d); service VmRSS %ld kB before, %ld kB after\n",
              bytes.size(), in, bound, rcvbuf, sndbuf, rss_before, rss_full);
  EXPECT_LE(static_cast<long>(in), bound) << "the server read on behind a request waiting in line";
  db_->Thaw();
  EXPECT_TRUE(holder.conn->Read(60s).has_value());
  close(fd);
  EXPECT_EQ(Post(kAlive, "", "", 30s).status, 200);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

// Undo deletes of unknown files from clients on kept-alive connections: each
// is answered after its store task and followed by a file event that needs
// nothing from the store, worth about a kilobyte (the file id is 1000 bytes
// long). Ids come from next, so no two requests name one file.
struct UndoFigures {
  long sent = 0, failed = 0;
  std::vector<double> ms;
};
UndoFigures UndoDeletes(int clients, int per_client, const std::string& token, std::atomic<long>& next) {
  UndoFigures all;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      UndoFigures mine;
      testsupport::KeepAlive conn(8080);
      const std::string pad(1000 - 12, 'f');
      for (int i = 0; i < per_client; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%012ld", next++);
        const std::string body = "{\"fileid\":\"" + std::string(head) + pad + "\",\"runid\":0,\"undotx\":true}";
        const auto t0 = Clock::now();
        const int status = conn.Post("/api/v1/objects/delete", body, token).status;
        mine.ms.push_back(Ms(Clock::now() - t0));
        ++mine.sent;
        if (status != 200) ++mine.failed;
      }
      std::lock_guard<std::mutex> g(mu);
      all.sent += mine.sent;
      all.failed += mine.failed;
      all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
    });
  }
  for (auto& t : ts) t.join();
  return all;
}

// The count of the last "Event backlog full" line in the log, or -1.
long LastDroppedCount(const std::string& log) {
  const std::string marker = "Event backlog full (10000 events waiting to be sent): ";
  const size_t at = log.rfind(marker);
  return at == std::string::npos ? -1 : std::atol(log.c_str() + at + marker.size());
}

// With Kafka killed the events wait at their cap and the rest are dropped
// and counted: replies come as fast as before, memory stays put, and a stop
// signal with the event workers blocked in their sends ends the process with
// status 0 within 15 s.
TEST_F(FaultTest, KafkaKilledLeavesRepliesAndMemoryAloneAndTheStopEnds) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  const std::string token = Token("server");
  std::atomic<long> next{1};
  const UndoFigures healthy = UndoDeletes(8, 100, token, next);
  ASSERT_EQ(healthy.failed, 0) << s.Log().substr(0, 4000);
  // The healthy phase's events reach the cluster before it goes.
  long reached = -1;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    reached = kafka_->Messages();
    if (reached >= healthy.sent) break;
  }
  EXPECT_GE(reached, healthy.sent) << "events did not reach Kafka before the kill";

  kafka_->Kill();
  // Fills the backlog past its cap (10,000)...
  const UndoFigures fill = UndoDeletes(16, 800, token, next);
  const long rss_full = StatusFigure(s.Pid(), "VmRSS");
  // ...then as many again: only dropped events.
  const UndoFigures more = UndoDeletes(16, 800, token, next);
  const long rss_after = StatusFigure(s.Pid(), "VmRSS");
  // The warning comes at most once a second: one more event after a second
  // writes the count up to date.
  std::this_thread::sleep_for(1100ms);
  const UndoFigures last = UndoDeletes(1, 1, token, next);
  const long dropped = LastDroppedCount(s.Log());
  const long after_kill = fill.sent + more.sent + last.sent;

  const double p50_before = Percentile(healthy.ms, 0.5), p99_before = Percentile(healthy.ms, 0.99);
  const double p50_after = Percentile(more.ms, 0.5), p99_after = Percentile(more.ms, 0.99);
  const auto signal_at = Clock::now();
  s.Signal(SIGTERM);
  const int status = s.Wait(60s);
  const double stop_ms = Ms(Clock::now() - signal_at);
  const std::string log = s.Log();
  std::printf("figures: %ld events before the kill (%ld in Kafka), %ld after it, %ld dropped; replies p50 %.1f ms "
              "p99 %.1f ms before, %.1f / %.1f ms with the backlog full; RSS %ld KiB full, %ld KiB after %ld "
              "more; exit %d after %.0f ms\n",
              healthy.sent, reached, after_kill, dropped, p50_before, p99_before, p50_after, p99_after, rss_full,
              rss_after, more.sent, status, stop_ms);
  EXPECT_EQ(fill.failed + more.failed + last.failed, 0);
  // Every event past the cap is dropped, and counted.
  EXPECT_GE(dropped, more.sent + last.sent) << log.substr(0, 4000);
  EXPECT_LE(dropped, after_kill - 10000);
  EXPECT_LT(p50_after, 3 * p50_before + 5.0);
  EXPECT_LT(p99_after, 3 * p99_before + 20.0);
#if !defined(__SANITIZE_THREAD__)
  // The bound is for the service's memory, not ThreadSanitizer's shadow and caches.
  EXPECT_LT(rss_after - rss_full, 3 * 1024) << "memory grows with Kafka gone";
#endif
  EXPECT_EQ(status, 0) << log.substr(0, 4000);
  EXPECT_LT(stop_ms, 15000.0);
  // The workers were blocked in their sends at the stop: what waited was
  // dropped, not sent.
  EXPECT_NE(log.find("events not sent at stop: dropped"), std::string::npos);
}

// The session ids of the "zk: connected to HOST:PORT, session 0x..." lines of
// the service's zk client, from offset from of the log on.
std::vector<std::string> SessionsConnected(const std::string& log, int port, size_t from) {
  const std::string marker = "zk: connected to 127.0.0.1:" + std::to_string(port) + ", session ";
  std::vector<std::string> ids;
  for (size_t at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t b = at + marker.size();
    ids.push_back(log.substr(b, log.find(',', b) - b));
  }
  return ids;
}

// Writes to a scratch node on the server's plain port until the server's last
// transaction id passes at_least; the last id written, or -1 on a failure.
int64_t WriteZxidPast(int plain_port, int64_t at_least) {
  std::shared_ptr<zk::Client> c = zktest::PlainClient(plain_port);
  if (!c) return -1;
  auto made = c->Create("/fault-zxid", "", zk::kFlagPersistent, zk::OpenACL());
  if (!made && zk::CodeOf(made.error()) != zk::kNodeExists) return -1;
  int64_t last = -1;
  while (last <= at_least) {
    auto st = c->Set("/fault-zxid", "x", -1);
    if (!st) break;
    last = st->mzxid;
  }
  c->Close();
  return last > at_least ? last : -1;
}

// ZooKeeper stopped for 20 s, then back with its data (the session is
// resumed and the level watch set again) or without (a new session, and the
// level read again from the nodes made anew).
struct ZkOutage {
  const char* name;
  bool wipe;
};

void PrintTo(const ZkOutage& o, std::ostream* os) { *os << o.name; }

class ZooKeeperOutageTest : public FaultTest, public testing::WithParamInterface<ZkOutage> {};

TEST_P(ZooKeeperOutageTest, ServingGoesOnAndALevelChangeAfterTheReturnTakesEffect) {
  const ZkOutage& outage = GetParam();
  // The service and this test on a ZooKeeper of the test's own; at the end,
  // however the test ends, this process goes back to the rig's, where the
  // fixture restores the level.
  struct BackToTheRig {
    std::string uri;
    ~BackToTheRig() {
      setenv("ZK_URI", uri.c_str(), 1);
      czk::detail::ResetForTesting();
    }
  } back_to_the_rig{"127.0.0.1:" + rig_->Value("TAZU_ZK_TLS_PORT")};
  std::string why;
  auto zk = zktest::PrivateZk::Start(*rig_, "server", &why);
  ASSERT_NE(zk, nullptr) << why;
  const std::string uri = "127.0.0.1:" + std::to_string(zk->tls_port());
  SetEnv("ZK_URI", uri);
  setenv("ZK_URI", uri.c_str(), 1);
  czk::detail::ResetForTesting();
  ASSERT_EQ(czk::SetConfigParam("loglevel", "info"), nullptr);
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  const std::vector<std::string> first = SessionsConnected(s.Log(), zk->tls_port(), 0);
  ASSERT_FALSE(first.empty()) << s.Log().substr(0, 4000);

  // The last transaction the service can have seen (nothing writes from here
  // to the stop).
  const int64_t last_zxid = WriteZxidPast(zk->plain_port(), 0);
  ASSERT_GT(last_zxid, 0);

  // Stopped for 20 s: far longer than the session's time-out.
  const size_t stop_mark = s.Log().size();
  zk->Stop(outage.wipe);
  const auto stopped_at = Clock::now();
  const bool refusing = !testsupport::PortOpen(zk->tls_port());
  long tries = 0, served = 0;
  double worst_ms = 0;
  // Each round: the health check and a store call through the token check.
  const std::string token = Token("server");
  const std::string mox = R"({"fileid":"fault-zk-none","parentid":"root","type":"n"})";
  while (Clock::now() - stopped_at < 20s) {
    for (const Outcome& o : {Post(kAlive, "", "", 10s), Post(kUpdateMox, mox, token, 10s)}) {
      ++tries;
      if (o.status == 200) ++served;
      worst_ms = std::max(worst_ms, Ms(o.took));
    }
    std::this_thread::sleep_for(200ms);
  }
  const std::string during = s.Log().substr(stop_mark);
  const std::string addr = "127.0.0.1:" + std::to_string(zk->tls_port());
  const bool saw_loss = during.find("zk: connection to " + addr + " lost") != std::string::npos;
  const bool saw_refusal = during.find("zk: failed to connect to " + addr) != std::string::npos;

  // Without its data the server would hand the service a new session before
  // the nodes exist again: the service waits, stopped, while they are made.
  // The wiped server has fewer transactions than the service has seen and
  // closes its resumes; the service's client gives the session up.
  const size_t back_mark = s.Log().size();
  if (outage.wipe) s.Signal(SIGSTOP);
  ASSERT_TRUE(zk->Restart(&why)) << why;
  const auto back_at = Clock::now();
  // The level goes to debug once the store is back (this test's own client
  // connects again first; without the data it makes the nodes anew).
  if (outage.wipe) czk::detail::ResetForTesting();
  tazuerr::Err set = czk::SetConfigParam("loglevel", "debug");
  for (int i = 0; set && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    set = czk::SetConfigParam("loglevel", "debug");
  }
  if (outage.wipe) s.Signal(SIGCONT);
  ASSERT_EQ(set, nullptr) << tazuerr::Text(set);
  const auto set_at = Clock::now();
  double effect_ms = -1;
  while (Clock::now() - set_at < 30s) {
    (void)Post(kAlive, "", "", 10s);
    if (s.Log().find("level=\"debug\"", back_mark) != std::string::npos) {
      effect_ms = Ms(Clock::now() - set_at);
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  const std::string after = s.Log().substr(back_mark);
  const std::vector<std::string> again = SessionsConnected(after, zk->tls_port(), 0);
  const bool expired = after.find("zk: session expired; starting a new session") != std::string::npos;
  std::printf("figures: ZooKeeper stopped 20 s, %s: port refusing %d, connection loss seen %d, refusals seen %d; "
              "%ld of %ld health checks and store calls served (slowest %.0f ms); session %s before, %s after "
              "(expired seen %d); level set %.0f ms after the return, in effect %.0f ms later\n",
              outage.name, refusing, saw_loss, saw_refusal, served, tries, worst_ms, first.back().c_str(),
              again.empty() ? "none" : again.back().c_str(), expired, Ms(set_at - back_at), effect_ms);
  EXPECT_TRUE(refusing) << "ZooKeeper did not stop";
  // The loss of the connection may be told in several ways; the refused
  // attempts that follow are always told.
  EXPECT_TRUE(saw_refusal) << "the service's client did not see the outage:\n" << during.substr(0, 4000);
  EXPECT_EQ(served, tries);
  EXPECT_LT(worst_ms, 500.0);
  ASSERT_FALSE(again.empty()) << "the service did not connect again:\n" << after.substr(0, 4000);
  if (outage.wipe) {
    EXPECT_TRUE(expired) << after.substr(0, 4000);
    EXPECT_NE(again.back(), first.back()) << "no new session";
  } else if (!expired) {
    // The server keeps a session for its time-out (4 s at the least) from its
    // own start; when it took longer than that to serve again it says the
    // session expired, and a new one is right. Otherwise the service must
    // resume its session, never start another unasked.
    EXPECT_EQ(again.back(), first.back()) << "the session was not resumed";
  }
  EXPECT_GE(effect_ms, 0) << "the level change after the return did not take effect";
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Outages, ZooKeeperOutageTest,
                         testing::Values(ZkOutage{"data kept", false}, ZkOutage{"data wiped", true}),
                         [](const testing::TestParamInfo<ZkOutage>& i) {
                           return std::string(i.param.wipe ? "DataWiped" : "DataKept");
                         });

}  // namespace
