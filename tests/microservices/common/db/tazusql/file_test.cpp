/*
 * Runs the file journal of the SQL store against a live database and checks the rows it leaves
 * behind. Most tests write chunk lists through s_ and then look at the result twice: through the
 * store's own readers, and with plain SQL counts that do not go through the journal's code. The
 * migration tests stop the journals, put a hand-made core_file_journal in place and start them
 * again, in that order, so that the start meets the old table as it would on an upgraded host. The
 * last test needs no database and compares the query texts built for the two SQL dialects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "journal_fixture.h"

namespace tazusql::testing {
namespace {

using FileJournal = JournalTest;

// Takes the list by value, so the caller's copy keeps its order. std::sort is not stable: entries
// with equal offsets could come out either way round, which is why the compared lists use a
// different offset for each entry.
std::vector<calmsg::FileChunkInfo> Sorted(std::vector<calmsg::FileChunkInfo> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  return v;
}

// Compares position by position, so both lists must already be in the same order. The size check
// comes first because the loop bound is a.size() and b[i] would otherwise run past a shorter b.
bool Same(const std::vector<calmsg::FileChunkInfo>& a, const std::vector<calmsg::FileChunkInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ChunkID != b[i].ChunkID || a[i].Offset != b[i].Offset) return false;
  }
  return true;
}

// Each way of storing a list (one insert; multi-row inserts of every batch
// size in a transaction, the last batch of 64 rows and what follows it)
// stores it whole, and a bad last chunk leaves no row of the list.
TEST_F(FileJournal, ListsOfEverySizeAreStoredWholeOrNotAtAll) {
  // Measured in batches of 64 rows, 64 fits exactly, 65 leaves 1 row over, 127 leaves 63, and 200
  // makes three batches with 8 over. Size 0 must succeed too and read back as an empty list rather
  // than as an error.
  for (size_t n : {0, 1, 2, 5, 6, 9, 64, 65, 127, 200}) {
    std::vector<calmsg::FileChunkInfo> list;
    // Offsets rise with i (the last of 200 entries is at 199 * 1024 = 203776), so the list is
    // already in the order Sorted gives the rows read back.
    for (size_t i = 0; i < n; ++i) list.push_back({Text(NewChunk()), static_cast<int64_t>(i) * 1024});
    UUID file = NewUUID();
    ASSERT_EQ(s_.AddtoFileJournal(file, list), nullptr) << n;
    auto got = s_.RetrievefromFileJournal(Text(file));
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_TRUE(Same(Sorted(*got), list)) << n;
    // An empty list has no last entry to spoil, and back() on it would be undefined.
    if (n == 0) continue;

    list.back().ChunkID = Text(NewUUID());  // no chunk row: the foreign key refuses it
    // A fresh file id, so the count below sees only rows of the refused call and not those stored
    // just before. For n = 1 the bad chunk is the whole list; for larger n good entries come ahead
    // of it, and a count of 0 shows that they were not kept either.
    UUID bad = NewUUID();
    // Created anew in each round, so exactly one failure line is expected per refused list,
    // however many rows the list had.
    LogCapture logs;
    tazuerr::Err e = s_.AddtoFileJournal(bad, list);
    EXPECT_NE(e, nullptr) << n;
    EXPECT_FALSE(sqldb::SqlStateOf(e).empty()) << "the driver's error, unwrapped: " << tazuerr::Text(e);
    EXPECT_EQ(logs.Find("error", "One of the new entry insertion into core_file_journal failed, ").size(), 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(Text(bad))), 0) << n;
  }
}

TEST_F(FileJournal, FileIdIsCanonicalLowerCaseText) {
  UUID file;
  // 0xAB gives a hex text made of letters only. An id with nothing but digits would look the same
  // in upper and lower case and prove nothing.
  std::fill(file.begin(), file.end(), 0xAB);
  ASSERT_EQ(s_.AddtoFileJournal(file, {{Text(NewChunk()), 0}}), nullptr);
  // BINARY makes the comparison byte for byte. Under a collation that ignores case, an upper-case
  // id would match this text as well.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM core_file_journal WHERE BINARY fileid = 'abababab-abab-abab-abab-abababababab'"), 1);
}

TEST_F(FileJournal, OffsetOutsideTheColumnIsRefusedBeforeWriting) {
  // One past each end of a signed 32-bit INT column, whose range is -2147483648 to 2147483647.
  for (int64_t off : {int64_t{2147483648LL}, int64_t{-2147483649LL}}) {
    for (size_t n : {1, 3, 7}) {
      std::vector<calmsg::FileChunkInfo> list;
      for (size_t i = 0; i < n; ++i) list.push_back({Text(NewChunk()), static_cast<int64_t>(i)});
      // The bad offset goes in the first entry and the others stay valid, so for sizes 3 and 7 a
      // count of 0 also shows that the good entries after it were not written.
      list.front().Offset = off;
      UUID file = NewUUID();
      tazuerr::Err e = s_.AddtoFileJournal(file, list);
      // The code has to be the one for invalid input, which tells this refusal from a database
      // error.
      EXPECT_EQ(CodeText(e), tazuerr::ErrInvalidInput) << off << " " << n;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(Text(file))), 0);
    }
  }
  // The two limits themselves are valid offsets, and both rows must be stored.
  UUID file = NewUUID();
  ASSERT_EQ(s_.AddtoFileJournal(file, {{Text(NewChunk()), 2147483647}, {Text(NewChunk()), -2147483648LL}}), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(Text(file))), 2);
}

TEST_F(FileJournal, TimestampIsTheServersNineteenCharacterText) {
  // Two rows share the file id, yet the timestamp call gives back a single text.
  UUID file = NewUUID();
  ASSERT_EQ(s_.AddtoFileJournal(file, {{Text(NewChunk()), 0}, {Text(NewChunk()), 1}}), nullptr);
  LogCapture logs;
  auto t = s_.RetrieveFileTimestamp(Text(file));
  ASSERT_TRUE(t.has_value()) << tazuerr::Text(t.error());
  // regex_match has to cover the whole string: 10 characters of date, a space and 8 of time make
  // 19, so a fraction of a second or a zone suffix would fail.
  EXPECT_TRUE(std::regex_match(*t, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << *t;
  EXPECT_EQ(logs.Find("info", "Time: " + *t).size(), 1u);

  // For these two readers an unknown file is not an error: the timestamp comes back as an empty
  // string and the chunk list as an empty vector. Callers have to test for the empty value.
  auto none = s_.RetrieveFileTimestamp(Text(NewUUID()));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  auto empty = s_.RetrievefromFileJournal(Text(NewUUID()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileJournal, FileDetailsGiveTheTimeTextAndZero) {
  UUID file = NewUUID();
  ASSERT_EQ(s_.AddtoFileJournal(file, {{Text(NewChunk()), 0}}), nullptr);
  auto d = s_.RetrieveFileDetails(Text(file));
  ASSERT_TRUE(d.has_value()) << tazuerr::Text(d.error());
  EXPECT_EQ(d->Time.size(), 19u) << d->Time;
  EXPECT_EQ(d->Value, 0);
  // Unlike RetrieveFileTimestamp, this call turns a missing row into a database access error that
  // carries the driver's "no rows" text.
  auto none = s_.RetrieveFileDetails(Text(NewUUID()));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(CodeText(none.error()), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(none.error()), "File retrieval error sql: no rows in result set");
}

TEST_F(FileJournal, DeleteDanglingAndCount) {
  UUID c = NewChunk();
  UUID file = NewUUID(), other = NewUUID();
  // The same chunk is put into one file twice, at offsets 0 and 10, to see how the lookup by chunk
  // treats repeats.
  ASSERT_EQ(s_.AddtoFileJournal(file, {{Text(c), 0}, {Text(c), 10}}), nullptr);
  ASSERT_EQ(s_.AddtoFileJournal(other, {{Text(NewChunk()), 0}}), nullptr);
  auto rows = s_.GetDanglingFilesFromFileJournal(Text(c));
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  while (rows->Next()) {
    std::string id;
    ASSERT_EQ(rows->Scan(&id), nullptr);
    ids.push_back(id);
  }
  EXPECT_EQ(rows->Close(), nullptr);
  // The lookup returns one id per journal row, not per file: file appears twice and other, which
  // uses a different chunk, does not appear.
  EXPECT_EQ(ids, (std::vector<std::string>{Text(file), Text(file)}));
  auto n = s_.GetCountFromFileJournal();
  ASSERT_TRUE(n.has_value());
  // Rows are counted, not files: 2 for file and 1 for other.
  EXPECT_EQ(*n, 3u);

  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.has_value());
  // Deleting a file id with no rows is a success and leaves the transaction usable for the next
  // delete.
  EXPECT_EQ(s_.DeletefromFileJournalwithTx(Text(NewUUID()), *tx), nullptr);
  EXPECT_EQ(s_.DeletefromFileJournalwithTx(Text(file), *tx), nullptr);
  ASSERT_EQ(tx->Commit(), nullptr);
  // The count is not given the transaction, so it is taken after the commit. Of 3 rows the delete
  // removed 2.
  n = s_.GetCountFromFileJournal();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
}

// Reads the ON DELETE rule of the journal's foreign key from the catalog. DATABASE() is the
// current database of the handle passed in, so the same text serves pool_ and a second database.
// The caller must make sure that the table has its key, as a query without a row fails the
// expectation.
std::string DeleteRule(sqldb::DB& db) {
  std::string rule;
  EXPECT_EQ(db.QueryRow("SELECT DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                        "CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = 'core_file_journal'")
                .Scan(&rule),
            nullptr);
  return rule;
}

// The doubled backtick stands for one, so the key is called odd`name. A migration that put the
// name back into a DROP without quoting it again would send a broken statement. core_chunk_journal
// must exist before this runs, since the key refers to it.
const char kOldLayout[] =
    "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, `offset` INT NOT "
    "NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, CONSTRAINT `odd``name` FOREIGN KEY (chunkid) "
    "REFERENCES core_chunk_journal (chunkid) ON DELETE CASCADE)";

// The old layout: column offset and a cascading key (here with a name that
// needs quoting). A start migrates it; the next start changes nothing.
TEST_F(FileJournal, OldLayoutIsMigrated) {
  StopJournals();
  ASSERT_TRUE(pool_->Exec("DROP TABLE core_file_journal").has_value());
  ASSERT_TRUE(pool_->Exec(kOldLayout).has_value());
  // A row written in the old form, so the test also sees whether the data survives: 42 goes in
  // under the column offset and must come out through the store's reader after the migration.
  UUID c = NewChunk(), file = NewUUID();
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO core_file_journal (fileid, chunkid, `offset`) VALUES (?, ?, 42)",
                         sqldb::MakeArgs(Text(file), Text(c)))
                  .has_value());
  {
    // The block ends this capture before the second start, whose own capture must not contain the
    // lines of the first.
    LogCapture logs;
    ASSERT_EQ(StartJournals(), nullptr);
    EXPECT_EQ(logs.Find("debug", "Constraint to drop be dropped odd`name").size(), 1u);
  }
  // With RESTRICT, deleting a chunk that a file still uses is refused; under the old CASCADE it
  // would have removed the file's rows without a word.
  EXPECT_EQ(DeleteRule(*pool_), "RESTRICT");
  auto got = s_.RetrievefromFileJournal(Text(file));
  ASSERT_TRUE(got.has_value()) << tazuerr::Text(got.error());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).Offset, 42);

  StopJournals();
  LogCapture logs;
  ASSERT_EQ(StartJournals(), nullptr);
  EXPECT_TRUE(logs.Find("debug", "Constraint to drop be dropped").empty());
  // The second start still tries to rename the column. The statement fails because the column
  // already has its new name, and the start logs that at debug level and carries on.
  EXPECT_EQ(
      logs.Find("debug", "Alter File journal offset chunk failed, maybe column has been already altered, ").size(), 1u);
}

// A start cut short between the swap's two statements leaves the table with
// no key to the chunk journal at all: each later start adds the plain key,
// on the older layout (column offset) and the current one alike, and the
// start after that adds no second one. The key between tables of these names
// in another database on the server does not count.
TEST_F(FileJournal, AMissingChunkKeyIsAddedAtEveryStart) {
  struct Case {
    const char* name;
    const char* create;
  } cases[] = {
      {"older layout, cascading key dropped",
       "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, `offset` INT NOT "
       "NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"},
      {"current layout without its key",
       "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT "
       "NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, INDEX ic_file (chunkid), INDEX if_file "
       "(fileid))"},
  };
  // Counts only keys from the file journal to the chunk journal in the pool's current database.
  const std::string keys =
      "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'core_file_journal' AND REFERENCED_TABLE_NAME = 'core_chunk_journal'";
  // Another database of the test's own with the two tables and the key
  // between them; dropped when the test ends.
  std::string err;
  // These two tables and their key bear the same names as the store's own. A check that forgot to
  // filter by database would find this key and conclude that nothing was missing.
  auto other = testsupport::TestDatabase::Create(*rig_, "fk", &err);
  ASSERT_NE(other, nullptr) << err;
  {
    auto odb = other->Open();
    ASSERT_NE(odb, nullptr);
    ASSERT_TRUE(odb->Exec("CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL PRIMARY KEY)").has_value());
    ASSERT_TRUE(odb->Exec("CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT "
                          "NULL, FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid))")
                    .has_value());
    (void)odb->Close();
  }
  // The catalog shows this pool's account the other database's key.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ? AND "
                  "TABLE_NAME = 'core_file_journal' AND REFERENCED_TABLE_NAME = 'core_chunk_journal'",
                  sqldb::MakeArgs(other->Name())),
            1);
  for (const Case& c : cases) {
    StopJournals();
    ASSERT_TRUE(pool_->Exec("DROP TABLE core_file_journal").has_value()) << c.name;
    ASSERT_TRUE(pool_->Exec(c.create).has_value()) << c.name;
    // Zero before the start proves that the single key found afterwards is the start's own work.
    ASSERT_EQ(Count(keys), 0) << c.name;
    ASSERT_EQ(StartJournals(), nullptr) << c.name;
    EXPECT_EQ(Count(keys), 1) << c.name;
    EXPECT_EQ(DeleteRule(*pool_), "RESTRICT") << c.name;
    // The key refuses a chunk the chunk journal does not hold.
    EXPECT_NE(s_.AddtoFileJournal(NewUUID(), {{Text(NewUUID()), 0}}), nullptr) << c.name;
    // A second start on the repaired table must recognise the key it added, so the count stays at
    // 1 instead of growing by one per start.
    StopJournals();
    ASSERT_EQ(StartJournals(), nullptr) << c.name;
    EXPECT_EQ(Count(keys), 1) << c.name;
  }
}

// A cascading core_file_journal of another database on the same server is
// none of this store's business.
TEST_F(FileJournal, OtherDatabasesAreNotLookedAt) {
  std::string err;
  auto other = testsupport::TestDatabase::Create(*rig_, "o", &err);
  ASSERT_NE(other, nullptr) << err;
  auto odb = other->Open();
  ASSERT_NE(odb, nullptr);
  ASSERT_TRUE(odb->Exec("CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL PRIMARY KEY)").has_value());
  ASSERT_TRUE(odb->Exec(kOldLayout).has_value());
  // The restart comes after the other table exists, so that the lookup for cascading keys has a
  // chance to see it.
  StopJournals();
  LogCapture logs;
  ASSERT_EQ(StartJournals(), nullptr);
  EXPECT_TRUE(logs.Find("debug", "Constraint to drop").empty());
  // The foreign table keeps its cascading key, while the store's own key is still the plain one.
  EXPECT_EQ(DeleteRule(*odb), "CASCADE");
  EXPECT_EQ(DeleteRule(*pool_), "RESTRICT");
  (void)odb->Close();
}

TEST_F(FileJournal, ClosedStatementsFailWithoutCrashing) {
  StopJournals();
  auto got = s_.RetrievefromFileJournal(Text(NewUUID()));
  EXPECT_FALSE(got.has_value());
  auto t = s_.RetrieveFileTimestamp(Text(NewUUID()));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(CodeText(t.error()), tazuerr::ErrDBAccessFailed);
  // Starting again shows that a stop is not final, and leaves the fixture with running journals,
  // as the test found it.
  ASSERT_EQ(StartJournals(), nullptr);
}

TEST(FileJournalText, SqlServerTexts) {
  EXPECT_EQ(detail::getCreateCoreFileJournalQuery(DatastoreMSSQL),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') BEGIN CREATE TABLE "
            "core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, "
            "time DATETIME NOT NULL DEFAULT GETDATE(), FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
            "(chunkid))END");
  EXPECT_EQ(detail::getCreateCoreFileMonitorQuery(DatastoreMSSQL),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN CREATE "
            "TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL, ttl DATETIME NOT NULL,UNIQUE (fileid)) END");
  EXPECT_EQ(detail::getTimeFromFileJournal(DatastoreMSSQL),
            "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?");
  // The time is converted from UTC to the server's global zone, so the text follows the server's
  // local time rather than that of the session.
  EXPECT_EQ(detail::getTimeFromFileJournal(DatastoreMySQL),
            "SELECT CONVERT_TZ(time, '+00:00', @@global.time_zone) FROM core_file_journal  WHERE fileid = ?");
  EXPECT_EQ(detail::getAlterCoreFileJournalOffsetQuery(DatastoreMSSQL),
            "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'");
  // Inside brackets SQL Server reads ]] as one closing bracket, so the whole odd text remains a
  // single identifier and the DROP TABLE in it is not run as a statement. The MySQL form below
  // does the same by doubling the backtick.
  EXPECT_EQ(detail::getAlterCoreFileJournalDropQuery(DatastoreMSSQL, "FK__x]; DROP TABLE y--"),
            "ALTER TABLE core_file_journal DROP CONSTRAINT [FK__x]]; DROP TABLE y--]");
  EXPECT_EQ(detail::getAlterCoreFileJournalDropQuery(DatastoreMySQL, "a`b"),
            "ALTER TABLE core_file_journal DROP FOREIGN KEY `a``b`");
  // The lookups must name the current database in both dialects; this is what keeps same-named
  // tables in other databases out of the migration.
  EXPECT_NE(detail::getFileJournalCascadeLookupQuery(DatastoreMSSQL).find("tab.TABLE_CATALOG=DB_NAME()"),
            std::string::npos);
  EXPECT_NE(detail::getFileJournalCascadeLookupQuery(DatastoreMySQL).find("tab.TABLE_SCHEMA=DATABASE()"),
            std::string::npos);
}

}  // namespace
}  // namespace tazusql::testing
