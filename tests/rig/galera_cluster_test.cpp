// The Galera cluster fixture: three nodes up in one primary component, a
// write on one node read on another, a node killed with kill -9 and
// rejoined with what it missed, and HAProxy sending every connection to the
// writer until the writer is cut from the others or goes, then to a backup.
#include "support/galera_cluster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>

namespace {

// One value over TCP with the rig's user (through the proxy, say).
std::string TcpValue(const testsupport::Rig& rig, int port, const std::string& sql) {
  const std::string cmd = "timeout -s KILL 20 mariadb --no-defaults -N -B -h127.0.0.1 -P" + std::to_string(port) +
                          " -u" + rig.Value("TAZU_DB_USER") + " -p" + rig.Value("TAZU_DB_PASS") + " -e \"" + sql +
                          "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The disk the nodes' folders take (du -sh).
std::string Du(const std::string& dir) {
  std::string out;
  FILE* p = ::popen(("du -sh " + dir + " | cut -f1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[64];
  if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(GaleraClusterTest, ReplicatesRejoinsAndFailsOverBehindTheProxy) {
  TAZU_REQUIRE_RIG(rig);
  std::string why;
  const auto started = std::chrono::steady_clock::now();
  auto c = testsupport::GaleraCluster::Start(*rig, &why);
  ASSERT_NE(c, nullptr) << why;
  std::printf("cluster of 3 ready in %.1f s; data %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), Du(c->dir()).c_str());
  ASSERT_EQ(c->size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->Value(i, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
                          "'wsrep_cluster_size'"),
              "3")
        << "node " << i;
  }

  // A write on node 0 is read on node 2 (the causality wait makes the read
  // wait for it).
  ASSERT_TRUE(c->Sql(0, "CREATE DATABASE smoke; CREATE TABLE smoke.t (id INT PRIMARY KEY, v VARCHAR(8)); INSERT INTO "
                        "smoke.t VALUES (1, 'one')"));
  EXPECT_EQ(c->Value(2, "SET SESSION wsrep_sync_wait = 1; SELECT v FROM smoke.t WHERE id = 1"), "one");

  // The rig's user logs in on every node.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TcpValue(*rig, c->port(i), "SELECT @@wsrep_node_name"), "n" + std::to_string(i));
  }

  // Node 1 killed: the two others stay primary and take writes; node 1
  // rejoins with what it missed.
  c->Kill(1);
  EXPECT_FALSE(c->Running(1));
  ASSERT_TRUE(c->WaitSynced(60, 2));
  ASSERT_TRUE(c->Sql(2, "INSERT INTO smoke.t VALUES (2, 'two')"));
  ASSERT_TRUE(c->Restart(1, &why)) << why;
  ASSERT_TRUE(c->WaitSynced(60, 3));
  EXPECT_EQ(c->Value(1, "SET SESSION wsrep_sync_wait = 1; SELECT GROUP_CONCAT(v ORDER BY id) FROM smoke.t"), "one,two");

  // Stopped cleanly and started again: the same.
  EXPECT_TRUE(c->Stop(2));
  ASSERT_TRUE(c->WaitSynced(60, 2));
  ASSERT_TRUE(c->Restart(2, &why)) << why;
  ASSERT_TRUE(c->WaitSynced(60, 3));
  EXPECT_EQ(c->Value(2, "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM smoke.t"), "2");

  // The proxy: node 0 while it lives, then a backup.
  ASSERT_TRUE(c->StartProxy(&why)) << why;
  EXPECT_EQ(TcpValue(*rig, c->proxy_port(), "SELECT @@wsrep_node_name"), "n0");
  // Node 0 cut from the others: it goes non-primary and the proxy's check
  // sends the connections to a backup; healed, it is Synced again.
  ASSERT_TRUE(c->Cut(0));
  std::string state;
  for (int k = 0; k < 300 && state != "non-Primary"; ++k) {
    state = c->Value(0, "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_status'", 5);
    state = state.substr(state.find('\t') + 1);
    if (state != "non-Primary") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "non-Primary");
  std::string via;
  for (int k = 0; k < 100 && via != "n1" && via != "n2"; ++k) {
    via = TcpValue(*rig, c->proxy_port(), "SELECT @@wsrep_node_name");
    if (via != "n1" && via != "n2") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(via == "n1" || via == "n2") << via;
  ASSERT_TRUE(c->Heal(0));
  ASSERT_TRUE(c->WaitSynced(60, 3));
  c->Kill(0);
  std::string name;
  for (int k = 0; k < 100 && name != "n1" && name != "n2"; ++k) {
    name = TcpValue(*rig, c->proxy_port(), "SELECT @@wsrep_node_name");
    if (name != "n1" && name != "n2") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(name == "n1" || name == "n2") << name;
}

}  // namespace
