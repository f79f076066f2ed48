// The run history journal on the MySQL family: the insert and the partial
// updates with their helpers, the fail-all update, the removal of a tier's
// runs, and the reads (by id, running/stopped/completed, pages, placement,
// counts and the latest-run lists).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "journal_fixture.h"
#include "mgmt_fixture.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "support/db_fixture.h"

namespace {

using sqldb::MakeArgs;
using tazusql::testing::Causes;
using tazusql::testing::CodeText;
using tazusql::testing::LogCapture;
using tazusql::testing::Message;
using namespace std::chrono;

// Adds the clock time to a calendar day, with no time zone involved. The result is a whole second,
// so it can be compared directly with times read back from the table.
sqldb::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year_month_day{year{y}, month{mo}, day{d}}) + hours(h) + minutes(mi) + seconds(s);
}

// Fills the tables a run depends on, then lets each test add runs and check them through the
// journal's reads or raw SQL. Run gives the standard record, Add stores it and returns its id,
// Text reads a single column as stored, and Modifies extracts the logged update statements. The
// expected numbers in the tests derive from the values set in Run, so a change there affects many
// of them.
class RunHistoryTest : public tazusql::testing::RunsFixture {
 protected:
  void SetUp() override {
    RunsFixture::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function. Without this
    // check the inserts below would still run, possibly with no database behind them.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agentA', 0, 'h', 'f'), "
         "('a2', 'agentB', 0, 'h', 'f')");
    // The accounts are numbered 1 and 5 so that tier 2, which uses account 5, shows whether a read
    // mixes up tier and account ids.
    Exec("INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey) VALUES "
         "(1, 'acct1', 's3', 'u', 'r', 'k', x'00'), (5, 'acct5', 's3', 'u', 'r', 'k', x'00')");
    // Every tier below and every run made by Run uses policy 1. Policy 2 is there to have no runs.
    Exec("INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'pol1', 1, 'r'), (2, 'pol2', 1, 'r')");
    // Tiers 1 and 2 belong to agentA and tier 3 to agentB. Tier 2 alone has a non-zero encryption
    // value, which the placement test reads as true.
    Exec("INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
         "encryption, policyid, schedule, nextrun, shadowvolume, epoch) VALUES "
         "(1, 'a1', 'v1', 's', 1, 'b1', 'r', 0, 1, '', NOW(), '', ''), "
         "(2, 'a1', 'v2', 's', 5, 'b2', 'r', 2, 1, '', NOW(), '', ''), "
         "(3, 'a2', 'v3', 's', 1, 'b3', 'r', 0, 1, '', NOW(), '', '')");
  }
  // Builds a record without storing it. The five counters hold 1 to 5, all different, so a value
  // read from the wrong column would show up in a comparison.
  calmsg::DbRunHistory Run(uint32_t tier, const std::string& status) {
    calmsg::DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier;
    r.StartTime = At(2020, 1, 2, 3, 4, 5);
    r.EndTime = At(2020, 1, 2, 4, 0, 0);
    r.Status = status;
    r.ErrorDetails = "none";
    r.TriggerSource = "schedule";
    r.StopSource = "";
    r.FilesMigrated = 1;
    r.DataSize = 2;
    r.FilesDeleted = 3;
    r.DataSizeDeleted = 4;
    r.EstimatedSpace = 5;
    r.EstimateForRecall = 0;
    r.PolicyID = 1;
    return r;
  }
  // Returns the new run's id, or 0 when the insert failed. The failure is recorded, but the
  // calling test carries on.
  uint64_t Add(uint32_t tier, const std::string& status, uint8_t recall = 0) {
    auto r = Run(tier, status);
    r.EstimateForRecall = recall;
    auto a = s_.AddToRunHistoryJournal(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error()->Error());
    return a ? a->ID : 0;
  }
  // Reads through an optional so that a NULL column gives "<null>" and can be told from an empty
  // string.
  std::string Text(const std::string& q, const sqldb::Args& a = {}) {
    std::optional<std::string> v;
    EXPECT_EQ(pool_->QueryRow(q, a).Scan(&v), nullptr) << q;
    return v.value_or("<null>");
  }
  // The statements the partial update logged, in order.
  static std::vector<std::string> Modifies(LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs.Find("debug", "Modify runinfo query")) {
      // Cuts the statement out of its log line, from UPDATE up to and including the 12 characters
      // of "WHERE id = ?". If either end is missing, the whole line is kept, so a mismatch shows
      // what was logged.
      auto a = l.find("UPDATE policy_runhistory");
      auto b = l.find("WHERE id = ?");
      out.push_back(a == std::string::npos || b == std::string::npos ? l : l.substr(a, b + 12 - a));
    }
    return out;
  }
};

TEST_F(RunHistoryTest, InsertStoresWholeSecondsAndReturnsCallersRecord) {
  calmsg::DbRunHistory in = Run(1, "running");
  // 750 ms would round up to the next second and 250 ms would not. Both stored times keep their
  // whole second, which shows that fractions are dropped rather than rounded.
  in.StartTime += milliseconds(750);
  in.EndTime += milliseconds(250);
  // This value is not what gets stored: the insert writes the start time as the last update time,
  // as the raw read below confirms.
  in.LastUpdateTime = At(2021, 1, 1, 0, 0, 0);
  auto out = s_.AddToRunHistoryJournal(in);
  ASSERT_TRUE(out.has_value()) << out.error()->Error();
  EXPECT_NE(out->ID, 0u);
  // The returned record is the caller's own plus the id. It still has the fractions and the 2021
  // update time, so it differs from the row; read the run again to see what was stored.
  calmsg::DbRunHistory want = in;
  want.ID = out->ID;
  EXPECT_EQ(*out, want);
  EXPECT_EQ(Text("SELECT CAST(starttime AS CHAR) FROM policy_runhistory WHERE id = ?", MakeArgs(out->ID)),
            "2020-01-02 03:04:05");
  EXPECT_EQ(Text("SELECT CAST(lastupdatedtime AS CHAR) FROM policy_runhistory WHERE id = ?", MakeArgs(out->ID)),
            "2020-01-02 03:04:05");
  EXPECT_EQ(Text("SELECT CAST(endtime AS CHAR) FROM policy_runhistory WHERE id = ?", MakeArgs(out->ID)),
            "2020-01-02 04:00:00");

  auto got = s_.FindByRunIDInRunHistory(out->ID);
  ASSERT_TRUE(got.has_value()) << got.error()->Error();
  calmsg::DbRunHistory read = Run(1, "running");
  read.ID = out->ID;
  read.LastUpdateTime = At(2020, 1, 2, 3, 4, 5);
  read.PolicyID = 0;  // not read by the lookup
  EXPECT_EQ(*got, read);
}

TEST_F(RunHistoryTest, RunWithoutEndReadsZeroEndTime) {
  calmsg::DbRunHistory in = Run(1, "running");
  // The zero time stands for "not ended". It is stored as NULL, and the lookup turns NULL back
  // into the zero time.
  in.EndTime = calmsg::kZeroTime;
  auto out = s_.AddToRunHistoryJournal(in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Text("SELECT CAST(endtime AS CHAR) FROM policy_runhistory WHERE id = ?", MakeArgs(out->ID)), "<null>");
  auto got = s_.FindByRunIDInRunHistory(out->ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(calmsg::IsZeroTime(got->EndTime));
}

// The tier must exist before a run can refer to it. The error names the refused tier and wraps
// exactly one underlying cause.
TEST_F(RunHistoryTest, InsertRefusedIsDBAccessFailedWithEmptyRecord) {
  auto out = s_.AddToRunHistoryJournal(Run(99, "running"));  // no tier 99
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(CodeText(out.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(out.error()), "Error adding new run details to TAZU, cloud-tier: 99");
  ASSERT_NE(Causes(out.error()), nullptr);
  EXPECT_EQ(Causes(out.error())->size(), 1u);
}

TEST_F(RunHistoryTest, MissingRunIsUnknownRunInfo) {
  auto r = s_.FindByRunIDInRunHistory(42);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Error(),
            "ErrUnknownRunInfo: Queried run details not found in TAZU, No rows found with run ID: 42");
}

TEST_F(RunHistoryTest, NullCounterFailsTheLookup) {
  uint64_t id = Add(1, "running");
  // The row is present but one counter cannot be read into a number. That has to surface as an
  // access failure, not as an unknown run.
  Exec("UPDATE policy_runhistory SET estimatedspace = NULL WHERE id = ?", MakeArgs(id));
  auto r = s_.FindByRunIDInRunHistory(id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(r.error()), "Error occurred during query DB");
}

TEST_F(RunHistoryTest, LookupAfterStopIsDBAccessFailed) {
  uint64_t id = Add(1, "running");
  // The run exists, so the failure comes from the stopped journal alone. It is started again at
  // the end of the test.
  s_.finiRunHistoryJournal();
  auto r = s_.FindByRunIDInRunHistory(id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDBAccessFailed");
  ASSERT_EQ(s_.initRunHistoryJournal(), nullptr);
}

TEST_F(RunHistoryTest, RunningAndStoppedLookups) {
  Add(1, "completed");
  uint64_t running = Add(1, "running");
  uint64_t stopped = Add(2, "stopped");
  auto r = s_.FindRunningJobInRunHistory(1);
  ASSERT_TRUE(r.has_value()) << r.error()->Error();
  EXPECT_EQ(r->ID, running);
  EXPECT_EQ(r->StartTime, At(2020, 1, 2, 3, 4, 5));
  EXPECT_EQ(r->EndTime, At(2020, 1, 2, 4, 0, 0));
  EXPECT_EQ(r->LastUpdateTime, At(2020, 1, 2, 3, 4, 5));
  // The row holds 5, but this lookup does not read the estimate, so the field stays 0. Use the
  // lookup by run id when the estimate matters.
  EXPECT_EQ(r->EstimatedSpace, 0u);
  auto s = s_.FindStoppedJobInRunHistory(2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, stopped);
  EXPECT_EQ(s->EndTime, At(2020, 1, 2, 4, 0, 0));

  auto nr = s_.FindRunningJobInRunHistory(2);
  ASSERT_FALSE(nr.has_value());
  EXPECT_EQ(nr.error()->Error(),
            "ErrNoRunningJobs: No running jobs found for cloud tier, No running jobs found for cloud tier ID: 2");
  // A missing stopped run has the same error code as a missing running one, so only the message
  // tells the two apart.
  auto ns = s_.FindStoppedJobInRunHistory(1);
  ASSERT_FALSE(ns.has_value());
  EXPECT_EQ(ns.error()->Error(),
            "ErrNoRunningJobs: No stopped jobs found for tier, No stopped jobs found for tier ID: 1");
}

TEST_F(RunHistoryTest, LastCompletedSkipsRecallEstimatesAndRunning) {
  Add(3, "completed");
  // This is the run that must be found. Two newer runs follow, one completed but flagged as a
  // recall estimate and one still running, and both have to be passed over.
  uint64_t seven = Add(3, "completed");
  Add(3, "completed", 1);
  Add(3, "running");
  auto r = s_.FindLastCompletedJobInRunHistory(3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, seven);
  // Having no completed run is a success with id 0, unlike the running and stopped lookups, which
  // return an error. Callers must check the id.
  auto none = s_.FindLastCompletedJobInRunHistory(1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->ID, 0u);
}

TEST_F(RunHistoryTest, CountsOfRuns) {
  // Each fallback given to value_or is a wrong answer, so a call that fails also fails its check.
  EXPECT_EQ(s_.GetCountInRHist().value_or(-1), 0);
  EXPECT_EQ(s_.CheckForPolicyIDInRHist(1).value_or(true), false);
  Add(1, "running");
  EXPECT_EQ(s_.GetCountInRHist().value_or(-1), 1);
  EXPECT_EQ(s_.CheckForPolicyIDInRHist(1).value_or(false), true);
  EXPECT_EQ(s_.CheckForPolicyIDInRHist(2).value_or(true), false);
}

TEST_F(RunHistoryTest, PagesWalkByRunID) {
  // Runs 1..5 of tier 2 with runs of tier 1 between them.
  std::vector<uint64_t> t2;
  // Alternating the tiers leaves gaps in tier 2's ids, so a page must count matching rows and
  // cannot step through ids by arithmetic.
  for (int i = 0; i < 5; ++i) {
    Add(1, "completed");
    t2.push_back(Add(2, "completed"));
  }
  struct Case {
    uint32_t tier;
    int after;  // index into t2 of the bound run, -1 for none
    bool forward;
    uint16_t page;
    std::vector<int> want;  // indexes into t2
    bool last;
  };
  // With five runs and pages of two, the page after index 1 holds 2 and 3 and is not the last,
  // because 4 remains. The page after index 2 holds 3 and 4 and is full, yet is the last. A page
  // size of 0 returns no runs, and its flag tells whether any exist: false for tier 2, true for
  // tier 3.
  const Case cases[] = {
      {2, -1, true, 2, {0, 1}, false},
      {2, 1, true, 2, {2, 3}, false},
      {2, 2, true, 2, {3, 4}, true},
      {2, 3, true, 2, {4}, true},
      {2, -1, false, 10, {4, 3, 2, 1, 0}, true},
      {2, -1, true, 0, {}, false},
      {3, -1, true, 0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tier " << c.tier << " after " << c.after << " fwd " << c.forward << " page "
                                      << c.page);
    // Run id 0 means no bound in either direction: forward then starts at the lowest id and
    // backward at the highest.
    auto r = s_.GetPartlyFromRunHistory(c.tier, c.after < 0 ? 0 : t2[c.after], c.forward, c.page);
    ASSERT_TRUE(r.has_value()) << r.error()->Error();
    std::vector<uint64_t> want;
    for (int i : c.want) want.push_back(t2[i]);
    std::vector<uint64_t> got;
    for (const auto& run : r->runs) got.push_back(run.ID);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r->lastPage, c.last);
    // Pages leave some fields unread. The rows hold an estimate of 5 and policy 1, yet both come
    // back as 0, while the deleted size keeps its stored 4.
    for (const auto& run : r->runs) {
      EXPECT_EQ(run.StopSource, "");
      EXPECT_EQ(run.EstimatedSpace, 0u);
      EXPECT_EQ(run.PolicyID, 0u);
      EXPECT_EQ(run.DataSizeDeleted, 4u);
      EXPECT_EQ(run.StartTime, At(2020, 1, 2, 3, 4, 5));
    }
  }
  // Every tier, backward: the three highest ids.
  auto all = s_.GetPartlyFromRunHistory(0, 0, false, 3);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->runs.size(), 3u);
  EXPECT_EQ(all->runs[0].ID, t2[4]);
  // The last loop round added a tier 1 run just before the final tier 2 run, so with consecutive
  // ids it is the one below. Finding it here shows that tier 0 selects every tier.
  EXPECT_EQ(all->runs[1].ID, t2[4] - 1);
  EXPECT_FALSE(all->lastPage);
}

TEST_F(RunHistoryTest, PlacementOfARunsTier) {
  uint64_t id = Add(2, "running");
  auto p = s_.GetSourceAndTargetDetails(id);
  ASSERT_TRUE(p.has_value()) << p.error()->Error();
  EXPECT_EQ(p->tierID, 2u);
  EXPECT_EQ(p->cloudAccountID, 5u);
  EXPECT_EQ(p->bucket, "b2");
  // The tier stores 2 here, so a non-zero value other than 1 also reads as true.
  EXPECT_TRUE(p->encryption);
  auto none = s_.GetSourceAndTargetDetails(id + 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error()->Error(), "ErrUnknownRunInfo: No rows found with runid: " + std::to_string(id + 100) +
                                       " while querying for source and target");
}

// The query text comes from a static function, so this test needs neither the fixture nor a
// database.
TEST(RunHistoryTexts, PlacementQueryPerDialect) {
  // The two texts differ only in the alias of the first column, so code that reads that column by
  // name depends on the dialect.
  EXPECT_EQ(
      tazusql::SqlDB::getTierInfoRunHistoryQuery(tazusql::DatastoreMSSQL),
      "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS cloudaccountid, "
      "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM policy_runhistory "
      "INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id where policy_runhistory.id = ?");
  EXPECT_EQ(
      tazusql::SqlDB::getTierInfoRunHistoryQuery(tazusql::DatastoreMySQL),
      "SELECT policy_tiers.id AS tierid, policy_tiers.cloudaccountid AS cloudaccountid, "
      "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM policy_runhistory "
      "INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id where policy_runhistory.id = ?");
  // A store number without a text of its own, such as 7, gets the same query as 0 and not an empty
  // one.
  EXPECT_EQ(tazusql::SqlDB::getTierInfoRunHistoryQuery(7), tazusql::SqlDB::getTierInfoRunHistoryQuery(0));
}

TEST_F(RunHistoryTest, FilesMigratedCheck) {
  LogCapture logs;
  EXPECT_EQ(s_.IsRunHistoryExistsForTierAndFilesMigrated(1).value_or(true), false);
  uint64_t a = Add(1, "completed");
  EXPECT_EQ(s_.IsRunHistoryExistsForTierAndFilesMigrated(1).value_or(false), true);
  // The tier still has a run, but one that migrated nothing, so the existence of a run is not
  // enough for a true answer.
  Exec("UPDATE policy_runhistory SET filesmigrated = 0 WHERE id = ?", MakeArgs(a));
  EXPECT_EQ(s_.IsRunHistoryExistsForTierAndFilesMigrated(1).value_or(true), false);
  // Any run that migrated files answers true, whatever order the rows come in.
  Add(1, "completed");
  // Only the newer run is set to 0, while the older one gets 7 on the next line. Looking at just
  // the latest run would wrongly answer false.
  Exec("UPDATE policy_runhistory SET filesmigrated = 0 WHERE cloudtierid = 1 AND id > ?", MakeArgs(a));
  Exec("UPDATE policy_runhistory SET filesmigrated = 7 WHERE id = ?", MakeArgs(a));
  EXPECT_EQ(s_.IsRunHistoryExistsForTierAndFilesMigrated(1).value_or(false), true);
}

TEST_F(RunHistoryTest, LatestRunListsFilterByLatestStatusAndAgent) {
  Add(1, "failed");
  uint64_t r1 = Add(1, "stopped");  // tier 1 (agentA): latest stopped
  Add(2, "failed");
  Add(2, "running");                // tier 2 (agentA): latest running, older failed
  uint64_t r3 = Add(3, "failed");   // tier 3 (agentB)
  // Tier 1 qualifies because its latest run is stopped. Tier 2 drops out although an older run
  // failed, since its latest is running, and tier 3 belongs to the other agent.
  auto l = s_.GetCloudTiersListForAgentWithStatus("agentA", {"failed", "stopped"});
  EXPECT_EQ(l.err, nullptr);
  EXPECT_EQ(l.items, (std::vector<calmsg::DbRunIDTierIDPair>{{r1, 1}}));

  auto all = s_.GetCloudTiersListWithStatus({"failed", "stopped"});
  ASSERT_EQ(all.err, nullptr);
  // The test does not depend on the order of the list, so it sorts by tier before comparing.
  std::sort(all.items.begin(), all.items.end(), [](auto& a, auto& b) { return a.TierID < b.TierID; });
  EXPECT_EQ(all.items, (std::vector<calmsg::TierInfoWithLatestRunDetailT>{{1, "agentA", {r1, 1, "stopped"}},
                                                                          {3, "agentB", {r3, 1, "failed"}}}));
  // Statuses are bound: a quote matches only itself.
  EXPECT_TRUE(s_.GetCloudTiersListWithStatus({"failed' OR '1'='1"}).items.empty());
  // The doubled quote is SQL escaping: the stored status is it's, the same text that is passed
  // unescaped to the next call.
  Exec("UPDATE policy_runhistory SET status = 'it''s' WHERE id = ?", MakeArgs(r3));
  auto q = s_.GetCloudTiersListWithStatus({"it's"});
  EXPECT_EQ(q.err, nullptr);
  ASSERT_EQ(q.items.size(), 1u);
  EXPECT_EQ(q.items[0].TierID, 3u);
}

// An empty status list is an error, not an empty result. Both calls give the same message, even
// though the second one names no agent.
TEST_F(RunHistoryTest, LatestRunListsRefuseEmptyStatusList) {
  auto a = s_.GetCloudTiersListForAgentWithStatus("agentA", {});
  ASSERT_NE(a.err, nullptr);
  EXPECT_EQ(CodeText(a.err), "ErrDBAccessFailed");
  EXPECT_EQ(Message(a.err), "Error occurred during query DB for cloud tier list for agent with specific status");
  auto b = s_.GetCloudTiersListWithStatus({});
  ASSERT_NE(b.err, nullptr);
  EXPECT_EQ(Message(b.err), "Error occurred during query DB for cloud tier list for agent with specific status");
}

TEST_F(RunHistoryTest, LatestRunListKeepsEntriesBeforeAnUnreadableRow) {
  Add(1, "failed");
  Add(2, "failed");
  uint64_t bad = Add(3, "failed");
  // The instance number is part of each list entry, so a NULL there makes this row unreadable
  // while the lookup of the other two still works.
  Exec("UPDATE policy_runhistory SET instance = NULL WHERE id = ?", MakeArgs(bad));
  auto l = s_.GetCloudTiersListWithStatus({"failed"});
  ASSERT_NE(l.err, nullptr);
  EXPECT_EQ(Message(l.err), "Error occurred during scan rows for tiers with status: [failed]");
  // The row order is open, so zero, one or two good entries may come before the bad row. The
  // caller gets these entries together with the error.
  EXPECT_LT(l.items.size(), 3u);
  for (const auto& t : l.items) EXPECT_NE(t.TierID, 3u);
}

TEST_F(RunHistoryTest, PartialUpdateClauses) {
  uint64_t id = Add(1, "running");
  // Each case sends one request, either directly or inside a transaction, and lists the statements
  // it should log. An empty list means that the call succeeds without touching the table.
  struct Case {
    const char* name;
    calmsg::ModifyRunInfoRequestT req;
    bool tx;
    std::vector<std::string> want;  // logged statements
  };
  calmsg::ModifyRunInfoRequestT none;
  calmsg::ModifyRunInfoRequestT stop;
  stop.StopSourceChangeRequired = true;
  stop.StopSource = "user";
  calmsg::ModifyRunInfoRequestT updStatus;
  updStatus.LastUpdatedTimeChangeRequired = updStatus.StatusChangeRequired = true;
  updStatus.LastUpdatedTime = At(2022, 2, 2, 2, 2, 2);
  updStatus.Status = "stopped";
  calmsg::ModifyRunInfoRequestT est;
  est.EstimatedSpaceChangeRequired = est.EstimateForRecallChangeRequired = true;
  est.EstimatedSpace = 99;
  est.EstimateForRecall = 1;
  // A statement is built only when at least one clause applies. The transactional variant does not
  // write the two estimates, so a request with nothing else set logs no statement there, while the
  // direct call writes both.
  const Case cases[] = {
      {"none", none, false, {}},
      {"none tx", none, true, {}},
      {"stop", stop, false, {"UPDATE policy_runhistory SET stopsource = ? WHERE id = ?"}},
      {"stop tx", stop, true, {"UPDATE policy_runhistory SET stopsource = ? WHERE id = ?"}},
      {"time+status", updStatus, false, {"UPDATE policy_runhistory SET lastupdatedtime = ?, status = ? WHERE id = ?"}},
      {"estimates",
       est,
       false,
       {"UPDATE policy_runhistory SET estimatedspace = ?, estimateforrecall = ? WHERE id = ?"}},
      {"estimates tx", est, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so statements from earlier cases are not counted.
    LogCapture logs;
    if (c.tx) {
      auto tx = pool_->Begin();
      ASSERT_TRUE(tx.has_value());
      ASSERT_EQ(s_.ModifyInRunHistorywithTx(*tx, id, c.req), nullptr);
      // The cases all update the same run, so the commit must release the row before the next case
      // writes to it.
      ASSERT_EQ(tx->Commit(), nullptr);
    } else {
      ASSERT_EQ(s_.ModifyInRunHistory(id, c.req), nullptr);
    }
    EXPECT_EQ(Modifies(logs), c.want);
  }
  // The cases add up on one row: stop source from the stop cases, status and time from the third
  // request, and the estimates from the direct call alone.
  auto r = s_.FindByRunIDInRunHistory(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StopSource, "user");
  EXPECT_EQ(r->Status, "stopped");
  EXPECT_EQ(r->LastUpdateTime, At(2022, 2, 2, 2, 2, 2));
  EXPECT_EQ(r->EstimatedSpace, 99u);
  EXPECT_EQ(r->EstimateForRecall, 1);
}

TEST_F(RunHistoryTest, EveryClauseInOrderAndDeltasAdd) {
  uint64_t id = Add(1, "running");
  calmsg::ModifyRunInfoRequestT q;
  q.InstanceChangeRequired = q.EndTimeChangeRequired = q.LastUpdatedTimeChangeRequired = true;
  q.StatusChangeRequired = q.ErrorDetailsChangeRequired = q.MigratedFileCountChangeRequired = true;
  q.MigratedDataSizeChangeRequired = q.DeletedFileCountChangeRequired = q.DeletedDataSizeChangeRequired = true;
  q.StopSourceChangeRequired = q.EstimatedSpaceChangeRequired = q.EstimateForRecallChangeRequired = true;
  // Fields named as deltas are added to the stored value, while the others replace it. Instance 1
  // plus 2 gives 3, and the migrated count 1 plus 10 gives 11.
  q.InstanceDelta = 2;
  q.EndTime = q.LastUpdatedTime = At(2023, 3, 3, 3, 3, 3);
  q.Status = "completed";
  q.ErrorDetails = "ok";
  q.MigratedFileCountDelta = 10;
  q.DataSizeDelta = 20;
  q.DeletedFileCountDelta = 30;
  q.DeletedDataSizeDelta = 40;
  q.StopSource = "user";
  q.EstimatedSpace = 7;
  q.EstimateForRecall = 1;
  LogCapture logs;
  ASSERT_EQ(s_.ModifyInRunHistory(id, q), nullptr);
  // The clause order is fixed by the method, not by the order in which the flags were set.
  // Arguments are bound by position, so clauses and arguments have to be kept in the same order.
  EXPECT_EQ(Modifies(logs),
            std::vector<std::string>{
                "UPDATE policy_runhistory SET instance = instance + ?, endtime = ?, lastupdatedtime = ?, status = ?, "
                "errordetails = ?, filesmigrated = filesmigrated + ?, datasize = datasize + ?, filesdeleted = "
                "filesdeleted + ?, datasizedeleted = datasizedeleted + ?, stopsource = ?, estimatedspace = ?, "
                "estimateforrecall = ? WHERE id = ?"});
  auto r = s_.FindByRunIDInRunHistory(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Instance, 3u);
  EXPECT_EQ(r->FilesMigrated, 11u);
  EXPECT_EQ(r->DataSize, 22u);
  EXPECT_EQ(r->FilesDeleted, 33u);
  EXPECT_EQ(r->DataSizeDeleted, 44u);
  EXPECT_EQ(r->EndTime, At(2023, 3, 3, 3, 3, 3));
  EXPECT_EQ(r->ErrorDetails, "ok");
  // An id that names no run changes nothing and succeeds.
  EXPECT_EQ(s_.ModifyInRunHistory(id + 1000, q), nullptr);
}

TEST_F(RunHistoryTest, StatusUpdateSetsEndTimeExceptForRunningAndYetToStart) {
  struct Case {
    const char* status;
    bool sets_end;
  };
  // The comparison is exact, including case: "running" and "Yet to Start" leave the end time
  // alone, while "Running" counts as a finished state and sets it.
  for (const Case& c :
       {Case{"running", false}, Case{"Yet to Start", false}, Case{"stopped", true}, Case{"Running", true}}) {
    SCOPED_TRACE(c.status);
    uint64_t id = Add(1, "x");
    sqldb::Time t = At(2024, 4, 4, 4, 4, 4);
    ASSERT_EQ(s_.UpdateJobStatusInRunHistory(id, c.status, "det", t, ""), nullptr);
    auto r = s_.FindByRunIDInRunHistory(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->ErrorDetails, "det");
    EXPECT_EQ(r->LastUpdateTime, t);
    // The run was stored with an end time in 2020, so equality with t holds only if this call
    // wrote the end time.
    EXPECT_EQ(r->EndTime == t, c.sets_end);
    EXPECT_EQ(r->StopSource, "");
  }
  uint64_t id = Add(1, "running");
  // A stop source is stored when one is given, here with a status that also ends the run.
  ASSERT_EQ(s_.UpdateJobStatusInRunHistory(id, "stopped", "", At(2024, 1, 1, 0, 0, 0), "admin"), nullptr);
  EXPECT_EQ(s_.FindByRunIDInRunHistory(id)->StopSource, "admin");
}

TEST_F(RunHistoryTest, HelpersBuiltOnThePartialUpdate) {
  uint64_t id = Add(1, "running");
  {
    LogCapture logs;
    // With both amounts at 0 no counter clause is produced, but the call still records when the
    // run was last updated.
    ASSERT_EQ(s_.UpdateFileCountDataSizeInRunHistory(id, 0, 0, true), nullptr);
    EXPECT_EQ(Modifies(logs),
              std::vector<std::string>{"UPDATE policy_runhistory SET lastupdatedtime = ? WHERE id = ?"});
  }
  // The flag picks the pair of counters: true adds to the migrated ones, 1+5=6 and 2+6=8, and
  // false to the deleted ones, 3+7=10 and 4+8=12.
  ASSERT_EQ(s_.UpdateFileCountDataSizeInRunHistory(id, 5, 6, true), nullptr);
  ASSERT_EQ(s_.UpdateFileCountDataSizeInRunHistory(id, 7, 8, false), nullptr);
  ASSERT_EQ(s_.IncrementInstanceInRunHistory(id), nullptr);
  auto r = s_.FindByRunIDInRunHistory(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->FilesMigrated, 6u);
  EXPECT_EQ(r->DataSize, 8u);
  EXPECT_EQ(r->FilesDeleted, 10u);
  EXPECT_EQ(r->DataSizeDeleted, 12u);
  EXPECT_EQ(r->Instance, 2u);

  ASSERT_EQ(s_.UpdateJobFailureInRunHistory(id, "failed", "boom", At(2024, 2, 2, 2, 2, 2) + milliseconds(600)),
            nullptr);
  r = s_.FindByRunIDInRunHistory(id);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->ErrorDetails, "boom");
  EXPECT_EQ(r->LastUpdateTime, At(2024, 2, 2, 2, 2, 2));
  // The failure helper sets status, details and last update time, the latter without its 600 ms.
  // It leaves the end time as inserted, unlike the general status update.
  EXPECT_EQ(r->EndTime, At(2020, 1, 2, 4, 0, 0));

  ASSERT_EQ(s_.CompleteJobInRunHistory(id, At(2024, 3, 3, 3, 3, 3), 0, 0), nullptr);
  r = s_.FindByRunIDInRunHistory(id);
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->EndTime, At(2024, 3, 3, 3, 3, 3));
  // An estimate of 0 means "not given" and keeps the stored 5. The second completion passes 77 and
  // 1, and both are written.
  EXPECT_EQ(r->EstimatedSpace, 5u);
  EXPECT_EQ(r->EstimateForRecall, 0);
  ASSERT_EQ(s_.CompleteJobInRunHistory(id, At(2024, 3, 3, 3, 3, 3), 77, 1), nullptr);
  r = s_.FindByRunIDInRunHistory(id);
  EXPECT_EQ(r->EstimatedSpace, 77u);
  EXPECT_EQ(r->EstimateForRecall, 1);
}

TEST_F(RunHistoryTest, ConcurrentCounterAdditionsAllCount) {
  uint64_t id = Add(1, "running");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> workers;
  // The threads only count failures here; the check itself is made on the main thread after they
  // have been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (s_.UpdateFileCountDataSizeInRunHistory(id, 1, 10, true) != nullptr) ++failures;
      }
    });
  }
  // The workers hold references to id and failures, so they must finish before those are read or
  // go out of scope.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = s_.FindByRunIDInRunHistory(id);
  ASSERT_TRUE(r.has_value());
  // The 4 threads make 25 calls each, so 100 files and 1000 bytes are added to the initial 1 and
  // 2. Nothing is lost because the addition happens inside the UPDATE, not by reading the value
  // and writing it back.
  EXPECT_EQ(r->FilesMigrated, 1u + kThreads * kEach);
  EXPECT_EQ(r->DataSize, 2u + 10u * kThreads * kEach);
}

TEST_F(RunHistoryTest, PartialUpdateFailureIsDBAccessFailed) {
  // This object was never connected, so the update cannot run. The error must still name the run
  // it was meant for.
  tazusql::SqlDB closed;
  calmsg::ModifyRunInfoRequestT q;
  q.StatusChangeRequired = true;
  tazuerr::Err e = closed.ModifyInRunHistory(5, q);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(CodeText(e), "ErrDBAccessFailed");
  EXPECT_EQ(Message(e), "Error updating run history table in TAZU, runID: 5");
}

TEST_F(RunHistoryTest, FailAllRunningMarksOnlyRunningRuns) {
  {
    LogCapture logs;
    // With no running run the call succeeds and does not log the update message, so an absent
    // message is not a failure.
    ASSERT_EQ(s_.FailAllRunningJobsInRunHistory(), nullptr);
    EXPECT_TRUE(logs.Find("info", "Run history successfully updated").empty());
  }
  std::vector<uint64_t> running = {Add(1, "running"), Add(2, "running"), Add(3, "running")};
  uint64_t done = Add(1, "completed");
  LogCapture logs;
  ASSERT_EQ(s_.FailAllRunningJobsInRunHistory(), nullptr);
  // The quotes may appear in the log with or without a backslash. Adding both searches accepts
  // either form and still requires exactly one matching line.
  EXPECT_EQ(logs.Find("info", "from \\\"running\\\" to \\\"failed\\\" for 3 jobs").size() +
                logs.Find("info", "from \"running\" to \"failed\" for 3 jobs").size(),
            1u);
  for (uint64_t id : running) {
    auto r = s_.FindByRunIDInRunHistory(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, "failed");
    EXPECT_EQ(r->ErrorDetails, "Failed due to TAZU crash/stop");
    // Only status and details change. The end time and last update time keep their inserted
    // values, so they do not tell when the run was marked as failed.
    EXPECT_EQ(r->EndTime, At(2020, 1, 2, 4, 0, 0));
    EXPECT_EQ(r->LastUpdateTime, At(2020, 1, 2, 3, 4, 5));
  }
  EXPECT_EQ(s_.FindByRunIDInRunHistory(done)->Status, "completed");
}

TEST_F(RunHistoryTest, TierRunsDeletedInCallersTransaction) {
  Add(1, "completed");
  Add(1, "completed");
  Add(2, "completed");
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(s_.DeletefromRunHistoryForTierIDwithTx(*tx, 1), nullptr);
    // The rollback restores tier 1's runs, which shows that the delete takes part in the caller's
    // transaction and does not commit by itself.
    ASSERT_EQ(tx->Rollback(), nullptr);
  }
  EXPECT_EQ(s_.GetCountInRHist().value_or(-1), 3);
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_EQ(s_.DeletefromRunHistoryForTierIDwithTx(*tx, 1), nullptr);
  ASSERT_EQ(s_.DeletefromRunHistoryForTierIDwithTx(*tx, 3), nullptr);  // a tier without runs
  ASSERT_EQ(tx->Commit(), nullptr);
  // The commit removes the two runs of tier 1. Deleting for tier 3 matched nothing and still
  // succeeded, so the single run of tier 2 is left.
  EXPECT_EQ(s_.GetCountInRHist().value_or(-1), 1);
}

}  // namespace
