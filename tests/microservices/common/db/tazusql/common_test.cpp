#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "journal_fixture.h"

namespace tazusql::testing {
namespace {

using CrossJournal = JournalTest;

TEST_F(CrossJournal, ObjectAndChunkAreAddedTogetherOrNotAtAll) {
  UUID o = NewUUID(), c = NewUUID();
  ASSERT_EQ(s_.AddtoObjectandChunkJournal(c, o, 1, 1, "b", 10, "h", 3), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ? AND objectid = ?",
                  sqldb::MakeArgs(Text(c), Text(o))),
            1);
  UUID o2 = NewUUID();
  tazuerr::Err e = s_.AddtoObjectandChunkJournal(c, o2, 1, 1, "b", 10, "h", 3);  // the chunk id is taken
  EXPECT_EQ(CodeText(e), tazuerr::ErrAddingChunkFailed);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?", sqldb::MakeArgs(Text(o2))), 0);
  EXPECT_EQ(CodeText(s_.AddtoObjectandChunkJournal(NewUUID(), NewUUID(), 99, 1, "b", 10, "h", 3)),
            tazuerr::ErrDBAccessFailed);  // no such tier
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal"), 1);
}

TEST_F(CrossJournal, DeDupUpdateAndUseCounts) {
  UUID o = NewUUID(), c = NewUUID();
  AddObjectAndChunk(o, c);
  tazuerr::Err e = s_.UpdateObjectAndChunkJournalOnDeDup(o, NewUUID(), 4);  // the object has its chunk
  EXPECT_EQ(CodeText(e), tazuerr::ErrAddingChunkFailed);
  EXPECT_EQ(Count("SELECT usecount FROM core_object_journal WHERE objectid = ?", sqldb::MakeArgs(Text(o))), 1);

  UUID bare = NewUUID(), chunk = NewUUID();
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(s_.AddtoObjectJournalwithTx(*tx, bare, 1, 1, "b", 1, "h", 0), nullptr);
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  ASSERT_EQ(s_.UpdateObjectAndChunkJournalOnDeDup(bare, chunk, 3), nullptr);
  EXPECT_EQ(Count("SELECT usecount FROM core_object_journal WHERE objectid = ?", sqldb::MakeArgs(Text(bare))), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", sqldb::MakeArgs(Text(chunk))), 1);

  EXPECT_EQ(s_.UpdateUsageCountOnObject(NewUUID(), 5), nullptr);
  ASSERT_EQ(s_.UpdateUsageCountOnObject(o, 5), nullptr);
  EXPECT_EQ(Count("SELECT usecount FROM core_object_journal WHERE objectid = ?", sqldb::MakeArgs(Text(o))), 5);
}

TEST_F(CrossJournal, ObjectAndChunkDelete) {
  UUID o = NewUUID(), c = NewUUID();
  AddObjectAndChunk(o, c);
  EXPECT_EQ(s_.DeletefromObjectandChunkJournal(c, NewUUID()), nullptr);  // the chunk id alone deletes nothing
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_chunk_journal"), 1);
  ASSERT_EQ(s_.DeletefromObjectandChunkJournal(c, o), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_chunk_journal"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal"), 0);
}

class FileDelete : public CrossJournal {
 protected:
  void SetUp() override {
    CrossJournal::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chunk_ = NewChunk();
    ASSERT_EQ(s_.AddtoMetadataJournal(Text(file_), 1, "root", "f", true, "null"), nullptr);
    ASSERT_EQ(s_.AddtoFileJournal(file_, {{Text(chunk_), 0}, {Text(chunk_), 1}}), nullptr);
    ASSERT_EQ(s_.WatchFileForModify(Text(file_), std::chrono::system_clock::now()), nullptr);
  }
  int64_t Rows(const char* table) {
    return Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE fileid = ?", sqldb::MakeArgs(Text(file_)));
  }
  UUID file_ = NewUUID();
  UUID chunk_;
};

TEST_F(FileDelete, WhatTheFlagAndTheListSelect) {
  struct Case {
    const char* name;
    bool metadata;
    bool chunks;
    int64_t meta_left, monitor_left, file_left;
  } cases[] = {
      {"nothing", false, false, 1, 1, 2},
      {"file rows only", false, true, 1, 1, 0},
      {"everything", true, true, 0, 0, 0},
      {"again, nothing left to find", true, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<calmsg::FileChunkInfo> list;
    if (c.chunks) list.push_back({Text(chunk_), 0});
    ASSERT_EQ(s_.DeletefromAllJournals(Text(file_), list, c.metadata), nullptr) << c.name;
    EXPECT_EQ(Rows("core_metadata_journal"), c.meta_left) << c.name;
    EXPECT_EQ(Rows("file_status_monitor"), c.monitor_left) << c.name;
    EXPECT_EQ(Rows("core_file_journal"), c.file_left) << c.name;
  }
}

// The file rows cannot go: the metadata delete is undone with the
// transaction, the monitor mark (removed beside it) is gone.
TEST_F(FileDelete, FailureAfterTheMetadataDelete) {
  ASSERT_TRUE(pool_
                  ->Exec("CREATE TRIGGER refuse_file BEFORE DELETE ON core_file_journal FOR EACH ROW SIGNAL "
                         "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'")
                  .has_value());
  LogCapture logs;
  tazuerr::Err e = s_.DeletefromAllJournals(Text(file_), {{Text(chunk_), 0}}, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sqldb::SqlStateOf(e), "45000");
  EXPECT_EQ(logs.Find("error", "Deleting from file journal for fileid: " + Text(file_) + " failed, Err: ").size(), 1u);
  EXPECT_EQ(Rows("core_metadata_journal"), 1);
  EXPECT_EQ(Rows("file_status_monitor"), 0);
  EXPECT_EQ(Rows("core_file_journal"), 2);
}

// Tier 2 holds two files with chunks and marks, a directory, a file whose
// chunks come from two objects, a file row with no metadata entry, and an
// object nothing references. Tier 1 holds one file that must stay.
class TierPurge : public CrossJournal {
 protected:
  // Ids in key order: the directory (0), then the files 1 to 5.
  static UUID Id(int i) {
    UUID u{};
    u.data[15] = static_cast<uint8_t>(i);
    return u;
  }
  static std::string IdText(int i) { return Text(Id(i)); }

  void SetUp() override {
    CrossJournal::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(s_.AddtoMetadataJournal(IdText(0), 2, "root", "D", false, "null"), nullptr);
    for (int i = 1; i <= 5; ++i) {
      std::vector<calmsg::FileChunkInfo> list = {{Text(NewChunk(2)), 0}};
      if (i == 2) list.push_back({Text(NewChunk(2)), 1});
      ASSERT_EQ(s_.AddtoMetadataJournal(IdText(i), 2, IdText(0), "f", true, "null"), nullptr);
      ASSERT_EQ(s_.AddtoFileJournal(Id(i), list), nullptr);
      ASSERT_EQ(s_.WatchFileForModify(IdText(i), std::chrono::system_clock::now()), nullptr);
    }
    ASSERT_EQ(s_.AddtoFileJournal(NewUUID(), {{Text(NewChunk(2)), 0}}), nullptr);  // no metadata entry
    NewChunk(2);                                                                   // referenced by no file
    ASSERT_EQ(s_.AddtoMetadataJournal("keep", 1, "root", "keep", true, "null"), nullptr);
    ASSERT_EQ(s_.AddtoFileJournal(NewUUID(), {{Text(NewChunk(1)), 0}}), nullptr);
    ASSERT_EQ(s_.WatchFileForModify("keep", std::chrono::system_clock::now()), nullptr);
  }

  int64_t TierRows() {
    return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE source = 2") +
           Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 2") +
           Count("SELECT COUNT(*) FROM core_chunk_journal c JOIN core_object_journal o ON c.objectid = o.objectid "
                 "WHERE o.source = 2") +
           Count("SELECT COUNT(*) FROM core_file_journal f JOIN core_chunk_journal c ON f.chunkid = c.chunkid JOIN "
                 "core_object_journal o ON c.objectid = o.objectid WHERE o.source = 2") +
           Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid <> 'keep'");
  }
  void ExpectTierOneUntouched() {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE source = 1"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 1"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = 'keep'"), 1);
  }
  // A row elsewhere that references the entry keeps its delete from running.
  void RefuseMetadataDeleteOf(const std::string& id) {
    ASSERT_TRUE(pool_
                    ->Exec("CREATE TABLE pin (fileid VARCHAR(36) NOT NULL, FOREIGN KEY (fileid) REFERENCES "
                           "core_metadata_journal (fileid))")
                    .has_value());
    ASSERT_TRUE(pool_->Exec("INSERT INTO pin VALUES (?)", sqldb::MakeArgs(id)).has_value());
  }
};

TEST_F(TierPurge, LeavesNoRowOfTheTier) {
  ASSERT_GT(TierRows(), 0);
  ASSERT_EQ(s_.ForceDeleteFromAllJournals(2), nullptr);
  ASSERT_EQ(s_.ForceDeleteFromObjectJournal(2), nullptr);
  EXPECT_EQ(TierRows(), 0);
  ExpectTierOneUntouched();
}

// Three connections at most (a result set, a file's transaction, the monitor
// removal or a second result set): a pool of three must not stall.
TEST_F(TierPurge, RunsOnAPoolOfThreeConnections) {
  SqlDB small;
  small.db = db_->Open(3);
  ASSERT_NE(small.db, nullptr);
  ASSERT_EQ(small.ForceDeleteFromAllJournals(2), nullptr);
  ASSERT_EQ(small.ForceDeleteFromObjectJournal(2), nullptr);
  EXPECT_EQ(TierRows(), 0);
  (void)small.db->Close();
}

// The walks go by pages of ids: a tier of several pages (and a partial last
// page) leaves nothing, whatever other tiers' rows sit between its keys.
TEST_F(TierPurge, TierOfSeveralPagesIsCleared) {
  const int n = 2 * detail::kTierWalkPage + 7;
  for (const char* q :
       {"INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
        "usecount) SELECT CONCAT('00000001-0000-0000-0000-', LPAD(seq, 12, '0')), 2 - MOD(seq, 3) DIV 2, "
        "1, 'b', 1, 'h', 0, 1 FROM seq_1_to_%d",
        "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('00000002-0000-0000-0000-', "
        "LPAD(seq, 12, '0')), CONCAT('00000001-0000-0000-0000-', LPAD(seq, 12, '0')) FROM seq_1_to_%d",
        "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT "
        "CONCAT('00000003-0000-0000-0000-', LPAD(seq, 12, '0')), CONCAT('00000002-0000-0000-0000-', "
        "LPAD(seq, 12, '0')), 0 FROM seq_1_to_%d",
        "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) SELECT "
        "CONCAT('00000003-0000-0000-0000-', LPAD(seq, 12, '0')), 2 - MOD(seq, 3) DIV 2, 'root', 'f', 1, "
        "'{}' FROM seq_1_to_%d"}) {
    ASSERT_TRUE(pool_->Exec(gofmt::Sprintf(q, n)).has_value()) << q;
  }
  // MOD(seq, 3) = 2 belongs to tier 1.
  const int64_t other = n / 3 + (n % 3 == 2 ? 1 : 0);
  ASSERT_EQ(s_.ForceDeleteFromAllJournals(2), nullptr);
  ASSERT_EQ(s_.ForceDeleteFromObjectJournal(2), nullptr);
  EXPECT_EQ(TierRows(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE source = 1"), other + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 1"), other + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal"), other + 1);
}

TEST_F(TierPurge, FailureAtTheThirdFileKeepsTheFirstTwoDeleted) {
  RefuseMetadataDeleteOf(IdText(3));
  LogCapture logs;
  tazuerr::Err e = s_.ForceDeleteFromMetaDataAndFileJournals(2);
  EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed);
  const std::string want = "Deleting from metadata journal failed for file id " + IdText(3) + ", err: ";
  EXPECT_EQ(Message(e).rfind(want, 0), 0u) << Message(e);
  EXPECT_EQ(logs.Find("warning", want).size(), 1u);
  // The directory comes first in key order, then the files 1 and 2.
  for (int gone : {0, 1, 2}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(IdText(gone))), 0)
        << gone;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(IdText(gone))), 0)
        << gone;
  }
  for (int kept : {3, 4, 5}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(IdText(kept))), 1)
        << kept;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(IdText(kept))), 1)
        << kept;
  }
  // Marks go only after a file's metadata delete: the failing file keeps its.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", sqldb::MakeArgs(IdText(2))), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", sqldb::MakeArgs(IdText(3))), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", sqldb::MakeArgs(IdText(4))), 1);
}

// The first phase fails; the second still runs, and the purge reports the
// failure instead of success.
TEST_F(TierPurge, FirstPhaseFailureIsReported) {
  RefuseMetadataDeleteOf(IdText(3));
  LogCapture logs;
  tazuerr::Err e = s_.ForceDeleteFromAllJournals(2);
  EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(e).rfind("Deleting from metadata journal failed for file id " + IdText(3), 0), 0u) << Message(e);
  EXPECT_EQ(logs.Find("error", "Force delete from meta data and file journal failed with error ").size(), 1u);
  // The second phase took every file row of the tier's chunks and the objects.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE source = 2"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE source = 2"), 3);
}

// Commits of new files, marks, undos and a tier purge at the same time on
// the same tier and the same files: whatever wins, each file keeps all its
// rows or none, and an entry and its rows go together.
TEST_F(CrossJournal, ConcurrentCommitsMarksUndosAndAPurgeLeaveWholeFiles) {
  constexpr int kFiles = 80, kChunks = 3, kCommits = 40;
  struct File {
    UUID id;
    std::vector<calmsg::FileChunkInfo> chunks;
  };
  auto makeChunks = [&] {
    std::vector<calmsg::FileChunkInfo> list;
    for (int c = 0; c < kChunks; ++c) {
      UUID chunk = NewUUID();
      if (s_.AddtoObjectandChunkJournal(chunk, NewUUID(), 2, 1, "b", 10, "h", 0) == nullptr) {
        list.push_back({Text(chunk), c * 10});
      }
    }
    return list;
  };
  std::vector<File> files(kFiles);
  for (auto& f : files) {
    f.id = NewUUID();
    f.chunks = makeChunks();
    ASSERT_EQ(f.chunks.size(), static_cast<size_t>(kChunks));
    ASSERT_EQ(s_.AddtoMetadataJournal(Text(f.id), 2, "root", "f", true, "null"), nullptr);
    ASSERT_EQ(s_.AddtoFileJournal(f.id, f.chunks), nullptr);
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    ts.emplace_back([&] {  // commits of new files: the rows, then the entry
      for (int i = 0; i < kCommits; ++i) {
        UUID id = NewUUID();
        auto list = makeChunks();
        if (s_.AddtoFileJournal(id, list) == nullptr) {
          detail::IgnoreErr(s_.AddtoMetadataJournal(Text(id), 2, "root", "n", true, "null"));
        }
      }
    });
    ts.emplace_back([&, t] {  // marks and unmarks
      for (int i = t; i < kFiles; i += 2) {
        detail::IgnoreErr(s_.WatchFileForModify(Text(files[i].id), std::chrono::system_clock::now()));
        if (i % 3 == 0) detail::IgnoreErr(s_.UnWatchFileForModify(Text(files[i].id)));
      }
    });
    ts.emplace_back([&, t] {  // undos of every other file, from both ends
      for (int k = 0; k < kFiles / 2; ++k) {
        const File& f = files[t == 0 ? 2 * k : kFiles - 2 - 2 * k];
        detail::IgnoreErr(s_.DeletefromAllJournals(Text(f.id), f.chunks, true));
      }
    });
  }
  ts.emplace_back([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    detail::IgnoreErr(s_.ForceDeleteFromAllJournals(2));
  });
  for (auto& t : ts) t.join();

  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT fileid FROM core_file_journal GROUP BY fileid HAVING COUNT(*) <> " +
                  std::to_string(kChunks) + ") AS broken"),
            0);
  for (const auto& f : files) {
    const auto id = sqldb::MakeArgs(Text(f.id));
    const int64_t entry = Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", id);
    const int64_t rows = Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", id);
    EXPECT_TRUE((entry == 1 && rows == kChunks) || (entry == 0 && rows == 0))
        << Text(f.id) << ": entry " << entry << ", rows " << rows;
  }
  // What is left of the tier is whole too: a purge after the storm clears it.
  ASSERT_EQ(s_.ForceDeleteFromAllJournals(2), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE source = 2"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal"), 0);
}

// The pages of the tier walks in both dialects: key order, one page at most.
TEST(TierWalkTexts, PagesPerDialect) {
  EXPECT_EQ(detail::getFileIDPageOfTierQuery(DatastoreMySQL, true),
            "SELECT fileid FROM core_metadata_journal WHERE source = ? ORDER BY fileid LIMIT 1000");
  EXPECT_EQ(detail::getFileIDPageOfTierQuery(DatastoreMySQL, false),
            "SELECT fileid FROM core_metadata_journal WHERE source = ? AND fileid > ? ORDER BY fileid LIMIT 1000");
  EXPECT_EQ(detail::getFileIDPageOfTierQuery(DatastoreMSSQL, true),
            "SELECT TOP (1000) fileid FROM core_metadata_journal WHERE source = ? ORDER BY fileid");
  EXPECT_EQ(detail::getFileIDPageOfTierQuery(DatastoreMSSQL, false),
            "SELECT TOP (1000) fileid FROM core_metadata_journal WHERE source = ? AND fileid > ? ORDER BY fileid");
  const std::string join =
      "core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN core_object_journal "
      "ON core_chunk_journal.objectid=core_object_journal.objectid WHERE core_object_journal.source = ?";
  EXPECT_EQ(detail::getChunkObjectPageOfTierQuery(DatastoreMySQL, true),
            "SELECT " + join + " ORDER BY core_object_journal.objectid LIMIT 1000");
  EXPECT_EQ(
      detail::getChunkObjectPageOfTierQuery(DatastoreMySQL, false),
      "SELECT " + join + " AND core_object_journal.objectid > ? ORDER BY core_object_journal.objectid LIMIT 1000");
  EXPECT_EQ(detail::getChunkObjectPageOfTierQuery(DatastoreMSSQL, true),
            "SELECT TOP (1000) " + join + " ORDER BY core_object_journal.objectid");
  EXPECT_EQ(
      detail::getChunkObjectPageOfTierQuery(DatastoreMSSQL, false),
      "SELECT TOP (1000) " + join + " AND core_object_journal.objectid > ? ORDER BY core_object_journal.objectid");
}

TEST_F(CrossJournal, ObjectIdThatIsNoUUIDIsPassedOver) {
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) "
                         "VALUES ('not-a-uuid', 2, 1, 'b', 1, 'h', 1)")
                  .has_value());
  ASSERT_TRUE(
      pool_->Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('odd-chunk', 'not-a-uuid')").has_value());
  ASSERT_TRUE(pool_->Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('x', 'odd-chunk', 0)")
                  .has_value());
  UUID normal = NewChunk(2);
  ASSERT_EQ(s_.DeleteDanglingFiles(2), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal"), 0);  // found by the chunk's text
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE objectid = 'not-a-uuid'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", sqldb::MakeArgs(Text(normal))), 0);
}

// Rows the chunk walk cannot delete (objects whose ids are not UUIDs) stay
// behind; more than a page of them must not hold the walk: each page goes
// on from the last key of the one before. A walk that started every page at
// the beginning would read the same page of them forever.
TEST_F(CrossJournal, MoreThanAPageOfUndeletableObjectsEndsTheChunkWalk) {
  const int odd = detail::kTierWalkPage + 5;
  for (const char* q : {"INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
                        "usecount) SELECT CONCAT('0-odd-', LPAD(seq, 6, '0')), 2, 1, 'b', 1, 'h', 0, 1 FROM "
                        "seq_1_to_%d",
                        "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('0-oddc-', LPAD(seq, 6, "
                        "'0')), CONCAT('0-odd-', LPAD(seq, 6, '0')) FROM seq_1_to_%d"}) {
    ASSERT_TRUE(pool_->Exec(gofmt::Sprintf(q, odd)).has_value()) << q;
  }
  // Objects the walk deletes, after the odd ones in key order.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s_.AddtoFileJournal(NewUUID(), {{Text(NewChunk(2)), 0}}), nullptr);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM (SELECT objectid FROM core_object_journal ORDER BY objectid LIMIT " +
                  std::to_string(odd) + ") AS first WHERE objectid LIKE '0-odd-%'"),
            odd);

  // On a pool of its own, which the test closes to end a walk that runs on.
  SqlDB walker;
  walker.dbType = DatastoreMySQL;
  walker.db = db_->Open();
  ASSERT_NE(walker.db, nullptr);
  std::promise<tazuerr::Err> done;
  std::future<tazuerr::Err> result = done.get_future();
  std::thread walk([&] { done.set_value(walker.DeleteDanglingFiles(2)); });
  // A walk that starts every page at the beginning never ends, so the bound
  // need only outlast a busy machine: the walk took 0.4 to 0.8 s alone, 1.4
  // to 1.8 s with six of these tests at once, and over 4 s with the whole
  // suite running beside builds.
  const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) (void)walker.db->Close();
  walk.join();
  ASSERT_TRUE(ended) << "the walk still ran after 20 s";
  EXPECT_EQ(result.get(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal"), odd);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_object_journal WHERE objectid NOT LIKE '0-odd-%'"), 0);
  (void)walker.db->Close();
}

TEST_F(CrossJournal, EmptyTierSucceeds) {
  LogCapture logs;
  EXPECT_EQ(s_.ForceDeleteFromAllJournals(3), nullptr);
  EXPECT_TRUE(logs.Find("error", "").empty());
}

// Waits until a session on the test's own database waits for a row lock. The
// server fills INNODB_TRX afresh only when it was not read for 100 ms.
void AwaitLockWait(sqldb::DB& db, const std::string& database) {
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int64_t n = 0;
    ASSERT_EQ(db.QueryRow("SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST "
                          "p ON p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = ?",
                          sqldb::MakeArgs(database))
                  .Scan(&n),
              nullptr);
    if (n > 0) return;
  }
  FAIL() << "no session came to wait for a lock";
}

// A write of several rows that loses a real deadlock: a heavier transaction
// of another session holds a row the write needs next and then asks for one
// the write holds, and InnoDB rolls the lighter write back (1213). The write
// runs again once the other has committed, and its rows are all there.
TEST_F(CrossJournal, AWriteRolledBackByADeadlockRunsAgain) {
  ASSERT_TRUE(pool_->Exec("CREATE TABLE heavy (id INT PRIMARY KEY, v INT)").has_value());
  ASSERT_TRUE(pool_->Exec("INSERT INTO heavy SELECT seq, 0 FROM seq_1_to_200").has_value());
  const std::string c1 = Text(NewChunk()), c2 = Text(NewChunk());
  const UUID committed = NewUUID(), undone = NewUUID();
  auto rows = [&](const char* table, const UUID& file) {
    return Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE fileid = ?", sqldb::MakeArgs(Text(file)));
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    // The other session's two locks: the one the write waits for, then the
    // one that closes the cycle.
    std::string wait_for, close_cycle;
    std::function<tazuerr::Err()> write;
    std::function<void()> check;
  };
  const Case cases[] = {
      // Each row's foreign key check locks its chunk's row: the commit holds
      // the first chunk's and waits for the second's.
      {"a commit of two chunks", [] {},
       "SELECT chunkid FROM core_chunk_journal WHERE chunkid = '" + c2 + "' FOR UPDATE",
       "SELECT chunkid FROM core_chunk_journal WHERE chunkid = '" + c1 + "' FOR UPDATE",
       [&] {
         return s_.AddtoFileJournal(committed, {{c1, 0}, {c2, 1}});
       },
       [&] {
         EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ? AND ((chunkid = ? AND chunkoffset = "
                         "0) OR (chunkid = ? AND chunkoffset = 1))",
                         sqldb::MakeArgs(Text(committed), c1, c2)),
                   2);
         EXPECT_EQ(rows("core_file_journal", committed), 2);
       }},
      // The undo of a commit holds the file's metadata row and waits for its
      // file rows.
      {"an undo",
       [&] {
         ASSERT_EQ(s_.AddtoMetadataJournal(Text(undone), 1, "root", "f", true, "null"), nullptr);
         ASSERT_EQ(s_.AddtoFileJournal(undone, {{c1, 0}, {c2, 1}}), nullptr);
       },
       "SELECT fileid FROM core_file_journal WHERE fileid = '" + Text(undone) + "' FOR UPDATE",
       "SELECT fileid FROM core_metadata_journal WHERE fileid = '" + Text(undone) + "' FOR UPDATE",
       [&] {
         tazusql::FileDelete r = s_.DeletefromAllJournalsOfFile(Text(undone), true);
         EXPECT_EQ(r.list, nullptr) << tazuerr::Text(r.list);
         return r.del;
       },
       [&] {
         EXPECT_EQ(rows("core_file_journal", undone), 0);
         EXPECT_EQ(rows("core_metadata_journal", undone), 0);
         EXPECT_EQ(rows("core_file_journal", committed), 2);
       }},
  };
  auto other = db_->Open(1);
  for (const Case& c : cases) {
    c.setup();
    auto heavy = other->Begin();
    ASSERT_TRUE(heavy.has_value());
    ASSERT_TRUE(heavy->Exec("UPDATE heavy SET v = v + 1").has_value());
    ASSERT_TRUE(heavy->Exec(c.wait_for).has_value()) << c.name;
    LogCapture logs;
    auto write = std::async(std::launch::async, c.write);
    AwaitLockWait(*pool_, db_->Name());
    auto closing = heavy->Exec(c.close_cycle);
    EXPECT_TRUE(closing.has_value()) << c.name << ": " << tazuerr::Text(closing.error());
    ASSERT_EQ(heavy->Commit(), nullptr);
    tazuerr::Err e = write.get();
    EXPECT_EQ(e, nullptr) << c.name << ": " << tazuerr::Text(e);
    // The write did lose the deadlock: its failed run left its line.
    bool rolled_back = false;
    for (const auto& l : logs.Lines()) rolled_back = rolled_back || l.find("1213") != std::string::npos;
    EXPECT_TRUE(rolled_back) << c.name << ": no run was rolled back";
    c.check();
  }
}

}  // namespace
}  // namespace tazusql::testing
