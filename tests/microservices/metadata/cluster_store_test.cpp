// The service's requests over a 3-node Galera cluster of the test's own,
// each instance in a network namespace of its own: conflicting puts from
// two nodes (each answered 200 after the store's retries), commits undone at
// once through another node (every undo answered 200 removed the rows), a
// put then a get through another node (never stale), and the writer killed
// under commits through a proxy (nothing doubled, nothing lost, and commits
// cut at the kill looked up). Every
// acknowledged change is checked with SQL on the cluster afterwards.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "microservices/metadata/fleet.h"
#include "microservices/metadata/service_fixture.h"
#include "microservices/metadata/store_clients.h"
#include "support/galera_cluster.h"
#include "support/own_netns.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

constexpr int kChunks = 20000;

class ClusterStoreTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string why;
    cluster_ = testsupport::GaleraCluster::Start(*rig_, &why);
    ASSERT_NE(cluster_, nullptr) << why;
    token_ = Token("server");
  }

  void TearDown() override {
    for (auto& s : services_) {
      s->Signal(SIGTERM);
      EXPECT_EQ(s->Wait(60s), 0) << s->Log().substr(0, 2000);
    }
    services_.clear();
    ns_.clear();
    cluster_.reset();
    ServiceTest::TearDown();
  }

  // Starts an instance over the database port (a node's or the proxy's) in
  // a namespace of its own, once the ones before it serve; the first one
  // makes the schema, which the store is then seeded on.
  void StartInstance(int db_port) {
    std::string why;
    auto ns = testsupport::OwnNetns::Make(
        WithKafkaPorts({db_port, std::stoi(rig_->Value("TAZU_ZK_TLS_PORT"))}, kafka_->bootstrap()), &why);
    ASSERT_NE(ns, nullptr) << why;
    const std::string r = InstanceRoot(root_, static_cast<int>(ns_.size()));
    SetEnv("DB_URI", "127.0.0.1:" + std::to_string(db_port));
    std::unique_ptr<Service> s;
    ns->In([&] { s = std::make_unique<Service>(r, env_); });
    const int i = static_cast<int>(ns_.size());
    ns_.push_back(std::move(ns));
    services_.push_back(std::move(s));
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (Post(i, "/api/v1/metadata/isalive", "").status != 200) {
      ASSERT_TRUE(services_.back()->Running()) << services_.back()->Log().substr(0, 4000);
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "instance " << i << " does not serve";
      std::this_thread::sleep_for(100ms);
    }
    if (i == 0) {
      std::string out;
      ASSERT_TRUE(cluster_->Sql(0, SeedSql(kChunks), &out)) << out;
    }
  }

  testsupport::HttpReply Post(int instance, const std::string& path, const std::string& body) {
    testsupport::HttpReply r;
    ns_[instance]->In([&] { r = testsupport::Send(8080, "POST", path, body, token_); });
    return r;
  }

  // The file journal as node i holds it once it has applied every change.
  std::map<std::string, std::vector<std::string>> Journal(int i) {
    std::string out;
    EXPECT_TRUE(cluster_->Sql(i,
                              "SET SESSION wsrep_sync_wait = 1; SELECT fileid, chunkid FROM "
                              "ORVEXCore.core_file_journal",
                              &out))
        << out;
    return JournalRows(out);
  }

  std::unique_ptr<testsupport::GaleraCluster> cluster_;
  std::vector<std::unique_ptr<testsupport::OwnNetns>> ns_;
  std::vector<std::unique_ptr<Service>> services_;
  std::string token_;
};

// The same entries put from two instances on two nodes at once: each put is
// answered 200 (a lost certification is retried in the store).
TEST_F(ClusterStoreTest, ConflictingPutsFromTwoNodesAreEachAnswered200) {
  ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->port(0)));
  ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->port(1)));
  constexpr int kEntries = 8, kPuts = 150;
  std::vector<std::string> files;
  for (int e = 0; e < kEntries; ++e) {
    files.push_back(FileIdOf(Post(0, kCommitPath, CommitOf(e + 1, 1)).body));
    ASSERT_EQ(Post(0, kPutPath, PutBody(files.back(), "start")).status, 200);
  }
  std::atomic<int> ok{0}, refused{0};
  std::mutex mu;
  std::string first_refusal;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPuts; ++i) {
        auto r = Post(c % 2, kPutPath, PutBody(files[i % kEntries], "n" + std::to_string(c) + "-" + std::to_string(i)));
        if (r.status == 200) {
          ++ok;
        } else {
          std::lock_guard<std::mutex> g(mu);
          if (refused++ == 0) first_refusal = std::to_string(r.status) + " " + r.body;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  std::printf("figures: conflicting puts from two nodes: %d answered 200, %d refused\n", ok.load(), refused.load());
  EXPECT_EQ(refused.load(), 0) << first_refusal;
  EXPECT_EQ(ok.load(), 4 * kPuts);
}

// Commits through one node undone at once through another: every undo is
// answered 200 and leaves none of the file's rows; a put through one node
// read back at once through another is never stale.
TEST_F(ClusterStoreTest, ChangesThroughOneNodeAreSeenAtOnceThroughAnother) {
  ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->port(0)));
  ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->port(1)));
  constexpr int kPairs = 150;
  std::vector<std::string> undone;
  std::atomic<int> undo_refused{0}, stale{0}, put_refused{0};
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPairs; ++i) {
        const int chunk = 1 + (c * kPairs + i) * 2;
        const std::string file = FileIdOf(Post(0, kCommitPath, CommitOf(chunk, 2)).body);
        if (file.empty()) {
          ++undo_refused;
          continue;
        }
        if (Post(1, kDeletePath, UndoBody(file)).status != 200) {
          ++undo_refused;
        } else {
          std::lock_guard<std::mutex> g(mu);
          undone.push_back(file);
        }
        const std::string name = "put-" + std::to_string(c) + "-" + std::to_string(i);
        const std::string entry = SeededChunk(kChunks - (c * kPairs + i));  // an id of its own
        if (Post(0, kPutPath, PutBody(entry, name)).status != 200) {
          ++put_refused;
          continue;
        }
        auto got = Post(1, kGetPath, FileBody(entry));
        if (got.status != 200 || got.body.find("\"" + name + "\"") == std::string::npos) ++stale;
      }
    });
  }
  for (auto& t : clients) t.join();
  auto rows = Journal(2);
  long left = 0;
  for (const std::string& f : undone) left += rows.count(f) ? 1 : 0;
  std::printf("figures: commit then undo across nodes: %zu undos answered 200, %ld of them left rows, %d refused; put "
              "then get across nodes: %d stale, %d puts refused\n",
              undone.size(), left, undo_refused.load(), stale.load(), put_refused.load());
  EXPECT_EQ(undo_refused.load(), 0);
  EXPECT_EQ(static_cast<int>(undone.size()), 3 * kPairs);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(put_refused.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

// Two instances through the proxy (one writer) under committing clients
// that retry a refusal with the same chunks, as a 429 asks; the writer is
// killed -9. Afterwards every chunk is in at most one file's rows (no commit
// answered as failed was applied) and every file answered 200 is there.
TEST_F(ClusterStoreTest, WriterKilledUnderCommitsLosesAndDoublesNothing) {
  std::string why;
  ASSERT_TRUE(cluster_->StartProxy(&why)) << why;
  ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->proxy_port()));
  ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->proxy_port()));
  std::atomic<bool> stop{false};
  std::atomic<int> acked{0}, refusals{0};
  std::mutex mu;
  std::vector<std::string> files;  // guarded by mu
  std::vector<std::thread> clients;
  constexpr int kClients = 8, kPerClient = 1000;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient && !stop.load(); ++i) {
        const int chunk = 1 + (c * kPerClient + i) * 2;
        for (int attempt = 0; attempt < 200 && !stop.load(); ++attempt) {
          auto r = Post(c % 2, kCommitPath, CommitOf(chunk, 2));
          if (r.status == 200) {
            ++acked;
            std::lock_guard<std::mutex> g(mu);
            files.push_back(FileIdOf(r.body));
            break;
          }
          ++refusals;
          std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  std::this_thread::sleep_for(3s);
  cluster_->Kill(0);
  std::this_thread::sleep_for(12s);
  stop = true;
  for (auto& t : clients) t.join();
  auto rows = Journal(1);
  std::map<std::string, int> files_of_chunk;
  for (const auto& [file, chunks] : rows) {
    for (const std::string& ch : std::set<std::string>(chunks.begin(), chunks.end())) ++files_of_chunk[ch];
  }
  long doubled = 0, lost = 0;
  for (const auto& [chunk, n] : files_of_chunk) doubled += n > 1 ? 1 : 0;
  for (const std::string& f : files) lost += rows.count(f) && rows[f].size() == 2 ? 0 : 1;
  // The commits in flight at the kill lost their connections, and each had
  // its outcome looked up (without one, this test would show nothing of it).
  long looked_up = 0;
  for (const auto& svc : services_) {
    std::istringstream in(svc->Log());
    for (std::string line; std::getline(in, line);) {
      looked_up += line.find("The connection of the commit of file ") != std::string::npos &&
                           line.find("its outcome, looked up: ") != std::string::npos
                       ? 1
                       : 0;
    }
  }
  std::printf("figures: writer killed under commits: %d acknowledged, %d refusals retried, %ld chunks in two files, "
              "%ld acknowledged files lost, %ld commits cut and looked up\n",
              acked.load(), refusals.load(), doubled, lost, looked_up);
  EXPECT_GT(looked_up, 0) << "no commit was cut at the kill";
  EXPECT_GT(acked.load(), 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace servicetest
