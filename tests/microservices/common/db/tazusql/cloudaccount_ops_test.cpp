// The cloud accounts journal against the rig's MariaDB.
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

class CloudAccountOps : public MgmtFixture {
 protected:
  calmsg::AddCloudAccountRequest Req(const std::string& name) {
    // The secret key holds a zero byte and a byte that is not valid UTF-8. The length 5 is needed,
    // as a string built from the bare literal would end after the k.
    return {name, "s3", "https://s3.example", "eu-west-1", "AKID", std::string("k\0e\xffy", 5)};
  }
};

TEST_F(CloudAccountOps, AddedAccountReadsBackByteForByte) {
  auto add = s_.AddToCloudAccount(Req("acc1"));
  ASSERT_TRUE(add.has_value()) << tazuerr::Text(add.error());
  ASSERT_NE(add->ID, 0u);
  auto byID = s_.FindByIDInCloudAccountJournal(add->ID);
  ASSERT_TRUE(byID.has_value());
  // The expected key is built with its length too, so a store that cuts at the zero byte or
  // converts the text fails the comparison.
  calmsg::DbCloudAccount want{
      add->ID, "acc1", "s3", "https://s3.example", "eu-west-1", "AKID", std::string("k\0e\xffy", 5)};
  EXPECT_EQ(*byID, want);
  auto byName = s_.FindByNameInCloudAccountJournal("acc1");
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(*byName, want);
  auto all = s_.GetAllInCloudAccountJournal();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], want);
}

// The answer to a taken name carries the id of the account already stored, so a caller can go on
// with that one. The database's refusal is kept as the cause.
TEST_F(CloudAccountOps, StoredNameIsDuplicate) {
  auto first = s_.AddToCloudAccount(Req("dup"));
  ASSERT_TRUE(first.has_value());
  auto again = s_.AddToCloudAccount(Req("dup"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(CodeText(again.error()), "ErrDuplicateClAccount");
  EXPECT_EQ(Message(again.error()),
            "Cloud account already added to TAZU, Name: \"dup\", ID: " + std::to_string(first->ID));
  ASSERT_EQ(Causes(again.error())->size(), 1u);
  // 23000 is the SQLSTATE for a broken integrity constraint, here the unique name.
  EXPECT_EQ(sqldb::SqlStateOf((*Causes(again.error()))[0]), "23000");
}

TEST_F(CloudAccountOps, OtherRefusalIsNoDuplicateEvenWhenNameStored) {
  ASSERT_TRUE(s_.AddToCloudAccount(Req("taken")).has_value());
  auto req = Req("taken");
  // The request has two faults, a stored name and a type of 40 characters that does not fit. The
  // database refuses it for its length, so finding the name in the table is not enough to call it
  // a duplicate.
  req.Type = std::string(40, 't');  // longer than the column
  auto r = s_.AddToCloudAccount(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeText(r.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(r.error()), "Error adding Cloud account to TAZU, Name: \"taken\"");
}

TEST_F(CloudAccountOps, MissingAccountIsUnknown) {
  auto r = s_.FindByIDInCloudAccountJournal(4242);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()),
            "ErrUnknownClAccount: Queried cloud account not found in TAZU, No rows found with cloud account ID: 4242");
  auto n = s_.FindByNameInCloudAccountJournal("nobody");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(CodeText(n.error()), "ErrUnknownClAccount");
}

TEST_F(CloudAccountOps, ModifyWritesOnlyFlaggedValues) {
  auto add = s_.AddToCloudAccount(Req("m"));
  ASSERT_TRUE(add.has_value());
  LogCapture logs;
  // With no flag set there is nothing to write: the call succeeds and no statement is logged.
  EXPECT_EQ(s_.ModifyInCloudAccount(add->ID, {}), nullptr);
  EXPECT_TRUE(logs.Lines().empty());

  calmsg::ModifyCloudAccountRequestT req;
  req.TypeChangeRequired = true;
  req.Type = "azure";
  // The name is filled in but its flag is not set, so it must stay out of the statement. The flags
  // decide, not whether a value is empty.
  req.Name = "ignored";
  EXPECT_EQ(s_.ModifyInCloudAccount(add->ID, req), nullptr);
  // The text is matched exactly, including the two spaces after SET.
  EXPECT_EQ(logs.Find("debug", "UPDATE policy_cloudaccounts SET  type = ? WHERE id = ?").size(), 1u);

  // Flags and values alternate in the order name, type, uri, region, key id, key. The new key is
  // two bytes, 0 and 1, so its length has to be given here as well.
  calmsg::ModifyCloudAccountRequestT all{true, "m2", true, "gcs", true, "u2",
                                         true, "r2", true, "id2", true, std::string("\0\1", 2)};
  EXPECT_EQ(s_.ModifyInCloudAccount(add->ID, all), nullptr);
  EXPECT_EQ(logs.Find("debug", "UPDATE policy_cloudaccounts SET name = ?, type = ?, uri = ?, region = ?, seckeyid = "
                               "?, seckey = ? WHERE id = ?")
                .size(),
            1u);
  auto got = s_.FindByIDInCloudAccountJournal(add->ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (calmsg::DbCloudAccount{add->ID, "m2", "gcs", "u2", "r2", "id2", std::string("\0\1", 2)}));
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("id2"), std::string::npos) << l;  // no key id in any line
}

TEST_F(CloudAccountOps, ModifyRepeatingStoredValuesSucceeds) {
  auto add = s_.AddToCloudAccount(Req("same"));
  ASSERT_TRUE(add.has_value());
  calmsg::ModifyCloudAccountRequestT req;
  req.RegionChangeRequired = true;
  // This is the region Req already stored, so the update changes nothing. An affected-row count of
  // zero can mean unchanged as well as missing, and here it must not be reported as an unknown
  // account.
  req.Region = "eu-west-1";
  EXPECT_EQ(s_.ModifyInCloudAccount(add->ID, req), nullptr);
}

TEST_F(CloudAccountOps, ModifyOfMissingIDIsUnknown) {
  calmsg::ModifyCloudAccountRequestT req;
  req.URIChangeRequired = true;
  req.URI = "x";
  auto e = s_.ModifyInCloudAccount(777, req);
  EXPECT_EQ(CodeText(e), "ErrUnknownClAccount");
  EXPECT_EQ(Message(e), "Requested cloud account not found in TAZU, cloud account ID: 777");
  // No database error lies behind this answer, just an id that matches no row, so there is no
  // cause to pass on.
  EXPECT_TRUE(Causes(e)->empty());
}

TEST_F(CloudAccountOps, AddAndModifyInOneTransaction) {
  auto tx = s_.Begin();
  ASSERT_TRUE(tx.has_value());
  auto add = s_.AddToCloudAccountWithTx(*tx, Req("txacc"));
  ASSERT_TRUE(add.has_value());
  calmsg::ModifyCloudAccountRequestT req;
  req.TypeChangeRequired = true;
  req.Type = "s3";  // unchanged: the existence check must see the transaction's own row
  EXPECT_EQ(s_.ModifyInCloudAccountWithTx(*tx, add->ID, req), nullptr);
  // The first txacc is not committed, so the stored account can be found just from within this
  // transaction.
  auto dup = s_.AddToCloudAccountWithTx(*tx, Req("txacc"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(CodeText(dup.error()), "ErrDuplicateClAccount");
  // The refused insert did not end the transaction, so the rollback still takes back the first add
  // and the table is empty again.
  ASSERT_EQ(tx->Rollback(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_cloudaccounts"), 0);
}

TEST_F(CloudAccountOps, DeleteOutcomes) {
  auto add = s_.AddToCloudAccount(Req("del"));
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(s_.DeleteFromCloudAccountJournal(add->ID), nullptr);
  // The second delete finds no row and says so, which tells a caller that the account was gone
  // before.
  auto again = s_.DeleteFromCloudAccountJournal(add->ID);
  EXPECT_EQ(CodeText(again), "ErrUnknownClAccount");
  EXPECT_EQ(Message(again), "Requested cloud account not found in TAZU");
  EXPECT_TRUE(Causes(again)->empty());

  auto used = s_.AddToCloudAccount(Req("used"));
  ASSERT_TRUE(used.has_value());
  // The referring column has to be INT UNSIGNED like the id it points to, or the foreign key could
  // not be created.
  ASSERT_TRUE(pool_->Exec("CREATE TABLE ref_acc (a INT UNSIGNED, FOREIGN KEY (a) REFERENCES policy_cloudaccounts(id))")
                  .has_value());
  ASSERT_TRUE(pool_->Exec("INSERT INTO ref_acc VALUES (?)", sqldb::MakeArgs(used->ID)).has_value());
  LogCapture logs;
  auto refused = s_.DeleteFromCloudAccountJournal(used->ID);
  // An account still referred to is a database failure with its cause, kept apart from the unknown
  // account above, which has none.
  EXPECT_EQ(CodeText(refused), "ErrDBAccessFailed");
  EXPECT_EQ(Message(refused), "Error occurred during DB access for delete");
  EXPECT_EQ(Causes(refused)->size(), 1u);
  EXPECT_EQ(logs.Find("warning", "Error deleting cloud account from DB, cloud account ID: ").size(), 1u);
}

TEST_F(CloudAccountOps, EmptyListAndUnreadableRow) {
  auto empty = s_.GetAllInCloudAccountJournal();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A row another writer left without a name cannot be read: the list fails
  // as a whole instead of answering the readable rows only.
  ASSERT_TRUE(s_.AddToCloudAccount(Req("readable")).has_value());
  // The name column has to be opened to NULL first, or the insert below would be refused.
  ASSERT_TRUE(pool_->Exec("ALTER TABLE policy_cloudaccounts MODIFY name VARCHAR(64) NULL").has_value());
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES "
                         "(NULL, 's3', 'u', 'r', 'k', 'x')")
                  .has_value());
  LogCapture logs;
  auto broken = s_.GetAllInCloudAccountJournal();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(CodeText(broken.error()), "ErrDBAccessFailed");
  EXPECT_EQ(Message(broken.error()), "Error occurred during scan rows for cloud accounts");
  // Ends the test here if there is no cause list, because the next lines dereference it.
  ASSERT_NE(Causes(broken.error()), nullptr);
  ASSERT_EQ(Causes(broken.error())->size(), 1u);
  // The cause has to name the conversion that failed, since the outer message says just that a
  // scan went wrong.
  EXPECT_NE(tazuerr::Text(Causes(broken.error())->at(0)).find("converting NULL to string is unsupported"),
            std::string::npos)
      << tazuerr::Text(Causes(broken.error())->at(0));
  EXPECT_EQ(logs.Find("debug", "Error occurred during scan rows for cloud accounts").size(), 1u);
}

}  // namespace
}  // namespace tazusql
