// The management and key tables on the MySQL family: what a start creates,
// what a second start changes (nothing), and the migrations of old layouts.
#include <gtest/gtest.h>

#include <algorithm>

#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "schema_support.h"
#include "support/db_fixture.h"

namespace {

using schematest::Catalog;
using sqldb::MakeArgs;

// The tables whose columns and indexes are compared in detail. The others of the schema, such as
// the data journals, are covered by the foreign key and table lists alone.
const std::set<std::string> kMine = {"policy_cloudaccounts", "policy_agents",     "policy_policies",
                                     "policy_tiers",         "policy_runhistory", "core_encrypt_journal",
                                     "encrypt_pool",         "encrypt_policy"};

// Written from the column tables: table|column|type|nullable|default|extra.
const std::vector<std::string> kColumnsWant = {
    "core_encrypt_journal|encryptid|bigint(20)|NO|<null>|",
    "core_encrypt_journal|encryptKey|varbinary(32)|NO|<null>|",
    "encrypt_policy|encryptPol|varchar(4096)|NO|<null>|",
    "encrypt_policy|createtime|timestamp|NO|current_timestamp()|on update current_timestamp()",
    "encrypt_pool|encryptid|bigint(20)|NO|<null>|",
    "encrypt_pool|encryptKey|varbinary(32)|NO|<null>|",
    "policy_agents|id|varchar(36)|NO|<null>|",
    "policy_agents|name|varchar(128)|NO|<null>|",
    "policy_agents|iscluster|tinyint(4)|YES|NULL|",
    "policy_agents|host|varchar(512)|NO|<null>|",
    "policy_agents|fdn|varchar(512)|NO|<null>|",
    "policy_agents|createtime|timestamp|NO|current_timestamp()|",
    "policy_agents|modifytime|timestamp|NO|current_timestamp()|on update current_timestamp()",
    "policy_agents|capabilities|varchar(512)|NO|''|",
    "policy_cloudaccounts|id|int(10) unsigned|NO|<null>|auto_increment",
    "policy_cloudaccounts|name|varchar(64)|NO|<null>|",
    "policy_cloudaccounts|type|varchar(32)|NO|<null>|",
    "policy_cloudaccounts|uri|varchar(64)|NO|<null>|",
    "policy_cloudaccounts|region|varchar(64)|NO|<null>|",
    "policy_cloudaccounts|seckeyid|varchar(256)|NO|<null>|",
    "policy_cloudaccounts|seckey|varbinary(512)|NO|<null>|",
    "policy_cloudaccounts|createtime|timestamp|NO|current_timestamp()|",
    "policy_cloudaccounts|modifytime|timestamp|NO|current_timestamp()|on update current_timestamp()",
    "policy_policies|id|int(10) unsigned|NO|<null>|auto_increment",
    "policy_policies|name|varchar(64)|NO|<null>|",
    "policy_policies|description|varchar(512)|YES|NULL|",
    "policy_policies|createtime|timestamp|NO|current_timestamp()|",
    "policy_policies|modifytime|timestamp|NO|current_timestamp()|on update current_timestamp()",
    "policy_policies|version|smallint(5) unsigned|NO|<null>|",
    "policy_policies|rules|varchar(4096)|NO|<null>|",
    "policy_policies|masterid|int(10) unsigned|YES|NULL|",
    "policy_policies|status|tinyint(4)|YES|NULL|",
    "policy_runhistory|id|bigint(20) unsigned|NO|<null>|auto_increment",
    "policy_runhistory|instance|int(10) unsigned|YES|NULL|",
    "policy_runhistory|cloudtierid|int(10) unsigned|NO|<null>|",
    "policy_runhistory|starttime|datetime|NO|<null>|",
    "policy_runhistory|endtime|datetime|YES|NULL|",
    "policy_runhistory|lastupdatedtime|datetime|NO|<null>|",
    "policy_runhistory|status|varchar(32)|YES|NULL|",
    "policy_runhistory|errordetails|varchar(200)|YES|NULL|",
    "policy_runhistory|triggersource|varchar(32)|YES|NULL|",
    "policy_runhistory|stopsource|varchar(32)|YES|NULL|",
    "policy_runhistory|filesmigrated|bigint(20) unsigned|YES|NULL|",
    "policy_runhistory|datasize|bigint(20) unsigned|NO|<null>|",
    "policy_runhistory|filesdeleted|bigint(20) unsigned|YES|NULL|",
    "policy_runhistory|datasizedeleted|bigint(20) unsigned|YES|NULL|",
    "policy_runhistory|estimatedspace|bigint(20)|YES|NULL|",
    "policy_runhistory|estimateforrecall|tinyint(4)|YES|NULL|",
    "policy_runhistory|policyid|int(10) unsigned|YES|NULL|",
    "policy_tiers|id|int(10) unsigned|NO|<null>|auto_increment",
    "policy_tiers|agentid|varchar(36)|NO|<null>|",
    "policy_tiers|primaryvolume|varchar(16)|NO|<null>|",
    "policy_tiers|secondaryvolume|varchar(16)|NO|<null>|",
    "policy_tiers|cloudaccountid|int(10) unsigned|NO|<null>|",
    "policy_tiers|bucketname|varchar(64)|NO|<null>|",
    "policy_tiers|region|varchar(64)|NO|<null>|",
    "policy_tiers|encryption|tinyint(3) unsigned|NO|0|",
    "policy_tiers|active|tinyint(4)|NO|0|",
    "policy_tiers|policyid|int(10) unsigned|NO|<null>|",
    "policy_tiers|isrecall|tinyint(3) unsigned|NO|0|",
    "policy_tiers|schedule|varchar(256)|YES|NULL|",
    "policy_tiers|nextrun|datetime|NO|<null>|",
    "policy_tiers|nextstoprun|datetime|YES|NULL|",
    "policy_tiers|shadowvolume|varchar(256)|YES|NULL|",
    "policy_tiers|epoch|varchar(256)|YES|NULL|",
    "policy_tiers|createtime|timestamp|NO|current_timestamp()|",
    "policy_tiers|modifytime|timestamp|NO|current_timestamp()|on update current_timestamp()",
};

// Every foreign key of the shared schema with its delete rule.
const std::vector<std::string> kForeignKeysWant = {
    "core_chunk_journal|objectid|core_object_journal|objectid|CASCADE",
    "core_file_journal|chunkid|core_chunk_journal|chunkid|RESTRICT",
    "core_metadata_journal|source|policy_tiers|id|RESTRICT",
    "core_object_journal|source|policy_tiers|id|RESTRICT",
    "core_object_journal|target|policy_cloudaccounts|id|RESTRICT",
    "policy_runhistory|cloudtierid|policy_tiers|id|RESTRICT",
    "policy_runhistory|policyid|policy_policies|id|RESTRICT",
    "policy_tiers|agentid|policy_agents|id|RESTRICT",
    "policy_tiers|cloudaccountid|policy_cloudaccounts|id|RESTRICT",
    "policy_tiers|policyid|policy_policies|id|RESTRICT",
};

// Keys and indexes of these tables: name, columns, non-unique. The indexes
// named after a foreign key column are the ones InnoDB keeps for the key.
const std::vector<std::string> kIndexesWant = {
    "core_encrypt_journal|PRIMARY|encryptid|0",
    "encrypt_pool|PRIMARY|encryptid|0",
    "policy_agents|PRIMARY|id|0",
    "policy_agents|uc_agent|name|0",
    "policy_cloudaccounts|PRIMARY|id|0",
    "policy_cloudaccounts|uc_name|name|0",
    "policy_policies|PRIMARY|id|0",
    "policy_runhistory|PRIMARY|id|0",
    "policy_runhistory|ic_cloudtierid|cloudtierid|1",
    "policy_runhistory|policyid|policyid|1",
    "policy_tiers|PRIMARY|id|0",
    "policy_tiers|cloudaccountid|cloudaccountid|1",
    "policy_tiers|policyid|policyid|1",
    "policy_tiers|uc_src_pri|agentid,primaryvolume|0",
};

// Name and kind of each table and view expected after a start. It is compared whole and unsorted,
// so an extra table, a missing view or a table in a view's place fails the test. The entries must
// stay in the order of the catalog query.
const std::vector<std::string> kTablesWant = {
    "core_chunk_journal|BASE TABLE",    "core_encrypt_journal|BASE TABLE", "core_file_journal|BASE TABLE",
    "core_metadata_journal|BASE TABLE", "core_object_journal|BASE TABLE",  "core_schema_lock|BASE TABLE",
    "encrypt_policy|BASE TABLE",        "encrypt_pool|BASE TABLE",         "file_status_monitor|BASE TABLE",
    "policy_agents|BASE TABLE",         "policy_cloudaccounts|BASE TABLE", "policy_policies|BASE TABLE",
    "policy_runhistory|BASE TABLE",     "policy_runinfo_latest|VIEW",      "policy_tiers|BASE TABLE",
    "policy_tiers_view|VIEW",
};

// Takes its argument by value, so the expected constants stay unchanged. Applying it to both sides
// makes a comparison independent of row order while still counting duplicates.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Leaves the start to the tests, so that a test can first put old or conflicting tables into the
// empty database. Two handles are in play: store_ opens its own through Init, and pool_ from the
// base fixture stays usable for checks after store_ is closed.
class Schema : public testsupport::DbTest {
 protected:
  void TearDown() override {
    // Closes the store before the base fixture cleans up. Some tests have already called Fini or
    // had a failed start, so this may be a repeated call.
    store_.Fini();
    DbTest::TearDown();
  }
  // Init gets a source naming this test's own database, the same one that pool_ and the catalog
  // queries look at.
  tazuerr::Err Start() { return store_.Init(schematest::RigSource(*rig_, db_->Name())); }
  // Reads the catalog through pool_ rather than store_, so the result does not depend on the
  // handle under test.
  std::vector<std::string> Q(const char* q) { return Catalog(*pool_, q, db_->Name()); }
  struct Snapshot {
    std::vector<std::string> columns, fks, indexes, tables;
    // Compares the four lists element by element, so a column that moved counts as a change just
    // like one that was added or altered.
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot Take() {
    return {Q(schematest::kColumns), Q(schematest::kForeignKeys), Q(schematest::kIndexes), Q(schematest::kTables)};
  }

  tazusql::SqlDB store_;
};

// Covers the fresh layout from the catalog: columns, keys, indexes, the full table list and then
// the two views, whose columns are picked out of the same column listing.
TEST_F(Schema, StartOnEmptyDatabaseCreatesTheSchema) {
  ASSERT_EQ(Start(), nullptr);
  // Not sorted, so the position of each column in its table is checked too. The indexes below are
  // sorted on both sides, as their order carries no meaning.
  EXPECT_EQ(schematest::OfTables(Q(schematest::kColumns), kMine), kColumnsWant);
  EXPECT_EQ(Q(schematest::kForeignKeys), kForeignKeysWant);
  EXPECT_EQ(Sorted(schematest::OfTables(Q(schematest::kIndexes), kMine)), Sorted(kIndexesWant));
  EXPECT_EQ(Q(schematest::kTables), kTablesWant);
  // The views: the tier view's seventeen columns; the latest-run view takes
  // every run history column, policyid last.
  auto cols = Q(schematest::kColumns);
  std::vector<std::string> tv, rv;
  for (const auto& l : cols) {
    auto name = l.substr(0, l.find('|'));
    // Takes the second field of the row. For "policy_tiers_view|id|..." the name is 17 characters
    // long, the column starts at 18, the next bar is at 20, and the length is 20 - 17 - 1 = 2,
    // giving "id".
    auto col = l.substr(name.size() + 1, l.find('|', name.size() + 1) - name.size() - 1);
    if (name == "policy_tiers_view") tv.push_back(col);
    if (name == "policy_runinfo_latest") rv.push_back(col);
  }
  EXPECT_EQ(tv,
            (std::vector<std::string>{"id", "agentname", "primaryvolume", "secondaryvolume", "shadowvolume",
                                      "cloudaccountname", "bucketname", "region", "encryption", "active", "policyname",
                                      "isrecall", "schedule", "nextrun", "nextstoprun", "createtime", "modifytime"}));
  // Seventeen is the number of policy_runhistory entries in kColumnsWant. The assertion also keeps
  // back() below from being called on an empty vector.
  ASSERT_EQ(rv.size(), 17u);
  EXPECT_EQ(rv.back(), "policyid");
}

TEST_F(Schema, SecondAndThirdStartChangeNothing) {
  ASSERT_EQ(Start(), nullptr);
  // A row of user data, so that the test also notices a restart that drops and recreates the
  // table, which a comparison of layouts would miss.
  ASSERT_TRUE(
      pool_->Exec("INSERT INTO policy_policies (name, version, rules, masterid, status) VALUES ('p', 1, '{}', 0, 1)")
          .has_value());
  Snapshot first = Take();
  // Two rounds, because a step could pass over a fresh layout once and still add something on the
  // next start, such as another foreign key.
  for (int i = 0; i < 2; ++i) {
    // The same store object is opened again, so its previous handle and statements are closed
    // first.
    store_.Fini();
    ASSERT_EQ(Start(), nullptr);
  }
  EXPECT_EQ(Take(), first);
  int64_t n = 0;
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM policy_policies").Scan(&n), nullptr);
  // The one row is neither lost nor doubled by the restarts.
  EXPECT_EQ(n, 1);
}

// Builds the older tables by hand, starts the store on them twice and expects the layout of a
// fresh start, apart from column order and the defaults of four added columns. One row inserted
// beforehand shows what the migration does to existing data.
TEST_F(Schema, OldLayoutsEndInTheCurrentLayout) {
  // Layouts the migrations name: no capabilities, no masterid/status and a
  // unique policy name, no isrecall, and a run history without the estimate
  // and policy columns whose errordetails is shorter.
  const char* old[] = {
      "CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, type "
      "VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, "
      "seckey VARBINARY(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP "
      "NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE "
      "(name))",
      "CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT NULL, host "
      "VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), "
      "CONSTRAINT uc_agent UNIQUE (name))",
      "CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, description "
      "VARCHAR(512) NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL "
      "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, rules "
      "VARCHAR(4096) NOT NULL, PRIMARY KEY (id), CONSTRAINT u_policy_name UNIQUE (name))",
      "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, "
      "primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT "
      "NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL "
      "DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, schedule VARCHAR(256) NULL, "
      "nextrun DATETIME NOT NULL, nextstoprun DATETIME NULL, shadowvolume VARCHAR(256) NULL, epoch VARCHAR(256) NULL, "
      "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, "
      "primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES "
      "policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id))",
      "CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED NULL, "
      "cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime DATETIME NULL, lastupdatedtime "
      "DATETIME NOT NULL, status VARCHAR(32) NULL, errordetails VARCHAR(100) NULL, triggersource VARCHAR(32) NULL, "
      "stopsource VARCHAR(32) NULL, filesmigrated BIGINT UNSIGNED NULL, datasize BIGINT UNSIGNED NOT NULL, "
      "filesdeleted BIGINT UNSIGNED NULL, datasizedeleted BIGINT UNSIGNED NULL, PRIMARY KEY (id), INDEX "
      "ic_cloudtierid (cloudtierid), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id))",
      "INSERT INTO policy_policies (name, version, rules) VALUES ('old', 1, '{}')",
  };
  // The order of the list matters: policy_tiers references agents, accounts and policies, and
  // policy_runhistory references policy_tiers. The insert comes last, when its table exists.
  for (const char* q : old) ASSERT_TRUE(pool_->Exec(q).has_value()) << q;
  // The first round migrates the old tables; the second starts on the migrated ones and must not
  // apply a step again. In the first round Fini runs on a store that has not been opened yet.
  for (int i = 0; i < 2; ++i) {
    store_.Fini();
    ASSERT_EQ(Start(), nullptr);
  }
  // Same columns as a fresh start (added columns come last), one key on
  // policyid, no u_policy_name.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Works on a copy, because four columns differ from a fresh start: when added to an existing
  // table they carry a default of 0 or 1, where a newly created table has NULL.
  auto want = kColumnsWant;
  for (auto& l : want) {
    // Calling rfind with position 0 tests for a prefix. The trailing bar in the prefix makes the
    // column name match as a whole, so "status|" cannot hit a longer name.
    if (l.rfind("policy_policies|masterid|", 0) == 0) l = "policy_policies|masterid|int(10) unsigned|YES|0|";
    if (l.rfind("policy_policies|status|", 0) == 0) l = "policy_policies|status|tinyint(4)|YES|1|";
    if (l.rfind("policy_runhistory|estimatedspace|", 0) == 0) l = "policy_runhistory|estimatedspace|bigint(20)|YES|0|";
    if (l.rfind("policy_runhistory|estimateforrecall|", 0) == 0) {
      l = "policy_runhistory|estimateforrecall|tinyint(4)|YES|0|";
    }
  }
  EXPECT_EQ(sorted(schematest::OfTables(Q(schematest::kColumns), kMine)), sorted(want));
  // The old run history had no policyid column and so no key on it. The expected list has that key
  // once, so the first start must add it and the second must not add another.
  EXPECT_EQ(Q(schematest::kForeignKeys), kForeignKeysWant);
  // The old unique index u_policy_name would appear here as an extra row, so equality proves that
  // the migration dropped it.
  EXPECT_EQ(Sorted(schematest::OfTables(Q(schematest::kIndexes), kMine)), Sorted(kIndexesWant));
  // Both start at -1, a value that neither check below accepts.
  int64_t masterid = -1, status = -1;
  ASSERT_EQ(pool_->QueryRow("SELECT masterid, status FROM policy_policies WHERE name = 'old'").Scan(&masterid, &status),
            nullptr);
  // The row was written before these columns existed, so it takes the defaults of the added
  // columns: no master, and status 1.
  EXPECT_EQ(masterid, 0);
  EXPECT_EQ(status, 1);
}

// Forces an error halfway through the start and checks three things: the code and message that
// reach the caller, the closed handle, and how far the creation of tables got. The lock table and
// policy_cloudaccounts are there, while policy_policies and the tables after it are not.
TEST_F(Schema, FailingManagementTableStopsTheStartAndClosesTheHandle) {
  // A view in the agent table's place: creation passes, the migration fails.
  ASSERT_TRUE(pool_->Exec("CREATE VIEW policy_agents AS SELECT 1 AS id").has_value());
  tazuerr::Err e = Start();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(tazuerr::CodeOf(e).String(), tazuerr::ErrInitDBFailed);
  // The message is read through the coded error interface, so the pointer is checked before it is
  // used.
  auto* coded = tazuerr::AsError(e);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Message(), "Error altering policy_agents table");
  EXPECT_FALSE(store_.IsOpen());
  // The handle object remains after the failed start, but it is closed. The table check below
  // still works because it uses pool_.
  EXPECT_TRUE(store_.db->Closed());
  // Nothing after the failing table was touched.
  EXPECT_EQ(Q(schematest::kTables), (std::vector<std::string>{"core_schema_lock|BASE TABLE", "policy_agents|VIEW",
                                                              "policy_cloudaccounts|BASE TABLE"}));
}

// Runs the prepared statements of the management tables against real rows, then stops the store
// and checks that they are closed. The steps build on each other: later ids and foreign keys
// depend on the rows inserted earlier.
TEST_F(Schema, ManagementStatementsWorkAndCloseAtStop) {
  ASSERT_EQ(Start(), nullptr);
  // A family: master 1, members 2 and 3 (master 1), unrelated 4.
  for (const char* q :
       {"INSERT INTO policy_policies (name, version, rules, masterid, status) VALUES ('m', 1, '{}', 0, 1)",
        "INSERT INTO policy_policies (name, version, rules, masterid, status) VALUES ('a', 1, '{}', 1, 1)",
        "INSERT INTO policy_policies (name, version, rules, masterid, status) VALUES ('b', 1, '{}', 1, 1)",
        "INSERT INTO policy_policies (name, version, rules, masterid, status) VALUES ('x', 1, '{}', 0, 1)"}) {
    // On an empty table the generated ids are 1 to 4 in the order of the list, and the masterid
    // values and statement arguments rely on that.
    ASSERT_TRUE(pool_->Exec(q).has_value());
  }
  // The policy id is passed three times, once per placeholder. Policy 2 has master 1, so the
  // statement marks its master 1, itself and its sibling 3, which makes three rows; policy 4 is
  // left alone.
  auto r = tazusql::policyFamilyDeleteStmt.Exec(MakeArgs(2, 2, 2));
  ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  EXPECT_EQ(r->rows_affected, 3);
  int64_t deleted = 0;
  // Deleting a family sets status 3 and keeps the rows, so they can still be counted here and
  // referenced by a tier below.
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM policy_policies WHERE status = 3").Scan(&deleted), nullptr);
  EXPECT_EQ(deleted, 3);
  r = tazusql::policyFamilyDeleteStmt.Exec(MakeArgs(4, 4, 4));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows_affected, 1) << "a master (master id 0) marks only itself";

  // The new id comes from the store's insert helper, run on a statement that Init prepared. Ids 1
  // to 4 are used up by the inserts above, so this row gets 5.
  auto id = store_.InsertWrapperStmt(tazusql::policyInsertStmt, MakeArgs("n", "d", 2, "{}", 0, 1));
  ASSERT_TRUE(id.has_value()) << tazuerr::Text(id.error());
  EXPECT_EQ(*id, 5);

  // A run of a tier: insert through the prepared statement, then fail every
  // running run.
  for (const char* q :
       {"INSERT INTO policy_agents (id, name, host, fdn) VALUES ('a1', 'agent', 'h', 'f')",
        "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('c', 't', 'u', 'r', 'k', "
        "'s')",
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
        "policyid, nextrun) VALUES ('a1', 'v', 'w', 1, 'b', 'r', 1, '2020-01-01 00:00:00')"}) {
    // The tier comes last because it references agent a1, account 1 and policy 1. Policy 1 is
    // already marked as deleted, but its row still exists, so the foreign key holds.
    ASSERT_TRUE(pool_->Exec(q).has_value()) << q;
  }
  // Cut to whole seconds because a DATETIME column without a precision stores no fraction. With a
  // fraction left in, the comparison of start and now below would fail.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const char* status : {"running", "running", "stopped"}) {
    // The empty optional stores NULL as the end time of the run, which the check of end.Valid
    // relies on.
    auto run = store_.InsertWrapperStmt(tazusql::runInsertStmt, MakeArgs(1, 1, now, std::optional<sqldb::Time>(), now,
                                                                         status, "", "api", "", 0, 0, 0, 0, 0, 0, 1));
    ASSERT_TRUE(run.has_value()) << tazuerr::Text(run.error());
    EXPECT_GT(*run, 0);
  }
  // The arguments are the new status, the error text and the status to look for. Two of the three
  // runs are running, so two rows change and the stopped one keeps its status.
  auto failed = tazusql::runFailAllStmt.Exec(MakeArgs("failed", "Failed due to TAZU crash/stop", "running"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->rows_affected, 2);
  // The end time is NULL for this run, so it needs a type that can hold the absence of a value;
  // Valid is false in that case.
  tazusql::NullTime end;
  sqldb::Time start;
  std::string status;
  // The first three values are not of interest, so they all go into deleted, whose earlier count
  // is no longer needed. Start and end time follow as the fourth and fifth.
  ASSERT_EQ(tazusql::runByIDStmt.QueryRow(MakeArgs(1)).Scan(&deleted, &deleted, &deleted, &start, &end), nullptr);
  EXPECT_EQ(start, now) << "a time comes back as written";
  EXPECT_FALSE(end.Valid);
  int64_t latest = 0;
  ASSERT_EQ(pool_->QueryRow("SELECT id FROM policy_runinfo_latest WHERE cloudtierid = 1").Scan(&latest), nullptr);
  // The three runs of tier 1 share one start time, so time alone cannot tell them apart; the view
  // is expected to give the one with the highest id, 3.
  EXPECT_EQ(latest, 3);

  store_.Fini();
  // The statements are objects of the namespace and not members of store_, so destroying the store
  // would not end them; Fini has to close them, and the list names those checked.
  for (const sqldb::Stmt* s :
       {&tazusql::cloudAccountDeleteStmt, &tazusql::agentInsertStmt, &tazusql::agentDeleteStmt,
        &tazusql::policyInsertStmt, &tazusql::policyFamilyDeleteStmt, &tazusql::policyUpdateStmt,
        &tazusql::tierDeleteStmt, &tazusql::runInsertStmt, &tazusql::runByIDStmt, &tazusql::runRunningByTierStmt,
        &tazusql::runStoppedByTierStmt, &tazusql::runFailAllStmt}) {
    EXPECT_TRUE(s->Closed()) << s->Text();
    // One argument is passed to all of them although they take different numbers, three for
    // policyFamilyDeleteStmt for example. The closed state must therefore be reported before the
    // arguments are looked at.
    EXPECT_EQ(testsupport::ErrOf(s->Exec(MakeArgs(1))), sqldb::ErrClosed());
  }
}

}  // namespace
