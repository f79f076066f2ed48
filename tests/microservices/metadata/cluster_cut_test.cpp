// The service over a 3-node Galera cluster of the test's own with one node
// cut from the others by nftables in the node's namespace: an instance on
// the cut node answers its commits at once with 429 (the node refuses, it
// has applied nothing), and a fleet behind the shipped HAProxy
// configuration answers 200 again soon after its writer was cut: once the
// others have re-formed and the proxy's check has seen the writer leave the
// primary component, not after the heal.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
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
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 20000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class ClusterCutTest : public ServiceTest {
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
    const auto until = Clock::now() + 120s;
    while (Post(i, "/api/v1/metadata/isalive", "").status != 200) {
      ASSERT_TRUE(services_.back()->Running()) << services_.back()->Log().substr(0, 4000);
      ASSERT_LT(Clock::now(), until) << "instance " << i << " does not serve";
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

  // Waits until node i reports the status variable's value want.
  bool AwaitStatus(int i, const std::string& variable, const std::string& want, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::string v = cluster_->Value(i, "SHOW GLOBAL STATUS LIKE '" + variable + "'", 5);
      if (v.substr(v.find('\t') + 1) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // One commit of a chunk of its own (each chunk at most once).
  int Commit(int instance) {
    const int chunk = next_chunk_.fetch_add(1);
    if (chunk > kChunks) return 0;
    return Post(instance, kCommitPath, CommitOf(chunk, 1)).status;
  }

  std::unique_ptr<testsupport::GaleraCluster> cluster_;
  std::vector<std::unique_ptr<testsupport::OwnNetns>> ns_;
  std::vector<std::unique_ptr<Service>> services_;
  std::string token_;
  std::atomic<int> next_chunk_{1};
};

// An instance on node 2 under committing clients; node 2 is cut from the
// others. Once it is non-primary, every commit sent to the instance is
// answered at once with 429, none held; after the heal they are 200 again.
TEST_F(ClusterCutTest, InstanceOnACutNodeRefusesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->port(2)));
  struct Answer {
    Clock::time_point sent;
    double took;
    int status;
  };
  std::mutex mu;
  std::vector<Answer> answers;  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        const auto sent = Clock::now();
        const int status = Commit(0);
        if (status == 0) return;
        std::lock_guard<std::mutex> g(mu);
        answers.push_back({sent, Seconds(Clock::now() - sent), status});
        if (status != 200) std::this_thread::sleep_for(10ms);
      }
    });
  }
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(cluster_->Cut(2));
  const bool cut = AwaitStatus(2, "wsrep_cluster_status", "non-Primary", 30s);
  const auto from = Clock::now();
  std::this_thread::sleep_for(15s);
  const auto to = Clock::now();
  ASSERT_TRUE(cluster_->Heal(2));
  EXPECT_TRUE(cluster_->WaitSynced(60, 3));
  std::this_thread::sleep_for(2s);
  const auto healed = Clock::now();
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(cut) << "node 2 did not go non-primary";
  int during = 0, refused = 0, after_ok = 0;
  double longest = 0;
  for (const Answer& a : answers) {
    if (a.sent >= from && a.sent < to) {
      ++during;
      refused += a.status == 429 ? 1 : 0;
      longest = std::max(longest, a.took);
    }
    after_ok += a.sent >= healed && a.status == 200 ? 1 : 0;
  }
  std::printf("figures: node cut for %.1f s: %d commits sent, %d answered 429, the longest took %.2f s; %d answered "
              "200 after the heal\n",
              Seconds(to - from), during, refused, longest, after_ok);
  EXPECT_GT(during, 100);
  EXPECT_EQ(refused, during);
  EXPECT_LT(longest, 1.0);
  EXPECT_GT(after_ok, 0);
}

// Three instances behind the shipped HAProxy configuration under
// committing clients; the writer (node 0) is cut from the others for 25 s.
// Once the cluster has re-formed (node 0 non-primary, the two others a
// primary component of two), each instance answers 200 again within the
// check's fall (2 x 0.5 s), a check's time-out (2 s) and a request: not
// only after the heal.
TEST_F(ClusterCutTest, FleetBehindTheProxyAnswersSoonAfterItsWriterIsCut) {
  std::string why;
  ASSERT_TRUE(cluster_->StartProxy(&why)) << why;
  constexpr int kInstances = 3;
  for (int i = 0; i < kInstances; ++i) ASSERT_NO_FATAL_FAILURE(StartInstance(cluster_->proxy_port()));
  std::mutex mu;
  std::vector<Clock::time_point> last_ok(kInstances, Clock::now());  // guarded by mu
  std::vector<double> longest_gap(kInstances, 0);                    // guarded by mu
  std::vector<Clock::time_point> oks[kInstances];                    // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2 * kInstances; ++c) {
    clients.emplace_back([&, i = c % kInstances] {
      while (!stop.load()) {
        const int status = Commit(i);
        if (status == 0) return;
        if (status == 200) {
          std::lock_guard<std::mutex> g(mu);
          const auto now = Clock::now();
          longest_gap[i] = std::max(longest_gap[i], Seconds(now - last_ok[i]));
          last_ok[i] = now;
          oks[i].push_back(now);
        } else {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(cluster_->Cut(0));
  const auto cut = Clock::now();
  const bool reformed = AwaitStatus(0, "wsrep_cluster_status", "non-Primary", 20s) &&
                        AwaitStatus(1, "wsrep_cluster_size", "2", 20s) &&
                        AwaitStatus(1, "wsrep_local_state_comment", "Synced", 20s);
  const auto formed = Clock::now();
  std::this_thread::sleep_for(cut + 25s - Clock::now());
  ASSERT_TRUE(cluster_->Heal(0));
  EXPECT_TRUE(cluster_->WaitSynced(60, 3));
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(reformed) << "the cluster did not re-form without node 0";
  std::string gaps, again;
  double worst = 0;
  for (int i = 0; i < kInstances; ++i) {
    gaps += (i ? ", " : "") + std::to_string(longest_gap[i]).substr(0, 5);
    const auto first = std::find_if(oks[i].begin(), oks[i].end(), [&](auto t) { return t >= formed; });
    const double after = first == oks[i].end() ? 1e9 : Seconds(*first - formed);
    again += (i ? ", " : "") + std::to_string(after).substr(0, 5);
    worst = std::max(worst, after);
  }
  std::printf("figures: writer cut for 25 s behind the proxy: re-formed after %.1f s; the first 200 after that per "
              "instance: %s s; the longest time without a 200: %s s\n",
              Seconds(formed - cut), again.c_str(), gaps.c_str());
  EXPECT_LT(worst, 4.0) << "an instance waited for the heal";
}

}  // namespace
}  // namespace servicetest
