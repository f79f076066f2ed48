/*
 * Runs statements on one table in the ways sqldb offers: directly on the pool, through prepared
 * statements, inside a transaction and on a held connection. Values go in through MakeArgs and
 * come out through Scan, which returns an Err that is null on success. Transactions and held
 * connections keep their connection until they end; statements and rows tied to them then fail
 * with ErrTxDone or ErrClosed, and the pool's in_use count drops back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "shared/sqldb/sqldb.h"
#include "support/db_fixture.h"

namespace {

using sqldb::MakeArgs;

class Exec : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so this one has
    // to look before it uses pool_.
    if (IsSkipped() || HasFailure()) return;
    // There is no IF NOT EXISTS, so a kv left in the database would fail the setup. Only k must be
    // given: id counts itself, and inserts that omit the other columns leave them NULL.
    auto r =
        pool_->Exec("CREATE TABLE kv (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, k VARCHAR(8) NOT NULL, "
                    "v VARBINARY(64) NULL, n BIGINT NULL, u BIGINT UNSIGNED NULL, b TINYINT NULL, t DATETIME(6) NULL)");
    ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  }
};

TEST_F(Exec, SixteenThreadsShareOnePreparedStatement) {
  auto ins = pool_->Prepare("INSERT INTO kv (k, n) VALUES (?, ?)");
  ASSERT_TRUE(ins.has_value()) << tazuerr::Text(ins.error());
  auto sel = pool_->Prepare("SELECT n FROM kv WHERE id = ?");
  ASSERT_TRUE(sel.has_value());
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // t * 1000 + i differs for every thread and round (thread 3, round 7 writes 3007), so a
        // result or id mixed up between threads shows when the row is read back.
        auto r = ins->ExecInsert(MakeArgs("k" + std::to_string(t), t * 1000 + i));
        if (!r || r->rows_affected != 1 || r->last_insert_id <= 0) {
          bad++;
          continue;
        }
        int64_t n = -1;
        if (sel->QueryRow(MakeArgs(r->last_insert_id)).Scan(&n) != nullptr || n != t * 1000 + i) bad++;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
  int64_t count = 0;
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM kv").Scan(&count), nullptr);
  EXPECT_EQ(count, 16 * 50);
}

TEST_F(Exec, SingleRowReadWithoutRowGivesNoRows) {
  std::string k;
  tazuerr::Err e = pool_->QueryRow("SELECT k FROM kv WHERE id = ?", MakeArgs(42)).Scan(&k);
  EXPECT_TRUE(sqldb::IsNoRows(e));
  auto st = pool_->Prepare("SELECT k FROM kv WHERE id = ?");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(sqldb::IsNoRows(st->QueryRow(MakeArgs(42)).Scan(&k)));
  // A failing statement is not "no rows".
  e = pool_->QueryRow("SELECT nosuchcolumn FROM kv").Scan(&k);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(sqldb::IsNoRows(e));
  EXPECT_EQ(sqldb::SqlStateOf(e), "42S22");
}

TEST_F(Exec, NullIntoNonNullableReadFails) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO kv (k) VALUES ('a')").has_value());
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  sqldb::Time tm;
  struct Case {
    const char* query;
    std::function<tazuerr::Err(sqldb::Row)> scan;
  } cases[] = {
      {"SELECT v FROM kv", [&](sqldb::Row r) { return r.Scan(&s); }},
      {"SELECT n FROM kv", [&](sqldb::Row r) { return r.Scan(&i); }},
      {"SELECT u FROM kv", [&](sqldb::Row r) { return r.Scan(&u); }},
      {"SELECT b FROM kv", [&](sqldb::Row r) { return r.Scan(&b); }},
      {"SELECT t FROM kv", [&](sqldb::Row r) { return r.Scan(&tm); }},
  };
  for (const auto& c : cases) {
    tazuerr::Err e = c.scan(pool_->QueryRow(c.query));
    ASSERT_NE(e, nullptr) << c.query;
    EXPECT_NE(e->Error().find("converting NULL"), std::string::npos) << e->Error();
  }
  // The optional forms read the NULLs.
  std::optional<std::string> os = "x";
  // The targets start with values, so that a Scan that merely left them alone would be caught.
  std::optional<int64_t> oi = 7;
  std::optional<sqldb::Time> ot = sqldb::Time{};
  ASSERT_EQ(pool_->QueryRow("SELECT v, n, t FROM kv").Scan(&os, &oi, &ot), nullptr);
  EXPECT_FALSE(os.has_value());
  EXPECT_FALSE(oi.has_value());
  EXPECT_FALSE(ot.has_value());
}

TEST_F(Exec, TypesRoundTrip) {
  // The length is passed because the text begins with a NUL byte, where a plain C string would
  // end; the rest includes a byte that is not valid UTF-8, quotes and braces.
  const std::string bin("\0\xff}{'\"x", 7);
  const auto when = std::chrono::sys_days{std::chrono::year{2020} / 5 / 1} + std::chrono::hours(10) +
                    std::chrono::minutes(20) + std::chrono::seconds(30) + std::chrono::microseconds(123456);
  // INT64_MIN and UINT64_MAX are the far ends of the signed and unsigned columns; UINT64_MAX does
  // not fit an int64_t, so u has to stay unsigned in both directions.
  auto r = pool_->ExecInsert("INSERT INTO kv (k, v, n, u, b, t) VALUES (?, ?, ?, ?, ?, ?)",
                             MakeArgs("äß€", sqldb::Bytes{bin}, INT64_MIN, UINT64_MAX, true, when));
  ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
  EXPECT_EQ(r->last_insert_id, 1);
  std::string k;
  sqldb::Bytes v;
  int64_t n = 0;
  uint64_t u = 0;
  bool b = false;
  sqldb::Time t;
  ASSERT_EQ(pool_->QueryRow("SELECT k, v, n, u, b, t FROM kv WHERE id = ?", MakeArgs(1)).Scan(&k, &v, &n, &u, &b, &t),
            nullptr);
  EXPECT_EQ(k, "äß€");
  EXPECT_EQ(v.data, bin);
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(b);
  EXPECT_EQ(t, when);
  // The natural values: bytes stay bytes, times come as the server's text.
  sqldb::Value vv, tv, uv;
  ASSERT_EQ(pool_->QueryRow("SELECT v, t, u FROM kv").Scan(&vv, &tv, &uv), nullptr);
  EXPECT_EQ(std::get<sqldb::Bytes>(vv).data, bin);
  EXPECT_EQ(std::get<sqldb::Bytes>(tv).data, "2020-05-01 10:20:30.123456");
  EXPECT_EQ(std::get<uint64_t>(uv), UINT64_MAX);
}

TEST_F(Exec, AffectedRowsCountsChangedRows) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO kv (k) VALUES ('a'),('a'),('b')").has_value());
  auto r = pool_->Exec("UPDATE kv SET n = 1 WHERE k = ?", MakeArgs("a"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows_affected, 2);
  r = pool_->Exec("DELETE FROM kv WHERE k = ?", MakeArgs("zz"));
  ASSERT_TRUE(r.has_value()) << "a delete that matches no row succeeds";
  EXPECT_EQ(r->rows_affected, 0);
}

TEST_F(Exec, OverlongValueIsRefusedUnderStrictMode) {
  // Nine characters for a VARCHAR(8): the server answers 1406 instead of cutting the text.
  auto r = pool_->Exec("INSERT INTO kv (k) VALUES (?)", MakeArgs("123456789"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(sqldb::NativeOf(r.error()), 1406) << tazuerr::Text(r.error());
  auto st = pool_->Prepare("INSERT INTO kv (k, b) VALUES (?, ?)");
  ASSERT_TRUE(st.has_value());
  r = st->Exec(MakeArgs("ok", 1000));  // TINYINT out of range
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(sqldb::NativeOf(r.error()), 1264) << tazuerr::Text(r.error());
  int64_t count = -1;
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM kv").Scan(&count), nullptr);
  // Neither refused insert left a row, not even the second with its valid k.
  EXPECT_EQ(count, 0);
}

TEST_F(Exec, FailedStatementInTransactionThenRollback) {
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.has_value()) << tazuerr::Text(tx.error());
  ASSERT_TRUE(tx->Exec("INSERT INTO kv (k) VALUES (?)", MakeArgs("in-tx")).has_value());
  // The unknown column fails this statement alone; the row inserted before it stays pending in the
  // transaction.
  auto bad = tx->Exec("INSERT INTO kv (nosuch) VALUES (1)");
  ASSERT_FALSE(bad.has_value());
  // The transaction still works and sees its own row.
  int64_t count = 0;
  ASSERT_EQ(tx->QueryRow("SELECT COUNT(*) FROM kv").Scan(&count), nullptr);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(tx->Rollback(), nullptr);
  // The first Rollback ended the transaction, so a second one, like the statement after it, gets
  // ErrTxDone.
  EXPECT_EQ(tx->Rollback(), sqldb::ErrTxDone());
  EXPECT_EQ(testsupport::ErrOf(tx->Exec("SELECT 1")), sqldb::ErrTxDone());
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM kv").Scan(&count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(Exec, TransactionRollsBackWhenNotCommitted) {
  {
    // Never committed: tx is destroyed at the closing brace, which must roll back 'gone'.
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO kv (k) VALUES ('gone')").has_value());
  }
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    auto st = pool_->Prepare("INSERT INTO kv (k) VALUES (?)");
    ASSERT_TRUE(st.has_value());
    // Use runs the statement prepared on the pool inside this transaction; the count below, taken
    // through tx before the commit, sees the row.
    auto r = tx->Use(*st).ExecInsert(MakeArgs("kept"));
    ASSERT_TRUE(r.has_value()) << tazuerr::Text(r.error());
    EXPECT_GT(r->last_insert_id, 0);
    auto tst = tx->Prepare("SELECT COUNT(*) FROM kv WHERE k = ?");
    ASSERT_TRUE(tst.has_value());
    int64_t n = 0;
    ASSERT_EQ(tst->QueryRow(MakeArgs("kept")).Scan(&n), nullptr);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(tx->Commit(), nullptr);
    EXPECT_EQ(testsupport::ErrOf(tst->Exec()), sqldb::ErrTxDone());
  }
  std::vector<std::string> ks;
  auto rows = pool_->Query("SELECT k FROM kv");
  ASSERT_TRUE(rows.has_value());
  while (rows->Next()) {
    std::string k;
    ASSERT_EQ(rows->Scan(&k), nullptr);
    ks.push_back(k);
  }
  EXPECT_EQ(ks, std::vector<std::string>{"kept"});
}

TEST_F(Exec, OpenResultSetInTransactionEndsWithIt) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO kv (k) VALUES ('a'),('b')").has_value());
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.has_value());
  auto rows = tx->Query("SELECT k FROM kv ORDER BY k");
  ASSERT_TRUE(rows.has_value());
  // One of two rows is read, so the result set is still open when the delete and the commit come.
  ASSERT_TRUE(rows->Next());
  // Another statement of the same transaction while the rows are open.
  ASSERT_TRUE(tx->Exec("DELETE FROM kv WHERE k = 'b'").has_value());
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_FALSE(rows->Next());
  // Next() returning false is also how a full read ends; Err() tells that this one was cut off.
  EXPECT_EQ(rows->Err(), sqldb::ErrTxDone());
  // The commit gave the connection back even though rows is still in scope.
  EXPECT_EQ(pool_->Stats().in_use, 0);
}

// A held connection runs each statement on the one connection it leased,
// each committed on its own as on the pool; giving it back ends its result
// sets and refuses later uses.
TEST_F(Exec, HeldConnectionRunsOnOneConnectionWithoutATransaction) {
  auto held = pool_->HoldConnection();
  ASSERT_TRUE(held.has_value()) << tazuerr::Text(held.error());
  EXPECT_EQ(pool_->Stats().in_use, 1);
  // ASSERT_EQ would need a function returning void, so this uses EXPECT_EQ and returns -1 when the
  // read fails.
  auto id = [](sqldb::Row row) {
    int64_t v = -1;
    EXPECT_EQ(row.Scan(&v), nullptr);
    return v;
  };
  auto stmt = pool_->Prepare("SELECT CONNECTION_ID()");
  ASSERT_TRUE(stmt.has_value());
  // CONNECTION_ID() names the server session, so equal numbers mean the same connection.
  const int64_t first = id(held->QueryRow("SELECT CONNECTION_ID()"));
  EXPECT_EQ(id(held->Use(*stmt).QueryRow()), first);
  EXPECT_NE(id(stmt->QueryRow()), first) << "the pool leases another connection";

  ASSERT_TRUE(held->Exec("INSERT INTO kv (k) VALUES ('a'), ('b')").has_value());
  int64_t n = 0;
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM kv").Scan(&n), nullptr);
  EXPECT_EQ(n, 2) << "committed without a commit";

  auto rows = held->Query("SELECT k FROM kv ORDER BY k");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(held->Exec("DELETE FROM kv WHERE k = 'b'").has_value());  // while the rows are open
  EXPECT_EQ(id(held->QueryRow("SELECT CONNECTION_ID()")), first);

  // Given back while rows is half read: the rows end, with ErrClosed where a finished transaction
  // would give ErrTxDone.
  held->Release();
  EXPECT_TRUE(held->Released());
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err(), sqldb::ErrClosed());
  EXPECT_EQ(pool_->Stats().in_use, 0);
  auto late = held->Exec("DELETE FROM kv");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), sqldb::ErrClosed());
  EXPECT_EQ(held->QueryRow("SELECT 1").Scan(&n), sqldb::ErrClosed());
  held->Release();  // again: nothing left to give back
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM kv").Scan(&n), nullptr);
  // 'b' was deleted while the connection was held; 'a' is left because the DELETE after the
  // release was refused.
  EXPECT_EQ(n, 1);

  {
    auto scoped = pool_->HoldConnection();
    ASSERT_TRUE(scoped.has_value());
    EXPECT_EQ(pool_->Stats().in_use, 1);
  }
  EXPECT_EQ(pool_->Stats().in_use, 0) << "destruction gives it back";
}

// A scan target of the caller's own type: the read passes the column's natural value to its Scan
// method. It keeps text as it is and turns away every other kind, leaving its last text in place.
struct Upper {
  std::string text;
  tazuerr::Err Scan(const sqldb::Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) {
      text = *s;
      return nullptr;
    }
    return tazuerr::Plain("not text");
  }
};

TEST_F(Exec, ScannerTargetsGetNaturalValuesAndFailTheRead) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO kv (k, n) VALUES ('a', 5)").has_value());
  Upper u;
  ASSERT_EQ(pool_->QueryRow("SELECT k FROM kv").Scan(&u), nullptr);
  EXPECT_EQ(u.text, "a");
  // n is a BIGINT, so the value holds no string; the error from Upper::Scan must come out of the
  // read, possibly with text around it, hence the search.
  tazuerr::Err e = pool_->QueryRow("SELECT n FROM kv").Scan(&u);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("not text"), std::string::npos);
}

}  // namespace
