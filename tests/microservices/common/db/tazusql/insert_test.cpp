/*
 * Runs the insert helpers of a store handle against real tables and checks the id or error that
 * comes back. The fixture creates one table with a generated id and a unique name and one without
 * an id, then routes log lines into a locked list. The tests insert by query text, by prepared
 * statement and inside a transaction, and read that list to see which form logs a failure.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "support/db_fixture.h"

namespace {

using sqldb::MakeArgs;

class Insert : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip or failure in the base SetUp merely returns from that function, so it is checked
    // again here before pool_ is used.
    if (IsSkipped() || HasFailure()) return;
    store_.db = pool_;
    store_.dbType = tazusql::DatastoreMySQL;
    for (const char* q : {"CREATE TABLE acc (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(16) "
                          "NOT NULL, UNIQUE KEY uc_name (name))",
                          "CREATE TABLE nokey (name VARCHAR(16) NOT NULL)"}) {
      auto r = pool_->Exec(q);
      ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
    }
    clog::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is removed before the fixture is destroyed.
    clog::SetSinkForTesting(nullptr);
    DbTest::TearDown();
  }
  bool Logged(std::string_view text) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

  tazusql::SqlDB store_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Insert, EveryFormReturnsTheNewId) {
  auto q = store_.InsertWrapperQuery("INSERT INTO acc (name) VALUES (?)", MakeArgs("a"));
  ASSERT_TRUE(q.has_value()) << tazuerr::Text(q.error());
  EXPECT_EQ(*q, 1);
  auto st = pool_->Prepare("INSERT INTO acc (name) VALUES (?)");
  ASSERT_TRUE(st.has_value());
  auto s = store_.InsertWrapperStmt(*st, MakeArgs("b"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, 2);
  auto tx = store_.Begin();
  ASSERT_TRUE(tx.has_value());
  auto t = store_.InsertWrapperTx(*tx, "INSERT INTO acc (name) VALUES (?)", MakeArgs("c"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, 3);
  // The count below goes through the pool and may use another connection, which would not see the
  // third row before the commit.
  ASSERT_EQ(tx->Commit(), nullptr);
  int64_t n = 0;
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM acc").Scan(&n), nullptr);
  EXPECT_EQ(n, 3);
}

TEST_F(Insert, TableWithoutGeneratedIdGivesZero) {
  auto db = db_->Open(1);  // one connection: the earlier id would still be there
  store_.db = db;
  ASSERT_TRUE(store_.InsertWrapperQuery("INSERT INTO acc (name) VALUES (?)", MakeArgs("a")).has_value());
  auto r = store_.InsertWrapperQuery("INSERT INTO nokey (name) VALUES (?)", MakeArgs("x"));
  ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  EXPECT_EQ(*r, 0);
}

TEST_F(Insert, FailuresAreReturnedAndLoggedByForm) {
  ASSERT_TRUE(store_.InsertWrapperQuery("INSERT INTO acc (name) VALUES (?)", MakeArgs("dup")).has_value());
  ClearLog();
  auto st = pool_->Prepare("INSERT INTO acc (name) VALUES (?)");
  ASSERT_TRUE(st.has_value());
  auto s = store_.InsertWrapperStmt(*st, MakeArgs("dup"));
  ASSERT_FALSE(s.has_value());
  // 1062 is MySQL's duplicate entry error, raised here by uc_name.
  EXPECT_EQ(sqldb::NativeOf(s.error()), 1062);
  EXPECT_FALSE(Logged("Error while inserting data")) << "the prepared form logs nothing";

  auto q = store_.InsertWrapperQuery("INSERT INTO acc (name) VALUES (?)", MakeArgs("dup"));
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(tazuerr::CodeOf(q.error()).String().empty()) << "errors are returned unchanged";
  EXPECT_TRUE(Logged("Error while inserting data"));

  // The query form has just logged the same text; without clearing it, the check for the
  // transaction form would pass on the old line.
  ClearLog();
  auto tx = store_.Begin();
  ASSERT_TRUE(tx.has_value());
  auto t = store_.InsertWrapperTx(*tx, "INSERT INTO acc (name) VALUES (?)", MakeArgs("dup"));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Logged("Error while inserting data"));
  EXPECT_FALSE(tx->Done()) << "the transaction stays with the caller";
  // The failed insert left the transaction open, so the test has to end it.
  ASSERT_EQ(tx->Rollback(), nullptr);
}

}  // namespace
