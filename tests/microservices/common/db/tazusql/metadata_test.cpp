/*
 * Drives the metadata journal and the file status monitor of the store handle s_ against a real
 * database, then pins the SQL Server query texts without one. Tests write through the store's own
 * calls, or with raw SQL through pool_ where the store would not produce the wanted row, and read
 * back through the store or with Count. Failures are checked by code, by message and sometimes by
 * the nested cause. The journals must be started before an operation can succeed, so the tests
 * that stop them expect access errors instead of crashes. PathWalk adds a small directory tree for
 * the walk from an entry up to its top.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "journal_fixture.h"

namespace tazusql::testing {
namespace {

using MetadataJournal = JournalTest;
using std::chrono::minutes;
using std::chrono::seconds;

TEST_F(MetadataJournal, InsertThenReadBack) {
  // The first document carries a number that needs more than a signed 64-bit integer, and the
  // second is the JSON text null, which stands for having no document.
  struct Case {
    const char* id;
    bool isfile;
    const char* doc;
  } cases[] = {{"f1", true, R"({"a":"x","n":12345678901234567890})"}, {"d1", false, "null"}};
  for (const auto& c : cases) {
    ASSERT_EQ(s_.AddtoMetadataJournal(c.id, 1, "root", std::string("name-") + c.id, c.isfile, c.doc), nullptr);
    // Reads the column directly, so a flag that was written and read with the same mistake would
    // still be noticed.
    EXPECT_EQ(Count("SELECT isfile FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(c.id)),
              c.isfile ? 1 : 0);
    calmsg::MetadataInfo m;
    m.FileID = c.id;
    ASSERT_EQ(s_.RetrievefromMetadataJournal(m), nullptr);
    EXPECT_EQ(m.Source, 1u);
    EXPECT_EQ(m.ParentID, "root");
    EXPECT_EQ(m.Name, std::string("name-") + c.id);
    EXPECT_EQ(m.Isfile, c.isfile);
    // Comparing with isfile works here because the file is the case with a document. What empties
    // the optional is the stored text null, not the directory flag.
    EXPECT_EQ(m.Metadata.has_value(), c.isfile);
    if (m.Metadata) {
      const auto& v = m.Metadata->Value();
      EXPECT_EQ(v.at("a"), "x");
      // 12345678901234567890 lies above 9223372036854775807 but would still fit an unsigned 64-bit
      // integer. It is nevertheless expected as a floating-point value, so large integers come
      // back with the precision of a double.
      EXPECT_TRUE(v.at("n").is_number_float());
      EXPECT_DOUBLE_EQ(v.at("n").get<double>(), 12345678901234567890.0);
    }
  }
}

TEST_F(MetadataJournal, RefusedInsertsLeaveTheEntry) {
  ASSERT_EQ(s_.AddtoMetadataJournal("f1", 1, "root", "first", true, "{}"), nullptr);
  // Two separate reasons for refusal: tier 1 repeats the id f1, while tier 99 comes with the
  // unused id f2, so that its failure cannot be blamed on a duplicate.
  for (uint32_t tier : {1u, 99u}) {
    tazuerr::Err e = s_.AddtoMetadataJournal(tier == 1 ? "f1" : "f2", tier, "root", "second", true, "{}");
    EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed) << tier;
    // rfind with start position 0 can match at the beginning alone, which makes this a prefix
    // test. The text after the comma comes from the database and is left open.
    EXPECT_EQ(Message(e).rfind("New entry insertion into metadata journal failed, ", 0), 0u);
  }
  calmsg::MetadataInfo m;
  m.FileID = "f1";
  ASSERT_EQ(s_.RetrievefromMetadataJournal(m), nullptr);
  // The refused duplicate must not act as an update: the name is still first, not second.
  EXPECT_EQ(m.Name, "first");
}

TEST_F(MetadataJournal, FailedReads) {
  calmsg::MetadataInfo m;
  m.FileID = "nope";
  tazuerr::Err e = s_.RetrievefromMetadataJournal(m);
  EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(e).rfind("Metadata journal retrieval error, ", 0), 0u);
  ASSERT_NE(Causes(e), nullptr);
  ASSERT_EQ(Causes(e)->size(), 1u);
  // A missing row has the same code as other access failures. The nested cause is what lets a
  // caller tell the two apart.
  EXPECT_TRUE(sqldb::IsNoRows(Causes(e)->at(0)));

  // The first two texts are valid JSON but not objects, the third is not JSON at all; the three
  // must fail in the same way. REPLACE lets the loop reuse the id bad, and the row is written with
  // raw SQL so that the text reaches the column as it stands.
  for (const char* doc : {"[1,2]", "\"text\"", "{broken"}) {
    ASSERT_TRUE(pool_
                    ->Exec("REPLACE INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
                           "VALUES ('bad', 1, 'root', 'n', 1, ?)",
                           sqldb::MakeArgs(doc))
                    .has_value());
    calmsg::MetadataInfo b;
    b.FileID = "bad";
    tazuerr::Err be = s_.RetrievefromMetadataJournal(b);
    EXPECT_EQ(CodeText(be), tazuerr::ErrDBAccessFailed) << doc;
    ASSERT_NE(Causes(be), nullptr);
    ASSERT_EQ(Causes(be)->size(), 1u);
    // The outer error says that the read failed, the inner one that decoding was the reason. A
    // caller looking just at the outer code cannot distinguish a bad document from a missing row.
    EXPECT_EQ(CodeText(Causes(be)->at(0)), tazuerr::ErrUnmarshallingFailed) << doc;
    EXPECT_EQ(b.Name, "n");  // fields read before the failure stay
  }
  tazuerr::Err ce = s_.CheckFileIDfromMetadataJournal("nope");
  EXPECT_EQ(CodeText(ce), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(ce), "Fileid nope not found");
  // The row still holds the broken document of the last round. The existence check succeeds
  // because it does not depend on the document being readable.
  EXPECT_EQ(s_.CheckFileIDfromMetadataJournal("bad"), nullptr);
}

// The column is a small integer and can hold more than a bool. Values other than 0 and 1 must be
// refused, not read as true: 2 and -1 both end in an error.
TEST_F(MetadataJournal, FileFlagIsOneOrZero) {
  struct Case {
    int flag;
    bool ok;
    bool isfile;
  } cases[] = {{0, true, false}, {1, true, true}, {2, false, false}, {-1, false, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pool_
                    ->Exec("REPLACE INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
                           "VALUES ('flag', 1, 'root', 'n', ?, '{}')",
                           sqldb::MakeArgs(int64_t{c.flag}))
                    .has_value());
    calmsg::MetadataInfo m;
    m.FileID = "flag";
    // Starts from the opposite of the expected flag, so a read that leaves the field untouched
    // fails the comparison below.
    m.Isfile = !c.isfile;
    tazuerr::Err e = s_.RetrievefromMetadataJournal(m);
    if (c.ok) {
      ASSERT_EQ(e, nullptr) << c.flag;
      EXPECT_EQ(m.Isfile, c.isfile) << c.flag;
      continue;
    }
    EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed) << c.flag;
    EXPECT_EQ(Message(e).rfind("Metadata journal retrieval error, ", 0), 0u) << c.flag;
    // The message has to name the column, since the code and the prefix are the same as for a
    // missing row.
    EXPECT_NE(Message(e).find("isfile"), std::string::npos) << Message(e);
  }
}

// Decoding and encoding again must keep the sign of zero, also inside nested arrays and objects,
// while a plain 0 stays unsigned. -0.0 loses its fraction and is written as -0. 1e-320 is smaller
// than the smallest normal double, about 2.2e-308, and must neither become 0 nor be refused as out
// of range.
TEST_F(MetadataJournal, DocumentsReadBackAsStored) {
  struct Case {
    const char* stored;
    const char* read;
  } cases[] = {
      {R"({"neg":-0})", R"({"neg":-0})"},
      {R"({"z":0})", R"({"z":0})"},
      {R"({"f":-0.0})", R"({"f":-0})"},
      {R"({"t":1e-320})", R"({"t":1e-320})"},
      {R"({"a":[-0,0,{"b":-0}]})", R"({"a":[-0,0,{"b":-0}]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pool_
                    ->Exec("REPLACE INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
                           "VALUES ('doc', 1, 'root', 'n', 1, ?)",
                           sqldb::MakeArgs(c.stored))
                    .has_value());
    calmsg::MetadataInfo m;
    m.FileID = "doc";
    ASSERT_EQ(s_.RetrievefromMetadataJournal(m), nullptr) << c.stored;
    ASSERT_TRUE(m.Metadata.has_value()) << c.stored;
    EXPECT_EQ(calmsg::MarshalDocument(m.Metadata), c.read) << c.stored;
  }
}

TEST_F(MetadataJournal, UpdateMoveAndDelete) {
  ASSERT_EQ(s_.AddtoMetadataJournal("f1", 1, "root", "a", true, "{}"), nullptr);
  ASSERT_EQ(s_.UpdateMetadataJournal("f1", 2, "p", "b", false, R"({"k":1})"), nullptr);
  // Updating an id without a row counts as success. A caller that needs to know whether the entry
  // exists has to ask CheckFileIDfromMetadataJournal.
  EXPECT_EQ(s_.UpdateMetadataJournal("ghost", 2, "p", "b", false, "{}"), nullptr);
  calmsg::MetadataInfo m;
  m.FileID = "f1";
  ASSERT_EQ(s_.RetrievefromMetadataJournal(m), nullptr);
  EXPECT_EQ(m.Source, 2u);
  EXPECT_EQ(m.ParentID, "p");
  EXPECT_EQ(m.Name, "b");
  EXPECT_FALSE(m.Isfile);
  ASSERT_TRUE(m.Metadata.has_value());

  // A move rewrites the parent and the name. Source 2 and the document set by the update above
  // must survive it, as the checks below show.
  ASSERT_EQ(s_.UpdateMetadataMox("f1", "q", "c"), nullptr);
  EXPECT_EQ(s_.UpdateMetadataMox("ghost", "q", "c"), nullptr);
  // A fresh struct, so values left from the earlier read cannot pass for values read now.
  calmsg::MetadataInfo moved;
  moved.FileID = "f1";
  ASSERT_EQ(s_.RetrievefromMetadataJournal(moved), nullptr);
  EXPECT_EQ(moved.ParentID, "q");
  EXPECT_EQ(moved.Name, "c");
  EXPECT_EQ(moved.Source, 2u);
  EXPECT_TRUE(moved.Metadata.has_value());

  // The delete works inside the caller's transaction, and the caller commits. An id without a row
  // is no failure and leaves the transaction usable for the next delete.
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(s_.DeletefromMetadataJournalwithTx("ghost", *tx), nullptr);
  EXPECT_EQ(s_.DeletefromMetadataJournalwithTx("f1", *tx), nullptr);
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_NE(s_.CheckFileIDfromMetadataJournal("f1"), nullptr);
}

TEST_F(MetadataJournal, MarkTwiceKeepsTheFirstExpiry) {
  // Cut to whole seconds so that the stored time can be compared for equality below, without a
  // fraction getting in the way.
  auto first = std::chrono::floor<seconds>(std::chrono::system_clock::now()) + minutes(10);
  ASSERT_EQ(s_.WatchFileForModify("f1", first), nullptr);
  // A second mark for the same file is an error and does not extend the first: the stored expiry
  // stays at 10 minutes from now, not 15.
  tazuerr::Err e = s_.WatchFileForModify("f1", first + minutes(5));
  EXPECT_EQ(CodeText(e), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(e), "Failed to insert into file monitor");
  NullTime ttl;
  ASSERT_EQ(pool_->QueryRow("SELECT ttl FROM file_status_monitor WHERE fileid = 'f1'").Scan(&ttl), nullptr);
  ASSERT_TRUE(ttl.Valid);
  EXPECT_EQ(ttl.Time, first);
  EXPECT_EQ(s_.UnWatchFileForModify("f1"), nullptr);
  // Removing a mark that is already gone succeeds, so callers may clean up twice.
  EXPECT_EQ(s_.UnWatchFileForModify("f1"), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_monitor"), 0);
}

TEST_F(MetadataJournal, SourceInUseCountsFilesOnly) {
  // A directory in tier 2 does not make the tier count as used. Adding a file to the same tier
  // turns the answer to true.
  ASSERT_EQ(s_.AddtoMetadataJournal("d1", 2, "root", "d", false, "null"), nullptr);
  auto dirs = s_.IsSourceInUse(2);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_FALSE(*dirs);
  ASSERT_EQ(s_.AddtoMetadataJournal("f1", 2, "d1", "f", true, "null"), nullptr);
  auto files = s_.IsSourceInUse(2);
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(*files);
}

// Collects the row counts of the batch log lines in the order they were found. The count is the
// text between "Deleted ", which is 8 characters long, and the next space: "Deleted 3 rows in
// file_status_monitor for TierID 2" gives "3". A matching line must contain that word.
std::vector<std::string> DeletedCounts(LogCapture& logs, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& l : logs.Find("info", "rows in " + table + " for TierID 2")) {
    auto p = l.find("Deleted ");
    out.push_back(l.substr(p + 8, l.find(' ', p + 8) - p - 8));
  }
  return out;
}

// Tier 2 gets the files e0 to e3, each with a mark, and the directory e4 without one. Marks are
// deleted before entries because a mark has no tier of its own and is found through the entry of
// its file.
TEST_F(MetadataJournal, BatchedTierDeletes) {
  for (int i = 0; i < 5; ++i) {
    std::string id = "e" + std::to_string(i);
    ASSERT_EQ(s_.AddtoMetadataJournal(id, 2, "root", id, i != 4, "null"), nullptr);
    if (i != 4) {
      ASSERT_EQ(s_.WatchFileForModify(id, std::chrono::system_clock::now()), nullptr);
    }
  }
  ASSERT_EQ(s_.AddtoMetadataJournal("keep", 1, "root", "keep", true, "null"), nullptr);
  ASSERT_EQ(s_.WatchFileForModify("keep", std::chrono::system_clock::now()), nullptr);
  ASSERT_EQ(s_.WatchFileForModify("gone", std::chrono::system_clock::now()), nullptr);  // no entry at all
  {
    LogCapture logs;
    // The batch size comes first, then the tier. Four marks in batches of 3 give 3, 1 and 0: a
    // short batch does not end the loop, an empty one does.
    ASSERT_EQ(s_.DeletefromFileStatusMonitor(3, 2), nullptr);
    EXPECT_EQ(DeletedCounts(logs, "file_status_monitor"), (std::vector<std::string>{"3", "1", "0"}));
  }
  // The marks left are keep, whose file is in tier 1, and gone, which has no entry that could tie
  // it to a tier.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_status_monitor"), 2);
  EXPECT_EQ(CodeText(s_.DeletefromFileStatusMonitor(0, 2)), tazuerr::ErrInvalidInput);

  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.has_value());
  // A batch size of 0 is refused before the transaction is harmed; the same transaction carries
  // the real delete below.
  EXPECT_EQ(CodeText(s_.DeletefromMetadataJournalForTierIDwithTxandLimit(*tx, 0, 2)), tazuerr::ErrInvalidInput);
  {
    LogCapture logs;
    // Directories are deleted too, so there are five entries: 2, 2, 1, and the empty batch that
    // ends the loop.
    ASSERT_EQ(s_.DeletefromMetadataJournalForTierIDwithTxandLimit(*tx, 2, 2), nullptr);
    EXPECT_EQ(DeletedCounts(logs, "core_metadata_journal"), (std::vector<std::string>{"2", "2", "1", "0"}));
  }
  ASSERT_EQ(tx->Commit(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal"), 1);
}

class PathWalk : public MetadataJournal {
 protected:
  void SetUp() override {
    MetadataJournal::SetUp();
    // A failed ASSERT or a skip in the base SetUp returns from that function alone. Without this
    // line the inserts would run on a store that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // V (top) / D1 / D2 / F, and G directly below V.
    ASSERT_EQ(s_.AddtoMetadataJournal("v", 1, "root", "V", false, "null"), nullptr);
    ASSERT_EQ(s_.AddtoMetadataJournal("d1", 1, "v", "D1", false, "null"), nullptr);
    ASSERT_EQ(s_.AddtoMetadataJournal("d2", 1, "d1", "D2", false, "null"), nullptr);
    ASSERT_EQ(s_.AddtoMetadataJournal("f", 1, "d2", "F", true, "null"), nullptr);
    ASSERT_EQ(s_.AddtoMetadataJournal("g", 1, "v", "G", true, "null"), nullptr);
  }
};

// Dirs lists the directories from the top downwards, leaves out both the top and the entry itself,
// and ends with an empty string. For f that is D1, D2 and "", which joined with slashes reads
// D1/D2/. An entry directly below the top has just the empty string, and the top is reported as
// its own Top and Name.
TEST_F(PathWalk, WalksUpToTheTop) {
  struct Case {
    const char* id;
    const char* top;
    const char* name;
    std::vector<std::string> dirs;
  } cases[] = {
      {"f", "V", "F", {"D1", "D2", ""}},
      {"v", "V", "V", {""}},
      {"g", "V", "G", {""}},
      {"d2", "V", "D2", {"D1", ""}},
  };
  for (const auto& c : cases) {
    auto p = s_.GetFileInfo(c.id);
    ASSERT_TRUE(p.has_value()) << c.id << ": " << tazuerr::Text(p.error());
    EXPECT_EQ(p->Top, c.top) << c.id;
    EXPECT_EQ(p->Name, c.name) << c.id;
    EXPECT_EQ(p->Dirs, c.dirs) << c.id;
  }
  auto vol = s_.GetVolFromFileID("f");
  ASSERT_TRUE(vol.has_value());
  EXPECT_EQ(*vol, "vol1");
  // An unknown id has a message of its own here, not the one of the journal read.
  auto novol = s_.GetVolFromFileID("nope");
  ASSERT_FALSE(novol.has_value());
  EXPECT_EQ(Message(novol.error()), "Error occurred while querying for volume name from fileID");
}

TEST_F(PathWalk, BrokenChainsFailLikeAFailedRead) {
  // Takes out the middle of the chain: f and d2 can still be read, but d2 points to a parent that
  // is gone. A partial path must not be returned.
  ASSERT_TRUE(pool_->Exec("DELETE FROM core_metadata_journal WHERE fileid = 'd1'").has_value());
  LogCapture logs;
  auto p = s_.GetFileInfo("f");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(CodeText(p.error()), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(Message(p.error()), "Unknown error accessing DB");
  // The warning names the entry the walk started from, not the missing d1, and is logged once.
  EXPECT_EQ(logs.Find("warning", "Failed to get the parent information for File, ID: f").size(), 1u);
}

// A move can put a directory below itself; the walk must still end.
TEST_F(PathWalk, CycleEndsTheWalk) {
  // The store accepts this move. d2 still has d1 as its parent, so the walk from f would go d2,
  // d1, d2, d1 without reaching root.
  ASSERT_EQ(s_.UpdateMetadataMox("d1", "d2", "D1"), nullptr);
  LogCapture logs;
  auto p = s_.GetFileInfo("f");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(Message(p.error()), "Unknown error accessing DB");
  EXPECT_EQ(logs.Find("warning", "Failed to get the parent information for File, ID: f").size(), 1u);
  ASSERT_EQ(s_.UpdateMetadataMox("f", "f", "F"), nullptr);  // its own parent
  EXPECT_FALSE(s_.GetFileInfo("f").has_value());
}

TEST_F(MetadataJournal, DepthBoundEndsTheWalk) {
  // Builds a chain of 4200 entries in one statement from a MariaDB sequence table: n1 has parent
  // n2, and so on up to n4200 below root. n1 is therefore the deepest entry.
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
                         "SELECT CONCAT('n', seq), 1, IF(seq = 4200, 'root', CONCAT('n', seq + 1)), 'x', 0, 'null' "
                         "FROM seq_1_to_4200")
                  .has_value());
  // From n1 there are 4199 ancestors, which is beyond the bound. The walk fails with the same
  // message as a broken chain.
  auto deep = s_.GetFileInfo("n1");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(Message(deep.error()), "Unknown error accessing DB");
  auto ok = s_.GetFileInfo("n200");
  ASSERT_TRUE(ok.has_value()) << tazuerr::Text(ok.error());
  // n200 has the 4000 ancestors n201 to n4200. Without the top that leaves 3999 directories, and
  // the closing empty string makes 4000.
  EXPECT_EQ(ok->Dirs.size(), 4000u);
}

TEST_F(MetadataJournal, TierIdListing) {
  ASSERT_EQ(s_.AddtoMetadataJournal("a", 3, "root", "a", false, "null"), nullptr);
  ASSERT_EQ(s_.AddtoMetadataJournal("b", 3, "a", "b", true, "null"), nullptr);
  ASSERT_EQ(s_.AddtoMetadataJournal("c", 1, "root", "c", true, "null"), nullptr);
  // The listing holds files and directories alike, unlike IsSourceInUse. It hands back a row
  // cursor, which the caller reads to the end and closes.
  auto rows = s_.GetFileIDsFromMetaDataJournalByTierID(3);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  while (rows->Next()) {
    std::string id;
    ASSERT_EQ(rows->Scan(&id), nullptr);
    ids.push_back(id);
  }
  EXPECT_EQ(rows->Close(), nullptr);
  // Sorted because the test does not rely on the order in which the rows arrive.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

// 120 marks more than a minute overdue, one 30 seconds overdue, one in the
// future: pages of 50, 50 and 20, oldest expiry first.
TEST_F(MetadataJournal, OverdueListingInPagesOfFifty) {
  const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < 120; ++i) {
    // The higher the number, the older the expiry: m0 is 5 minutes overdue, m119 5 minutes and 119
    // seconds. Insertion order is thus the reverse of the expected listing.
    ASSERT_EQ(s_.WatchFileForModify("m" + std::to_string(i), now - minutes(5) - seconds(i)), nullptr);
  }
  ASSERT_EQ(s_.WatchFileForModify("recent", now - seconds(30)), nullptr);
  ASSERT_EQ(s_.WatchFileForModify("future", now + minutes(5)), nullptr);
  std::vector<size_t> sizes;
  std::vector<calmsg::FileT> all;
  // The offset counts rows, not pages. Offset 150 lies past the 120 matches and gives an empty
  // page without an error, which a caller can take as the end.
  for (int offset : {0, 50, 100, 150}) {
    OverdueFiles page = s_.GetAllFilesForStatusCheck(offset);
    ASSERT_EQ(page.err, nullptr);
    sizes.push_back(page.Files.size());
    all.insert(all.end(), page.Files.begin(), page.Files.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20, 0}));
  ASSERT_EQ(all.size(), 120u);
  EXPECT_EQ(all.front().FileId, "m119");
  EXPECT_EQ(all.front().Ttl, now - minutes(5) - seconds(119));
  EXPECT_EQ(all.back().FileId, "m0");
  // The pages were joined above, so this also checks the order across the page borders, for
  // example between rows 49 and 50.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].Ttl, all[i].Ttl);
}

TEST_F(MetadataJournal, ClosedStatementsFailWithoutCrashing) {
  StopJournals();
  EXPECT_EQ(CodeText(s_.AddtoMetadataJournal("x", 1, "root", "x", true, "null")), tazuerr::ErrDBAccessFailed);
  calmsg::MetadataInfo m;
  m.FileID = "x";
  EXPECT_EQ(CodeText(s_.RetrievefromMetadataJournal(m)), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(CodeText(s_.UpdateMetadataJournal("x", 1, "root", "x", true, "null")), tazuerr::ErrDBAccessFailed);
  EXPECT_EQ(CodeText(s_.CheckFileIDfromMetadataJournal("x")), tazuerr::ErrDBAccessFailed);
  // The same store handle can be started again after a stop.
  ASSERT_EQ(StartJournals(), nullptr);
}

// A table of another layout makes a preparation fail: the start fails with
// its message, and the operations whose statements are absent fail cleanly.
TEST_F(MetadataJournal, FailedPreparationLeavesUsableErrors) {
  StopJournals();
  // The replacement table has no source, parentid, isfile or metadata column, so a statement that
  // names them cannot be prepared.
  ASSERT_TRUE(pool_->Exec("DROP TABLE core_metadata_journal").has_value());
  ASSERT_TRUE(pool_
                  ->Exec("CREATE TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL PRIMARY KEY, name "
                         "VARCHAR(255) NOT NULL)")
                  .has_value());
  LogCapture logs;
  tazuerr::Err e = s_.initMetadataJournal();
  EXPECT_EQ(CodeText(e), tazuerr::ErrInitDBFailed);
  EXPECT_EQ(Message(e), "Prepared statement for inserting into metadata journal failed");
  EXPECT_EQ(logs.Find("error", "Metadata journal Initialization failed").size(), 1u);
  EXPECT_EQ(CodeText(s_.AddtoMetadataJournal("x", 1, "root", "x", true, "null")), tazuerr::ErrDBAccessFailed);
  calmsg::MetadataInfo m;
  m.FileID = "x";
  EXPECT_EQ(CodeText(s_.RetrievefromMetadataJournal(m)), tazuerr::ErrDBAccessFailed);
  // Cleaning up must cope with a start that stopped halfway, and with being called a second time.
  s_.finiMetadataJournal();
  s_.finiMetadataJournal();
}

// Compares texts alone, so it uses no fixture and needs no database server.
TEST(MetadataJournalText, SqlServerTexts) {
  EXPECT_EQ(detail::getCreateCoreMetadataJournalQuery(DatastoreMSSQL),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN CREATE "
            "TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT NOT NULL, parentid VARCHAR(36) NOT "
            "NULL, name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, time DATETIME NOT "
            "NULL DEFAULT GETDATE(), FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) END");
  EXPECT_EQ(detail::getCreateCoreMetadataJournalQuery(DatastoreMySQL).back(), ' ');
  EXPECT_EQ(detail::getFirstSourceFromMetadata(DatastoreMSSQL),
            "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?");
  // TOP(?) precedes the WHERE clause, so the batch size is bound before the tier. The order of the
  // parameters must follow this text.
  EXPECT_EQ(detail::getDeleteMetadataByTierQuery(DatastoreMSSQL),
            "DELETE TOP(?) FROM core_metadata_journal WHERE source = ?");
  // The subquery finds the marks through the metadata entries, so these must still exist when the
  // marks are deleted.
  EXPECT_EQ(detail::getDeleteFileMonitorByTierQuery(DatastoreMSSQL),
            "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
            "core_metadata_journal WHERE isfile = '1' AND source = ?)");
  // SQL Server accepts OFFSET and FETCH only after an ORDER BY, which here also puts the oldest
  // expiry first.
  EXPECT_EQ(detail::getSelectTopFromFileMonitorQuery(DatastoreMSSQL),
            "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETDATE(), ttl) < 0 ORDER by ttl ASC "
            "OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY");
}

}  // namespace
}  // namespace tazusql::testing
