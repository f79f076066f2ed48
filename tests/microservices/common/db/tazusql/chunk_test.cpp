/*
 * Drives the chunk journal against a database: adding chunks, reading them singly and in batches,
 * releasing use counts, looking up checksums and listing a file's chunks. An object row comes
 * first, its chunk row refers to it by objectid, and file rows refer to the chunk by chunkid, so
 * the tests create them in that order. Use counts, sizes and keys sit on the object, which is why
 * a chunk read joins two tables. States the journal would not write itself are made with raw SQL
 * through pool_ before the calls on s_. The last test compares statement texts and needs no
 * database.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>

#include "journal_fixture.h"

namespace tazusql::testing {
namespace {

using ChunkJournal = JournalTest;

// Two constraints on core_chunk_journal are at work: objectid is unique, which stops the second
// chunk of o, and it is a foreign key, which stops the chunk of an object that has no row. Callers
// get the same code for both.
TEST_F(ChunkJournal, OneChunkPerObjectAndOnlyForKnownObjects) {
  UUID o = NewUUID();
  AddObjectAndChunk(o, NewUUID());
  struct Case {
    const char* name;
    UUID object;
  } cases[] = {{"second chunk of one object", o}, {"object without a row", NewUUID()}};
  for (const auto& c : cases) {
    // A transaction per case keeps the failed insert of the first from affecting the second.
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    UUID chunk = NewUUID();
    LogCapture logs;
    tazuerr::Err e = s_.AddtoChunkJournalwithTx(*tx, chunk, c.object);
    EXPECT_EQ(CodeText(e), tazuerr::ErrAddingChunkFailed) << c.name;
    EXPECT_EQ(Message(e).rfind("Inserting an entry with chunkid: " + Text(chunk) + " to chunk journal failed, ", 0), 0u)
        << Message(e);
    EXPECT_EQ(logs.Find("error", "to chunk journal failed").size(), 1u) << c.name;
  }
}

TEST_F(ChunkJournal, ReadsOfAChunkWithAndWithoutItsTime) {
  UUID o = NewUUID(), c = NewUUID();
  AddObjectAndChunk(o, c, 1, "hash", 4096);
  ChunkObject r = s_.RetrieveObjectfromChunk(c);
  ASSERT_EQ(r.err, nullptr) << tazuerr::Text(r.err);
  EXPECT_EQ(r.ObjectID, o);
  EXPECT_EQ(r.Target, 1u);
  // The bucket and the key id are not passed in this test; the fixture's helper writes "bucket"
  // and 7.
  EXPECT_EQ(r.Bucket, "bucket");
  EXPECT_EQ(r.KeyID, 7);
  EXPECT_EQ(r.UseCount, 1);
  EXPECT_EQ(r.Size, 4096u);

  ChunkObject t = s_.RetrieveObjectfromChunkWithTimestamp(c);
  ASSERT_EQ(t.err, nullptr) << tazuerr::Text(t.err);
  EXPECT_EQ(t.ObjectID, o);
  EXPECT_EQ(t.Size, 4096u);
  std::string now;
  // The expected day is asked of the database in UTC, because the timed read converts the chunk's
  // time to UTC. Just the first ten characters, the date, are compared, since the time of day
  // moves on between the two statements.
  ASSERT_EQ(pool_->QueryRow("SELECT DATE_FORMAT(UTC_TIMESTAMP(), '%Y-%m-%d')").Scan(&now), nullptr);
  EXPECT_EQ(t.ChunkTime.substr(0, 10), now) << t.ChunkTime;
}

// Neither read tells a missing chunk from another database failure: both give ErrDBAccessFailed
// and a nil object id. GetObjectIdForChunkId passes the no-rows error on, so there a caller can
// tell with IsNoRows.
TEST_F(ChunkJournal, UnknownChunkFailsBothReads) {
  UUID c = NewUUID();
  for (const ChunkObject& r : {s_.RetrieveObjectfromChunk(c), s_.RetrieveObjectfromChunkWithTimestamp(c)}) {
    EXPECT_EQ(CodeText(r.err), tazuerr::ErrDBAccessFailed);
    EXPECT_EQ(Message(r.err).rfind("chunk retrieval error ", 0), 0u) << Message(r.err);
    EXPECT_TRUE(r.ObjectID.is_nil());
  }
  auto id = s_.GetObjectIdForChunkId(Text(c));
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(sqldb::IsNoRows(id.error()));
}

// A use count of 0 or less marks a released chunk whose rows are still there. The plain read still
// answers its object, the timed read treats it as deleted, and the lookup of the object id does
// not look at the count.
TEST_F(ChunkJournal, ReleasedChunkIsDeletedForTheTimedReadOnly) {
  UUID o = NewUUID(), c = NewUUID();
  AddObjectAndChunk(o, c);
  for (int uses : {0, -1}) {
    ASSERT_TRUE(pool_->Exec("UPDATE core_object_journal SET usecount = ?", sqldb::MakeArgs(uses)).has_value());
    LogCapture logs;
    ChunkObject r = s_.RetrieveObjectfromChunk(c);
    EXPECT_EQ(r.err, nullptr) << uses;
    EXPECT_EQ(r.ObjectID, o);
    EXPECT_EQ(r.UseCount, uses);
    // The text is fixed, so it says 0 for a count of -1 as well.
    EXPECT_EQ(logs.Find("debug", "Use count is 0. Should be only when doing a admin recall. " + Text(c)).size(), 1u);
    ChunkObject t = s_.RetrieveObjectfromChunkWithTimestamp(c);
    EXPECT_EQ(CodeText(t.err), tazuerr::ErrNoSuchEntry);
    EXPECT_EQ(Message(t.err), "Deleted Chunk");
    EXPECT_TRUE(t.ObjectID.is_nil());
  }
  auto id = s_.GetObjectIdForChunkId(Text(c));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, Text(o));
}

// The batched timed read answers a released chunk (use count 0 or less) as
// the single read does, "Deleted Chunk", and reads nothing after it; the
// live chunks before it are read.
TEST_F(ChunkJournal, BatchedTimedReadStopsAtAReleasedChunk) {
  std::vector<UUID> objects, chunks;
  for (int i = 0; i < 3; ++i) {
    objects.push_back(NewUUID());
    chunks.push_back(NewUUID());
    AddObjectAndChunk(objects.back(), chunks.back());
  }
  for (int uses : {0, -1}) {
    SCOPED_TRACE(uses);
    // Releases the middle one of three. The batch then answers chunk 0 with its object and chunk 1
    // with the error, and has no entry for chunk 2.
    ASSERT_TRUE(pool_
                    ->Exec("UPDATE core_object_journal SET usecount = ? WHERE objectid = ?",
                           sqldb::MakeArgs(uses, Text(objects[1])))
                    .has_value());
    const std::vector<ChunkObject> got = s_.RetrieveObjectsfromChunksWithTimestamp(chunks);
    // The answer can be shorter than the request, so a caller must go by its size and not by the
    // number of chunks asked for.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].err, nullptr) << tazuerr::Text(got[0].err);
    EXPECT_EQ(got[0].ObjectID, objects[0]);
    EXPECT_EQ(CodeText(got[1].err), tazuerr::ErrNoSuchEntry);
    EXPECT_EQ(Message(got[1].err), "Deleted Chunk");
    EXPECT_TRUE(got[1].ObjectID.is_nil());
  }
}

// The object's size, key and use count are always written here; a NULL in
// one (another writer's row) makes both reads fail.
TEST_F(ChunkJournal, NullObjectNumbersFailBothReads) {
  for (const char* col : {"size", "enckey", "usecount"}) {
    SCOPED_TRACE(col);
    // Fresh ids for each column keep the NULL of an earlier pass out of the rows read now.
    UUID o = NewUUID(), c = NewUUID();
    AddObjectAndChunk(o, c);
    // A placeholder can stand for a value but not for a column name, so the column is joined into
    // the text.
    ASSERT_TRUE(pool_
                    ->Exec(std::string("UPDATE core_object_journal SET ") + col + " = NULL WHERE objectid = ?",
                           sqldb::MakeArgs(Text(o)))
                    .has_value());
    for (const ChunkObject& r : {s_.RetrieveObjectfromChunk(c), s_.RetrieveObjectfromChunkWithTimestamp(c)}) {
      EXPECT_EQ(CodeText(r.err), tazuerr::ErrDBAccessFailed);
      EXPECT_EQ(Message(r.err).rfind("chunk retrieval error ", 0), 0u) << Message(r.err);
      EXPECT_TRUE(r.ObjectID.is_nil());
    }
  }
}

// Other writers store chunk ids in any case; the database compares them
// case-insensitively, and the batched timed read finds what the single one
// finds, at every batch size.
TEST_F(ChunkJournal, BatchedTimedReadFindsChunksWhateverTheirCase) {
  struct Case {
    const char* name;
    const char* stored;  // the SQL expression the stored id becomes
    bool askUpper;       // the caller's id parsed from upper-case text
  } cases[] = {
      {"stored upper, asked lower", "UPPER(chunkid)", false},
      {"stored lower, asked upper", "LOWER(chunkid)", true},
      {"stored mixed case", "CONCAT(UPPER(LEFT(chunkid, 18)), RIGHT(chunkid, 18))", false},
  };
  // In the mixed case the 36 characters of an id are cut into halves of 18, the left one
  // upper-cased and the right one left as stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UUID> objects, chunks;
    for (int i = 0; i < 3; ++i) {
      objects.push_back(NewUUID());
      chunks.push_back(NewUUID());
      AddObjectAndChunk(objects.back(), chunks.back());
    }
    // Without a WHERE this rewrites the whole table, which holds just the three chunks of the
    // current case because the loop ends by clearing it.
    ASSERT_TRUE(pool_->Exec(std::string("UPDATE core_chunk_journal SET chunkid = ") + c.stored).has_value());
    if (c.askUpper) {
      for (UUID& id : chunks) {
        std::string upper = Text(id);
        // toupper is undefined for negative values other than EOF, and plain char may be signed,
        // hence the step through unsigned char.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto parsed = detail::ParseUUID(upper);
        ASSERT_TRUE(parsed.has_value()) << upper;
        id = *parsed;
      }
    }
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
      const std::vector<UUID> ask(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(n));
      // The single read of the same id comes first, so a failure of the batch below cannot be
      // blamed on the stored id.
      ASSERT_EQ(s_.RetrieveObjectfromChunkWithTimestamp(ask[0]).err, nullptr);
      const std::vector<ChunkObject> got = s_.RetrieveObjectsfromChunksWithTimestamp(ask);
      ASSERT_EQ(got.size(), n);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[i].err, nullptr) << n << " chunks, #" << i << ": " << tazuerr::Text(got[i].err);
        // Answers stand in the order of the request, whatever order the database returns the rows
        // in.
        EXPECT_EQ(got[i].ObjectID, objects[i]) << n << " chunks, #" << i;
      }
    }
    // The chunk rows go with their objects through the cascading foreign key, so the next case
    // starts with both tables empty.
    ASSERT_TRUE(pool_->Exec("DELETE FROM core_object_journal").has_value());
  }
}

TEST_F(ChunkJournal, UnusedListingTakesExactlyZero) {
  UUID c = NewChunk();
  auto unused = [&] {
    int n = 0;
    auto rows = s_.GetUnUsedChunksfromJournal();
    EXPECT_TRUE(rows.has_value());
    // -1 cannot be a row count, so a failed listing also fails the comparison made by the caller.
    if (!rows) return -1;
    while (rows->Next()) ++n;
    EXPECT_EQ(rows->Close(), nullptr);
    return n;
  };
  EXPECT_EQ(unused(), 0);
  // The count starts at 1. The first pass takes it to 0 and the chunk is listed; the second takes
  // it to -1 and the chunk drops out, since the listing asks for zero and not for zero or less.
  for (int expect : {1, 0}) {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    // The 99 is the chunk's offset and has no part in the decrease, which takes off one.
    ASSERT_EQ(s_.DecreaseUseCountinChunkJournalwithTx({{Text(c), 99}}, *tx), nullptr);
    ASSERT_EQ(tx->Commit(), nullptr);
    EXPECT_EQ(unused(), expect);
  }
  EXPECT_EQ(Count("SELECT usecount FROM core_object_journal"), -1);
}

TEST_F(ChunkJournal, UseCountReleaseIsAllOrNothing) {
  UUID a = NewChunk(), b = NewChunk();
  // The third decrement fails: the counter would leave the column's range.
  UUID c = NewChunk();
  // -2147483648 is the lowest value of a signed 32-bit column, so taking one more off is an error.
  // The join is needed because the count is on the object while the test knows the chunk id.
  ASSERT_TRUE(pool_
                  ->Exec("UPDATE core_object_journal INNER JOIN core_chunk_journal ON "
                         "core_chunk_journal.objectid=core_object_journal.objectid SET usecount = -2147483648 WHERE "
                         "chunkid = ?",
                         sqldb::MakeArgs(Text(c)))
                  .has_value());
  LogCapture logs;
  tazuerr::Err e = s_.DeletefromChunkJournal({{Text(a)}, {Text(b)}, {Text(c)}});
  EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(e).rfind("Decreasing usecount for chunkid : " + Text(c) + " in chunk journal failed, ", 0), 0u)
      << Message(e);
  // The decrements of a and b ran before c failed and were undone with it, so both objects are
  // back at 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE usecount = 1"), 2);

  EXPECT_EQ(s_.DeletefromChunkJournal({}), nullptr);
  // An unknown chunk id matches no row and is no error, so it does not undo the others: a and b go
  // from 1 to 0.
  EXPECT_EQ(s_.DeletefromChunkJournal({{Text(a)}, {Text(b)}, {Text(NewUUID())}}), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE usecount = 0"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_chunk_journal"), 3);  // no row is deleted
}

TEST_F(ChunkJournal, CheckSumLookup) {
  UUID o = NewUUID(), c = NewUUID();
  AddObjectAndChunk(o, c, 2, "cafe");
  CheckSumMatch hit = s_.RetrieveObjectInfoByCheckSum(2, 1, "bucket", "cafe");
  EXPECT_EQ(hit.err, nullptr);
  EXPECT_FALSE(hit.NotFound);
  EXPECT_EQ(hit.ObjectID, o);
  EXPECT_EQ(hit.UseCount, 1);

  // A miss is an answer, not a failure: err stays null and NotFound is set. When the query itself
  // fails, as further down, err is set and NotFound stays false, so a caller has to check err
  // first.
  CheckSumMatch miss = s_.RetrieveObjectInfoByCheckSum(2, 1, "bucket", "beef");
  EXPECT_EQ(miss.err, nullptr);
  EXPECT_TRUE(miss.NotFound);
  EXPECT_TRUE(miss.ObjectID.is_nil());
  EXPECT_EQ(miss.UseCount, 0);

  ASSERT_TRUE(pool_->Exec("RENAME TABLE core_object_journal TO moved_away").has_value());
  CheckSumMatch broken = s_.RetrieveObjectInfoByCheckSum(2, 1, "bucket", "cafe");
  // The table gets its name back before the results are checked, so it is in place whatever they
  // turn out to be.
  ASSERT_TRUE(pool_->Exec("RENAME TABLE moved_away TO core_object_journal").has_value());
  EXPECT_EQ(CodeText(broken.err), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(broken.err), "Error fetching objectId for checksum: cafe");
  EXPECT_FALSE(broken.NotFound);
}

TEST_F(ChunkJournal, ChunkInfoForFileInOffsetOrder) {
  UUID a = NewChunk(1, "ha"), b = NewChunk(1, "hb"), c = NewChunk(1, "hc");
  UUID file = NewUUID();
  // The offsets are handed over as 200, 300, 100, so the order a, b, c below has to come from
  // sorting by offset and not from the order of insertion.
  ASSERT_EQ(s_.AddtoFileJournal(file, {{Text(b), 200}, {Text(c), 300}, {Text(a), 100}}), nullptr);
  FileChunkHashes got = s_.GetChunkInfoForFile(Text(file));
  ASSERT_EQ(got.err, nullptr) << tazuerr::Text(got.err);
  ASSERT_EQ(got.Chunks.size(), 3u);
  EXPECT_EQ(got.Chunks[0].ChunkID, Text(a));
  EXPECT_EQ(got.Chunks[0].Offset, 100);
  EXPECT_EQ(got.Chunks[0].Hash, "ha");
  EXPECT_EQ(got.Chunks[1].Hash, "hb");
  EXPECT_EQ(got.Chunks[2].Offset, 300);

  FileChunkHashes none = s_.GetChunkInfoForFile(Text(NewUUID()));
  EXPECT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.Chunks.empty());

  // A file row whose chunk row is gone (written before the key existed).
  UUID other = NewUUID();
  ASSERT_EQ(s_.AddtoFileJournal(other, {{Text(a), 1}}), nullptr);
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    // The setting belongs to the session. The transaction keeps these statements on one
    // connection, and the checks are switched on again before that connection can serve others.
    ASSERT_TRUE(tx->Exec("SET SESSION foreign_key_checks = 0").has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, 2)",
                         sqldb::MakeArgs(Text(other), Text(NewUUID())))
                    .has_value());
    ASSERT_TRUE(tx->Exec("SET SESSION foreign_key_checks = 1").has_value());
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  FileChunkHashes broken = s_.GetChunkInfoForFile(Text(other));
  EXPECT_EQ(CodeText(broken.err), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(broken.err).rfind("chunk Hash info retrieval error ", 0), 0u) << Message(broken.err);
  // The sound row has offset 1 and the broken one offset 2, so one chunk is read before the
  // failure and is returned beside the error.
  EXPECT_EQ(broken.Chunks.size(), 1u);
}

TEST(ChunkJournalText, SqlServerTexts) {
  EXPECT_EQ(detail::getCreateCoreChunkJournalQuery(DatastoreMSSQL),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') BEGIN CREATE "
            "TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time DATETIME NOT "
            "NULL DEFAULT GETDATE(), PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal "
            "(objectid) ON DELETE CASCADE, UNIQUE (objectid)) END");
  // SQL Server joins in an UPDATE through a FROM clause, where MySQL puts the join before SET, so
  // the statement cannot be shared.
  EXPECT_EQ(detail::getDecreaseUseCountQuery(DatastoreMSSQL),
            "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER JOIN "
            "core_chunk_journal CCJ ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ?");
  // GETDATE() stores local time, and the added difference turns it into UTC: on a server two hours
  // ahead it is -7200 seconds, so 14:00 reads as 12:00.
  EXPECT_NE(detail::getSelectChunkObjectTimeQuery(DatastoreMSSQL)
                .find("DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), CAST(core_chunk_journal.time as "
                      "datetime)), core_object_journal.size FROM"),
            std::string::npos);
  // The target zone is given as an offset because CONVERT_TZ answers NULL for a zone name when the
  // server's zone tables are not loaded.
  EXPECT_NE(detail::getSelectChunkObjectTimeQuery(DatastoreMySQL)
                .find("CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00')"),
            std::string::npos);
}

}  // namespace
}  // namespace tazusql::testing
