// Several instances of the service over one database: each runs in a
// network namespace of its own (its own :8080 and :6060) where the test's
// MariaDB, ZooKeeper and Kafka mock are relayed at their ports. Instances
// that start together, on an empty database and on one of the older layout,
// must leave the schema one instance leaves, all serve and stop cleanly; a
// start beside a long transaction that read the tables must not make any
// session wait for a table's metadata lock.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "microservices/metadata/fleet.h"
#include "microservices/metadata/service_fixture.h"
#include "support/own_netns.h"
#include "support/private_db.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

constexpr int kInstances = 4;

// The lines of one text missing in the other, each way (a short message).
std::string LineDiff(const std::string& got, const std::string& want) {
  auto lines = [](const std::string& t) {
    std::multiset<std::string> out;
    std::stringstream in(t);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  };
  const auto g = lines(got), w = lines(want);
  std::string d;
  for (const std::string& l : g) {
    if (!w.count(l)) d += "+ " + l + "\n";
  }
  for (const std::string& l : w) {
    if (!g.count(l)) d += "- " + l + "\n";
  }
  return d;
}

class InstancesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string why;
    db_ = testsupport::PrivateMariaDB::Start(*rig_, {}, &why);
    ASSERT_NE(db_, nullptr) << why;
    SetEnv("DB_URI", "127.0.0.1:" + std::to_string(db_->port()));
    const std::vector<int> ports =
        WithKafkaPorts({db_->port(), std::stoi(rig_->Value("TAZU_ZK_TLS_PORT"))}, kafka_->bootstrap());
    for (int i = 0; i < kInstances; ++i) {
      auto ns = testsupport::OwnNetns::Make(ports, &why);
      ASSERT_NE(ns, nullptr) << why;
      ns_.push_back(std::move(ns));
      roots_.push_back(InstanceRoot(root_, i));
    }
  }

  bool Serving(int i) {
    int status = 0;
    ns_[i]->In([&] { status = testsupport::Send(8080, "POST", "/api/v1/metadata/isalive", "").status; });
    return status == 200;
  }

  // Starts instances 0..n-1 at once, waits until each serves or has ended,
  // then stops them with SIGTERM. `during` runs between the waits. Returns
  // each instance's exit status; logs go to logs_.
  std::vector<int> RunTogether(int n, const std::function<bool()>& during = nullptr) {
    std::vector<std::unique_ptr<Service>> s(n);
    for (int i = 0; i < n; ++i) ns_[i]->In([&] { s[i] = std::make_unique<Service>(roots_[i], env_); });
    return WaitThenStop(
        s, [this](int i) { return Serving(i); }, logs_, during);
  }

  std::string Schema() { return DumpSchema(db_->socket(), root_ + "/schema.sql"); }

  std::string One(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(db_->Sql(sql, &out)) << sql << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  int PolicyKeys() {
    return std::atoi(One("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = 'ORVEXCore' "
                         "AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND "
                         "REFERENCED_TABLE_NAME IS NOT NULL")
                         .c_str());
  }

  void Fresh() { One("DROP DATABASE IF EXISTS ORVEXCore"); }

  // Turns the current schema into the older layout: the file journal's
  // cascading key on chunkid and its column `offset`, the run history without
  // estimatedspace, estimateforrecall and policyid and with a shorter
  // errordetails, and an unsigned object use count. Saved to old_.
  void MakeOlderLayout() {
    const std::string fk = "SELECT CONSTRAINT_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
                           "'ORVEXCore' AND REFERENCED_TABLE_NAME IS NOT NULL AND ";
    const std::string run_fk = One(fk + "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid'");
    const std::string file_fk = One(fk + "TABLE_NAME = 'core_file_journal' AND COLUMN_NAME = 'chunkid'");
    ASSERT_FALSE(run_fk.empty());
    ASSERT_FALSE(file_fk.empty());
    One("USE ORVEXCore; DROP VIEW policy_runinfo_latest; ALTER TABLE policy_runhistory DROP FOREIGN KEY `" + run_fk +
        "`, DROP COLUMN policyid, DROP COLUMN estimatedspace, DROP COLUMN estimateforrecall, MODIFY errordetails "
        "VARCHAR(100); ALTER TABLE core_file_journal DROP FOREIGN KEY `" +
        file_fk +
        "`; ALTER TABLE core_file_journal CHANGE chunkoffset `offset` INT NOT NULL, ADD FOREIGN KEY (chunkid) "
        "REFERENCES core_chunk_journal (chunkid) ON DELETE CASCADE; ALTER TABLE core_object_journal MODIFY usecount "
        "INT UNSIGNED; CREATE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN (SELECT "
        "MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)");
    old_ = root_ + "/older.sql";
    const std::string cmd = "mariadb-dump --no-defaults -uroot --socket=" + db_->socket() +
                            " --no-data --databases ORVEXCore >" + old_ + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  void LoadOlderLayout() {
    Fresh();
    const std::string cmd = "mariadb --no-defaults -uroot --socket=" + db_->socket() + " <" + old_ + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(One("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'ORVEXCore' AND TABLE_NAME = "
                  "'core_file_journal' AND COLUMN_NAME = 'offset'"),
              "1");
  }

  std::string Report(const std::vector<int>& exits) { return FleetReport(exits, logs_); }

  std::unique_ptr<testsupport::PrivateMariaDB> db_;
  std::vector<std::unique_ptr<testsupport::OwnNetns>> ns_;
  std::vector<std::string> roots_;
  std::vector<std::string> logs_;
  std::string old_;
};

// On an empty database and on one of the older layout: one instance alone
// gives the reference schema; then kInstances start together, round after
// round, and every round must end with that schema, one key on
// policy_runhistory.policyid and every instance serving and stopping with 0.
TEST_F(InstancesTest, StartTogetherLeaveTheSchemaOfOne) {
  Fresh();
  std::vector<int> exits = RunTogether(1);
  ASSERT_EQ(exits[0], 0) << Report(exits);
  const std::string current = Schema();
  ASSERT_NE(current.find("CREATE TABLE `policy_runhistory`"), std::string::npos) << current;
  ASSERT_NO_FATAL_FAILURE(MakeOlderLayout());
  ASSERT_NO_FATAL_FAILURE(LoadOlderLayout());
  exits = RunTogether(1);
  ASSERT_EQ(exits[0], 0) << Report(exits);
  const std::string migrated = Schema();
  ASSERT_EQ(PolicyKeys(), 1);

  struct Case {
    const char* name;
    bool older;
    const std::string* want;
  } cases[] = {{"empty database", false, &current}, {"older layout", true, &migrated}};
  for (const Case& c : cases) {
    int bad_rounds = 0;
    const int rounds = Rounds(c.older ? 5 : 2);
    for (int r = 0; r < rounds; ++r) {
      if (c.older) {
        ASSERT_NO_FATAL_FAILURE(LoadOlderLayout());
      } else {
        Fresh();
      }
      exits = RunTogether(kInstances);
      const int keys = PolicyKeys();
      const std::string got = Schema();
      bool ok = keys == 1 && got == *c.want;
      for (int e : exits) ok = ok && e == 0;
      if (!ok) ++bad_rounds;
      EXPECT_EQ(keys, 1) << c.name << ", round " << r;
      EXPECT_TRUE(got == *c.want) << c.name << ", round " << r << ", schema lines (+ extra, - missing):\n"
                                  << LineDiff(got, *c.want);
      EXPECT_EQ(exits, std::vector<int>(kInstances, 0)) << c.name << ", round " << r << "\n" << Report(exits);
    }
    std::printf("%s: %d of %d rounds with an instance exiting or the schema not one instance's\n", c.name, bad_rounds,
                rounds);
  }
}

// A long transaction that read every table of the schema stays open while an
// instance starts on the current schema: the start must come up serving
// without any session ever waiting for a table's metadata lock (a waiting
// ALTER would queue every later reader of the table, the other instances'
// file events among them).
TEST_F(InstancesTest, StartBesideLongTransactionTakesNoTableLock) {
  Fresh();
  std::vector<int> exits = RunTogether(1);
  ASSERT_EQ(exits[0], 0) << Report(exits);
  const std::string tables =
      One("SELECT GROUP_CONCAT(CONCAT('SELECT COUNT(*) FROM `', TABLE_NAME, '`') SEPARATOR '; ') FROM "
          "information_schema.TABLES WHERE TABLE_SCHEMA = 'ORVEXCore' AND TABLE_TYPE = 'BASE TABLE'");
  ASSERT_NE(tables.find("policy_runhistory"), std::string::npos) << tables;
  const std::string out = root_ + "/reader.out";
  FILE* reader = ::popen(
      ("mariadb --no-defaults -uroot -n -N -B --socket=" + db_->socket() + " ORVEXCore >" + out + " 2>&1").c_str(),
      "w");
  ASSERT_NE(reader, nullptr);
  std::fprintf(reader, "START TRANSACTION; %s; SELECT 'reader-ready';\n", tables.c_str());
  std::fflush(reader);
  auto ready = [&] {
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), {}).find("reader-ready") != std::string::npos;
  };
  for (int i = 0; i < 600 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ready());

  // Every statement of the start, for the count of table changes below.
  One("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1");
  int waits_seen = 0;
  exits = RunTogether(1, [&] {
    waits_seen += std::atoi(One("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE "
                                "'Waiting for table metadata lock%'")
                                .c_str());
    return waits_seen == 0;  // one waiter is the fault: stop at once
  });
  // The reader's transaction is still open here: the start finished beside it.
  const std::string open_readers =
      One("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO IS NULL AND DB = 'ORVEXCore' AND USER = "
          "'root' AND COMMAND = 'Sleep'");
  std::fprintf(reader, "COMMIT;\n");
  ::pclose(reader);
  One("SET GLOBAL general_log = 0");
  const std::string modifies =
      One("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Query' AND argument LIKE 'ALTER TABLE%' AND "
          "(argument LIKE '%MODIFY%' OR argument LIKE '%FOREIGN KEY%')");
  std::printf("ALTER TABLE statements with MODIFY or a key change sent by a start on the current schema: %s\n",
              modifies.c_str());
  EXPECT_EQ(modifies, "0");
  EXPECT_EQ(waits_seen, 0) << "sessions seen waiting for a table's metadata lock during the start";
  EXPECT_EQ(exits[0], 0) << Report(exits);
  EXPECT_NE(logs_[0].find("Init Core journals succeeded"), std::string::npos) << Report(exits);
  EXPECT_EQ(open_readers, "1");
}

}  // namespace
}  // namespace servicetest
