// The tiers journal (writes and single-tier lookups) against the rig's
// MariaDB.
#include <gtest/gtest.h>

#include <chrono>

#include "journal_fixture.h"
#include "mgmt_fixture.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "support/db_fixture.h"

namespace tazusql {
namespace {

using namespace std::chrono;
using tazusql::testing::Causes;
using tazusql::testing::CodeText;
using tazusql::testing::LogCapture;
using tazusql::testing::Message;

using tazusql::testing::MgmtFixture;

// Drives tier adds, lookups, changes and deletes through the store s_ and checks the outcome with
// plain SQL through pool_. SetUp first stores an agent, a cloud account and a policy, because a
// tier refers to all three. Tier then builds a filled row in memory, and AddCommitted writes it in
// a transaction of its own so that later calls outside that transaction can see it. Tests about
// refusals or uncommitted rows open their own transaction instead. Failures are told apart by
// error code and message text.
class TierOps : public MgmtFixture {
 protected:
  void SetUp() override {
    MgmtFixture::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it has to be checked
    // here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(s_.AddToAgentsListJournal({"agent-1", "a1", false, "h", "f", {}}).has_value());
    auto acc = s_.AddToCloudAccount({"acc", "s3", "u", "r", "k", "s"});
    ASSERT_TRUE(acc.has_value());
    // The database assigns the account and policy IDs, so they are kept for Tier to refer to.
    account_ = acc->ID;
    auto pol = s_.AddToPoliciesJournal({0, "pol", "d", 1, "{}", 0, 1});
    ASSERT_TRUE(pol.has_value());
    policy_ = pol->PolicyID;
  }

  // Fills a tier that refers to the rows SetUp stored, so it must be called after SetUp. The agent
  // is fixed, which leaves the volume to make the agent:volume pair unique: two adds with the same
  // volume in one test are duplicates.
  calmsg::DbTier Tier(const std::string& volume) {
    calmsg::DbTier t;
    t.ID = 999;  // ignored by the add
    t.AgentID = "agent-1";
    t.PrimaryVolume = volume;
    t.SecondaryVolume = "sec";
    t.CloudAccountID = account_;
    t.BucketName = "bucket";
    t.Region = "eu";
    t.Encryption = 1;
    t.Active = 1;
    t.PolicyID = policy_;
    t.IsRecall = 0;
    t.Schedule = "0 * * * *";
    t.NextRun = sys_days(2026y / 3 / 4) + 5h + 6min + 7s;
    t.NextStopRun = sys_days(2026y / 3 / 4) + 8h;
    t.ShadowVolume = "";
    t.Epoch = "e1";
    return t;
  }

  // Commits before returning, so that the row is visible to lookups on other connections. A
  // refused add is reported as a test failure and gives a default tier instead of ending the test.
  calmsg::DbTier AddCommitted(const calmsg::DbTier& t) {
    auto tx = s_.Begin();
    EXPECT_TRUE(tx.has_value());
    auto r = s_.AddToTiersWithTx(*tx, t);
    EXPECT_TRUE(r.has_value()) << tazuerr::Text(r.error());
    EXPECT_EQ(tx->Commit(), nullptr);
    return r.value_or(calmsg::DbTier{});
  }

  // Reads the column as text, straight from the table, so that it can be compared exactly with a
  // literal such as "2020-01-01 00:00:00".
  std::string ModifyTime(calmsg::TierIDT id) {
    std::string out;
    EXPECT_EQ(pool_->QueryRow("SELECT CAST(modifytime AS CHAR) FROM policy_tiers WHERE id = ?", sqldb::MakeArgs(id))
                  .Scan(&out),
              nullptr);
    return out;
  }

  calmsg::CloudAccountIDT account_ = 0;
  calmsg::PolicyIDT policy_ = 0;
};

TEST_F(TierOps, AddedTierReadsBackByIDAndByPair) {
  auto in = Tier("vol1");
  auto added = AddCommitted(in);
  ASSERT_NE(added.ID, 0u);
  ASSERT_NE(added.ID, 999u);
  // The expected tier is the input with just the ID replaced, so a field lost or altered on the
  // way in or out shows up in the comparison.
  auto want = in;
  want.ID = added.ID;
  EXPECT_EQ(added, want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_tiers WHERE nextrun = '2026-03-04 05:06:07' AND nextstoprun = "
                  "'2026-03-04 08:00:00'"),
            1);  // stored as UTC wall-clock time
  auto byID = s_.FindByIDInTiersJournal(added.ID);
  ASSERT_TRUE(byID.has_value()) << tazuerr::Text(byID.error());
  EXPECT_EQ(*byID, want);
  auto byPair = s_.FindByTierInTiersJournal("agent-1", "vol1");
  ASSERT_TRUE(byPair.has_value());
  // The lookup by pair leaves both run times at zero although the row holds them. A caller that
  // needs the times has to look the tier up by ID.
  auto noTimes = want;
  noTimes.NextRun = calmsg::kZeroTime;
  noTimes.NextStopRun = calmsg::kZeroTime;
  EXPECT_EQ(*byPair, noTimes);
}

TEST_F(TierOps, StoredPairIsDuplicate) {
  AddCommitted(Tier("dup"));
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  auto r = s_.AddToTiersWithTx(*tx, Tier("dup"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDuplicateClTier");
  EXPECT_EQ(Message(r.error()), "Tier exists with same agent:volume pair, Agent: \"agent-1\", PRI: dup");
  EXPECT_EQ(Causes(r.error())->size(), 1u);
}

// The first add is not committed, so no other transaction could report the clash; it has to be
// found on the transaction passed in.
TEST_F(TierOps, DuplicateWithinTheSameTransactionIsSeen) {
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(s_.AddToTiersWithTx(*tx, Tier("same-tx")).has_value());
  auto r = s_.AddToTiersWithTx(*tx, Tier("same-tx"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDuplicateClTier");
}

// An agent that is not stored gives the general database error, not a code of its own. The message
// names the agent and both volumes, which is what identifies the refused tier.
TEST_F(TierOps, UnknownAgentIsRefused) {
  auto t = Tier("v");
  t.AgentID = "no-agent";
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  auto r = s_.AddToTiersWithTx(*tx, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(r.error()), "Error adding tier to ORVEX, Agent: \"no-agent\", PRI: v, SEC: sec");
}

// The two lookups share a code and differ in the end of the text, which repeats the key that was
// asked for: the ID, or agent:volume.
TEST_F(TierOps, MissingTierIsUnknown) {
  auto r = s_.FindByIDInTiersJournal(31337);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()),
            "ErrUnknownClTier: Queried tier not found in ORVEX, No rows found with tier ID: 31337");
  auto p = s_.FindByTierInTiersJournal("agent-1", "nope");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(tazuerr::Text(p.error()),
            "ErrUnknownClTier: Queried tier not found in ORVEX, No rows found with tier agent-1:nope");
}

// Only other writers store NULL in these text columns: such a row cannot be
// read. A NULL next stop run is the zero time.
TEST_F(TierOps, NullColumnsOfOtherWriters) {
  auto t = AddCommitted(Tier("nulls"));
  ASSERT_TRUE(
      pool_->Exec("UPDATE policy_tiers SET nextstoprun = NULL WHERE id = ?", sqldb::MakeArgs(t.ID)).has_value());
  auto r = s_.FindByIDInTiersJournal(t.ID);
  ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  EXPECT_EQ(r->NextStopRun, calmsg::kZeroTime);
  // Each column gets its own tier, so that one NULL at a time is shown to make the row unreadable.
  for (const char* col : {"schedule", "shadowvolume", "epoch"}) {
    SCOPED_TRACE(col);
    // Two letters are needed: schedule and shadowvolume both start with "s", so one letter would
    // give the same volume twice and the second add would be refused as a duplicate. The names are
    // n-sc, n-sh and n-ep.
    const std::string vol = std::string("n-") + col[0] + col[1];
    auto u = AddCommitted(Tier(vol));
    ASSERT_TRUE(
        pool_->Exec(std::string("UPDATE policy_tiers SET ") + col + " = NULL WHERE id = ?", sqldb::MakeArgs(u.ID))
            .has_value());
    auto byID = s_.FindByIDInTiersJournal(u.ID);
    ASSERT_FALSE(byID.has_value());
    // Calling rfind with position 0 tests for a prefix, so the detail that follows in the message
    // is left open.
    EXPECT_EQ(tazuerr::Text(byID.error()).rfind("ErrDBAccessFailed: Error occurred during query DB", 0), 0u);
    auto byPair = s_.FindByTierInTiersJournal("agent-1", vol);
    ASSERT_FALSE(byPair.has_value());
    EXPECT_EQ(tazuerr::Text(byPair.error()).rfind("ErrDBAccessFailed: Error occurred during query DB", 0), 0u);
  }
}

// A narrow column holding a number beyond its field makes the row unreadable.
TEST_F(TierOps, OutOfRangeFlagIsUnreadable) {
  auto t = AddCommitted(Tier("wide"));
  // Plain SQL puts -1 in the column. The read must fail as a whole rather than return a wrapped
  // number.
  ASSERT_TRUE(pool_->Exec("UPDATE policy_tiers SET active = -1 WHERE id = ?", sqldb::MakeArgs(t.ID)).has_value());
  auto r = s_.FindByIDInTiersJournal(t.ID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()).rfind("ErrDBAccessFailed: Error occurred during query DB", 0), 0u);
}

// The statement text is checked through the debug log. Only the columns asked for may appear in
// it, in a fixed order.
TEST_F(TierOps, ModifyTexts) {
  auto t = AddCommitted(Tier("mod"));
  LogCapture logs;
  // A request with no change flags set succeeds and leaves just a debug line.
  EXPECT_EQ(s_.ModifyInTiersJournal(t.ID, {}), nullptr);
  EXPECT_EQ(logs.Find("debug", "Tier modification requested with zero items, tier ID: " + std::to_string(t.ID)).size(),
            1u);
  struct Case {
    const char* name;
    calmsg::ModifyTierRequestT req;
    std::string text;
  };
  calmsg::ModifyTierRequestT recall;
  recall.IsRecallChangeRequired = true;
  recall.IsRecall = 1;
  calmsg::ModifyTierRequestT next;
  next.NextRunChangeRequired = true;
  next.NextRun = sys_days(2027y / 1 / 1);
  calmsg::ModifyTierRequestT both = next;
  both.NextStopRunChangeRequired = true;
  both.NextStopRun = sys_days(2027y / 1 / 2);
  calmsg::ModifyTierRequestT nextActive = next;
  nextActive.ActiveChangeRequired = true;
  nextActive.Active = 0;
  // Initialised by position, each value followed by its change flag, so this list depends on the
  // order of the request's fields.
  calmsg::ModifyTierRequestT all{"s2",
                                 true,
                                 account_,
                                 true,
                                 "b2",
                                 true,
                                 "r2",
                                 true,
                                 0,
                                 true,
                                 1,
                                 true,
                                 policy_,
                                 true,
                                 0,
                                 true,
                                 "sch",
                                 true,
                                 sys_days(2027y / 2 / 1),
                                 true,
                                 sys_days(2027y / 2 / 2),
                                 true,
                                 "shadow",
                                 true,
                                 "e2",
                                 true};
  // Setting modifytime to itself keeps MySQL from refreshing it automatically. That clause appears
  // when nothing but the run times changes; adding active to the same request removes it, so
  // modifytime then moves. The two spaces before isrecall are part of the expected text when it is
  // the first column.
  const Case cases[] = {
      {"recall", recall, "UPDATE policy_tiers SET  isrecall = ? WHERE id = ?"},
      {"next", next, "UPDATE policy_tiers SET nextrun = ?, modifytime = modifytime WHERE id = ?"},
      {"both", both, "UPDATE policy_tiers SET nextrun = ?, nextstoprun = ?, modifytime = modifytime WHERE id = ?"},
      {"next+active", nextActive, "UPDATE policy_tiers SET active = ?, nextrun = ? WHERE id = ?"},
      {"all", all,
       "UPDATE policy_tiers SET secondaryvolume = ?, cloudaccountid = ?, bucketname = ?, region = ?, encryption = ?, "
       "active = ?, policyid = ?, isrecall = ?, schedule = ?, nextrun = ?, nextstoprun = ?, shadowvolume = ?, epoch = "
       "? WHERE id = ?"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the count of 1 refers to this case's statement alone.
    logs.Clear();
    EXPECT_EQ(s_.ModifyInTiersJournal(t.ID, c.req), nullptr) << c.name;
    EXPECT_EQ(logs.Find("debug", c.text).size(), 1u) << c.name;
  }
  // The cases ran in order on one tier, so the row shows the last of them: active went to 0 in
  // "next+active" and back to 1 in "all", and nextrun moved from January to 1 February 2027.
  auto got = s_.FindByIDInTiersJournal(t.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SecondaryVolume, "s2");
  EXPECT_EQ(got->ShadowVolume, "shadow");
  EXPECT_EQ(got->NextRun, sys_days(2027y / 2 / 1));
  EXPECT_EQ(got->Active, 1);
}

TEST_F(TierOps, ScheduleOnlyChangeKeepsModifyTime) {
  auto t = AddCommitted(Tier("keep"));
  // The time is set far back because the column text has whole seconds: a refresh within the same
  // second as the add would otherwise go unnoticed.
  ASSERT_TRUE(
      pool_->Exec("UPDATE policy_tiers SET modifytime = '2020-01-01 00:00:00' WHERE id = ?", sqldb::MakeArgs(t.ID))
          .has_value());
  calmsg::ModifyTierRequestT next;
  next.NextRunChangeRequired = true;
  next.NextRun = sys_days(2028y / 1 / 1);
  EXPECT_EQ(s_.ModifyInTiersJournal(t.ID, next), nullptr);
  EXPECT_EQ(ModifyTime(t.ID), "2020-01-01 00:00:00");
  // The region is not a run time, so this change must move modifytime. Without this half, a column
  // that never refreshed would pass the test.
  calmsg::ModifyTierRequestT region;
  region.RegionNameChangeRequired = true;
  region.Region = "us";
  EXPECT_EQ(s_.ModifyInTiersJournal(t.ID, region), nullptr);
  EXPECT_NE(ModifyTime(t.ID), "2020-01-01 00:00:00");
}

TEST_F(TierOps, ModifyOutcomes) {
  auto t = AddCommitted(Tier("out"));
  calmsg::ModifyTierRequestT same;
  same.BucketNameChangeRequired = true;
  same.BucketName = "bucket";  // as stored
  // MySQL by default reports zero affected rows when an update stores the values already there.
  // Zero must therefore not be taken as a missing tier; the same request on ID 8080 shows the case
  // that is.
  EXPECT_EQ(s_.ModifyInTiersJournal(t.ID, same), nullptr);
  auto missing = s_.ModifyInTiersJournal(8080, same);
  EXPECT_EQ(tazuerr::Text(missing), "ErrUnknownClTier: Requested tier not found in ORVEX, tier ID: 8080");
  calmsg::ModifyTierRequestT bad;
  bad.PolicyChangeRequired = true;
  // The foreign key refuses this policy, and the error carries the tier ID and one cause.
  bad.PolicyID = 9999;  // no such policy
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  auto e = s_.ModifyInTiersWithTx(*tx, t.ID, bad);
  EXPECT_EQ(CodeText(e), "ErrDBAccessFailed");
  EXPECT_EQ(Message(e).rfind("Error updating tier in ORVEX, tier ID " + std::to_string(t.ID) + " with error ", 0), 0u);
  ASSERT_EQ(Causes(e)->size(), 1u);
}

TEST_F(TierOps, ModifyInTransactionSeesItsOwnTier) {
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  auto t = s_.AddToTiersWithTx(*tx, Tier("own"));
  ASSERT_TRUE(t.has_value());
  calmsg::ModifyTierRequestT same;
  same.RegionNameChangeRequired = true;
  // The region is the one already stored, so the update changes nothing and success depends on
  // finding the tier. As the tier is not yet committed, it can be found on this transaction alone.
  same.Region = "eu";
  EXPECT_EQ(s_.ModifyInTiersWithTx(*tx, t->ID, same), nullptr);
  EXPECT_EQ(s_.DeleteFromTiersWithTx(*tx, t->ID), nullptr);
  ASSERT_EQ(tx->Commit(), nullptr);
}

TEST_F(TierOps, Deactivation) {
  auto t = AddCommitted(Tier("deact"));
  EXPECT_EQ(s_.MarkTierDeactive(t.ID), nullptr);
  EXPECT_EQ(Count("SELECT active FROM policy_tiers WHERE id = ?", sqldb::MakeArgs(t.ID)), 0);
  // The second call changes no row yet still succeeds, so a caller may repeat it; a tier that does
  // not exist is an error.
  EXPECT_EQ(s_.MarkTierDeactive(t.ID), nullptr);  // already inactive
  auto missing = s_.MarkTierDeactive(7070);
  EXPECT_EQ(tazuerr::Text(missing), "ErrUnknownClTier: Requested cloud tier not found in ORVEX, cloud tier ID: 7070");
}

TEST_F(TierOps, DeleteOutcomes) {
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  LogCapture logs;
  auto missing = s_.DeleteFromTiersWithTx(*tx, 6060);
  EXPECT_EQ(tazuerr::Text(missing), "ErrUnknownClTier: Requested cloud tier not found in ORVEX");
  // A missing tier is reported to the caller without a warning in the log, and the transaction can
  // still be committed afterwards.
  EXPECT_TRUE(logs.Find("warning", "Error deleting cloud tier").empty());
  ASSERT_EQ(tx->Commit(), nullptr);

  // Must be committed before the insert below, which does not run in the tier's transaction and
  // whose foreign key needs to find the row.
  auto t = AddCommitted(Tier("ref"));
  // A foreign key column must match the type of the column it refers to, hence INT UNSIGNED. With
  // no ON DELETE rule, MySQL refuses to delete a tier that is still referred to.
  ASSERT_TRUE(
      pool_->Exec("CREATE TABLE ref_tier (t INT UNSIGNED, FOREIGN KEY (t) REFERENCES policy_tiers(id))").has_value());
  ASSERT_TRUE(pool_->Exec("INSERT INTO ref_tier VALUES (?)", sqldb::MakeArgs(t.ID)).has_value());
  auto tx2 = s_.Begin();
  ASSERT_TRUE(tx2.has_value());
  auto refused = s_.DeleteFromTiersWithTx(*tx2, t.ID);
  EXPECT_EQ(CodeText(refused), "ErrDBAccessFailed");
  EXPECT_EQ(Message(refused), "Error occurred during DB access for delete");
  EXPECT_EQ(Causes(refused)->size(), 1u);
  // The returned message leaves out the tier ID, so the warning is where it can be found.
  EXPECT_EQ(logs.Find("warning", "Error deleting cloud tier from DB, ID: " + std::to_string(t.ID)).size(), 1u);
}

}  // namespace
}  // namespace tazusql
