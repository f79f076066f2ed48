// The service binary end to end: start-up in order against the rig (key
// files, wrapped product key, ZooKeeper over TLS, MariaDB, Kafka mock), real
// requests on :8080, the diagnostics listener on :6060, and the stop
// sequence on SIGINT / SIGTERM with exit status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "microservices/metadata/service_fixture.h"
#include "shared/czk/czk.h"
#include "shared/sqldb/sqldb.h"
#include "shared/tazuerr/tazuerr.h"
#include "support/crypto_fixtures.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/kafka_mock.h"
#include "support/rig.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Reply = testsupport::HttpReply;
using servicetest::PortFree;
using servicetest::Service;
using servicetest::ServiceTest;
using servicetest::Token;
using testsupport::Send;

TEST_F(ServiceTest, ServesAndStopsInOrderOnInterrupt) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();

  Reply alive = Send(8080, "POST", "/api/v1/metadata/isalive", "");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(Send(8080, "POST", "/api/v1/metadata/forcedelete", "{}").status, 401);

  // Store calls on the request thread and through the worker pool.
  Reply mox = Send(8080, "POST", "/api/v1/metadata/updatemetadatamox",
                   "{\"fileid\":\"e2e-none\",\"parentid\":\"root\",\"type\":\"n\"}", Token("server"));
  EXPECT_EQ(mox.status, 200) << mox.body << "\n" << s.Log();
  Reply path = Send(8080, "POST", "/api/v1/metadata/getfilepath", "{\"fileid\":\"e2e-none\"}", Token("server"));
  EXPECT_EQ(path.status, 429) << path.body;
  EXPECT_NE(path.body.find("ErrDBUpdateFailed"), std::string::npos) << path.body;
  Reply get = Send(8080, "POST", "/api/v1/objects/get_metadata", "{\"fileid\":\"e2e-none\"}", Token("server"));
  EXPECT_EQ(get.status, 429) << get.body;
  Reply es =
      Send(8080, "POST", "/api/v1/objects/upload_chunk/commit_es",
           "{\"jobid\":7,\"fileid\":\"e2e-f\",\"entries\":[{\"chunkid\":\"c-1\",\"offset\":1}]}", Token("server"));
  EXPECT_EQ(es.status, 200) << es.body;

  Reply vars = Send(6060, "GET", "/debug/vars", "");
  EXPECT_EQ(vars.status, 200);
  nlohmann::json figures = nlohmann::json::parse(vars.body, nullptr, false);
  EXPECT_TRUE(figures.is_object() && figures.value("threads", 0) > 1) << vars.body;

  s.Signal(SIGINT);
  s.Signal(SIGINT);  // a second one changes nothing
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  const std::string log = s.Log();
  const size_t start = log.find("Larkmere Metadata Service in action...");
  const size_t got = log.find("Received SIGINT..");
  const size_t down = log.find("Larkmere Metadata Service going down...");
  EXPECT_NE(start, std::string::npos) << log;
  EXPECT_NE(got, std::string::npos) << log;
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_LT(got, down);
  EXPECT_TRUE(PortFree(8080));
}

TEST_F(ServiceTest, TerminateRunsTheSameStop) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  EXPECT_NE(s.Log().find("Received SIGINT.."), std::string::npos);
}

TEST_F(ServiceTest, MissingPublicKeyEndsWithStatusOne) {
  fs::remove(root_ + "/keys/zantor/orvex/certs/epublickey.pem");
  Service s(root_, env_);
  EXPECT_EQ(s.Wait(60s), 1) << s.Log();
  EXPECT_NE(s.Log().find("Failed to initialize the verify keys"), std::string::npos) << s.Log();
}

TEST_F(ServiceTest, BusyDiagnosticsPortDoesNotStopTheService) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6060);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  Service s(root_, env_);
  EXPECT_TRUE(WaitServing(s)) << s.Log();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  close(fd);
}

// No field length ends the process: each is read or refused with 431, on a
// route without token, and the service serves on after every one.
TEST_F(ServiceTest, EveryFieldLengthIsReadOrRefused) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  for (const auto& c : testsupport::FieldLengthCases()) {
    SCOPED_TRACE(c.name);
    testsupport::RawReply r =
        testsupport::SendRaw(8080, testsupport::RequestWithLongField("/api/v1/metadata/isalive", c.at, c.size, true));
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_TRUE(r.closed);
    ASSERT_TRUE(s.Running()) << s.Log();
    EXPECT_EQ(Send(8080, "POST", "/api/v1/metadata/isalive", "").status, 200);
  }
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
}

// A kept-alive connection's second request gets the reply it gets on a
// connection of its own (the Date aside): nothing of the first request's
// header fields, request values or reply headers carries over. The first
// request's token (a header field after the others, or a query value) must
// not admit a second request that has none, and a 301's Location must not
// reach the 200 after it.
TEST_F(ServiceTest, AKeptAliveConnectionsNextRequestSeesNothingOfTheLast) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  const std::string token = Token("server");
  const std::string body = R"({"fileid":"kept-alive-none"})";
  auto post = [](const std::string& target, const std::string& b, const std::string& fields) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(b.size()) + "\r\n" +
           fields + "\r\n" + b;
  };
  auto dateless = [](const Reply& r) {
    std::string head = r.head;
    const size_t at = head.find("\r\nDate: ");
    if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
    return head + "\n" + r.body;
  };
  const std::string get = "/api/v1/objects/get_metadata";
  const std::string no_token = post(get, body, "");
  struct Case {
    const char* name;
    std::string first;
    int first_status;
    std::string second;
    int second_status;
  };
  const std::vector<Case> cases = {
      {"token in the last header field", post(get, body, "X-Trace: 1\r\nAuthorization: Bearer " + token + "\r\n"), 429,
       no_token, 401},
      {"token as a query value", post(get + "?access_token=" + token, body, ""), 429, no_token, 401},
      {"token as a form value",
       post(get, "access_token=" + token, "Content-Type: application/x-www-form-urlencoded\r\n"), 400, no_token, 401},
      {"301 then 200", post("/api/v1/metadata/isalive/", "", ""), 301, post("/api/v1/metadata/isalive", "", ""), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Client fresh(8080);
    ASSERT_TRUE(fresh.Send(c.second));
    auto want = fresh.Read(30s);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(want->status, c.second_status) << want->head << want->body;
    testsupport::Client kept(8080);
    ASSERT_TRUE(kept.Send(c.first));
    auto first = kept.Read(30s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, c.first_status) << first->head << first->body;
    ASSERT_TRUE(kept.Send(c.second));
    auto second = kept.Read(30s);
    ASSERT_TRUE(second.has_value()) << "the connection was not kept alive";
    EXPECT_EQ(dateless(*second), dateless(*want));
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
}

// Broken framing gets "400 Bad Request" and a closed connection; the
// well-formed request sent right behind it is never served.
TEST_F(ServiceTest, BrokenFramingIsAnswered400AndClosed) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  const std::string next = "POST /api/v1/metadata/isalive HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  for (const auto& c : testsupport::BrokenFramingCases("/api/v1/metadata/isalive")) {
    SCOPED_TRACE(c.name);
    testsupport::RawReply r = testsupport::SendRaw(8080, c.request + next, 10000);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << r.raw;
    EXPECT_TRUE(r.closed);
  }
  ASSERT_TRUE(s.Running()) << s.Log();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
}

// The local addresses (hex, as the kernel writes them) of every socket that
// listens on the port, from /proc/net/tcp and /proc/net/tcp6.
std::vector<std::string> ListeningAddresses(int port) {
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      if (local.substr(colon + 1) == want) out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

TEST_F(ServiceTest, ProfilingListensOnLoopbackOnly) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  EXPECT_EQ(ListeningAddresses(6060), std::vector<std::string>{"0100007F"});  // 127.0.0.1
  EXPECT_EQ(Send(6060, "GET", "/debug/vars", "").status, 200);
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
}

// A CPU profile holds its request's thread for its whole length: the
// diagnostics pages are answered meanwhile, before it ends.
TEST_F(ServiceTest, DiagnosticsAreAnsweredWhileAProfileRuns) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  auto profile = std::async(std::launch::async, [] { return Send(6060, "GET", "/debug/pprof/profile?seconds=5", ""); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Send(6060, "GET", "/debug/vars", "").status, 200);
  EXPECT_EQ(profile.wait_for(0s), std::future_status::timeout) << "the page waited for the profile to end";
  const int profiled = profile.get().status;
  EXPECT_TRUE(profiled == 200 || profiled == 501) << profiled;
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
}

// Settings that fall back or are held are named, with the value used, in
// one warning line each at start.
TEST_F(ServiceTest, SettingFallbacksAreWarnedAtStart) {
  std::vector<std::string> env = env_;
  env.push_back("METADATA_THREADS=x4");
  env.push_back("MOVE_ON_MODIFY_DURATION=99999999999999999999999");
  Service s(root_, env);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  const std::string log = s.Log();
  EXPECT_NE(log.find("METADATA_THREADS \\\"x4\\\" is not a positive integer, using 10 workers"), std::string::npos)
      << log;
  EXPECT_NE(log.find("MOVE_ON_MODIFY_DURATION \\\"99999999999999999999999\\\" is beyond a century, using 36525 days"),
            std::string::npos)
      << log;
}

// A TAZU_IO_THREADS that is not a positive count up to 1024 keeps the
// default of two free threads, named in one warning line.
TEST_F(ServiceTest, IoThreadsOutOfRangeAreWarnedAtStart) {
  for (const char* value : {"0", "-1", "abc", "100000"}) {
    SCOPED_TRACE(value);
    std::vector<std::string> env = env_;
    env.push_back(std::string("TAZU_IO_THREADS=") + value);
    Service s(root_, env);
    ASSERT_TRUE(WaitServing(s)) << s.Log();
    s.Signal(SIGINT);
    EXPECT_EQ(s.Wait(60s), 0) << s.Log();
    const std::string log = s.Log();
    EXPECT_NE(log.find(std::string("TAZU_IO_THREADS \\\"") + value +
                       "\\\" is not a positive integer up to 1024, using 2 free threads"),
              std::string::npos)
        << log;
  }
}

// The resident size of a process in bytes (0 when it cannot be read).
long long RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

// Undo deletes of unknown files: each answered after its store task and
// followed by a file event that needs nothing from the store, so every one
// of them reaches the producer. The file ids are long (1000 bytes) so that
// each waiting event is worth about a kilobyte.
struct LoadFigures {
  int sent = 0;
  int failed = 0;
  std::vector<double> ms;  // reply times
  double Quantile(double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  }
};
LoadFigures UndoLoad(int clients, int per_client, std::chrono::seconds limit, const std::string& token) {
  LoadFigures all;
  std::mutex mu;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      LoadFigures mine;
      testsupport::KeepAlive conn(8080);
      const std::string pad(1000 - 16, 'f');
      for (int i = 0; i < per_client && std::chrono::steady_clock::now() < until; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "%04d-%010d", c, i);
        const std::string body = "{\"fileid\":\"" + std::string(head) + pad + "\",\"runid\":0,\"undotx\":true}";
        const auto t0 = std::chrono::steady_clock::now();
        Reply r = conn.Post("/api/v1/objects/delete", body, token);
        mine.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ++mine.sent;
        if (r.status != 200) ++mine.failed;
      }
      std::lock_guard g(mu);
      all.sent += mine.sent;
      all.failed += mine.failed;
      all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
    });
  }
  for (auto& t : ts) t.join();
  return all;
}

// With Kafka frozen the replies come as fast as before, the events waiting
// to be sent stop at their cap (so memory stays put), and the stop still ends
// within 15 s with status 0.
TEST_F(ServiceTest, FrozenKafkaNeitherSlowsRepliesNorGrowsNorHoldsTheStop) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  const std::string token = Token("server");
  LoadFigures healthy = UndoLoad(8, 50, 60s, token);
  ASSERT_EQ(healthy.failed, 0) << s.Log();

  kafka_->Freeze();
  // Fills the backlog past its cap (10,000)...
  LoadFigures fill = UndoLoad(16, 800, 60s, token);
  EXPECT_EQ(fill.failed, 0);
  const long long rss_full = RssBytes(s.Pid());
  // ...then as many again: only dropped events.
  LoadFigures more = UndoLoad(16, 800, 60s, token);
  EXPECT_EQ(more.failed, 0);
  const long long rss_after = RssBytes(s.Pid());
  ASSERT_GT(rss_full, 0);
  // Under ThreadSanitizer the figure is the sanitizer's: its per-thread
  // allocator caches and the shadow of all they touch grow with the threads
  // that run store work (request threads run it too), by 6 to 18 MB from run
  // to run. The bound holds for the service's own memory, in the other builds.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(rss_after - rss_full, 6ll << 20) << "RSS " << rss_full << " -> " << rss_after;
#endif
  EXPECT_NE(s.Log().find("Event backlog full (10000 events waiting to be sent)"), std::string::npos);
  // Replies do not wait for Kafka.
  EXPECT_LT(more.Quantile(0.5), healthy.Quantile(0.5) * 3 + 20) << "median ms, healthy " << healthy.Quantile(0.5);
  EXPECT_LT(more.Quantile(0.99), 2000.0);

  const auto t0 = std::chrono::steady_clock::now();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(30s), 0) << s.Log();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 15s) << std::chrono::duration<double>(took).count() << " s";
  std::printf("frozen Kafka: rss %lld -> %lld bytes; median reply %.2f ms (healthy %.2f); stop %.2f s\n", rss_full,
              rss_after, more.Quantile(0.5), healthy.Quantile(0.5), std::chrono::duration<double>(took).count());
  EXPECT_NE(s.Log().find("events not sent at stop: dropped"), std::string::npos);
}

// A stop while the start waits for a frozen Kafka (the producer open of the
// request-processing layer) still ends within 15 s with status 0.
TEST_F(ServiceTest, StopDuringAProducerOpenOnFrozenKafka) {
  kafka_->Freeze();
  Service s(root_, env_);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (s.Log().find("Metadata Event") == std::string::npos && std::chrono::steady_clock::now() < until &&
         s.Running()) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(s.Log().find("Metadata Event"), std::string::npos) << s.Log();
  std::this_thread::sleep_for(2s);  // inside the first metadata wait
  const auto t0 = std::chrono::steady_clock::now();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 15s) << std::chrono::duration<double>(took).count() << " s";
  std::printf("stop during a producer open: %.2f s\n", std::chrono::duration<double>(took).count());
}

// The one-off measurement of the event backlog (not run by ctest): 32
// clients for TAZU_BACKLOG_MINUTES minutes (default 5) with Kafka frozen;
// the resident size is printed every 10 s.
TEST_F(ServiceTest, DISABLED_FrozenKafkaResidentSizeOverMinutes) {
  const char* m = std::getenv("TAZU_BACKLOG_MINUTES");
  const int minutes = m ? std::atoi(m) : 5;
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  kafka_->Freeze();
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    const auto t0 = std::chrono::steady_clock::now();
    while (!done) {
      std::printf("t=%3.0fs rss=%.1f MB\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  static_cast<double>(RssBytes(s.Pid())) / (1 << 20));
      std::fflush(stdout);
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  LoadFigures f = UndoLoad(32, 1 << 30, std::chrono::seconds(60 * minutes), Token("server"));
  done = true;
  sampler.join();
  std::printf("requests %d failed %d median %.2f ms p99 %.2f ms\n", f.sent, f.failed, f.Quantile(0.5),
              f.Quantile(0.99));
  const auto t0 = std::chrono::steady_clock::now();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0);
  std::printf("stop %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// A failed initdb tells the caller the code (and its status) with the code
// table's message, never what the driver said (account, host); the log has
// the whole error. The service runs on a login of this test only, whose
// password the test then changes, so the shared server is otherwise left
// alone.
TEST_F(ServiceTest, FailedInitdbReplyNamesNoAccountOrHost) {
  sqldb::Options o;
  o.connection_string = testsupport::RigOdbc(*rig_);
  auto admin = sqldb::DB::Open(o);
  ASSERT_TRUE(admin.has_value()) << tazuerr::Text(admin.error());
  const std::string user = "e2e_initdb_" + std::to_string(getpid());
  const std::string at = "'" + user + "'@'127.0.0.1'";
  struct DropUser {
    std::shared_ptr<sqldb::DB> db;
    std::string at;
    ~DropUser() { (void)db->Exec("DROP USER IF EXISTS " + at); }  // best effort clean-up
  } drop{*admin, at};
  (void)(*admin)->Exec("DROP USER IF EXISTS " + at);  // left by an earlier run, if any
  ASSERT_TRUE((*admin)->Exec("CREATE USER " + at + " IDENTIFIED BY 'E2e-Initdb-Pw1'"));
  ASSERT_TRUE((*admin)->Exec("GRANT ALL PRIVILEGES ON *.* TO " + at));
  std::vector<std::string> env;
  for (const std::string& e : env_) {
    if (e.rfind("DB_USER=", 0) != 0 && e.rfind("DB_PASS=", 0) != 0) env.push_back(e);
  }
  env.push_back("DB_USER=" + user);
  env.push_back("DB_PASS=E2e-Initdb-Pw1");
  Service s(root_, env);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  ASSERT_TRUE((*admin)->Exec("ALTER USER " + at + " IDENTIFIED BY 'E2e-Initdb-Pw2'"));

  Reply r = Send(8080, "POST", "/api/v1/metadata/initdb", "", Token("server"));
  nlohmann::json j = r.Json();
  ASSERT_TRUE(j.is_object() && j.contains("error")) << r.body;
  const std::string code = j["error"].value("code", "");
  const auto message = tazuerr::LookupMessage(code);
  ASSERT_TRUE(message.has_value()) << r.body;
  EXPECT_EQ(r.status, tazuerr::ErrorCodeT(code).GetHTTPError());
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + std::string(*message) + "\",\"detail\":\"\"}}\n");
  EXPECT_EQ(r.body.find(user), std::string::npos);
  EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos);
  const std::string initializing = "Error initializing DB before beginning Data migration";
  const std::string denied = "Access denied for user '" + user + "'";
  const std::string log = s.LogHolding({initializing, denied});
  EXPECT_NE(log.find(initializing), std::string::npos) << log;
  EXPECT_NE(log.find(denied), std::string::npos) << log;
  EXPECT_EQ(Send(8080, "POST", "/api/v1/metadata/isalive", "").status, 200);
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
}

}  // namespace
