// The service over a 3-node Galera cluster of the test's own: instances, each
// in a network namespace of its own (its own :8080 and :6060) where the
// nodes, ZooKeeper and the Kafka mock are relayed at their ports, started
// together on three nodes and on one must never stop the cluster, must leave
// the schema one instance leaves and all serve and stop cleanly; a start on
// the current schema beside serving instances sends no schema statement and
// fails none of their requests nor an open reader of the views.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "microservices/metadata/fleet.h"
#include "microservices/metadata/service_fixture.h"
#include "support/galera_cluster.h"
#include "support/own_netns.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

constexpr int kInstances = 3;

class ClusterTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(NewCluster());
    for (int i = 0; i < kInstances; ++i) roots_.push_back(InstanceRoot(root_, i));
  }

  // A fresh cluster (the first, or one in place of a wedged one), its probe
  // table, and the instances' namespaces relaying its ports.
  void NewCluster() {
    ns_.clear();
    cluster_.reset();
    std::string why;
    cluster_ = testsupport::GaleraCluster::Start(*rig_, &why);
    ASSERT_NE(cluster_, nullptr) << why;
    ASSERT_TRUE(cluster_->Sql(0, "CREATE DATABASE probe; CREATE TABLE probe.t (id INT AUTO_INCREMENT PRIMARY KEY, "
                                 "node INT NOT NULL)"));
    std::vector<int> ports = {std::stoi(rig_->Value("TAZU_ZK_TLS_PORT"))};
    for (int i = 0; i < cluster_->size(); ++i) ports.push_back(cluster_->port(i));
    ports = WithKafkaPorts(ports, kafka_->bootstrap());
    for (int i = 0; i < kInstances; ++i) {
      auto ns = testsupport::OwnNetns::Make(ports, &why);
      ASSERT_NE(ns, nullptr) << why;
      ns_.push_back(std::move(ns));
    }
  }

  std::vector<std::string> EnvFor(int node) {
    std::vector<std::string> env = env_;
    for (std::string& e : env) {
      if (e.rfind("DB_URI=", 0) == 0) e = "DB_URI=127.0.0.1:" + std::to_string(cluster_->port(node));
    }
    return env;
  }

  int Status(int i, const std::string& path, const std::string& body, const std::string& token = "") {
    int status = 0;
    ns_[i]->In([&] { status = testsupport::Send(8080, "POST", path, body, token).status; });
    return status;
  }
  bool Serving(int i) { return Status(i, "/api/v1/metadata/isalive", "") == 200; }

  std::unique_ptr<Service> StartOn(int instance, int node) {
    std::unique_ptr<Service> s;
    ns_[instance]->In([&] { s = std::make_unique<Service>(roots_[instance], EnvFor(node)); });
    return s;
  }

  // Starts instance i on node nodes[i], all at once, waits until each
  // serves or has ended, then stops them (see WaitThenStop; one stuck in a
  // wedged start ignores SIGTERM and counts as -1). Logs go to logs_.
  std::vector<int> RunTogether(const std::vector<int>& nodes) {
    std::vector<std::unique_ptr<Service>> s(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) s[i] = StartOn(static_cast<int>(i), nodes[i]);
    return WaitThenStop(
        s, [this](int i) { return Serving(i); }, logs_);
  }

  // Every node takes a write within 20 s (a wedged cluster takes none).
  bool TakesWrites() {
    for (int i = 0; i < cluster_->size(); ++i) {
      if (!cluster_->Sql(i, "INSERT INTO probe.t (node) VALUES (" + std::to_string(i) + ")", nullptr, 20)) return false;
    }
    return true;
  }

  std::string Schema(int i) { return DumpSchema(cluster_->socket(i), root_ + "/schema.sql"); }
  std::string Report(const std::vector<int>& exits) { return FleetReport(exits, logs_); }

  std::unique_ptr<testsupport::GaleraCluster> cluster_;
  std::vector<std::unique_ptr<testsupport::OwnNetns>> ns_;
  std::vector<std::string> roots_;
  std::vector<std::string> logs_;
};

// One instance alone on an empty database gives the reference schema; then
// fleets of three start at once, on the three nodes and all on one node, on
// the current schema and on an empty database, round after round: every
// round must leave the cluster taking writes, every node with the reference
// schema, and every instance serving and stopping with 0. A wedged round
// gets a fresh cluster.
TEST_F(ClusterTest, FleetsStartingAtOnceNeverWedgeTheCluster) {
  std::vector<int> exits = RunTogether({0});
  ASSERT_EQ(exits[0], 0) << Report(exits);
  const std::string want = Schema(0);
  ASSERT_NE(want.find("CREATE TABLE `policy_runhistory`"), std::string::npos) << want;

  struct Case {
    const char* name;
    std::vector<int> nodes;
    bool empty;
  } cases[] = {
      {"three nodes, current schema", {0, 1, 2}, false},
      {"one node, current schema", {1, 1, 1}, false},
      {"three nodes, empty database", {0, 1, 2}, true},
  };
  for (const Case& c : cases) {
    int wedged = 0, bad = 0;
    const int rounds = Rounds(2);
    for (int r = 0; r < rounds; ++r) {
      if (c.empty) {
        ASSERT_TRUE(cluster_->Sql(0, "DROP DATABASE IF EXISTS ORVEXCore"));
        // Every node has applied the drop before the starts read the catalog.
        for (int i = 0; i < cluster_->size(); ++i) {
          ASSERT_EQ(cluster_->Value(i, "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM "
                                       "information_schema.SCHEMATA WHERE SCHEMA_NAME = 'ORVEXCore'"),
                    "0");
        }
      }
      exits = RunTogether(c.nodes);
      const bool writes = TakesWrites();
      bool ok = writes;
      EXPECT_TRUE(writes) << c.name << ", round " << r << ": the cluster takes no writes";
      if (!writes) {
        ++wedged;
        ++bad;
        ASSERT_NO_FATAL_FAILURE(NewCluster());
        continue;
      }
      for (int i = 0; i < cluster_->size(); ++i) {
        const std::string got = Schema(i);
        EXPECT_EQ(got, want) << c.name << ", round " << r << ", node " << i;
        ok = ok && got == want;
      }
      EXPECT_EQ(exits, std::vector<int>(kInstances, 0)) << c.name << ", round " << r << "\n" << Report(exits);
      ok = ok && exits == std::vector<int>(kInstances, 0);
      if (!ok) ++bad;
    }
    std::printf("%s: %d of %d rounds wedged the cluster, %d of %d rounds not clean\n", c.name, wedged, rounds, bad,
                rounds);
  }
}

// The schema lock is a lease row every node certifies: a lease held from
// another node past the start's wait makes the start fail with the lock's
// line and change nothing; a lease whose holder died (its expiry passed)
// is taken over.
TEST_F(ClusterTest, SchemaLockHeldOnAnotherNodeFailsTheStartAndAnExpiredOneIsTakenOver) {
  struct Case {
    const char* name;
    const char* expires;
    bool serves;
  } cases[] = {
      {"held past the wait", "UTC_TIMESTAMP(3) + INTERVAL 1 HOUR", false},
      {"holder gone, lease expired", "UTC_TIMESTAMP(3) - INTERVAL 1 SECOND", true},
  };
  SetEnv("TAZU_SCHEMA_LOCK_WAIT", "3");
  for (const Case& c : cases) {
    ASSERT_TRUE(
        cluster_->Sql(2, std::string("DROP DATABASE IF EXISTS ORVEXCore; CREATE DATABASE ORVEXCore; CREATE TABLE "
                                     "ORVEXCore.core_schema_lock (name VARCHAR(64) NOT NULL, owner VARCHAR(128) "
                                     "NOT NULL, expires DATETIME(3) NOT NULL, PRIMARY KEY (name)); INSERT INTO "
                                     "ORVEXCore.core_schema_lock VALUES ('ORVEXCore.schema', 'another start', ") +
                             c.expires + ")"));
    // Node 0, where the start runs, has applied all of it.
    ASSERT_EQ(cluster_->Value(0, "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM ORVEXCore.core_schema_lock"),
              "1");
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> exits = RunTogether({0});
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string tables =
        cluster_->Value(0, "SET SESSION wsrep_sync_wait = 1; SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM "
                           "information_schema.TABLES WHERE TABLE_SCHEMA = 'ORVEXCore'");
    const std::string leases = cluster_->Value(0, "SELECT GROUP_CONCAT(owner) FROM ORVEXCore.core_schema_lock");
    if (c.serves) {
      EXPECT_EQ(exits[0], 0) << c.name << "\n" << Report(exits);
      EXPECT_NE(tables.find("policy_runhistory"), std::string::npos) << c.name << ": " << tables;
      EXPECT_EQ(leases, "NULL") << c.name << ": the start leaves no lease behind";
    } else {
      EXPECT_NE(exits[0], 0) << c.name << "\n" << Report(exits);
      EXPECT_NE(logs_[0].find("Unable to take the schema lock ORVEXCore.schema of the database"), std::string::npos)
          << c.name << "\n"
          << Report(exits);
      EXPECT_EQ(logs_[0].find("Init Core journals succeeded"), std::string::npos) << c.name;
      EXPECT_EQ(tables, "core_schema_lock") << c.name << ": the start changed the schema";
      EXPECT_EQ(leases, "another start") << c.name;
      EXPECT_GE(took, 3s) << c.name << ": the start gave up before its wait was over";
    }
  }
}

// Two instances serve on nodes 1 and 2 under a load of metadata puts and
// reads while a reader on node 2 holds a transaction open over both views;
// a third instance starts on node 0 on the current schema. No schema
// statement reaches any node's general log, no request of the serving
// instances fails, the reader's transaction survives.
TEST_F(ClusterTest, StartBesideServingInstancesSendsNoSchemaStatement) {
  std::vector<int> exits = RunTogether({0});
  ASSERT_EQ(exits[0], 0) << Report(exits);
  // A tier for the puts.
  ASSERT_TRUE(cluster_->Sql(
      0, "USE ORVEXCore; INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent-one', 0, 'h', "
         "'f'); INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('acct-one', 's3', "
         "'http://s3', 'r1', 'kid', 'k'); INSERT INTO policy_policies (name, version, rules, masterid, status) VALUES "
         "('pol', 1, '{}', 0, 1); INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
         "bucketname, region, policyid, nextrun) SELECT 'a1', 'vol-p', 'vol-s', c.id, 'bucket-one', 'r1', p.id, "
         "'2030-01-01 00:00:00' FROM policy_cloudaccounts c, policy_policies p"));
  const std::string tier = cluster_->Value(0, "SELECT id FROM ORVEXCore.policy_tiers");
  ASSERT_FALSE(tier.empty());

  auto a = StartOn(1, 1);
  auto b = StartOn(2, 2);
  for (int i : {1, 2}) {
    bool up = false;
    for (int k = 0; k < 1200 && !up; ++k) {
      up = Serving(i);
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "instance " << i << " does not serve";
  }

  // The reader: a transaction on node 2 that read both views stays open.
  const std::string out = root_ + "/reader.out";
  FILE* reader =
      ::popen(("mariadb --no-defaults -uroot -n -N -B --socket=" + cluster_->socket(2) + " ORVEXCore >" + out + " 2>&1")
                  .c_str(),
              "w");
  ASSERT_NE(reader, nullptr);
  std::fprintf(reader, "START TRANSACTION; SELECT COUNT(*) FROM policy_tiers_view; SELECT COUNT(*) FROM "
                       "policy_runinfo_latest; SELECT 'reader-ready';\n");
  std::fflush(reader);
  auto read_out = [&] {
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  for (int i = 0; i < 600 && read_out().find("reader-ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(read_out().find("reader-ready"), std::string::npos) << read_out();

  // Every node's statements from here on.
  const std::string since = cluster_->Value(0, "SELECT NOW(6)");
  for (int i = 0; i < cluster_->size(); ++i) {
    ASSERT_TRUE(cluster_->Sql(i, "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1"));
  }

  // The load: puts and reads of entries through both serving instances.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  std::string first_failure;
  std::mutex mu;
  const std::string token = Token("server");
  std::vector<std::thread> load;
  for (int i : {1, 2}) {
    load.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        const std::string id = "f" + std::to_string(i) + "-" + std::to_string(n);
        int st = 0;
        std::string body;
        ns_[i]->In([&] {
          auto r = testsupport::Send(8080, "POST", "/api/v1/objects/put_metadata",
                                     "{\"runid\":1,\"tierid\":" + tier + ",\"entry\":{\"fileid\":\"" + id +
                                         "\",\"parentid\":\"root\",\"name\":\"" + id + "\",\"isfile\":true}}",
                                     token);
          st = r.status;
          body = r.body;
          if (st == 200) {
            r = testsupport::Send(8080, "POST", "/api/v1/objects/get_metadata", "{\"fileid\":\"" + id + "\"}", token);
            st = r.status;
            body = r.body;
          }
        });
        ++sent;
        if (st != 200) {
          ++failed;
          std::lock_guard<std::mutex> g(mu);
          if (first_failure.empty()) first_failure = std::to_string(st) + " " + body;
        }
      }
    });
  }
  while (sent < 20) std::this_thread::sleep_for(10ms);
  const int before = sent;
  exits = RunTogether({0});
  const int during = sent - before;
  stop = true;
  for (auto& t : load) t.join();

  std::fprintf(reader, "SELECT COUNT(*) FROM policy_tiers_view; COMMIT; SELECT 'reader-done';\n");
  ::pclose(reader);
  std::string ddl;
  int ddl_count = 0;
  for (int i = 0; i < cluster_->size(); ++i) {
    ASSERT_TRUE(cluster_->Sql(i, "SET GLOBAL general_log = 0"));
    std::string rows;
    ASSERT_TRUE(cluster_->Sql(
        i,
        "SELECT argument FROM mysql.general_log WHERE event_time >= '" + since +
            "' AND command_type IN ('Query', 'Prepare', 'Execute') AND argument REGEXP "
            "'^[[:space:]]*(CREATE|ALTER|DROP|RENAME|TRUNCATE)[[:space:]]' AND argument NOT LIKE '%general_log%'",
        &rows));
    std::stringstream in(rows);
    for (std::string l; std::getline(in, l);) {
      ++ddl_count;
      ddl += "node " + std::to_string(i) + ": " + l.substr(0, 160) + "\n";
    }
  }
  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  std::printf("start beside serving instances: %d requests during the start, %d failed; %d schema statements\n", during,
              failed.load(), ddl_count);
  EXPECT_EQ(exits[0], 0) << Report(exits);
  EXPECT_NE(logs_[0].find("Init Core journals succeeded"), std::string::npos) << Report(exits);
  EXPECT_GT(during, 0) << "no request ran while the instance started";
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_EQ(ddl_count, 0) << ddl;
  const std::string r = read_out();
  EXPECT_NE(r.find("reader-done"), std::string::npos) << r;
  EXPECT_EQ(r.find("ERROR"), std::string::npos) << r;
  EXPECT_EQ(a->Wait(60s), 0);
  EXPECT_EQ(b->Wait(60s), 0);
}

}  // namespace
}  // namespace servicetest
