// The policies journal against the rig's MariaDB.
#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "mgmt_fixture.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "support/db_fixture.h"

namespace tazusql {
namespace {

using tazusql::testing::Causes;
using tazusql::testing::CodeText;
using tazusql::testing::LogCapture;
using tazusql::testing::Message;

using tazusql::testing::MgmtFixture;

// Exercises the policy methods of s_ against a real table. Rows go in through the journal's own
// insert, and results are checked through its lookups or, for a stored status, through plain SQL
// that bypasses the journal.
class PolicyOps : public MgmtFixture {
 protected:
  // Stores a policy with fixed version and rules and returns the record the insert answered, with
  // its new id. A failed insert is recorded as a test failure, but the test runs on with a default
  // record.
  calmsg::DbPolicy Add(const std::string& name, calmsg::PolicyIDT master = 0, uint8_t status = 1) {
    calmsg::DbPolicy p{0, name, "desc of " + name, 7, "{\"groups\":[]}", master, status};
    auto r = s_.AddToPoliciesJournal(p);
    EXPECT_TRUE(r.has_value()) << tazuerr::Text(r.error());
    return r.value_or(calmsg::DbPolicy{});
  }
  // Count yields the selected number, so this is the status column itself and not a number of
  // rows. Add stores 1 unless told otherwise; a soft delete leaves 3.
  int64_t Status(calmsg::PolicyIDT id) {
    return Count("SELECT status FROM policy_policies WHERE id = ?", sqldb::MakeArgs(id));
  }
};

TEST_F(PolicyOps, AddedPolicyReadsBack) {
  auto p = Add("p1", 0, 1);
  ASSERT_NE(p.PolicyID, 0u);
  auto byID = s_.FindByPolicyIDInPoliciesJournal(p.PolicyID);
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ(*byID, p);
  auto byName = s_.FindByPolicyNameInPoliciesJournal("p1");
  ASSERT_TRUE(byName.has_value());
  auto want = p;
  // The master id was 0 already, but the status was stored as 1, so a caller who needs the status
  // must look the policy up by id.
  want.MasterID = 0;
  want.Status = 0;  // not selected by name
  EXPECT_EQ(*byName, want);
}

// The insert takes a name that is already stored, so a caller who wants distinct names has to ask
// CheckForUniqueName first.
TEST_F(PolicyOps, NamesAreNotUnique) {
  auto a = Add("twice");
  auto b = Add("twice");
  EXPECT_NE(a.PolicyID, b.PolicyID);
  auto unique = s_.CheckForUniqueName("twice");
  ASSERT_TRUE(unique.has_value());
  EXPECT_FALSE(*unique);
  EXPECT_TRUE(s_.CheckForUniqueName("free").value_or(false));
}

// A row of that name exists, yet the error must be the general access failure: the description
// made the insert fail, not the name.
TEST_F(PolicyOps, RefusedInsertOfStoredNameIsNoDuplicate) {
  Add("stored");
  calmsg::DbPolicy p{0, "stored", std::string(600, 'd'), 1, "{}", 0, 1};  // description too long
  auto r = s_.AddToPoliciesJournal(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(r.error()), "Error adding policy to TAZU, Policy Name: \"stored\"");
  EXPECT_EQ(Causes(r.error())->size(), 1u);
}

TEST_F(PolicyOps, MissingPolicyIsUnknown) {
  auto r = s_.FindByPolicyNameInPoliciesJournal("none");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()),
            "ErrUnknownPolicy: Queried policy not found in TAZU, No rows found with policy name: none");
  // The delete reports a missing id with the same code as the lookup but its own message, and
  // returns the error directly.
  EXPECT_EQ(tazuerr::Text(s_.DeleteFromPolicyListJournal(999)), "ErrUnknownPolicy: Requested policy not found in TAZU");
}

TEST_F(PolicyOps, ListShowsActivePoliciesButNotTheMaster) {
  auto empty = s_.GetAllFromPoliciesJournal();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ASSERT_EQ(s_.InitGlobalFilesPolicy(), nullptr);
  // Each call adds another row instead of finding the first one, which is why two such rows are
  // counted at the end.
  ASSERT_EQ(s_.InitGlobalFilesPolicy(), nullptr);
  Add("___MASTER_POLICY___");  // active, but the master's name
  auto lower = Add("___master_policy___");
  auto deleted = Add("deleted", 0, 3);
  (void)deleted;
  auto list = s_.GetAllFromPoliciesJournal();
  ASSERT_TRUE(list.has_value());
  // Of five rows, two have status 0, one is active under the master's name and one has status 3.
  // The lower-case name remains, so the exclusion is case-sensitive.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].PolicyID, lower.PolicyID);
  // The count applies no filter: 2 global rows, the active namesake, the lower-case one and the
  // deleted one make 5.
  EXPECT_EQ(s_.GetPolicyCount().value_or(-1), 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_policies WHERE name = '___MASTER_POLICY___' AND status = 0 AND version "
                  "= 1 AND rules = '{\"groups\":[{\"rules\":[{\"rule\":{\"rule\":\"fileName\",\"condition\":"
                  "\"match\",\"criteria\":\"*.*\"},\"operator\":\"\"}],\"operator\":\"\"}]}'"),
            2);
}

TEST_F(PolicyOps, SoftDeleteMarksTheFamily) {
  auto master = Add("master");
  auto m1 = Add("member1", master.PolicyID);
  auto m2 = Add("member2", master.PolicyID);
  auto other = Add("other");
  // Deleting one member reaches its master and, through the shared master id, the sibling as well.
  // The unrelated policy keeps status 1.
  EXPECT_EQ(s_.DeleteFromPolicyListJournal(m1.PolicyID), nullptr);
  EXPECT_EQ(Status(master.PolicyID), 3);
  EXPECT_EQ(Status(m1.PolicyID), 3);
  EXPECT_EQ(Status(m2.PolicyID), 3);
  EXPECT_EQ(Status(other.PolicyID), 1);
  // Marked already: nothing left to change, still a success.
  EXPECT_EQ(s_.DeleteFromPolicyListJournal(m2.PolicyID), nullptr);
  // A master row alone marks only itself.
  auto lone = Add("lone");
  auto child = Add("child", lone.PolicyID);
  EXPECT_EQ(s_.DeleteFromPolicyListJournal(lone.PolicyID), nullptr);
  EXPECT_EQ(Status(lone.PolicyID), 3);
  // The child names the deleted row as its master and still stays active, so a family is marked by
  // deleting a member, not the master.
  EXPECT_EQ(Status(child.PolicyID), 1);
  // The row still exists with status 3, but its name counts as free again.
  EXPECT_TRUE(s_.CheckForUniqueName("lone").value_or(false));
}

TEST_F(PolicyOps, PartialUpdate) {
  auto p = Add("mod");
  LogCapture logs;
  // With no change flag set there is no statement to run: the call succeeds and logs nothing.
  EXPECT_EQ(s_.ModifyInPolicyListJournal(p.PolicyID, {}, nullptr), nullptr);
  EXPECT_TRUE(logs.Lines().empty());
  calmsg::ModifyPolicyRequestT rules;
  rules.RulesChangeRequired = true;
  rules.Rules = "{\"new\":1}";
  rules.Version = 99;
  EXPECT_EQ(s_.ModifyInPolicyListJournal(p.PolicyID, rules, nullptr), nullptr);
  EXPECT_EQ(logs.Find("debug", "Modify policy query: UPDATE policy_policies SET rules = ? WHERE id = ?").size(), 1u);
  auto got = s_.FindByPolicyIDInPoliciesJournal(p.PolicyID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PolicyRules, "{\"new\":1}");
  // The request carried version 99 beside the rules, but the statement sets only the rules, so the
  // version given by Add stays.
  EXPECT_EQ(got->Version, 7);
  // The same values again: matched, unchanged, a success.
  EXPECT_EQ(s_.ModifyInPolicyListJournal(p.PolicyID, rules, nullptr), nullptr);

  // Flags and values alternate, except that the unflagged version, here 0, sits between the rules
  // flag and the rules.
  calmsg::ModifyPolicyRequestT all{true, "n", true, "d", true, 0, "r", true, 3};
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(s_.ModifyInPolicyListJournal(p.PolicyID, all, &*tx), nullptr);
  // Status reads outside the transaction, so the commit has to come first.
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_EQ(
      logs.Find("debug", "UPDATE policy_policies SET name = ?, description = ?, rules = ?, status = ? WHERE id = ?")
          .size(),
      1u);
  EXPECT_EQ(Status(p.PolicyID), 3);

  // An id that matches no row is an error, unlike the repeated update above, which matched a row
  // without changing it. No database error lies beneath it, so the cause list is empty.
  auto missing = s_.ModifyInPolicyListJournal(4040, rules, nullptr);
  EXPECT_EQ(CodeText(missing), "ErrUnknownPolicy");
  EXPECT_EQ(Message(missing), "Requested policy not found in TAZU, Policy ID: 4040");
  EXPECT_TRUE(Causes(missing)->empty());
}

TEST_F(PolicyOps, FullUpdateAnswersThePassedValues) {
  auto p = Add("full");
  calmsg::DbPolicy in{12345, "full2", "d2", 9, "r2", 8, 3};
  auto r = s_.UpdateInPolicyListJournal(p.PolicyID, in);
  ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  // The row is picked by the first argument, so 12345 is ignored. Version 9, master 8 and status 3
  // come back as 0; only name, description and rules are echoed.
  EXPECT_EQ(*r, (calmsg::DbPolicy{p.PolicyID, "full2", "d2", 0, "r2", 0, 0}));
  auto missing = s_.UpdateInPolicyListJournal(4041, in);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Message(missing.error()), "Requested policy not found in TAZU, Policy ID: 4041");
}

TEST_F(PolicyOps, TierMoveToMissingPolicyIsRefused) {
  auto p = Add("src");
  ASSERT_TRUE(s_.AddToAgentsListJournal({"ag", "ag", false, "h", "f", {}}).has_value());
  auto acc = s_.AddToCloudAccount({"acc", "s3", "u", "r", "k", "s"});
  ASSERT_TRUE(acc.has_value());
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
                         "bucketname, region, policyid, nextrun) VALUES ('ag', 'v', 's', ?, 'b', 'r', ?, NOW())",
                         sqldb::MakeArgs(acc->ID, p.PolicyID))
                  .has_value());
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  // No tier uses policy 5555, so the update matches nothing and succeeds. The next call matches
  // the tier stored above, and its new policy id is refused.
  EXPECT_EQ(s_.UpdatePolicyIDinTier(5555, p.PolicyID, *tx), nullptr);
  auto e = s_.UpdatePolicyIDinTier(p.PolicyID, 5555, *tx);
  EXPECT_EQ(CodeText(e), "ErrDBAccessFailed");
  EXPECT_EQ(Message(e),
            "Error updating tier from old policyID " + std::to_string(p.PolicyID) + " to new PolicyID 5555 in TAZU");
}

TEST_F(PolicyOps, AddInTransaction) {
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  calmsg::DbPolicy p{0, "txp", "d", 1, "{}", 0, 1};
  auto r = s_.AddToPoliciesJournalTx(p, &*tx);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(tx->Rollback(), nullptr);
  // A count of 0 after the rollback shows that the insert ran inside the caller's transaction.
  EXPECT_EQ(s_.GetPolicyCount().value_or(-1), 0);
}

TEST_F(PolicyOps, StoppedStatementsFail) {
  s_.finiPolicyJournal();
  LogCapture logs;
  EXPECT_NE(s_.InitGlobalFilesPolicy(), nullptr);
  EXPECT_EQ(logs.Find("error", "InitGlobalFilesPolicy: Error occurred while adding global all files policy. ").size(),
            1u);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(tazuerr::Text(s_.DeleteFromPolicyListJournal(1))
                .rfind("ErrDBAccessFailed: Error occurred during DB access for delete", 0),
            0u);
  // Starts the journal again, so s_ ends the test in the state it began with.
  ASSERT_EQ(s_.initPolicyJournal(), nullptr);
}

}  // namespace
}  // namespace tazusql
