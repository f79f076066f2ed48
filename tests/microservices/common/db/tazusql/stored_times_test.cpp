// The time columns of the tiers and the run history on the MySQL family: the
// zero time, the real instant 1970-01-01 00:00:00 and an ordinary instant,
// each written through the store, read as stored text with plain SQL and
// read back through the store; and the zero time refused for SQL Server's
// NOT NULL columns before anything is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "journal_fixture.h"
#include "mgmt_fixture.h"
#include "microservices/common/db/tazusql/tazusql.h"

namespace {

using sqldb::MakeArgs;
using tazusql::testing::CodeText;
using namespace std::chrono;

const calmsg::RecordTime kEpoch{sys_days{1970y / 1 / 1}};
const calmsg::RecordTime kReal{sys_days{2024y / 5 / 6} + 7h + 8min + 9s};

struct Value {
  const char* name;
  calmsg::RecordTime t;
  const char* not_null_text;  // stored in a NOT NULL column
  const char* nullable_text;  // stored in a nullable column
};
const Value kValues[] = {
    {"zero", calmsg::kZeroTime, "0001-01-01 00:00:00", "<null>"},
    {"epoch", kEpoch, "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
    {"real", kReal, "2024-05-06 07:08:09", "2024-05-06 07:08:09"},
};

class StoredTimes : public tazusql::testing::RunsFixture {
 protected:
  void SetUp() override {
    RunsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agentA', 0, 'h', 'f')");
    Exec("INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey) VALUES "
         "(1, 'acct1', 's3', 'u', 'r', 'k', x'00')");
    Exec("INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'pol1', 1, 'r')");
  }
  std::string Text(const std::string& q, const sqldb::Args& a) {
    std::optional<std::string> v;
    EXPECT_EQ(pool_->QueryRow(q, a).Scan(&v), nullptr) << q;
    return v.value_or("<null>");
  }
  calmsg::DbTier Tier(const std::string& volume) {
    calmsg::DbTier t;
    t.AgentID = "a1";
    t.PrimaryVolume = volume;
    t.SecondaryVolume = "s";
    t.CloudAccountID = 1;
    t.BucketName = "b";
    t.Region = "r";
    t.PolicyID = 1;
    t.Schedule = "";
    t.NextRun = kReal;
    t.NextStopRun = kReal;
    return t;
  }
  tazuerr::Result<calmsg::DbTier> AddTier(const calmsg::DbTier& t) {
    auto tx = s_.Begin();
    if (!tx) return std::unexpected(tx.error());
    auto r = s_.AddToTiersWithTx(*tx, t);
    if (r) {
      EXPECT_EQ(tx->Commit(), nullptr);
    }
    return r;
  }
  calmsg::DbRunHistory Run(calmsg::RecordTime start, calmsg::RecordTime end) {
    calmsg::DbRunHistory r;
    r.ClTierID = tier_;
    r.StartTime = start;
    r.EndTime = end;
    r.Status = "running";
    r.PolicyID = 1;
    return r;
  }
  calmsg::TierIDT tier_ = 0;
};

// Each column by each of its write paths.
TEST_F(StoredTimes, WrittenStoredAndReadBack) {
  for (const Value& v : kValues) {
    SCOPED_TRACE(v.name);
    // Tier added with both times.
    auto in = Tier(std::string("add-") + v.name);
    in.NextRun = v.t;
    in.NextStopRun = v.t;
    auto added = AddTier(in);
    ASSERT_TRUE(added.has_value()) << tazuerr::Text(added.error());
    tier_ = added->ID;
    EXPECT_EQ(Text("SELECT CAST(nextrun AS CHAR) FROM policy_tiers WHERE id = ?", MakeArgs(added->ID)),
              v.not_null_text);
    EXPECT_EQ(Text("SELECT CAST(nextstoprun AS CHAR) FROM policy_tiers WHERE id = ?", MakeArgs(added->ID)),
              v.nullable_text);
    auto tier = s_.FindByIDInTiersJournal(added->ID);
    ASSERT_TRUE(tier.has_value()) << tazuerr::Text(tier.error());
    EXPECT_EQ(tier->NextRun, v.t);
    EXPECT_EQ(tier->NextStopRun, v.t);

    // Tier changed to the times.
    auto base = AddTier(Tier(std::string("mod-") + v.name));
    ASSERT_TRUE(base.has_value());
    calmsg::ModifyTierRequestT m;
    m.NextRunChangeRequired = m.NextStopRunChangeRequired = true;
    m.NextRun = m.NextStopRun = v.t;
    ASSERT_EQ(s_.ModifyInTiersJournal(base->ID, m), nullptr);
    EXPECT_EQ(Text("SELECT CAST(nextrun AS CHAR) FROM policy_tiers WHERE id = ?", MakeArgs(base->ID)), v.not_null_text);
    EXPECT_EQ(Text("SELECT CAST(nextstoprun AS CHAR) FROM policy_tiers WHERE id = ?", MakeArgs(base->ID)),
              v.nullable_text);
    auto changed = s_.FindByIDInTiersJournal(base->ID);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->NextRun, v.t);
    EXPECT_EQ(changed->NextStopRun, v.t);

    // Run added with the start (also its first update) and the end.
    auto run = s_.AddToRunHistoryJournal(Run(v.t, v.t));
    ASSERT_TRUE(run.has_value()) << tazuerr::Text(run.error());
    const auto id = MakeArgs(run->ID);
    EXPECT_EQ(Text("SELECT CAST(starttime AS CHAR) FROM policy_runhistory WHERE id = ?", id), v.not_null_text);
    EXPECT_EQ(Text("SELECT CAST(lastupdatedtime AS CHAR) FROM policy_runhistory WHERE id = ?", id), v.not_null_text);
    EXPECT_EQ(Text("SELECT CAST(endtime AS CHAR) FROM policy_runhistory WHERE id = ?", id), v.nullable_text);
    auto read = s_.FindByRunIDInRunHistory(run->ID);
    ASSERT_TRUE(read.has_value()) << tazuerr::Text(read.error());
    EXPECT_EQ(read->StartTime, v.t);
    EXPECT_EQ(read->EndTime, v.t);
    EXPECT_EQ(read->LastUpdateTime, v.t);

    // Run changed to the times (end and last update).
    auto other = s_.AddToRunHistoryJournal(Run(kReal, kReal));
    ASSERT_TRUE(other.has_value());
    calmsg::ModifyRunInfoRequestT q;
    q.EndTimeChangeRequired = q.LastUpdatedTimeChangeRequired = true;
    q.EndTime = q.LastUpdatedTime = v.t;
    ASSERT_EQ(s_.ModifyInRunHistory(other->ID, q), nullptr);
    const auto oid = MakeArgs(other->ID);
    EXPECT_EQ(Text("SELECT CAST(lastupdatedtime AS CHAR) FROM policy_runhistory WHERE id = ?", oid), v.not_null_text);
    EXPECT_EQ(Text("SELECT CAST(endtime AS CHAR) FROM policy_runhistory WHERE id = ?", oid), v.nullable_text);
    auto back = s_.FindByRunIDInRunHistory(other->ID);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->EndTime, v.t);
    EXPECT_EQ(back->LastUpdateTime, v.t);
  }
}

// Another service's zero in a NOT NULL column, and its NULL in a nullable
// one, read as the zero time.
TEST_F(StoredTimes, OtherWritersZerosReadAsZero) {
  auto t = AddTier(Tier("other"));
  ASSERT_TRUE(t.has_value());
  Exec("UPDATE policy_tiers SET nextrun = '0001-01-01 00:00:00', nextstoprun = NULL WHERE id = ?", MakeArgs(t->ID));
  auto r = s_.FindByIDInTiersJournal(t->ID);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(calmsg::IsZeroTime(r->NextRun));
  EXPECT_TRUE(calmsg::IsZeroTime(r->NextStopRun));
}

// SQL Server cannot hold year 1: the NOT NULL columns refuse the zero time
// before any statement goes out (a statement would fail here with
// ErrDBAccessFailed, the dialect's texts not being MariaDB's), and nothing
// changes. The nullable columns store NULL.
TEST_F(StoredTimes, SqlServerRefusesTheZeroTimeInNotNullColumns) {
  auto base = AddTier(Tier("mssql"));
  ASSERT_TRUE(base.has_value());
  tier_ = base->ID;
  auto run = s_.AddToRunHistoryJournal(Run(kReal, kReal));
  ASSERT_TRUE(run.has_value());
  s_.dbType = tazusql::DatastoreMSSQL;

  struct Case {
    const char* name;
    std::function<tazuerr::Err()> write;
  } cases[] = {
      {"tier insert",
       [&] {
         auto in = Tier("mssql-new");
         in.NextRun = calmsg::kZeroTime;
         auto tx = s_.Begin();
         if (!tx) return tx.error();
         auto r = s_.AddToTiersWithTx(*tx, in);
         return r ? tazuerr::Err() : r.error();
       }},
      {"tier change",
       [&] {
         calmsg::ModifyTierRequestT m;
         m.NextRunChangeRequired = true;
         m.NextRun = calmsg::kZeroTime;
         return s_.ModifyInTiersJournal(base->ID, m);
       }},
      {"run insert",
       [&] {
         auto r = s_.AddToRunHistoryJournal(Run(calmsg::kZeroTime, kReal));
         return r ? tazuerr::Err() : r.error();
       }},
      {"run change",
       [&] {
         calmsg::ModifyRunInfoRequestT q;
         q.StatusChangeRequired = q.LastUpdatedTimeChangeRequired = true;
         q.Status = "completed";
         q.LastUpdatedTime = calmsg::kZeroTime;
         return s_.ModifyInRunHistory(run->ID, q);
       }},
  };
  for (const auto& c : cases) {
    tazuerr::Err e = c.write();
    EXPECT_EQ(CodeText(e), tazuerr::ErrInvalidInput) << c.name << ": " << tazuerr::Text(e);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_tiers"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_runhistory"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_runhistory WHERE status = 'running' AND lastupdatedtime = "
                  "'2024-05-06 07:08:09'"),
            1);

  // The change statements are one text for both dialects, so their NULLs can
  // be seen here.
  calmsg::ModifyTierRequestT stop;
  stop.NextStopRunChangeRequired = true;
  stop.NextStopRun = calmsg::kZeroTime;
  ASSERT_EQ(s_.ModifyInTiersJournal(base->ID, stop), nullptr);
  calmsg::ModifyRunInfoRequestT end;
  end.EndTimeChangeRequired = true;
  end.EndTime = calmsg::kZeroTime;
  ASSERT_EQ(s_.ModifyInRunHistory(run->ID, end), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_tiers WHERE nextstoprun IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_runhistory WHERE endtime IS NULL"), 1);
}

}  // namespace
