// Units of work that the database rolled back (deadlocks) and connections
// that the server closed while they sat in the pool, against the rig's
// MariaDB.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/sqldb/sqldb.h"
#include "support/db_fixture.h"

namespace {

using testsupport::ErrOf;

class RetryDb : public testsupport::DbTest {};

// Ends the server side of every connection to the test's database but the
// caller's own.
void KillConnections(sqldb::DB& admin, const std::string& database) {
  auto rows = admin.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()",
                          sqldb::MakeArgs(database));
  ASSERT_TRUE(rows.has_value()) << tazuerr::Text(rows.error());
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    ASSERT_EQ(rows->Scan(&id), nullptr);
    ids.push_back(id);
  }
  ASSERT_FALSE(ids.empty());
  for (int64_t id : ids) (void)admin.Exec("KILL CONNECTION " + std::to_string(id));
}

// Every kind of pool use after the server closed all the pool's idle
// connections: each still succeeds, on a new connection.
TEST_F(RetryDb, EachUseSucceedsAfterTheServerClosedThePooledConnections) {
  ASSERT_FALSE(ErrOf(pool_->Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)")));
  ASSERT_FALSE(ErrOf(pool_->Exec("INSERT INTO t VALUES (1, 0)")));
  auto admin = testsupport::TestDatabase::Create(*rig_, "retry_admin", nullptr);
  ASSERT_TRUE(admin);
  auto killer = admin->Open(1);
  struct Case {
    const char* name;
    std::function<tazuerr::Err(sqldb::DB&)> use;
  };
  const Case cases[] = {
      {"prepared read",
       [](sqldb::DB& db) -> tazuerr::Err {
         auto st = db.Prepare("SELECT v FROM t WHERE id = ?");
         if (!st) return st.error();
         int64_t v = 0;
         return st->QueryRow(sqldb::MakeArgs(1)).Scan(&v);
       }},
      {"text read",
       [](sqldb::DB& db) -> tazuerr::Err {
         auto rows = db.Query("SELECT v FROM t");
         if (!rows) return rows.error();
         while (rows->Next()) {
         }
         return rows->Err();
       }},
      {"transaction",
       [](sqldb::DB& db) -> tazuerr::Err {
         auto tx = db.Begin();
         if (!tx) return tx.error();
         if (auto r = tx->Exec("UPDATE t SET v = v + 1 WHERE id = 1"); !r) return r.error();
         return tx->Commit();
       }},
      {"read, then a write",
       [](sqldb::DB& db) -> tazuerr::Err {
         int64_t v = 0;
         if (auto e = db.QueryRow("SELECT v FROM t WHERE id = 1").Scan(&v)) return e;
         return ErrOf(db.Exec("UPDATE t SET v = v + 1 WHERE id = 1"));
       }},
      // The read finds its connection lost and reads on a new one, which its
      // open rows hold: the write takes one of the other idle connections,
      // all of them killed a moment ago.
      {"a write while a read's rows are open",
       [](sqldb::DB& db) -> tazuerr::Err {
         auto rows = db.Query("SELECT v FROM t");
         if (!rows) return rows.error();
         if (!rows->Next()) return rows->Err() ? rows->Err() : tazuerr::Plain("no row");
         tazuerr::Err e = ErrOf(db.Exec("UPDATE t SET v = v + 1 WHERE id = 1"));
         (void)rows->Close();
         return e;
       }},
  };
  for (const Case& c : cases) {
    auto db = db_->Open(4);
    // Four idle connections, all of them used once.
    {
      std::vector<sqldb::Tx> held;
      for (int i = 0; i < 4; ++i) {
        auto tx = db->Begin();
        ASSERT_TRUE(tx.has_value()) << tazuerr::Text(tx.error());
        held.push_back(std::move(*tx));
      }
    }
    ASSERT_EQ(db->Stats().idle, 4);
    auto st = db->Prepare("SELECT v FROM t WHERE id = ?");  // cached on a pooled connection
    ASSERT_TRUE(st.has_value());
    KillConnections(*killer, db_->Name());
    for (int i = 0; i < 4; ++i) {
      tazuerr::Err e = c.use(*db);
      EXPECT_EQ(e, nullptr) << c.name << " use " << i << ": " << tazuerr::Text(e);
    }
  }
  int64_t v = 0;
  ASSERT_EQ(pool_->QueryRow("SELECT v FROM t WHERE id = 1").Scan(&v), nullptr);
  EXPECT_EQ(v, 12);  // the transactions and the writes, each applied once
}

// Waits until a session of the server waits for a row lock. The server
// fills INNODB_TRX afresh only when it was not read for 100 ms.
void AwaitLockWait(sqldb::DB& db) {
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int64_t n = 0;
    ASSERT_EQ(db.QueryRow("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'").Scan(&n),
              nullptr);
    if (n > 0) return;
  }
  FAIL() << "no session came to wait for a lock";
}

// A deadlock between a heavy transaction and a light unit of work: InnoDB
// rolls back the light one (1213), which then runs again and succeeds once
// the heavy one has committed.
TEST_F(RetryDb, AUnitRolledBackByADeadlockRunsAgain) {
  struct Case {
    const char* name;
    std::function<tazuerr::Err(sqldb::DB&)> unit;
  };
  const Case cases[] = {
      {"autocommit statement",
       [](sqldb::DB& db) { return ErrOf(db.Exec("UPDATE t SET v = v + 1 WHERE id IN (1, 2) ORDER BY id")); }},
      {"prepared autocommit statement",
       [](sqldb::DB& db) -> tazuerr::Err {
         auto st = db.Prepare("UPDATE t SET v = v + 1 WHERE id IN (?, ?) ORDER BY id");
         if (!st) return st.error();
         return ErrOf(st->Exec(sqldb::MakeArgs(1, 2)));
       }},
      {"transaction",
       [](sqldb::DB& db) {
         return sqldb::RetryRolledBack([&]() -> tazuerr::Err {
           auto tx = db.Begin();
           if (!tx) return tx.error();
           if (auto r = tx->Exec("UPDATE t SET v = v + 1 WHERE id = 1"); !r) return r.error();
           if (auto r = tx->Exec("UPDATE t SET v = v + 1 WHERE id = 2"); !r) return r.error();
           return tx->Commit();
         });
       }},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(ErrOf(pool_->Exec("DROP TABLE IF EXISTS t")));
    ASSERT_FALSE(ErrOf(pool_->Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB")));
    ASSERT_FALSE(ErrOf(pool_->Exec("INSERT INTO t SELECT seq, 0 FROM seq_1_to_200")));
    auto heavy = pool_->Begin();
    ASSERT_TRUE(heavy.has_value());
    ASSERT_FALSE(ErrOf(heavy->Exec("UPDATE t SET v = v + 10 WHERE id >= 2")));
    auto db = db_->Open(4);
    tazuerr::Err got;
    std::thread light([&] { got = c.unit(*db); });
    AwaitLockWait(*pool_);  // the light unit holds row 1 and waits for row 2
    auto closing = heavy->Exec("UPDATE t SET v = v + 10 WHERE id = 1");
    EXPECT_TRUE(closing.has_value()) << c.name << ": " << tazuerr::Text(closing.error());
    ASSERT_EQ(heavy->Commit(), nullptr);
    light.join();
    EXPECT_EQ(got, nullptr) << c.name << ": " << tazuerr::Text(got);
    int64_t v1 = 0, v2 = 0;
    ASSERT_EQ(pool_->QueryRow("SELECT v FROM t WHERE id = 1").Scan(&v1), nullptr);
    ASSERT_EQ(pool_->QueryRow("SELECT v FROM t WHERE id = 2").Scan(&v2), nullptr);
    EXPECT_EQ(v1, 11) << c.name;
    EXPECT_EQ(v2, 11) << c.name;
  }
}

// The pauses between the runs of a unit that the database rolls back every
// time (1213 from the server, each run's start stamped by the server): five
// runs, four pauses of about 5, 10, 20 and 40 ms, each drawn from half to one
// and a half of that (75 ms in all, at most 112.5 ms).
TEST_F(RetryDb, PausesBetweenTheRunsOfARolledBackUnitDoubleFromFiveMs) {
  ASSERT_FALSE(ErrOf(pool_->Exec("CREATE TABLE runs (at DATETIME(6) NOT NULL) ENGINE=Aria")));
  ASSERT_FALSE(ErrOf(pool_->Exec("CREATE PROCEDURE rolled_back() BEGIN INSERT INTO runs VALUES (SYSDATE(6)); "
                                 "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found "
                                 "when trying to get lock; try restarting transaction'; END")));
  struct Case {
    const char* name;
    std::function<tazuerr::Err(sqldb::DB&)> unit;
  };
  const Case cases[] = {
      {"statement on the pool", [](sqldb::DB& db) { return ErrOf(db.Exec("CALL rolled_back()")); }},
      {"prepared statement on the pool",
       [](sqldb::DB& db) -> tazuerr::Err {
         auto st = db.Prepare("CALL rolled_back()");
         if (!st) return st.error();
         return ErrOf(st->Exec({}));
       }},
      {"transaction run again by RetryRolledBack",
       [](sqldb::DB& db) {
         return sqldb::RetryRolledBack([&]() -> tazuerr::Err {
           auto tx = db.Begin();
           if (!tx) return tx.error();
           if (auto r = tx->Exec("CALL rolled_back()"); !r) return r.error();
           return tx->Commit();
         });
       }},
  };
  constexpr double kFirstPauseMs = 5;
  for (const Case& c : cases) {
    ASSERT_FALSE(ErrOf(pool_->Exec("TRUNCATE TABLE runs")));
    auto db = db_->Open(2);
    tazuerr::Err e = c.unit(*db);
    EXPECT_TRUE(sqldb::IsRolledBack(e)) << c.name << ": " << tazuerr::Text(e);
    auto rows = pool_->Query("SELECT TIMESTAMPDIFF(MICROSECOND, LAG(at) OVER (ORDER BY at), at) FROM runs ORDER BY at");
    ASSERT_TRUE(rows.has_value()) << tazuerr::Text(rows.error());
    std::vector<double> pauses_ms;
    int runs = 0;
    while (rows->Next()) {
      std::optional<int64_t> us;
      ASSERT_EQ(rows->Scan(&us), nullptr);
      if (runs++ > 0 && us) pauses_ms.push_back(static_cast<double>(*us) / 1000);
    }
    ASSERT_EQ(runs, sqldb::kRetry.tries) << c.name;
    ASSERT_EQ(pauses_ms.size(), 4u) << c.name;
    double total = 0;
    std::string figures;
    for (size_t i = 0; i < pauses_ms.size(); ++i) {
      const double base = kFirstPauseMs * static_cast<double>(1 << i);
      EXPECT_GE(pauses_ms[i], base / 2) << c.name << ": pause " << i + 1;
      total += pauses_ms[i];
      char f[32];
      std::snprintf(f, sizeof f, "%.1f ", pauses_ms[i]);
      figures += f;
    }
    std::printf("figures: %s: pauses %sms, %.1f ms in all\n", c.name, figures.c_str(), total);
    EXPECT_LT(total, 2 * 75.0) << c.name << ": pauses " << figures << "ms";
  }
}

// A Galera node outside the primary component answers 1047 (SQLSTATE 08S01)
// or 1180 and applies nothing; here a function of the test's database gives
// the same answers after counting its run in a non-transactional table.
// Each use fails at once with a refusal, is sent once (a read is not sent
// again on a new connection) and leaves its connection in the pool.
TEST_F(RetryDb, ARefusalIsSentOnceAndKeepsItsConnection) {
  ASSERT_FALSE(ErrOf(pool_->Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)")));
  ASSERT_FALSE(ErrOf(pool_->Exec("INSERT INTO t VALUES (1, 0)")));
  ASSERT_FALSE(ErrOf(pool_->Exec("CREATE TABLE runs (n INT NOT NULL) ENGINE=MyISAM")));
  ASSERT_FALSE(ErrOf(pool_->Exec("INSERT INTO runs VALUES (0)")));
  ASSERT_FALSE(ErrOf(pool_->Exec(
      "CREATE FUNCTION refuse(code INT) RETURNS INT MODIFIES SQL DATA BEGIN UPDATE runs SET n = n + 1; "
      "IF code = 1047 THEN SIGNAL SQLSTATE '08S01' SET MYSQL_ERRNO = 1047, MESSAGE_TEXT = 'WSREP has not yet "
      "prepared node for application use'; END IF; SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1180, MESSAGE_TEXT = "
      "'Got error 6 \"No such device or address\" during COMMIT'; RETURN 0; END")));
  struct Case {
    const char* name;
    std::function<tazuerr::Err(sqldb::DB&, int)> use;
  };
  const Case cases[] = {
      {"text read",
       [](sqldb::DB& db, int code) -> tazuerr::Err {
         int64_t v = 0;
         return db.QueryRow("SELECT refuse(" + std::to_string(code) + ")").Scan(&v);
       }},
      {"prepared read",
       [](sqldb::DB& db, int code) -> tazuerr::Err {
         auto st = db.Prepare("SELECT refuse(?)");
         if (!st) return st.error();
         int64_t v = 0;
         return st->QueryRow(sqldb::MakeArgs(code)).Scan(&v);
       }},
      {"write",
       [](sqldb::DB& db, int code) -> tazuerr::Err {
         return ErrOf(db.Exec("UPDATE t SET v = refuse(?) WHERE id = 1", sqldb::MakeArgs(code)));
       }},
      {"statement in a transaction",
       [](sqldb::DB& db, int code) -> tazuerr::Err {
         auto tx = db.Begin();
         if (!tx) return tx.error();
         auto r = tx->Exec("UPDATE t SET v = refuse(?) WHERE id = 1", sqldb::MakeArgs(code));
         (void)tx->Rollback();
         return ErrOf(r);
       }},
  };
  auto db = db_->Open(1);
  int64_t session = 0;
  ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&session), nullptr);
  int64_t runs = 0;
  for (int code : {1047, 1180}) {
    for (const Case& c : cases) {
      tazuerr::Err e = c.use(*db, code);
      ASSERT_NE(e, nullptr) << c.name << " " << code;
      EXPECT_EQ(sqldb::NativeOf(e), code) << c.name << ": " << tazuerr::Text(e);
      EXPECT_TRUE(sqldb::IsRefused(e)) << c.name << ": " << tazuerr::Text(e);
      EXPECT_FALSE(sqldb::IsConnectionLost(e)) << c.name << ": " << tazuerr::Text(e);
      int64_t n = 0;
      ASSERT_EQ(pool_->QueryRow("SELECT n FROM runs").Scan(&n), nullptr);
      EXPECT_EQ(n - runs, 1) << c.name << " " << code << ": sent more than once";
      runs = n;
      int64_t now = 0;
      ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&now), nullptr);
      EXPECT_EQ(now, session) << c.name << " " << code << ": the connection was replaced";
      session = now;
    }
  }
  int64_t v = -1;
  ASSERT_EQ(pool_->QueryRow("SELECT v FROM t WHERE id = 1").Scan(&v), nullptr);
  EXPECT_EQ(v, 0);
}

TEST(Classify, RefusalsAreNoLostConnections) {
  auto driver = [](const char* state, int native) -> tazuerr::Err {
    return std::make_shared<const sqldb::DriverError>(state, native,
                                                      std::string(state) + " (" + std::to_string(native) + "): x");
  };
  struct Case {
    tazuerr::Err e;
    bool refused, lost;
  } cases[] = {
      {driver("08S01", 1047), true, false},  // WSREP has not yet prepared node for application use
      {driver("HY000", 1180), true, false},  // a commit a non-primary node could not replicate
      {tazuerr::New(tazuerr::ErrDBAccessFailed, "wrapped", driver("08S01", 1047)), true, false},
      {driver("08S01", 2013), false, true},  // lost connection during query
      {driver("HY000", 2006), false, true},  // server has gone away
      {driver("08S01", 0), false, true},     // the driver's own communication link failure
      {driver("08001", 2002), false, false},  // a connect that failed
      {driver("40001", 1213), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqldb::IsRefused(c.e), c.refused) << tazuerr::Text(c.e);
    EXPECT_EQ(sqldb::IsConnectionLost(c.e), c.lost) << tazuerr::Text(c.e);
  }
}

TEST(RetryRolledBack, StopsAtTheFirstOtherFailureOrAfterItsTries) {
  auto rolled = std::make_shared<const sqldb::DriverError>("40001", 1213, "40001 (1213): Deadlock found");
  auto other = std::make_shared<const sqldb::DriverError>("23000", 1062, "23000 (1062): Duplicate entry");
  const sqldb::RetryPolicy quick{.tries = 3, .first_pause = std::chrono::milliseconds(1)};
  struct Case {
    std::vector<tazuerr::Err> results;
    int runs;
    bool ok;
  } cases[] = {
      {{nullptr}, 1, true},
      {{rolled, nullptr}, 2, true},
      {{rolled, rolled, rolled, nullptr}, 3, false},
      {{other, nullptr}, 1, false},
      {{tazuerr::New(tazuerr::ErrDBAccessFailed, "wrapped", rolled), nullptr}, 2, true},
  };
  for (const Case& c : cases) {
    int runs = 0;
    tazuerr::Err e = sqldb::RetryRolledBack([&] { return c.results[runs++]; }, quick);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(e == nullptr, c.ok);
  }
}

TEST_F(RetryDb, SessionSettingsOfAProbeThatReadsOne) {
  struct Case {
    const char* probe;
    int64_t wait_timeout;
  } cases[] = {{"SELECT 1", 12345}, {"SELECT 0", 0}, {"SELECT @@no_such_variable_here", 0}, {"SELECT NULL", 0}};
  for (const Case& c : cases) {
    sqldb::Options o;
    o.connection_string = db_->Odbc();
    o.session_init_when = {{c.probe, "SET SESSION wait_timeout = 12345"}};
    auto db = sqldb::DB::Open(o);
    ASSERT_TRUE(db.has_value());
    int64_t session = 0, global = 0;
    ASSERT_EQ((*db)->QueryRow("SELECT @@session.wait_timeout, @@global.wait_timeout").Scan(&session, &global), nullptr)
        << c.probe;
    EXPECT_EQ(session, c.wait_timeout ? c.wait_timeout : global) << c.probe;
  }
}

TEST(PoolReports, AFailedConnectAtMostOncePerInterval) {
  struct Case {
    std::chrono::seconds interval;
    int calls;
  } cases[] = {{std::chrono::seconds(3600), 1}, {std::chrono::seconds(0), 5}};
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    sqldb::Options o;
    o.connection_string = "DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=" + std::to_string(testsupport::FreePort()) +
                          ";UID=nobody;PWD=x;";
    o.connect_error_interval = c.interval;
    o.on_connect_error = [&](const tazuerr::Err& e, int64_t) {
      EXPECT_NE(e, nullptr);
      EXPECT_FALSE(sqldb::IsConnectionLost(e)) << tazuerr::Text(e);
      ++calls;
    };
    auto db = sqldb::DB::Open(o);
    ASSERT_TRUE(db.has_value());
    for (int i = 0; i < 5; ++i) EXPECT_NE((*db)->Ping(), nullptr);
    EXPECT_EQ(calls.load(), c.calls);
  }
}

}  // namespace
