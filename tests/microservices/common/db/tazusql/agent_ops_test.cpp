// The agents journal against the rig's MariaDB.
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

class AgentOps : public MgmtFixture {
 protected:
  // Varies just the id and the name. Two agents built here share the cluster flag, host, fdn and
  // capabilities, so a test that registers both differs in identity alone.
  static calmsg::DbAgent Agent(const std::string& id, const std::string& name) {
    return {id, name, true, "host1", "fdn=1", {"backup", "recall"}};
  }
};

TEST_F(AgentOps, RegisteredAgentReadsBack) {
  auto a = Agent("id-1", "agent1");
  auto r = s_.AddToAgentsListJournal(a);
  ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  EXPECT_EQ(*r, a);
  auto byID = s_.FindByAgentIDInAgentsListJournal("id-1");
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ(*byID, a);
  auto byName = s_.FindByAgentNameInAgentsListJournal("agent1");
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(*byName, a);
  // Looks at the raw columns, which the round trip cannot show: the capabilities are one
  // comma-joined string and the cluster flag is stored as 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_agents WHERE capabilities = 'backup,recall' AND iscluster = 1"), 1);
}

// An empty list is joined to an empty text, and splitting that on commas could give one nameless
// capability. The read has to give none.
TEST_F(AgentOps, NoCapabilitiesReadBackAsNone) {
  calmsg::DbAgent a{"id-2", "bare", false, "h", "f", {}};
  ASSERT_TRUE(s_.AddToAgentsListJournal(a).has_value());
  auto got = s_.FindByAgentIDInAgentsListJournal("id-2");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->AgentCapabilities.empty());
  EXPECT_FALSE(got->AgentIsCls);
}

// The comma separates capabilities in the stored text, so "a,b" would read back as two of them.
// The add refuses it and leaves no row.
TEST_F(AgentOps, CapabilityWithCommaIsRefused) {
  calmsg::DbAgent a{"id-3", "comma", false, "h", "f", {"a,b"}};
  auto r = s_.AddToAgentsListJournal(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrInvalidInput");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_agents"), 0);
}

TEST_F(AgentOps, ReRegistrationUpdatesHostAndCapabilitiesAndAnswersStoredIdentity) {
  ASSERT_TRUE(s_.AddToAgentsListJournal(Agent("id-a", "same")).has_value());
  calmsg::DbAgent again{"id-b", "same", false, "host2", "fdn=2", {"x"}};
  auto r = s_.AddToAgentsListJournal(again);
  ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  // The name decides that this is the same agent. The stored id-a, cluster flag true and fdn=1 win
  // over the new id-b, false and fdn=2, while host2 and the capability x are taken over.
  calmsg::DbAgent want{"id-a", "same", true, "host2", "fdn=1", {"x"}};
  EXPECT_EQ(*r, want);
  auto stored = s_.FindByAgentNameInAgentsListJournal("same");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, want);
}

// "second" is a new name, so this is an insert and not an update. The id is already taken, the
// insert fails, and the database's error is kept as the one cause.
TEST_F(AgentOps, TakenIDUnderNewNameFails) {
  ASSERT_TRUE(s_.AddToAgentsListJournal(Agent("id-x", "first")).has_value());
  auto r = s_.AddToAgentsListJournal(Agent("id-x", "second"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(r.error()), "Error adding to agents table, Agent: \"second\"");
  EXPECT_EQ(Causes(r.error())->size(), 1u);
}

TEST_F(AgentOps, FailingHostUpdateFailsRegistration) {
  ASSERT_TRUE(s_.AddToAgentsListJournal(Agent("id-h", "longhost")).has_value());
  auto a = Agent("id-h", "longhost");
  // The id and name match the stored row, so registration has to update it, and the failed host
  // update must not be hidden behind a success.
  a.AgentHost = std::string(600, 'h');  // longer than the column
  auto r = s_.AddToAgentsListJournal(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()).rfind("ErrDBUpdateFailed: Error occurred during updating DB, ", 0), 0u);
  // Updates by name do not report an agent that is missing, unlike the finds and the delete, which
  // answer ErrUnknownAgent. A null here does not prove that a row was changed.
  EXPECT_EQ(s_.UpdateAgentHostInfoInListJournal("nobody", "h"), nullptr);
  EXPECT_EQ(s_.UpdateAgentCapabilitiesInListJournal("nobody", "c"), nullptr);
}

TEST_F(AgentOps, MissingAgentIsUnknown) {
  auto r = s_.FindByAgentIDInAgentsListJournal("nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()),
            "ErrUnknownAgent: Queried agent not found in TAZU, No rows found with agentID: nope");
  auto d = s_.DeleteFromAgentsListJournal("nope");
  EXPECT_EQ(tazuerr::Text(d), "ErrUnknownAgent: Requested agent not found in TAZU");
}

TEST_F(AgentOps, DeleteRemovesTheAgent) {
  ASSERT_TRUE(s_.AddToAgentsListJournal(Agent("id-d", "gone")).has_value());
  EXPECT_EQ(s_.DeleteFromAgentsListJournal("id-d"), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_agents"), 0);
}

TEST_F(AgentOps, ListReturnsRowsBeforeAnUnreadableOne) {
  auto empty = s_.GetAllInAgentsListJournal();
  EXPECT_EQ(empty.err, nullptr);
  EXPECT_TRUE(empty.agents.empty());
  ASSERT_TRUE(s_.AddToAgentsListJournal(Agent("a1", "n1")).has_value());
  // Rows are listed in id order here; the unreadable one ends the list.
  for (const char* flag : {"NULL", "2"}) {
    SCOPED_TRACE(flag);
    // Clears the row of the pass before, so that a2 can be inserted again with the other flag. On
    // the first pass it deletes nothing.
    ASSERT_TRUE(pool_->Exec(std::string("DELETE FROM policy_agents WHERE id = 'a2'")).has_value());
    ASSERT_TRUE(pool_
                    ->Exec(std::string("INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a2', "
                                       "'n2', ") +
                           flag + ", 'h', 'f')")
                    .has_value());
    auto bad = s_.GetAllInAgentsListJournal();
    EXPECT_EQ(tazuerr::Text(bad.err).rfind("ErrDBAccessFailed: Error occurred during DB access for listing", 0), 0u);
    // The error and the rows read so far come back together, so a caller must check err before
    // taking the rows for the full list.
    ASSERT_EQ(bad.agents.size(), 1u);
    EXPECT_EQ(bad.agents[0].AgentID, "a1");
    // The row exists but its flag cannot be read as a bool, so the single find answers a database
    // failure and not ErrUnknownAgent.
    auto one = s_.FindByAgentNameInAgentsListJournal("n2");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(CodeText(one.error()), "ErrDBAccessFailed");
  }
}

TEST_F(AgentOps, EmptyingIsRefusedWhileTiersReferToAgents) {
  ASSERT_TRUE(s_.AddToAgentsListJournal(Agent("t1", "kept")).has_value());
  // InnoDB refuses to truncate a table that another table's foreign key points to, even when no
  // row refers to it. That is why adding an agent and no tier is enough here.
  auto e = s_.DeleteAllFromAgentsListJournal();
  EXPECT_EQ(CodeText(e), "ErrDBAccessFailed");
  EXPECT_EQ(Message(e), "Error truncating table policy_agents");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_agents"), 1);
}

TEST_F(AgentOps, OperationsAfterStopFail) {
  s_.finiAgentsListJournal();
  auto r = s_.AddToAgentsListJournal(Agent("s1", "stopped"));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(s_.DeleteFromAgentsListJournal("s1")), "ErrDBAccessFailed");
  // A stopped journal can be started again, and the test leaves it running.
  ASSERT_EQ(s_.initAgentsListJournal(), nullptr);
}

}  // namespace
}  // namespace tazusql
