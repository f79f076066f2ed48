// The ODBC calls a cached prepared statement makes per execution, counted by
// wrappers of the driver manager's functions in this test program: a read
// whose parameters are bound as before is an execute, its fetches and reads
// and the cursor's close; a changed value still reaches the server.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shared/sqldb/sqldb.h"
#include "support/db_fixture.h"
#include "support/odbc_count.h"

namespace {

using sqldb::MakeArgs;

class Calls : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto r = pool_->Exec("CREATE TABLE kv (k VARCHAR(8) NOT NULL PRIMARY KEY, v VARBINARY(64) NULL, n BIGINT NULL)");
    ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
    r = pool_->Exec("INSERT INTO kv VALUES ('aaaa', 'x', 1), ('bbbb', NULL, 2), ('cc', 'yy', 3)");
    ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  }
};

struct Counted {
  Counted() {
    odbccount::Reset();
    odbccount::counting = true;
  }
  ~Counted() { odbccount::counting = false; }
};

TEST_F(Calls, CachedStatementRebindsOnlyWhatChanged) {
  auto sel = pool_->Prepare("SELECT k, v, n FROM kv WHERE k = ?");
  ASSERT_TRUE(sel.has_value()) << tazuerr::Text(sel.error());
  auto upd = pool_->Prepare("UPDATE kv SET n = ? WHERE k = ?");
  ASSERT_TRUE(upd.has_value()) << tazuerr::Text(upd.error());
  std::string k;
  std::optional<sqldb::Bytes> v;
  int64_t n = 0;
  ASSERT_EQ(sel->QueryRow(MakeArgs("aaaa")).Scan(&k, &v, &n), nullptr);
  ASSERT_EQ(n, 1);
  ASSERT_TRUE(upd->Exec(MakeArgs(10, "aaaa")).has_value());

  struct Case {
    const char* key;      // the parameter: another value, a longer text, an integer
    std::optional<int64_t> want;  // nullopt: no row
    long binds;           // SQLBindParameter calls
  } cases[] = {
      {"bbbb", 2, 0},  // same length: the binding stands, the new value is read at execute
      {"aaaa", 10, 0},
      {"cc", 3, 1},  // another length: bound again
      {"cc", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Counted counted;
    tazuerr::Err e = sel->QueryRow(MakeArgs(c.key)).Scan(&k, &v, &n);
    odbccount::counting = false;
    ASSERT_EQ(e, nullptr) << tazuerr::Text(e);
    EXPECT_EQ(k, c.key);
    EXPECT_EQ(n, *c.want);
    EXPECT_EQ(odbccount::calls[odbccount::kBindParameter], c.binds) << odbccount::Text(1);
    EXPECT_EQ(odbccount::calls[odbccount::kExecute], 1);
    EXPECT_EQ(odbccount::calls[odbccount::kNumResultCols], 1);
    EXPECT_EQ(odbccount::calls[odbccount::kFetch], 1);
    EXPECT_EQ(odbccount::calls[odbccount::kGetData], 3);
    EXPECT_EQ(odbccount::calls[odbccount::kFreeStmt], 1);  // the cursor's close, no reset of the bindings
    EXPECT_EQ(odbccount::Total(), 7 + c.binds) << odbccount::Text(1);
  }

  // A parameter that turns NULL or changes type is bound again; the update
  // sees each new value.
  struct Write {
    sqldb::Args args;
    long binds;
    int64_t affected;
  } writes[] = {
      {MakeArgs(20, "bbbb"), 0, 1}, {MakeArgs(21, "aaaa"), 0, 1},   {MakeArgs(std::optional<int64_t>{}, "aaaa"), 1, 1},
      {MakeArgs(22, "aaaa"), 1, 1}, {MakeArgs(23.0, "aaaa"), 1, 1},
  };
  for (const Write& w : writes) {
    Counted counted;
    auto r = upd->Exec(w.args);
    odbccount::counting = false;
    ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
    EXPECT_EQ(r->rows_affected, w.affected);
    EXPECT_EQ(odbccount::calls[odbccount::kBindParameter], w.binds) << odbccount::Text(1);
    EXPECT_EQ(odbccount::calls[odbccount::kExecute], 1);
  }
  std::optional<int64_t> a, b;
  ASSERT_EQ(pool_->QueryRow("SELECT n FROM kv WHERE k = 'aaaa'").Scan(&a), nullptr);
  ASSERT_EQ(pool_->QueryRow("SELECT n FROM kv WHERE k = 'bbbb'").Scan(&b), nullptr);
  EXPECT_EQ(a, 23);
  EXPECT_EQ(b, 20);
}

}  // namespace
