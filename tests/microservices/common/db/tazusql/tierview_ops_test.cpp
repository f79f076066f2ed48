// The tier views and lists on the MySQL family: lookups by id and by name,
// the view lists (order, cloud/mox filters, unreadable rows), the status list
// with latest runs, the use counts and the epochs.
#include <gtest/gtest.h>

#include <algorithm>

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

// Base fixture for the tests below. It seeds two agents, two cloud accounts and two policies, so a
// tier added by a test can join to a name in each of those tables. Agent ids (a1) and names
// (agentA) differ on purpose: tiers store the id while the views show the name.
class TierViewTest : public tazusql::testing::RunsFixture {
 protected:
  void SetUp() override {
    RunsFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here. Without this the inserts would run against a store that was never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agentA', 0, 'hostA', 'f'), "
         "('a2', 'agentB', 0, 'hostB', 'f')");
    Exec("INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey) VALUES "
         "(1, 'acct1', 's3', 'u', 'r', 'k', x'00'), (2, 'acct2', 's3', 'u', 'r', 'k', x'00')");
    Exec("INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'pol1', 1, 'r'), (2, 'pol2', 1, 'r')");
  }
  // A tier; shadow "" makes a cloud tier, nullopt a NULL shadow volume.
  uint32_t AddTier(const std::string& agent, const std::string& vol, std::optional<std::string> shadow = "",
                   const std::string& created = "2024-01-01 00:00:00", uint32_t account = 1, uint32_t policy = 1,
                   std::optional<std::string> epoch = "", std::optional<std::string> schedule = "sched") {
    // Only the volume, agent, account, policy and the optional columns vary. The rest is derived
    // or fixed, and the tests rely on it: "vol1" gives "vol1-sec", "bucket-vol1" and
    // "region-vol1", with encryption 2, active 1, isrecall 1 and both next-run times constant. A
    // nullopt argument is bound as SQL NULL, which differs from an empty string.
    auto r = pool_->ExecInsert(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
        "encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch, createtime) "
        "VALUES (?, ?, ?, ?, ?, ?, 2, 1, ?, 1, ?, '2024-05-06 07:08:09', '2024-05-06 08:00:00', ?, ?, ?)",
        MakeArgs(agent, vol, vol + "-sec", account, "bucket-" + vol, "region-" + vol, policy, schedule, shadow, epoch,
                 created));
    // EXPECT is used since ASSERT needs a function returning void. A failed insert marks the test
    // failed and yields id 0.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()->Error());
    return r ? static_cast<uint32_t>(r->last_insert_id) : 0;
  }
  // Adds a finished-looking run with fixed times and five distinct numbers (10 to 50), so a
  // swapped column shows up in a comparison. Runs of one tier differ only in id, status and
  // details, which leaves the id as the sign of which is latest.
  uint64_t AddRun(uint32_t tier, const std::string& status, std::optional<std::string> details = "d") {
    auto r = pool_->ExecInsert(
        "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
        "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "
        "estimatedspace, estimateforrecall, policyid) VALUES (1, ?, '2020-01-02 03:04:05', '2020-01-02 04:00:00', "
        "'2020-01-02 03:30:00', ?, ?, 'sched', '', 10, 20, 30, 40, 50, 1, 1)",
        MakeArgs(tier, status, details));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()->Error());
    return r ? static_cast<uint64_t>(r->last_insert_id) : 0;
  }
  static sqldb::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    // Calendar arithmetic without any time zone, so the expected values equal the literals in the
    // inserts whatever the machine's local zone is.
    return sys_days(year_month_day{year{y}, month{mo}, day{d}}) + hours(h) + minutes(mi) + seconds(s);
  }
};

TEST_F(TierViewTest, FindByIDReadsEveryViewField) {
  uint32_t id = AddTier("a1", "vol1", "shadow1");
  auto v = s_.FindByIDInTiersView(id);
  ASSERT_TRUE(v.has_value()) << v.error()->Error();
  // The fields are given by position. The numbers are encryption 2, active 1 and, after the policy
  // name, isrecall 1. Lookup by id and lookup by name must produce this same row.
  calmsg::DbTierView want{id, "agentA", "vol1", "vol1-sec", "acct1", "bucket-vol1", "region-vol1",
                          2,  1,        "pol1", 1,          "sched", "shadow1"};
  EXPECT_EQ(*v, want);
  auto byName = s_.FindByTierNameInTiersView("agentA", "vol1");
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(*byName, want);
}

TEST_F(TierViewTest, MissingTierIsUnknownClTierWithNoRowText) {
  // Capture starts before the lookup, so that the debug line is counted and shown to be written
  // exactly once.
  LogCapture logs;
  // Id 0 is never given to a row by auto-increment, so this misses whatever the table holds.
  auto v = s_.FindByIDInTiersView(0);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(CodeText(v.error()), "ErrUnknownClTier");
  EXPECT_EQ(v.error()->Error(), "ErrUnknownClTier: Queried tier not found in ORVEX, No rows found with tier id 0");
  EXPECT_EQ(logs.Find("debug", "No rows found with tier id 0").size(), 1u);
  // The agent exists and only the volume is unknown, so both parts of the name have to match. The
  // text then quotes the pair as agent:volume.
  auto n = s_.FindByTierNameInTiersView("agentA", "nope");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error()->Error(),
            "ErrUnknownClTier: Queried tier not found in ORVEX, No rows found with tier agentA:nope");
}

TEST_F(TierViewTest, NamesAreBoundNotSpliced) {
  // This row has to exist. If the names were pasted into the SQL, the OR '1'='1' parts would match
  // it and the lookup would succeed; with an empty table the test could not tell the difference.
  AddTier("a1", "vol1");
  auto v = s_.FindByTierNameInTiersView("agentA' OR '1'='1", "vol1' OR '1'='1");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(CodeText(v.error()), "ErrUnknownClTier");
}

// A column that cannot be read is treated in two ways: the single lookup fails as a whole, while
// the list still succeeds and carries the error next to its rows.
TEST_F(TierViewTest, NullScheduleFailsLookupAndMarksList) {
  uint32_t bad = AddTier("a1", "vol1", "", "2024-01-01 00:00:00", 1, 1, "", std::nullopt);
  // One day newer than the bad tier. The list is newest first, so the good row is at index 0 and
  // the unreadable one at index 1.
  AddTier("a1", "vol2", "", "2024-01-02 00:00:00");
  auto v = s_.FindByIDInTiersView(bad);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(CodeText(v.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(v.error()), "Error occurred during query DB");

  auto all = s_.GetAllInTiersView();
  // The result has a value although a row failed; callers have to look at err as well to know that
  // the list is complete.
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->tiers.size(), 2u);
  ASSERT_NE(all->err, nullptr);
  EXPECT_EQ(Message(all->err), "Error occurred during scan rows for tiers view");
  // The unreadable row is listed up to the schedule, later fields empty.
  const auto& row = all->tiers[1];
  EXPECT_EQ(row.ID, bad);
  EXPECT_EQ(row.PolicyName, "pol1");
  EXPECT_EQ(row.IsRecall, 1);
  EXPECT_EQ(row.Schedule, "");
  EXPECT_EQ(row.ShadowVol, "");
}

// Creation dates are deliberately out of step with insertion. Sorting by descending id would give
// n1, c2, m1, c1, while the dates give n1, m1, c2, c1, so only ordering by createtime passes.
TEST_F(TierViewTest, ListsAreNewestFirstAndSplitByShadowVolume) {
  uint32_t c1 = AddTier("a1", "c1", "", "2024-01-01 00:00:00");
  uint32_t m1 = AddTier("a1", "m1", "sh1", "2024-01-03 00:00:00");
  uint32_t c2 = AddTier("a2", "c2", "", "2024-01-02 00:00:00", 2, 2);
  uint32_t n1 = AddTier("a2", "n1", std::nullopt, "2024-01-04 00:00:00");

  auto ids = [](const std::vector<calmsg::DbTierView>& v) {
    std::vector<uint32_t> out;
    for (const auto& t : v) out.push_back(t.ID);
    return out;
  };
  auto all = s_.GetAllInTiersView();
  ASSERT_TRUE(all.has_value());
  // The NULL shadow volume row cannot be read whole: listed with the error.
  EXPECT_EQ(ids(all->tiers), (std::vector<uint32_t>{n1, m1, c2, c1}));

  // An empty shadow volume puts a tier in the cloud list and a filled one puts it in the mox list.
  // The tier with NULL is in neither, which is why err stays null in both filtered lists.
  auto cloud = s_.GetCloudInTiersView();
  ASSERT_TRUE(cloud.has_value());
  EXPECT_EQ(cloud->err, nullptr);
  EXPECT_EQ(ids(cloud->tiers), (std::vector<uint32_t>{c2, c1}));
  // The secondary volume is expected empty although the row stores "c2-sec": the cloud list leaves
  // that field out, whereas the mox list below returns "m1-sec".
  calmsg::DbTierView want{c2, "agentB", "c2", "", "acct2", "bucket-c2", "region-c2", 2, 1, "pol2", 1, "sched", ""};
  EXPECT_EQ(cloud->tiers[0], want);

  auto mox = s_.GetMOXInTiersView();
  ASSERT_TRUE(mox.has_value());
  EXPECT_EQ(mox->err, nullptr);
  ASSERT_EQ(ids(mox->tiers), (std::vector<uint32_t>{m1}));
  EXPECT_EQ(mox->tiers[0].ShadowVol, "sh1");
  EXPECT_EQ(mox->tiers[0].SecondaryVolume, "m1-sec");
  EXPECT_EQ(mox->tiers[0].TargetName, "acct1");
}

TEST_F(TierViewTest, EmptyTablesGiveEmptyLists) {
  using List = tazuerr::Result<tazusql::SqlDB::TierViewList> (tazusql::SqlDB::*)();
  // The three list methods share one signature, so they can be run through a member pointer. No
  // rows is a success with an empty list and no error, unlike the single lookups, which report an
  // unknown tier.
  for (List f :
       {&tazusql::SqlDB::GetAllInTiersView, &tazusql::SqlDB::GetCloudInTiersView, &tazusql::SqlDB::GetMOXInTiersView}) {
    auto r = (s_.*f)();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->tiers.empty());
    EXPECT_EQ(r->err, nullptr);
  }
  auto st = s_.GetAllInTiersStatusView();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->empty());
  auto ep = s_.GetAllEpochs();
  ASSERT_TRUE(ep.has_value());
  EXPECT_TRUE(ep->empty());
  auto mini = s_.GetMinimalTiersJournalInfo();
  ASSERT_TRUE(mini.has_value());
  EXPECT_TRUE(mini->tiers.empty());
}

// Covers three cases: t1 has two runs and must show the later one, t2 has none and must show
// defaults, t3 has a run whose error details are NULL.
TEST_F(TierViewTest, StatusListShowsLatestRunOrDefaults) {
  uint32_t t1 = AddTier("a1", "vol1");
  uint32_t t2 = AddTier("a2", "vol2");
  uint32_t t3 = AddTier("a2", "vol3");
  AddRun(t1, "completed");
  // Inserted second, so it has the higher id and is the run the status row must refer to.
  uint64_t latest = AddRun(t1, "running");
  AddRun(t3, "failed", std::nullopt);
  auto r = s_.GetAllInTiersStatusView();
  ASSERT_TRUE(r.has_value()) << r.error()->Error();
  ASSERT_EQ(r->size(), 3u);
  // Picks the row by id because the test does not rely on the list's order. The id must be one of
  // the listed tiers, as the iterator is dereferenced directly.
  auto find = [&](uint32_t id) {
    return *std::find_if(r->begin(), r->end(), [&](const calmsg::DbTierStatusView& v) { return v.ID == id; });
  };
  calmsg::DbTierStatusView a = find(t1);
  EXPECT_EQ(a.AgentName, "agentA");
  EXPECT_EQ(a.PrimaryVolume, "vol1");
  EXPECT_EQ(a.Active, 1);
  EXPECT_EQ(a.NextRun, At(2024, 5, 6, 7, 8, 9));
  EXPECT_EQ(a.NextStopRun, At(2024, 5, 6, 8, 0, 0));
  EXPECT_EQ(a.LastRunID, latest);
  EXPECT_EQ(a.LastRunStatus, "running");
  EXPECT_EQ(a.LastErrorDetails, "d");
  EXPECT_EQ(a.StartTime, At(2020, 1, 2, 3, 4, 5));
  EXPECT_EQ(a.EndTime, At(2020, 1, 2, 4, 0, 0));
  EXPECT_EQ(a.LastUpdateTime, At(2020, 1, 2, 3, 30, 0));
  EXPECT_EQ(a.FilesMigrated, 10u);
  EXPECT_EQ(a.DataSize, 20u);
  EXPECT_EQ(a.FilesDeleted, 30u);
  EXPECT_EQ(a.DataSizeDeleted, 40u);
  EXPECT_EQ(a.EstimatedSpace, 50u);
  EXPECT_EQ(a.EstimateForRecall, 1);

  calmsg::DbTierStatusView none = find(t2);
  // Fields not set below keep their defaults, so comparing whole structs also checks the run id,
  // times and counters of a tier that never ran.
  calmsg::DbTierStatusView want;
  want.ID = t2;
  want.AgentName = "agentB";
  want.PrimaryVolume = "vol2";
  want.Active = 1;
  want.NextRun = At(2024, 5, 6, 7, 8, 9);
  want.NextStopRun = At(2024, 5, 6, 8, 0, 0);
  want.LastRunStatus = "Yet to Start";
  want.LastErrorDetails = "None";
  EXPECT_EQ(none, want);

  // Here the run exists and only the column is NULL, so the text replaces a NULL detail as well as
  // a missing run.
  EXPECT_EQ(find(t3).LastErrorDetails, "None");
}

// Compares the two query texts without a database. The lengths must agree because ISNULL and
// IFNULL both have six letters and each double quote stands for one single quote.
TEST(TierViewTexts, StatusQueryDialectsDifferOnlyInNullFunctionAndQuotes) {
  std::string ms = tazusql::SqlDB::TiersStatusViewQuery(tazusql::DatastoreMSSQL);
  std::string my = tazusql::SqlDB::TiersStatusViewQuery(tazusql::DatastoreMySQL);
  EXPECT_EQ(ms.size(), my.size());
  EXPECT_TRUE(ms.starts_with("SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, "
                             "policy_tiers.active, policy_tiers.nextrun, policy_tiers.nextstoprun, "
                             "ISNULL(policy_runinfo_latest.id, 0) as latest, "))
      << ms;
  EXPECT_NE(ms.find("ISNULL(policy_runinfo_latest.status, 'Yet to Start'), "
                    "ISNULL(policy_runinfo_latest.errordetails, 'None')"),
            std::string::npos);
  EXPECT_NE(my.find("IFNULL(policy_runinfo_latest.status, \"Yet to Start\"), "
                    "IFNULL(policy_runinfo_latest.errordetails, \"None\")"),
            std::string::npos);
  EXPECT_NE(ms.find("policy_runinfo_latest.estimatedspace,policy_runinfo_latest.estimateforrecall FROM"),
            std::string::npos);
  // The text ends in a blank, which is part of what is pinned.
  EXPECT_EQ(ms.back(), ' ');
  std::string swapped = my;
  for (std::string_view from : {"IFNULL"}) {
    // Each pass replaces one occurrence. The loop ends because the inserted ISNULL does not itself
    // contain IFNULL.
    for (size_t p; (p = swapped.find(from)) != std::string::npos;) swapped.replace(p, 6, "ISNULL");
  }
  std::replace(swapped.begin(), swapped.end(), '"', '\'');
  EXPECT_EQ(swapped, ms);
}

// Both tiers use account 1 and policy 2, so account 2 and policy 1 are the unused ones. Crossing
// the numbers catches a query that counts on the wrong column.
TEST_F(TierViewTest, UseCountsAnswerByCount) {
  AddTier("a1", "vol1", "", "2024-01-01 00:00:00", 1, 2);
  AddTier("a2", "vol2", "", "2024-01-01 00:00:00", 1, 2);
  // The fallback is the opposite of the expected answer in each of these checks, so a failed query
  // cannot pass as a correct result.
  EXPECT_EQ(s_.IsCloudAccountUsedByTiers(1).value_or(false), true);
  EXPECT_EQ(s_.IsCloudAccountUsedByTiers(2).value_or(true), false);
  EXPECT_EQ(s_.IsPolicyUsedByTiers(2).value_or(false), true);
  EXPECT_EQ(s_.IsPolicyUsedByTiers(1).value_or(true), false);

  // A closed store: the access layer's error itself, not an ErrorT.
  tazusql::SqlDB closed;
  LogCapture logs;
  auto r = closed.IsCloudAccountUsedByTiers(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::AsError(r.error()), nullptr);
  EXPECT_EQ(logs.Find("warning", "Unknown error occurred while querying tier count for cloud account: 1").size(), 1u);
  EXPECT_FALSE(closed.IsPolicyUsedByTiers(1).has_value());
}

// Four tiers, two entries: both an empty and a NULL epoch are left out. Agent a1 appears twice,
// since entries are per tier and not per agent.
TEST_F(TierViewTest, EpochsListOneEntryPerTierWithAnEpoch) {
  AddTier("a1", "v1", "sh1", "2024-01-01 00:00:00", 1, 1, "e1");
  AddTier("a1", "v2", "sh2", "2024-01-01 00:00:00", 1, 1, "e2");
  AddTier("a2", "v3", "sh3", "2024-01-01 00:00:00", 1, 1, "");
  AddTier("a2", "v4", "sh4", "2024-01-01 00:00:00", 1, 1, std::nullopt);
  auto r = s_.GetAllEpochs();
  ASSERT_TRUE(r.has_value()) << r.error()->Error();
  std::vector<calmsg::PingEpochsDBResp> got = *r;
  // Sorted on a copy by epoch, so the comparison does not depend on the order of the rows.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Epoch < b.Epoch; });
  EXPECT_EQ(got, (std::vector<calmsg::PingEpochsDBResp>{{"a1", "agentA", "hostA", "sh1", "e1"},
                                                        {"a1", "agentA", "hostA", "sh2", "e2"}}));
}

TEST_F(TierViewTest, MinimalTierListsFillTheirColumnsOnly) {
  uint32_t t1 = AddTier("a1", "v1", "", "2024-01-01 00:00:00", 1);
  AddTier("a2", "v2", "", "2024-01-01 00:00:00", 2);
  auto all = s_.GetMinimalTiersJournalInfo();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->err, nullptr);
  ASSERT_EQ(all->tiers.size(), 2u);
  auto it = std::find_if(all->tiers.begin(), all->tiers.end(), [&](auto& t) { return t.ID == t1; });
  ASSERT_NE(it, all->tiers.end());
  // Only these four fields are filled. The region stays empty in the result although the row has
  // "region-v1", so a caller must not read other columns from this list.
  calmsg::DbTier want;
  want.ID = t1;
  want.CloudAccountID = 1;
  want.BucketName = "bucket-v1";
  want.Encryption = 2;
  EXPECT_EQ(*it, want);

  auto by = s_.FindByCloudIDInTiersJournal(2);
  ASSERT_TRUE(by.has_value());
  // The lookup by account fills bucket and region only. Even the tier id keeps its default, so
  // these entries cannot be traced back to a tier.
  calmsg::DbTier w2;
  w2.BucketName = "bucket-v2";
  w2.Region = "region-v2";
  EXPECT_EQ(by->tiers, std::vector<calmsg::DbTier>{w2});
}

// A store that was never opened makes each query fail, which shows how the methods report it: most
// wrap the cause in an ErrorT with their own message, while the epoch list hands on the access
// layer's error as it is.
TEST_F(TierViewTest, QueryFailureIsDBAccessFailed) {
  tazusql::SqlDB closed;
  auto v = closed.FindByIDInTiersView(1);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(CodeText(v.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(v.error()), "Error occurred during query DB");
  ASSERT_NE(Causes(v.error()), nullptr);
  // The underlying error is kept as the single cause, so the reason is not lost behind the general
  // message.
  EXPECT_EQ(Causes(v.error())->size(), 1u);
  auto l = closed.GetCloudInTiersView();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(Message(l.error()), "Error occurred during query DB for  cloud tiers view");
  auto st = closed.GetAllInTiersStatusView();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Message(st.error()), "Error occurred during query DB for tiers view");
  auto ep = closed.GetAllEpochs();
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(tazuerr::AsError(ep.error()), nullptr);
  auto mini = closed.GetMinimalTiersJournalInfo();
  ASSERT_FALSE(mini.has_value());
  EXPECT_EQ(Message(mini.error()), "Error occurred during query DB for tiers");
}

}  // namespace
