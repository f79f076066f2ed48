/*
 * Runs the encryption tables of tazusql::SqlDB against a real database supplied by DbTest. The
 * tests write through store_, then read the outcome back through the store or through pool_, which
 * queries the tables directly. Log lines are captured into log_, so tests can check what was
 * logged and that key text was not. store_ needs Init before use and answers with errors after
 * Fini.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "microservices/common/db/tazusql/tazusql.h"
#include "schema_support.h"
#include "shared/clog/clog.h"
#include "support/db_fixture.h"

namespace {

using sqldb::MakeArgs;
using tazusql::CryptPolicy;

class Encrypt : public testsupport::DbTest {
 protected:
  // A return from the base SetUp does not stop this one, so a skip or failure there is checked
  // before the database is used. The sink is set before Init to capture its lines too.
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    clog::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      log_ += std::string(l) + "\n";
    });
    ASSERT_EQ(store_.Init(schematest::RigSource(*rig_, db_->Name())), nullptr);
  }
  // Runs even after a skipped SetUp. The sink holds this, so it is removed before the members it
  // writes to are destroyed.
  void TearDown() override {
    store_.Fini();
    clog::SetSinkForTesting(nullptr);
    DbTest::TearDown();
  }
  int64_t Count(const std::string& table) {
    // Starting at -1 keeps a failed query from passing for an empty table.
    int64_t n = -1;
    EXPECT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM " + table).Scan(&n), nullptr) << table;
    return n;
  }
  std::vector<std::string> Policies() {
    std::vector<std::string> out;
    // There is no ORDER BY, so callers may rely on the number of equal rows but not on their
    // order.
    auto rows = pool_->Query("SELECT encryptPol FROM encrypt_policy");
    EXPECT_TRUE(rows.has_value());
    while (rows && rows->Next()) {
      std::string s;
      EXPECT_EQ(rows->Scan(&s), nullptr);
      out.push_back(s);
    }
    return out;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }

  tazusql::SqlDB store_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(Encrypt, JournalKeysRoundTripAndNoKeyReachesALine) {
  const std::string key = "Key-Bytes-0123456789abcdefghij!!";  // 32 bytes
  ASSERT_EQ(store_.AddtoEncryptJournal(7, sqldb::Bytes{key}), nullptr);
  auto got = store_.GetKeyfromEncryptJournal(7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, key);
  EXPECT_NE(store_.AddtoEncryptJournal(7, sqldb::Bytes{key}), nullptr) << "duplicate id";
  // The argument is key text, not the id 7. The stored key gives count 1 and no error; the unknown
  // key below gives count 0.
  EXPECT_EQ(store_.CheckEncryptIDfromEncryptJournal(key), nullptr);
  tazuerr::Err e = store_.CheckEncryptIDfromEncryptJournal("Other-Key-Text");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Invalid encryptid");
  const std::string log = Log();
  EXPECT_NE(log.find("count : 1"), std::string::npos) << log;
  EXPECT_NE(log.find("count : 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("Key-Bytes"), std::string::npos) << "key text in a log line";
  EXPECT_EQ(log.find("Other-Key-Text"), std::string::npos) << "key text in a log line";
}

TEST_F(Encrypt, MissingKeyIdIsAnInternalErrorNamingTheId) {
  // The id is larger than 32 bits can hold, so a narrowed id would show in the message.
  auto r = store_.GetKeyfromEncryptJournal(123456789012);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::CodeOf(r.error()).String(), tazuerr::ErrInternalError);
  EXPECT_EQ(tazuerr::AsError(r.error())->Message(), "Failed to get encKey for the encryptID: 123456789012");
  auto p = store_.GetKeyfromEncryptPool(42);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(tazuerr::AsError(p.error())->Message(), "Failed to get encKey for the encryptID from pool: 42");
}

TEST_F(Encrypt, TransactionOperationsLeaveTheTransactionToTheCaller) {
  ASSERT_EQ(store_.AddtoEncryptJournal(1, sqldb::Bytes{"k1"}), nullptr);
  {
    auto tx = store_.Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(store_.AddtoEncryptPoolwithTx(5, sqldb::Bytes{"p5"}, *tx), nullptr);
    ASSERT_EQ(store_.UpdateEncryptPoolwithTx(5, sqldb::Bytes{"p5b"}, *tx), nullptr);
    ASSERT_EQ(store_.UpdateEncryptPoolwithTx(99, sqldb::Bytes{"none"}, *tx), nullptr) << "no row is no error";
    ASSERT_EQ(store_.DeletefromEncryptJournalwithTx("1", *tx), nullptr);
    ASSERT_EQ(store_.DeletefromEncryptJournalwithTx("404", *tx), nullptr);
    // The helpers must neither commit nor roll back, even after a statement that matched no row.
    EXPECT_FALSE(tx->Done());
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  auto k = store_.GetKeyfromEncryptPool(5);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->data, "p5b");
  EXPECT_EQ(Count("core_encrypt_journal"), 0);
  {
    auto tx = store_.Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(store_.AddtoEncryptPoolwithTx(6, sqldb::Bytes{"p6"}, *tx), nullptr);
    // The duplicate fails, and leaving the block without Commit discards the first insert too, so
    // only row 5 remains.
    EXPECT_NE(store_.AddtoEncryptPoolwithTx(6, sqldb::Bytes{"p6"}, *tx), nullptr);
  }  // rolled back
  EXPECT_EQ(Count("encrypt_pool"), 1);
}

TEST_F(Encrypt, PolicyUpdatesByTheTableState) {
  auto none = store_.GetEncryptPolicy();
  ASSERT_TRUE(none.has_value());
  // The outer value says the read worked, the inner one whether a policy exists; an empty table is
  // not an error.
  EXPECT_FALSE(none->has_value());

  const CryptPolicy a{2, 1, 256, 10}, b{1, 2, 128, 5};
  // Type 2 on an empty table writes two equal rows. Type 1 then leaves three rows, two of them
  // holding b, so one row of a survives.
  ASSERT_EQ(store_.UpdateEncryptPolicy(a), nullptr);
  EXPECT_EQ(Policies(), (std::vector<std::string>{EncodeCryptPolicy(a), EncodeCryptPolicy(a)}));
  EXPECT_EQ(EncodeCryptPolicy(a), R"({"encMgmtType":2,"version":1,"encryptKeySize":256,"encryptPoolSize":10})");
  ASSERT_EQ(store_.UpdateEncryptPolicy(b), nullptr);
  auto rows = Policies();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), EncodeCryptPolicy(b)), 2);
  auto got = store_.GetEncryptPolicy();
  ASSERT_TRUE(got.has_value() && got->has_value());
}

TEST_F(Encrypt, PolicyTransactionVariant) {
  const CryptPolicy one{1, 1, 256, 10}, one_b{1, 3, 256, 20}, two{2, 1, 256, 10};
  // With type 1 the first pass inserts and the second overwrites, so version 1 becomes 3 in the
  // same single row. Type 2 then turns that one row into two equal ones.
  for (const CryptPolicy& p : {one, one_b}) {
    auto tx = store_.Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(store_.UpdateEncryptPolicyTr(p, *tx), nullptr);
    ASSERT_EQ(tx->Commit(), nullptr);
    EXPECT_EQ(Policies(), std::vector<std::string>{EncodeCryptPolicy(p)}) << "one row, updated in place";
  }
  auto tx = store_.Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_EQ(store_.UpdateEncryptPolicyTr(two, *tx), nullptr);
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_EQ(Policies(), (std::vector<std::string>{EncodeCryptPolicy(two), EncodeCryptPolicy(two)}));
}

TEST_F(Encrypt, PolicyThatIsNotJsonIsAnInternalError) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO encrypt_policy (encryptPol) VALUES ('not json')").has_value());
  auto r = store_.GetEncryptPolicy();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::CodeOf(r.error()).String(), tazuerr::ErrInternalError);
  EXPECT_EQ(tazuerr::AsError(r.error())->Message(), "Failed to unmarshal encryption Policy from database");
}

TEST(CryptPolicyJson, DecodeIgnoresUnknownAndRefusesOutOfRange) {
  // Keys match whatever their case, unknown ones are skipped, and the absent sizes stay 0.
  auto p = tazusql::DecodeCryptPolicy(R"({"ENCMGMTTYPE":2,"version":3,"other":"x"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (CryptPolicy{2, 3, 0, 0}));
  EXPECT_FALSE(tazusql::DecodeCryptPolicy(R"({"encMgmtType":256})").has_value());
  EXPECT_FALSE(tazusql::DecodeCryptPolicy(R"({"version":-1})").has_value());
  EXPECT_FALSE(tazusql::DecodeCryptPolicy(R"({"version":1.5})").has_value());
  EXPECT_FALSE(tazusql::DecodeCryptPolicy("[1]").has_value());
}

TEST_F(Encrypt, BackupRefusesBadNamesWithoutRunningAStatement) {
  // This pool has opened no connection yet. Running a statement would need one, so an open count
  // of 0 shows the names were refused first.
  auto fresh = db_->Open();
  store_.db = fresh;
  // The last name has 61 characters, legal by itself, but the bkk_ prefix would make it 65, over
  // MySQL's limit of 64.
  for (const char* bad :
       {"kv;drop table x", "kv x", "kv'", "", "a123456789012345678901234567890123456789012345678901234567890"}) {
    store_.UpdateBackupTables(bad);
  }
  EXPECT_EQ(fresh->Stats().open, 0) << "a statement was sent";
  EXPECT_NE(Log().find("Error in backup encrypt table:"), std::string::npos);
}

TEST_F(Encrypt, BackupOfAKeylessTableIsACopy) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE kl (v INT)").has_value());
  ASSERT_TRUE(pool_->Exec("INSERT INTO kl VALUES (1), (1), (2)").has_value());
  store_.UpdateBackupTables("kl");
  EXPECT_EQ(Count("bk_kl"), 3);
  EXPECT_EQ(Count("bkk_kl"), 3);
  ASSERT_TRUE(pool_->Exec("INSERT INTO kl VALUES (1), (3)").has_value());
  store_.UpdateBackupTables("kl");
  // The copies must match kl row for row: 3 + 2 = 5, with the third 1 present. Skipping values
  // already in the copy would lose it.
  EXPECT_EQ(Count("bk_kl"), 5);
  EXPECT_EQ(Count("bkk_kl"), 5);
  int64_t ones = 0;
  ASSERT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM bk_kl WHERE v = 1").Scan(&ones), nullptr);
  EXPECT_EQ(ones, 3);
  // Equal counts: nothing else runs.
  store_.UpdateBackupTables("kl");
  EXPECT_EQ(Count("bk_kl"), 5);
}

}  // namespace

namespace {

TEST_F(Encrypt, ClosedStoreAnswersWithDBAccessFailed) {
  // TearDown calls Fini again, so it must tolerate a second call.
  store_.Fini();
  EXPECT_EQ(tazuerr::CodeOf(store_.AddtoEncryptJournal(1, sqldb::Bytes{"k"})).String(), tazuerr::ErrDBAccessFailed);
  auto k = store_.GetKeyfromEncryptJournal(1);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(tazuerr::CodeOf(k.error()).String(), tazuerr::ErrDBAccessFailed);
  auto p = store_.GetEncryptPolicy();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(tazuerr::CodeOf(p.error()).String(), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(tazuerr::CodeOf(store_.UpdateEncryptPolicy({})).String(), tazuerr::ErrDBAccessFailed);
  store_.UpdateBackupTables("encrypt_pool");  // does nothing, never touches the closed pool
}

}  // namespace
