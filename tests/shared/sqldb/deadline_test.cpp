// Work that outlives the calling thread's deadline, against the rig's
// MariaDB: the watchdog abandons a connection still at work, the pool gives
// none back, and what the abandoned session did not commit never applies.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "shared/sqldb/sqldb.h"
#include "support/db_fixture.h"

namespace {

using testsupport::ErrOf;
using Clock = std::chrono::steady_clock;

class DeadlineDb : public testsupport::DbTest {};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each kind of wait on the server, cut at a deadline 1 s away: the error
// says the deadline passed, and whether the work may have been applied.
TEST_F(DeadlineDb, WorkStillRunningAtTheDeadlineEndsThenAndItsConnectionIsDropped) {
  ASSERT_FALSE(ErrOf(pool_->Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)")));
  ASSERT_FALSE(ErrOf(pool_->Exec("INSERT INTO t VALUES (1, 0)")));
  struct Case {
    const char* name;
    bool maybe_applied;
    std::function<tazuerr::Err(sqldb::DB&)> use;
  };
  const Case cases[] = {
      // Handed to the server, which applies it once the lock goes.
      {"autocommit statement", true,
       [](sqldb::DB& db) { return ErrOf(db.Exec("UPDATE t SET v = v + 1 WHERE id = 1")); }},
      // Waits for the row the locker holds; never committed.
      {"statement of a transaction", false,
       [](sqldb::DB& db) -> tazuerr::Err {
         auto tx = db.Begin();
         if (!tx) return tx.error();
         if (auto r = tx->Exec("UPDATE t SET v = v + 1 WHERE id = 1"); !r) return r.error();
         return tx->Commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(ErrOf(pool_->Exec("UPDATE t SET v = 0 WHERE id = 1")));
    auto locker = db_->Open(1);
    auto lock = locker->Begin();
    ASSERT_TRUE(lock.has_value()) << tazuerr::Text(lock.error());
    ASSERT_FALSE(ErrOf(lock->Exec("SELECT v FROM t WHERE id = 1 FOR UPDATE")));

    auto db = db_->Open(2);
    ASSERT_EQ(db->Ping(), nullptr);  // one idle connection, found by the watchdog
    const auto start = Clock::now();
    tazuerr::Err e;
    {
      sqldb::DeadlineScope scope(start + std::chrono::seconds(1));
      e = c.use(*db);
    }
    const double took = SecondsSince(start);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(sqldb::IsDeadlineExceeded(e)) << tazuerr::Text(e);
    EXPECT_EQ(sqldb::IsConnectionLost(e), c.maybe_applied) << tazuerr::Text(e);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 2.0);  // the watchdog looks every 50 ms
    const sqldb::PoolStats s = db->Stats();
    EXPECT_EQ(s.in_use, 0);
    EXPECT_EQ(s.open, 0);  // abandoned, not given back

    // The lock goes. A locking read waits for whatever the abandoned session
    // still holds: its transaction must end rolled back, never committed.
    ASSERT_EQ(lock->Commit(), nullptr);
    auto check = pool_->Begin();
    ASSERT_TRUE(check.has_value()) << tazuerr::Text(check.error());
    ASSERT_FALSE(ErrOf(check->Exec("SET SESSION innodb_lock_wait_timeout = 20")));
    int64_t v = -1;
    ASSERT_EQ(check->QueryRow("SELECT v FROM t WHERE id = 1 FOR UPDATE").Scan(&v), nullptr);
    ASSERT_EQ(check->Commit(), nullptr);
    if (c.maybe_applied) {
      EXPECT_TRUE(v == 0 || v == 1) << v;  // the outcome a caller must look up
    } else {
      EXPECT_EQ(v, 0);
    }
    // The next use in time gets a new connection.
    ASSERT_EQ(db->Ping(), nullptr);
  }
}

TEST_F(DeadlineDb, APoolWaitEndsAtTheDeadlineWithNothingSent) {
  auto db = db_->Open(1);
  auto held = db->Begin();
  ASSERT_TRUE(held.has_value()) << tazuerr::Text(held.error());
  const auto start = Clock::now();
  tazuerr::Err e;
  {
    sqldb::DeadlineScope scope(start + std::chrono::milliseconds(500));
    e = ErrOf(db->Exec("SELECT 1"));
  }
  const double took = SecondsSince(start);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(sqldb::IsDeadlineExceeded(e)) << tazuerr::Text(e);
  EXPECT_FALSE(sqldb::IsConnectionLost(e)) << tazuerr::Text(e);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 1.5);
  // The holder's connection is untouched.
  EXPECT_FALSE(ErrOf(held->Exec("SELECT 1")));
  EXPECT_EQ(held->Commit(), nullptr);
}

TEST_F(DeadlineDb, ADeadlineAlreadyPastSendsNothing) {
  ASSERT_FALSE(ErrOf(pool_->Exec("CREATE TABLE t (id INT PRIMARY KEY)")));
  auto db = db_->Open(1);
  ASSERT_EQ(db->Ping(), nullptr);
  tazuerr::Err e;
  {
    sqldb::DeadlineScope scope(Clock::now() - std::chrono::milliseconds(1));
    e = ErrOf(db->Exec("INSERT INTO t VALUES (1)"));
  }
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(sqldb::IsDeadlineExceeded(e)) << tazuerr::Text(e);
  EXPECT_FALSE(sqldb::IsConnectionLost(e)) << tazuerr::Text(e);
  int64_t n = -1;
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM t").Scan(&n), nullptr);
  EXPECT_EQ(n, 0);
}

}  // namespace
