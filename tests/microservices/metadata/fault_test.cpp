// Faults while the service serves, each against the whole process: the
// database killed with -9 and restarted under committing clients, Kafka gone
// under load, a stop signal under load, and thousands of idle connections
// with a slow sender. Each test prints its figures on a "figures:" line.
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "microservices/metadata/service_fixture.h"
#include "shared/czk/czk.h"
#include "shared/zk/private_zk.h"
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
Outcome Post(const std::string& path, const std::string& body, const std::string& token,
             Clock::duration limit = 90s, Clock::duration hold = {}) {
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
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          start + limit - Clock::now()).count());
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
  return nlohmann::json{{"jobid", 1}, {"fileid", ""}, {"entries", {{{"chunkid", chunk}, {"offset", n + 1}}}}}
      .dump();
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Raises the descriptor limit (the service inherits it).
void RaiseFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// The id of chunk n (1-based) of the seeded store, and of its object.
std::string ChunkId(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "10000000-0000-4000-8000-%012d", n);
  return b;
}
constexpr int kSeededChunks = 40000;

class FaultTest : public ServiceTest {
 protected:
  // A private database for the service, its schema made by the service's
  // start, seeded with kSeededChunks chunks (each with its object) for the
  // commits to name; then the service serving on it.
  void StartOnPrivateDb() {
    std::string why;
    db_ = testsupport::PrivateMariaDB::Start(*rig_, {}, &why);
    ASSERT_NE(db_, nullptr) << why;
    SetEnv("DB_URI", "127.0.0.1:" + std::to_string(db_->port()));
    service_ = std::make_unique<Service>(root_, env_);
    ASSERT_TRUE(WaitServing(*service_)) << service_->Log();
    const std::string n = std::to_string(kSeededChunks);
    for (const std::string& sql : {
             std::string("INSERT INTO ORVEXCore.core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
             "usecount) SELECT CONCAT('00000000-0000-4000-8000-', LPAD(seq, 12, '0')), 1, 1, 'b', 1, 'h', 0, 1 "
             "FROM seq_1_to_") + n,
             std::string("INSERT INTO ORVEXCore.core_chunk_journal (chunkid, objectid) SELECT "
             "CONCAT('10000000-0000-4000-8000-', LPAD(seq, 12, '0')), "
             "CONCAT('00000000-0000-4000-8000-', LPAD(seq, 12, '0')) FROM seq_1_to_") + n}) {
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

TEST_F(FaultTest, DatabaseKilledAndRestartedWhileClientsCommit) {
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  testsupport::PrivateMariaDB* db = db_.get();
  std::string why;

  const std::string token = Token("server");
  // Requests carry a 5 s deadline; the longest may not outlive it by much.
  const std::string path = std::string(kCommitDB) + "?timeout=5s";
  struct Acked {
    std::string file, chunk;
  };
  std::mutex mu;
  std::vector<Acked> acked;
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, refused{0}, unanswered{0};
  std::string first_refusal;
  std::atomic<int64_t> longest_us{0};
  std::atomic<int64_t> first_ok_after_restart_us{-1};
  std::atomic<bool> restarted{false};
  Clock::time_point restart_at;
  std::vector<std::thread> clients;
  // 16 clients, each committing about 50 times a second.
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < kSeededChunks / 16; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::string chunk = ChunkId(t * (kSeededChunks / 16) + i + 1);
        Outcome o = Post(path, CommitBody(chunk, i), token);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(o.took).count();
        int64_t prev = longest_us.load();
        while (us > prev && !longest_us.compare_exchange_weak(prev, us)) {
        }
        if (o.status == 200) {
          ++answered;
          nlohmann::json j = nlohmann::json::parse(o.body, nullptr, false);
          std::lock_guard<std::mutex> g(mu);
          acked.push_back({j.is_object() ? j.value("fileid", "") : "", chunk});
          if (restarted.load() && first_ok_after_restart_us.load() < 0) {
            first_ok_after_restart_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                            Clock::now() - restart_at)
                                            .count();
          }
        } else if (o.status != 0) {
          if (refused++ == 0) {
            std::lock_guard<std::mutex> g(mu);
            first_refusal = std::to_string(o.status) + " " + o.body;
          }
          std::this_thread::sleep_for(20ms);
        } else {
          ++unanswered;
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(5s);
  db->Kill();
  std::this_thread::sleep_for(5s);
  {
    std::lock_guard<std::mutex> g(mu);
    restart_at = Clock::now();
  }
  ASSERT_TRUE(db->Restart(&why)) << why;
  const double db_back_ms = Ms(Clock::now() - restart_at);
  restarted = true;
  const auto until = Clock::now() + 20s;
  while (first_ok_after_restart_us.load() < 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& c : clients) c.join();

  // Every commit answered 200 is in the journals.
  long found = 0;
  std::vector<std::string> missing;
  for (const Acked& a : acked) {
    Outcome o = Post(kChunkInfo, nlohmann::json{{"fileid", a.file}}.dump(), token);
    if (o.status == 200 && o.body.find(a.chunk) != std::string::npos) {
      ++found;
    } else if (missing.size() < 5) {
      missing.push_back(a.file + " " + a.chunk + " -> " + std::to_string(o.status) + " " + o.body);
    }
  }
  const double serve_again_ms = first_ok_after_restart_us.load() / 1000.0;
  std::printf("figures: commits acknowledged %zu, found %ld, refused %ld, unanswered %ld, "
              "longest request %.0f ms, database up %.0f ms after restart, serving again %.0f ms after "
              "restart\n",
              acked.size(), found, refused.load(), unanswered.load(), longest_us.load() / 1000.0, db_back_ms,
              serve_again_ms);
  EXPECT_GT(acked.size(), 0u) << first_refusal;
  EXPECT_EQ(found, static_cast<long>(acked.size())) << testing::PrintToString(missing);
  EXPECT_GT(refused.load(), 0) << "the outage was not seen";
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_LT(longest_us.load(), 7'000'000) << "a request outlived its 5 s deadline";
  EXPECT_GE(first_ok_after_restart_us.load(), 0) << "no 200 after the database came back";
  EXPECT_LT(serve_again_ms, 10'000.0);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

TEST_F(FaultTest, StopSignalUnderLoadAnswersEveryRequestInFlight) {
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  const std::string token = Token("server");
  // Every request holds its last byte back for 50 ms, so at any moment about
  // 32 requests are being read by the server. One whose first bytes went out
  // 10 ms or more before the signal was in flight at the signal (accepted and
  // being read); each of those must be answered 200.
  std::atomic<bool> stop{false};
  std::atomic<bool> signalled{false};
  Clock::time_point signal_at;
  std::mutex mu;
  long in_flight = 0, answered_in_flight = 0, before = 0;
  std::vector<std::string> lost;
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t) {
    clients.emplace_back([&, t] {
      // Spread the clients over one hold so they do not run in step: in step,
      // a signal that lands just after their sends finds none of them 10 ms in.
      std::this_thread::sleep_for(std::chrono::microseconds(t * 1600));
      for (int i = 0; !stop.load() && i < kSeededChunks / 32; ++i) {
        Outcome o = Post(kCommitDB, CommitBody(ChunkId(t * (kSeededChunks / 32) + i + 1), i), token, 90s, 50ms);
        std::lock_guard<std::mutex> g(mu);
        if (!signalled.load()) {
          if (o.status == 200) ++before;
        } else if (o.connected && o.sent_at + 10ms <= signal_at) {
          ++in_flight;
          if (o.status == 200) {
            ++answered_in_flight;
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
  std::printf("figures: %ld answered before the signal, %ld in flight at the signal, %ld of them answered "
              "200, exit %d after %.0f ms\n",
              before, in_flight, answered_in_flight, status, stop_ms);
  EXPECT_GT(before, 0);
  EXPECT_GT(in_flight, 0);
  EXPECT_EQ(answered_in_flight, in_flight) << testing::PrintToString(lost);
  EXPECT_EQ(status, 0) << s.Log().substr(0, 4000);
}

TEST_F(FaultTest, IdleConnectionsAndASlowSender) {
  RaiseFdLimit();
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = testsupport::ConnectLoopback(8080);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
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
  // Others are served meanwhile.
  long served = 0, tries = 0;
  double worst_ms = 0;
  while (!cut.load() && Clock::now() - slow_start < 60s) {
    Outcome o = Post(kAlive, "", "", 10s);
    ++tries;
    if (o.status == 200) ++served;
    worst_ms = std::max(worst_ms, Ms(o.took));
    std::this_thread::sleep_for(500ms);
  }
  sender.join();
  close(slow);
  for (int fd : idle) close(fd);
  std::printf("figures: 2000 idle connections, %ld of %ld health checks served (slowest %.0f ms), slow sender "
              "cut after %.1f s\n",
              served, tries, worst_ms, cut_after_s);
  EXPECT_EQ(served, tries);
  EXPECT_LT(worst_ms, 2000.0);
  EXPECT_GE(cut_after_s, 28.0);
  EXPECT_LE(cut_after_s, 35.0);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

TEST_F(FaultTest, KafkaGoneLeavesCommitLatencyAndMemoryAlone) {
  ASSERT_NO_FATAL_FAILURE(StartOnPrivateDb());
  Service& s = *service_;
  const std::string token = Token("server");
  // Commits with their upload event, from 8 clients, for a while.
  // Chunk ids are used once each; every phase takes the next ones.
  std::atomic<int> next_chunk{1};
  auto load = [&](Clock::duration for_how_long) {
    std::mutex mu;
    std::vector<double> ms;
    long failed = 0;
    std::vector<std::thread> clients;
    const auto until = Clock::now() + for_how_long;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; Clock::now() < until; ++i) {
          std::this_thread::sleep_for(5ms);  // about 1,000 commits a second in all
          const int n = next_chunk++;
          if (n > kSeededChunks) return;
          Outcome o = Post(kCommit, CommitBody(ChunkId(n), i), token, 30s);
          std::lock_guard<std::mutex> g(mu);
          if (o.status == 200) {
            ms.push_back(Ms(o.took));
          } else {
            ++failed;
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    return std::make_pair(ms, failed);
  };
  auto [before, failed_before] = load(5s);
  kafka_->Kill();
  const long rss_at_kill = RssKiB(s.Pid());
  auto [during1, failed1] = load(10s);
  const long rss_mid = RssKiB(s.Pid());
  auto [during2, failed2] = load(10s);
  const long rss_end = RssKiB(s.Pid());
  std::vector<double> during = during1;
  during.insert(during.end(), during2.begin(), during2.end());
  const double p50_before = Percentile(before, 0.5), p99_before = Percentile(before, 0.99);
  const double p50_during = Percentile(during, 0.5), p99_during = Percentile(during, 0.99);
  std::printf("figures: commits before %zu (p50 %.1f ms, p99 %.1f ms), with Kafka gone %zu (p50 %.1f ms, p99 "
              "%.1f ms), failed %ld/%ld; RSS %ld KiB at the kill, %ld after 10 s, %ld after 20 s\n",
              before.size(), p50_before, p99_before, during.size(), p50_during, p99_during, failed_before,
              failed1 + failed2, rss_at_kill, rss_mid, rss_end);
  EXPECT_EQ(failed_before + failed1 + failed2, 0);
  EXPECT_LT(next_chunk.load(), kSeededChunks) << "the load ran out of chunks";
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(during.empty());
  EXPECT_LT(p50_during, 2 * p50_before + 5.0);
  EXPECT_LT(p99_during, 2 * p99_before + 20.0);
  // Bounded: the second ten seconds add little on top of the first.
  EXPECT_LT(rss_end - rss_mid, 16 * 1024) << "memory keeps growing with Kafka gone";
}

TEST_F(FaultTest, ZooKeeperStoppedServingGoesOnAndALevelChangeAfterItsReturnTakesEffect) {
  // The service and this test on a ZooKeeper of the test's own.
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

  // Stopped for 20 s: longer than the session, so the session ends.
  zk->Stop();
  const auto stopped_at = Clock::now();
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
  ASSERT_TRUE(zk->Restart(&why)) << why;
  const auto back_at = Clock::now();

  // The level goes to debug once the store is back (this test's own client
  // reconnects first); the access log's debug lines show it took effect.
  tazuerr::Err set = czk::SetConfigParam("loglevel", "debug");
  for (int i = 0; set && i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    set = czk::SetConfigParam("loglevel", "debug");
  }
  ASSERT_EQ(set, nullptr) << tazuerr::Text(set);
  const auto set_at = Clock::now();
  const size_t mark = s.Log().size();
  double effect_ms = -1;
  while (Clock::now() - set_at < 30s) {
    (void)Post(kAlive, "", "", 10s);
    if (s.Log().find("level=\"debug\"", mark) != std::string::npos) {
      effect_ms = Ms(Clock::now() - set_at);
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::printf("figures: ZooKeeper stopped 20 s: %ld of %ld health checks and store calls served (slowest %.0f ms); level set "
              "%.0f ms after its return, in effect %.0f ms later\n",
              served, tries, worst_ms, Ms(set_at - back_at), effect_ms);
  EXPECT_EQ(served, tries);
  EXPECT_LT(worst_ms, 2000.0);
  EXPECT_GE(effect_ms, 0) << "the level change after the return did not take effect";
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
  // The fixture restores the level on the rig's ZooKeeper.
  const std::string rig_uri = "127.0.0.1:" + rig_->Value("TAZU_ZK_TLS_PORT");
  setenv("ZK_URI", rig_uri.c_str(), 1);
  czk::detail::ResetForTesting();
}

}  // namespace
