/*
 * Tests the object journal of the store handle s_ together with the chunk and file journals that
 * depend on it. Deleting an object takes its chunk along, and a chunk that a file still uses
 * blocks the delete. The tests therefore set up objects with AddObjectAndChunk, optionally add a
 * file that holds the chunk, delete singly or by tier, and count what remains. Log lines show how
 * the tier delete is split into batches. The last test pins query texts and parameter order
 * without a database.
 */
#include <gtest/gtest.h>

#include "journal_fixture.h"

namespace tazusql::testing {
namespace {

using ObjectJournal = JournalTest;

TEST_F(ObjectJournal, InsertThenReadBackWithUseCountOne) {
  UUID o = NewUUID(), c = NewUUID();
  AddObjectAndChunk(o, c, 1, "abc", 3000000000LL);  // above INT's signed range: the MySQL column is unsigned
  auto got = s_.GetObjectfromJournal(o);
  ASSERT_TRUE(got.has_value()) << tazuerr::Text(got.error());
  EXPECT_EQ(got->first, 1u);
  EXPECT_EQ(got->second, "bucket");
  EXPECT_EQ(Count("SELECT usecount FROM core_object_journal WHERE objectid = ?", sqldb::MakeArgs(Text(o))), 1);
  EXPECT_EQ(Count("SELECT size FROM core_object_journal WHERE objectid = ?", sqldb::MakeArgs(Text(o))), 3000000000LL);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE time IS NOT NULL AND objectid = ?",
                  sqldb::MakeArgs(Text(o))),
            1);
}

TEST_F(ObjectJournal, UnknownObjectReadsAsAccessFailure) {
  auto got = s_.GetObjectfromJournal(NewUUID());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeText(got.error()), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(got.error()), "Getting target and bucket detials from core_object_journal failed");
  ASSERT_NE(Causes(got.error()), nullptr);
  // The nested cause tells an unknown object apart from other access failures, which share the
  // code.
  EXPECT_TRUE(sqldb::IsNoRows(Causes(got.error())->at(0)));
}

TEST_F(ObjectJournal, SecondStartChangesNothing) {
  AddObjectAndChunk(NewUUID(), NewUUID());
  StopJournals();
  // Starting on existing tables must leave them and their rows alone.
  ASSERT_EQ(StartJournals(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal"), 1);
}

TEST_F(ObjectJournal, UnsignedUseCountBecomesSignedAtStart) {
  StopJournals();
  // Dropped from the dependent side inwards: files hold chunks and chunks hold objects, so the
  // object table has to go last.
  for (const char* t : {"core_metadata_journal", "core_file_journal", "core_chunk_journal", "core_object_journal"}) {
    ASSERT_TRUE(pool_->Exec(std::string("DROP TABLE ") + t).has_value());
  }
  // Recreates the table with an unsigned use count, which the start below has to find and convert.
  ASSERT_TRUE(pool_
                  ->Exec("CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT "
                         "NULL, target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash "
                         "CHAR(64) NOT NULL, enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                         "usecount INT UNSIGNED, PRIMARY KEY (objectid))")
                  .has_value());
  ASSERT_EQ(StartJournals(), nullptr);
  std::string type;
  ASSERT_EQ(pool_
                ->QueryRow("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                           "TABLE_NAME = 'core_object_journal' AND COLUMN_NAME = 'usecount'")
                .Scan(&type),
            nullptr);
  EXPECT_EQ(type.find("unsigned"), std::string::npos) << type;
  UUID c = NewChunk();
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.has_value());
  // The same chunk is listed twice, and each entry takes one use away: from 1 to 0 and then to -1.
  // The count may go below zero, which an unsigned column could not store.
  std::vector<calmsg::FileChunkInfo> list = {{Text(c), 0}, {Text(c), 0}};
  ASSERT_EQ(s_.DecreaseUseCountinChunkJournalwithTx(list, *tx), nullptr);
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_EQ(Count("SELECT MIN(usecount) FROM core_object_journal"), -1);
}

TEST_F(ObjectJournal, DeleteByIdTakesTheChunkAndRefusesWhileAFileUsesIt) {
  UUID o = NewUUID(), c = NewUUID(), o2 = NewUUID(), c2 = NewUUID();
  AddObjectAndChunk(o, c);
  AddObjectAndChunk(o2, c2);
  ASSERT_EQ(s_.AddtoFileJournal(NewUUID(), {{Text(c2), 0}}), nullptr);
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(s_.DeletefromObjectJournalwithTx(*tx, NewUUID()), nullptr);  // no row is no failure
    EXPECT_EQ(s_.DeletefromObjectJournalwithTx(*tx, o), nullptr);
    // The file's hold on c2 blocks this delete. The failure does not undo the earlier one: the
    // transaction still commits, and o is gone afterwards.
    tazuerr::Err e = s_.DeletefromObjectJournalwithTx(*tx, o2);
    EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed);
    EXPECT_EQ(Message(e), "Deleting an entry from Object journal failed");
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  // Just the object was named in the delete; its chunk row went with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", sqldb::MakeArgs(Text(c))), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?", sqldb::MakeArgs(Text(o2))), 1);
}

// 45000 objects of tier 2: three batches of 20000 at most, then one of 0.
TEST_F(ObjectJournal, ForceDeleteRunsBatchesOf20000AndCommitsOnce) {
  // The sequence number is padded with zeros to 36 characters, the full width of objectid, which
  // keeps the ids distinct and in numeric order.
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) "
                         "SELECT LPAD(seq, 36, '0'), 2, 1, 'b', 1, 'h', 1 FROM seq_1_to_45000")
                  .has_value());
  // An object of tier 1, which the delete of tier 2 must leave in place.
  AddObjectAndChunk(NewUUID(), NewUUID(), 1);
  LogCapture logs;
  ASSERT_EQ(s_.ForceDeleteFromObjectJournal(2), nullptr);
  std::vector<std::string> counts;
  for (const auto& l : logs.Find("info", "rows in core_object_journal for force delete")) {
    auto p = l.find("Deleted ");
    counts.push_back(l.substr(p + 8, l.find(' ', p + 8) - p - 8));
  }
  // The batch of 5000 is not full but does not end the loop. It takes a batch that deletes
  // nothing.
  EXPECT_EQ(counts, (std::vector<std::string>{"20000", "20000", "5000", "0"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 2"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 1"), 1);
}

TEST_F(ObjectJournal, ForceDeleteOfAnEmptyTierLogsZero) {
  LogCapture logs;
  ASSERT_EQ(s_.ForceDeleteFromObjectJournal(3), nullptr);
  // A tier without objects still runs one batch, logs it and succeeds.
  EXPECT_EQ(logs.Find("info", "Deleted 0 rows in core_object_journal for force delete").size(), 1u);
}

// The first batch of 20000 goes; the second meets a chunk a file still
// holds and fails: the whole delete is rolled back.
TEST_F(ObjectJournal, ForceDeleteRollsBackWhenAFileStillHoldsAChunk) {
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) "
                         "SELECT LPAD(seq, 36, '0'), 2, 1, 'b', 1, 'h', 1 FROM seq_1_to_20000")
                  .has_value());
  // An id of ff bytes sorts after the zero-padded ids. In key order the first batch of 20000 takes
  // the padded rows and leaves this object for the second.
  UUID o = boost::uuids::uuid{
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  UUID c = NewUUID();
  AddObjectAndChunk(o, c, 2);
  ASSERT_EQ(s_.AddtoFileJournal(NewUUID(), {{Text(c), 0}}), nullptr);
  LogCapture logs;
  tazuerr::Err e = s_.ForceDeleteFromObjectJournal(2);
  EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(e), "Deleting all marked deleted from object journal failed");
  // Proves that the first batch had run before the failure, so the count below shows a rollback
  // and not a delete that never began.
  EXPECT_EQ(logs.Find("info", "Deleted 20000 rows in core_object_journal").size(), 1u);
  EXPECT_EQ(logs.Find("error", "Deleting all marked deleted from object journal failed, ").size(), 1u);
  // The 20000 rows of the first batch are back, plus the object that is still held.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 2"), 20001);
}

TEST_F(ObjectJournal, BatchSizeBelowOneIsRefused) {
  AddObjectAndChunk(NewUUID(), NewUUID(), 2);
  // Neither value may reach the database as a batch size. The refusal leaves the transaction able
  // to commit, and the object is still there at the end.
  for (int64_t n : {int64_t{0}, int64_t{-5}}) {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    tazuerr::Err e = s_.ForceDeletefromObjectJournalwithTxandLimit(*tx, 2, n);
    EXPECT_EQ(CodeText(e), tazuerr::ErrInvalidInput) << n;
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 2"), 1);
}

TEST_F(ObjectJournal, CloudAccountUseAndTierListings) {
  auto unused = s_.IsCloudAccountInUseByData(2);
  ASSERT_TRUE(unused.has_value());
  EXPECT_FALSE(*unused);
  UUID o = NewUUID(), c = NewUUID();
  // Stored in tier 3 with cloud account 1 as its target. The tier and the account are separate
  // numbers, and the use check looks at the account.
  AddObjectAndChunk(o, c, 3);
  auto used = s_.IsCloudAccountInUseByData(1);
  ASSERT_TRUE(used.has_value());
  EXPECT_TRUE(*used);

  auto objects = s_.GetObjectsByTierID(3);
  ASSERT_TRUE(objects.has_value());
  std::vector<std::string> ids;
  while (objects->Next()) {
    std::string id;
    ASSERT_EQ(objects->Scan(&id), nullptr);
    ids.push_back(id);
  }
  EXPECT_EQ(objects->Close(), nullptr);
  EXPECT_EQ(ids, std::vector<std::string>{Text(o)});

  auto pairs = s_.GetChunksAndObjectsByTierID(3);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_TRUE(pairs->Next());
  std::string chunk, object;
  // The chunk id comes first, the object id second. Both are strings, so a swapped Scan would
  // succeed and mix them up.
  ASSERT_EQ(pairs->Scan(&chunk, &object), nullptr);
  EXPECT_EQ(chunk, Text(c));
  EXPECT_EQ(object, Text(o));
  EXPECT_FALSE(pairs->Next());
  EXPECT_EQ(pairs->Close(), nullptr);
}

TEST_F(ObjectJournal, ClosedStatementFailsWithoutCrashing) {
  UUID o = NewUUID();
  AddObjectAndChunk(o, NewUUID());
  StopJournals();
  auto got = s_.GetObjectfromJournal(o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeText(got.error()), tazuerr::ErrDBAccessFailed);
  StopJournals();  // a second stop is harmless
  // The stop closes the statements but keeps the rows: after a new start the same object can be
  // read again.
  ASSERT_EQ(StartJournals(), nullptr);
  EXPECT_TRUE(s_.GetObjectfromJournal(o).has_value());
}

TEST(ObjectJournalText, SqlServerTexts) {
  EXPECT_EQ(detail::getCreateCoreObjectJournalQuery(DatastoreMSSQL),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_object_journal' AND xtype='U') BEGIN CREATE "
            "TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, "
            "bucket NVARCHAR(64) NOT NULL, size INT, hash CHAR(64) NOT NULL, enckey BIGINT, time DATETIME NOT NULL "
            "DEFAULT GETDATE(), usecount INT, FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) "
            "REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid)) END");
  // The batch size is the first placeholder here, while the MySQL text below has the tier first
  // and the batch size in LIMIT.
  EXPECT_EQ(detail::getForceDeleteObjectsQuery(DatastoreMSSQL),
            "DELETE TOP(?) FROM core_object_journal WHERE source = ?");
  EXPECT_EQ(detail::getForceDeleteObjectsQuery(DatastoreMySQL),
            "DELETE FROM core_object_journal WHERE source = ? LIMIT ?");
  // The tab after the comma is part of the expected text, so tidying the white space of the query
  // breaks this check.
  EXPECT_NE(detail::getCreateCoreObjectJournalQuery(DatastoreMySQL).find("bucket VARCHAR(64) NOT NULL,\tsize"),
            std::string::npos);
  // Parameters of the batch delete follow the placeholders of each dialect.
  EXPECT_EQ(detail::BatchArgs(DatastoreMSSQL, 20000, 7), sqldb::MakeArgs(int64_t{20000}, uint32_t{7}));
  // With tier 7 and batches of 20000, MySQL gets 7 and then 20000. In the wrong order the numbers
  // would still bind, but as tier 20000 and a limit of 7.
  EXPECT_EQ(detail::BatchArgs(DatastoreMySQL, 20000, 7), sqldb::MakeArgs(uint32_t{7}, int64_t{20000}));
}

}  // namespace
}  // namespace tazusql::testing
