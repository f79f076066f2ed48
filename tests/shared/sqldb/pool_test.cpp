/*
 * Tests how the pool opens, lends, limits and retires connections, mostly by watching Stats()
 * while statements and rows hold them. Rows keep their connection until they are closed, destroyed
 * or read to the end; then it goes idle for the next use, or is closed if the idle limit is
 * reached. Reuse and replacement are told apart by the server's session number. The first tests
 * cover the quoting of connection string values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "shared/sqldb/sqldb.h"
#include "support/db_fixture.h"

namespace {

// A closing brace inside a value is written twice so that it cannot end the quoting; an opening
// one stays single. Thus "}}" becomes four braces between the outer pair, six characters in all.
TEST(QuoteValue, BracesEveryValueAndDoublesClosingBraces) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "{}"},       {"plain", "{plain}"}, {"a;PWD=x", "{a;PWD=x}"}, {"x};DATABASE={mysql", "{x}};DATABASE={mysql}"},
      {"}}", "{}}}}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqldb::QuoteValue(c.in), c.out) << c.in;
  EXPECT_EQ(sqldb::Attr("PWD", "p}w"), "PWD={p}}w};");
}

TEST(Pool, BadPasswordFailsWithoutShowingIt) {
  TAZU_REQUIRE_RIG(rig);
  // The value holds a closing brace and a semicolon, so without quoting its UID=root part could be
  // read as an attribute of its own.
  const std::string secret = "Secret}Pw;UID=root";
  std::string cs = "DRIVER={MariaDB Unicode};" + sqldb::Attr("SERVER", "127.0.0.1") +
                   sqldb::Attr("PORT", rig->Value("TAZU_DB_PORT")) + sqldb::Attr("UID", "tazu") +
                   sqldb::Attr("PWD", secret);
  // Open succeeds even with a wrong password; it is the Ping that meets the refusal.
  auto db = sqldb::DB::Open({.connection_string = cs});
  ASSERT_TRUE(db.has_value());
  tazuerr::Err e = (*db)->Ping();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error().find("Secret"), std::string::npos) << e->Error();
  EXPECT_NE(e->Error().find("Access denied"), std::string::npos) << e->Error();
}

class PoolDb : public testsupport::DbTest {};

TEST_F(PoolDb, RowStreamHoldsItsConnectionWhileAnotherStatementRuns) {
  // Two connections: the open rows keep one and the INSERT below needs the other.
  auto db = db_->Open(2);
  ASSERT_TRUE(db);
  ASSERT_FALSE(testsupport::ErrOf(db->Exec("CREATE TABLE t (id INT PRIMARY KEY)")));
  ASSERT_FALSE(testsupport::ErrOf(db->Exec("INSERT INTO t VALUES (1),(2),(3)")));
  auto rows = db->Query("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << tazuerr::Text(rows.error());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(db->Stats().in_use, 1);
  // Another statement gets another connection and sees its own write.
  auto ins = db->Exec("INSERT INTO t VALUES (4)");
  ASSERT_TRUE(ins.has_value()) << tazuerr::Text(ins.error());
  EXPECT_EQ(ins->rows_affected, 1);
  std::vector<int64_t> got;
  // Next() already moved to row 1 before the INSERT, so that row is scanned before Next() is
  // called again.
  do {
    int64_t id = 0;
    ASSERT_EQ(rows->Scan(&id), nullptr);
    got.push_back(id);
  } while (rows->Next());
  EXPECT_EQ(rows->Err(), nullptr);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
  ASSERT_EQ(rows->Close(), nullptr);
  EXPECT_EQ(db->Stats().in_use, 0);
}

TEST_F(PoolDb, UseAfterCloseFailsCleanly) {
  auto stmt = pool_->Prepare("SELECT 1");
  ASSERT_TRUE(stmt.has_value()) << tazuerr::Text(stmt.error());
  auto keep = *stmt;  // copies share the handle
  (void)stmt->Close();
  auto r = keep.Exec();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), sqldb::ErrClosed());
  int64_t v = 0;
  EXPECT_EQ(keep.QueryRow().Scan(&v), sqldb::ErrClosed());

  auto other = pool_->Prepare("SELECT 2");
  ASSERT_TRUE(other.has_value());
  (void)pool_->Close();
  EXPECT_EQ(testsupport::ErrOf(other->Exec()), sqldb::ErrClosed());
  EXPECT_EQ(testsupport::ErrOf(pool_->Exec("SELECT 1")), sqldb::ErrClosed());
  EXPECT_EQ(testsupport::ErrOf(pool_->Begin()), sqldb::ErrClosed());
  EXPECT_NE(pool_->Ping(), nullptr);
  // A default-constructed Stmt was never prepared and answers as a closed one does.
  sqldb::Stmt never;
  EXPECT_EQ(testsupport::ErrOf(never.Exec()), sqldb::ErrClosed());
}

TEST_F(PoolDb, NeverOpensMoreThanMaxOpen) {
  auto db = db_->Open(3);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  // Twelve threads share three connections, so they have to wait for one another; the limit is
  // sampled during the load and once more after it.
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        if (!db->Exec("SELECT 1").has_value()) failures++;
        if (db->Stats().open > 3) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(db->Stats().open, 3);
}

TEST_F(PoolDb, IdleLimitClosesSurplusConnections) {
  auto db = db_->Open(0);
  db->SetMaxIdleConns(1);
  // Each unread Rows keeps its connection, so three are open at once; clearing the vector gives
  // them back, one stays idle and two are closed.
  std::vector<sqldb::Rows> open;
  for (int i = 0; i < 3; ++i) {
    auto r = db->Query("SELECT 1");
    ASSERT_TRUE(r.has_value());
    open.push_back(std::move(*r));
  }
  EXPECT_EQ(db->Stats().open, 3);
  open.clear();
  EXPECT_EQ(db->Stats().open, 1);
  EXPECT_EQ(db->Stats().idle, 1);
}

}  // namespace

namespace {

// A connection is reused while it is younger than the pool's lifetime and
// replaced by a new one (another server session) once it is older.
TEST_F(PoolDb, ConnectionsAreReplacedOnceOlderThanTheirLifetime) {
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    std::chrono::milliseconds age;  // how long the connection idles before the next use
    bool same_session;
  } cases[] = {
      {"young", std::chrono::seconds(600), std::chrono::milliseconds(0), true},
      {"past its lifetime", std::chrono::seconds(1), std::chrono::milliseconds(1200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a limit of one, the second query gets either the same connection or its replacement:
    // 1200 ms idle is past the 1 s lifetime, so that case expects a new session number.
    auto db = db_->Open(1);
    ASSERT_NE(db, nullptr);
    db->SetConnMaxLifetime(c.lifetime);
    int64_t first = 0, second = 0;
    ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&first), nullptr);
    std::this_thread::sleep_for(c.age);
    ASSERT_EQ(db->QueryRow("SELECT CONNECTION_ID()").Scan(&second), nullptr);
    EXPECT_EQ(first == second, c.same_session) << first << " then " << second;
    EXPECT_EQ(db->Stats().open, 1);
    (void)db->Close();
  }
}

TEST_F(PoolDb, ReadingToTheEndGivesTheConnectionBack) {
  auto db = db_->Open(1);
  auto rows = db->Query("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(rows.has_value());
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(rows->Err(), nullptr);
  // The third Next() found the end and gave the connection back, without Close() and with rows
  // still alive.
  EXPECT_EQ(db->Stats().in_use, 0);
  // With one connection, this would wait for ever if the rows still held it.
  EXPECT_TRUE(db->Exec("SELECT 1").has_value());
}

}  // namespace
