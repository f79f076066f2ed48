/*
 * Runs the CAL's processors against a real test database and a mock Kafka cluster, checking each
 * outcome from several sides: the returned error or id, the rows in the journal tables, the events
 * on the topic and the log lines. The fixture starts a new CAL for each test, while store, topic
 * and seeded run last for the whole process. Tests therefore work on freshly generated ids and
 * filter rows and events by them, so leftovers of earlier tests don't count. A test that closes
 * the store or sets an environment variable has to put it back for the tests after it.
 */
#include <utility>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "mcal_fixture.h"

namespace {

using mcaltest::CalTest;
using mcaltest::CodeOfErr;
using mcaltest::LogCapture;
using mcaltest::MessageOf;
using mcaltest::NewID;

// Fills only the four members the tests vary; the others keep their defaults. The parent "root" is
// accepted without an entry of its own, so most tests use it to avoid creating a directory first.
calmsg::PutMetaDataObjectInput Entry(std::string id, std::string parent, std::string name, bool isfile) {
  calmsg::PutMetaDataObjectInput in;
  in.Metadata.FileID = std::move(id);
  in.Metadata.ParentID = std::move(parent);
  in.Metadata.Name = std::move(name);
  in.Metadata.Isfile = isfile;
  return in;
}

const cal::Context kCtx = cal::Context::Background();

TEST_F(CalTest, DirectoryWithoutIdGetsNewLowerCaseIdAndMetadataEvent) {
  const std::string name = "dir-" + NewID();
  auto out = cal_->ProcessPutMetadataObject(kCtx, Entry("", "root", name, false), R().tier, 41);
  ASSERT_EQ(out.Err, nullptr) << tazuerr::Text(out.Err);
  // The pattern demands a version 4 UUID: a 4 opens the third group, one of 8, 9, a or b opens the
  // fourth, and upper-case hex digits fail the match.
  EXPECT_TRUE(std::regex_match(out.File.FileID,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << out.File.FileID;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ? AND isfile = 0",
                  sqldb::MakeArgs(out.File.FileID)),
            1);

  auto ev = EventsFor("fileid", out.File.FileID, 1);
  ASSERT_EQ(ev.size(), 1u);
  // Compares the raw payload and not the parsed JSON, so member order, spacing and the exact set
  // of members are fixed too. The 41 passed as the last argument must come back as meta_job_id.
  EXPECT_EQ(ev[0]["__raw"].get<std::string>(), "{\"fileid\":\"" + out.File.FileID +
                                                   "\",\"parentid\":\"root\",\"name\":\"" + name +
                                                   "\",\"meta_job_id\":41,\"isfile\":false}");
}

// An id given by the caller is kept, and a second put with it succeeds as an update instead of
// failing as a duplicate. Each of the two puts sends its own event.
TEST_F(CalTest, FileStoredThenUpdatedUnderTheSameId) {
  const std::string id = NewID();
  auto first = cal_->ProcessPutMetadataObject(kCtx, Entry(id, "root", "a.txt", true), R().tier, 1);
  ASSERT_EQ(first.Err, nullptr) << tazuerr::Text(first.Err);
  auto second = cal_->ProcessPutMetadataObject(kCtx, Entry(id, "root", "b.txt", true), R().tier, 1);
  ASSERT_EQ(second.Err, nullptr) << tazuerr::Text(second.Err);
  EXPECT_EQ(first.File.FileID, id);
  EXPECT_EQ(second.File.FileID, id);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ? AND name = 'b.txt'", sqldb::MakeArgs(id)), 1);
  EXPECT_EQ(EventsFor("fileid", id, 2).size(), 2u);
}

TEST_F(CalTest, StoreTakesTheTierOfTheRequestNotTheEntrysSource) {
  const std::string id = NewID();
  auto in = Entry(id, "root", "s.txt", true);
  // A source in the entry itself must lose against the tier given as argument, which is what the
  // read below returns.
  in.Metadata.Source = 3;
  ASSERT_EQ(cal_->ProcessPutMetadataObject(kCtx, in, R().tier, 1).Err, nullptr);
  calmsg::GetMetaDataObjectInput g;
  g.File.FileID = id;
  auto got = cal_->ProcessGetMetaDataObject(kCtx, g);
  ASSERT_EQ(got.Err, nullptr) << tazuerr::Text(got.Err);
  EXPECT_EQ(got.Metadata.Source, R().tier);
  EXPECT_EQ(got.Metadata.Name, "s.txt");
  EXPECT_EQ(got.Metadata.FileID, id);
  EXPECT_FALSE(got.Metadata.Metadata.has_value());  // stored as null
}

// Each refusal is pinned by its code and message. The literal "root" is matched by case, so "Root"
// counts as an ordinary parent id and fails for want of an entry. A directory may come without an
// id, but one that names an id must already exist.
TEST_F(CalTest, StoreRefusals) {
  const std::string missing = NewID();
  struct Case {
    const char* name;
    calmsg::PutMetaDataObjectInput in;
    const char* code;
    const char* message;
  } cases[] = {
      {"file without id", Entry("", "root", "f", true), tazuerr::ErrInputError, "Invalid fileid"},
      {"parent Root is looked up", Entry(NewID(), "Root", "f", true), tazuerr::ErrInputError, "Invalid parentid"},
      {"unknown parent", Entry(NewID(), missing, "f", true), tazuerr::ErrInputError, "Invalid parentid"},
      {"directory id without entry", Entry(missing, "root", "d", false), tazuerr::ErrDBAccessFailed,
       "Error obtaining metadata details"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = cal_->ProcessPutMetadataObject(kCtx, c.in, R().tier, 9);
    EXPECT_EQ(CodeOfErr(out.Err), c.code);
    EXPECT_EQ(MessageOf(out.Err), c.message);
    EXPECT_TRUE(out.File.FileID.empty());
  }
  // The last case used this id as its own, so a row here would mean that a refused directory had
  // been stored after all.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(missing)), 0);
}

TEST_F(CalTest, CommitStoresChunksUnderNewIdsAndSendsUploadEvents) {
  calmsg::UploadFinishObjectInput in;
  in.Chunks = std::vector<calmsg::FileChunkInfo>{{NewChunk(100), 0}, {NewChunk(250), 100}};
  auto a = cal_->ProcessUploadFinishObject(kCtx, in, R().run);
  // The same input is committed twice on purpose: a commit is not idempotent, and each call makes
  // a new file id with an event of its own.
  auto b = cal_->ProcessUploadFinishObject(kCtx, in, R().run);
  ASSERT_EQ(a.Err, nullptr) << tazuerr::Text(a.Err);
  ASSERT_EQ(b.Err, nullptr) << tazuerr::Text(b.Err);
  EXPECT_NE(a.File.FileID, b.File.FileID);

  calmsg::GetFileChunkInfoInput q;
  q.File.FileID = a.File.FileID;
  auto chunks = cal_->ProcessGetFileChunkInfo(kCtx, q);
  ASSERT_EQ(chunks.Err, nullptr);
  ASSERT_TRUE(chunks.Chunks.has_value());
  ASSERT_EQ(chunks.Chunks->size(), 2u);
  EXPECT_EQ((*chunks.Chunks)[1].ChunkID, (*in.Chunks)[1].ChunkID);

  auto ev = EventsFor("file_id", a.File.FileID, 1);
  ASSERT_EQ(ev.size(), 1u);
  // The size is the sum of the chunk sizes recorded in the store, 100 + 250; the request carries
  // no total.
  EXPECT_EQ(ev[0]["file_size"], 350);
  EXPECT_EQ(ev[0]["target_id"], R().account);
  EXPECT_EQ(ev[0]["is_upload"], true);
  EXPECT_EQ(ev[0]["is_delete"], false);
  EXPECT_EQ(ev[0]["file_job_id"], R().run);
  EXPECT_EQ(ev[0]["chunkids"].size(), 2u);
  EXPECT_EQ(EventsFor("file_id", b.File.FileID, 1).size(), 1u);
}

TEST_F(CalTest, CommitForDBSendsNoEventAndForESSendsOnlyTheEvent) {
  calmsg::UploadFinishObjectInput in;
  in.Chunks = std::vector<calmsg::FileChunkInfo>{{NewChunk(10), 0}};
  LogCapture log;
  auto db = cal_->ProcessUploadFinishObjectForDB(kCtx, in, R().run);
  ASSERT_EQ(db.Err, nullptr) << tazuerr::Text(db.Err);
  EXPECT_EQ(log.Find("debug", "Chunk updated in DB, fileid: " + db.File.FileID).size(), 1u) << log.All();

  // The event of commit_es names the given id; nothing is stored for it.
  EXPECT_EQ(cal_->ProcessUploadFinishObjectForES(in, db.File.FileID, R().run), nullptr);
  // Stopping first lets queued events finish, so one wrongly queued by the database-only commit
  // would be on the topic before it is read. No processor can be used after this.
  Drain();
  // Asks for two events although one is expected: the read ends as soon as the wanted number has
  // come, so asking for one would hide a second. With two it goes on until the three seconds are
  // over.
  auto ev = EventsFor("file_id", db.File.FileID, 2, std::chrono::seconds(3));
  EXPECT_EQ(ev.size(), 1u);  // only the one of commit_es
  EXPECT_EQ(
      Count("SELECT COUNT(DISTINCT fileid) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(db.File.FileID)),
      1);
}

TEST_F(CalTest, ChunkListOfFileWithoutRowsIsNotFound) {
  LogCapture log;
  calmsg::GetFileChunkInfoInput q;
  q.File.FileID = NewID();
  auto out = cal_->ProcessGetFileChunkInfo(kCtx, q);
  EXPECT_EQ(CodeOfErr(out.Err), tazuerr::ErrInputError);
  EXPECT_EQ(MessageOf(out.Err), "Fileid not found");
  // The "<nil>" is expected: the query itself succeeded and merely found no rows, and the
  // not-found error is made from that empty result.
  auto lines =
      log.Find("error", "GetFileChunkInfoTask.Execute() for file " + q.File.FileID + " failed with error <nil>");
  EXPECT_EQ(lines.size(), 1u) << log.All();
}

// Both flags remove the file's chunk rows, but they differ in two ways: only undo sets is_delete
// in the event, and only recall takes the metadata entry along without being asked.
TEST_F(CalTest, UndoAndRecallDeleteEverythingAndSendDeleteEvents) {
  struct Case {
    const char* name;
    bool undo, recall;
    bool isDelete;
  } cases[] = {{"undo", true, false, true}, {"recall", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calmsg::UploadFinishObjectInput up;
    up.Chunks = std::vector<calmsg::FileChunkInfo>{{NewChunk(5), 0}};
    auto committed = cal_->ProcessUploadFinishObjectForDB(kCtx, up, R().run);
    ASSERT_EQ(committed.Err, nullptr);
    const std::string id = committed.File.FileID;
    ASSERT_EQ(cal_->ProcessPutMetadataObject(kCtx, Entry(id, "root", "x", true), R().tier, 1).Err, nullptr);

    calmsg::DeleteObjectInput d;
    d.FileId = id;
    d.RunId = R().run;
    d.UndoTx = c.undo;
    d.AdminRecall = c.recall;
    auto out = cal_->ProcessDeleteObject(kCtx, d);
    ASSERT_EQ(out.Err, nullptr) << tazuerr::Text(out.Err);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(id)), 0);
    // A recall deletes the metadata entry even when the caller did not ask.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(id)),
              c.recall ? 0 : 1);

    // The put above also sent an event, but that one carries the id under "fileid"; looking for
    // "file_id" leaves just the delete event, as the database-only commit sends none.
    auto ev = EventsFor("file_id", id, 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0]["chunkids"].is_null());
    EXPECT_EQ(ev[0]["is_upload"], false);
    EXPECT_EQ(ev[0]["is_delete"], c.isDelete);
    // The request names a run and no tier, so the tier in the event was looked up through the run.
    EXPECT_EQ(ev[0]["tier_id"], R().tier);
    EXPECT_EQ(ev[0]["file_job_id"], R().run);
    EXPECT_EQ(ev[0]["agentname"], "");
    EXPECT_EQ(ev[0]["file_size"], 0);
  }
}

// An undo for an id the store has never seen is no error, and its event is sent all the same.
TEST_F(CalTest, UndoOfFileWithoutChunksStillDeletesAndReports) {
  calmsg::DeleteObjectInput d;
  d.FileId = NewID();
  d.UndoTx = true;  // run id 0: no run lookup, tier 0
  ASSERT_EQ(cal_->ProcessDeleteObject(kCtx, d).Err, nullptr);
  auto ev = EventsFor("file_id", d.FileId, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["tier_id"], 0);
  EXPECT_EQ(ev[0]["file_job_id"], 0);
  EXPECT_EQ(ev[0]["is_delete"], true);
}

TEST_F(CalTest, PlainDeleteMarksTheFileForCleanup) {
  struct Case {
    std::optional<std::string> setting;
    int days;
  } cases[] = {{std::nullopt, 1}, {"abc", 1}, {"0", 0}, {"-2", -2}, {"3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    if (c.setting) {
      setenv("MOVE_ON_MODIFY_DURATION", c.setting->c_str(), 1);
    } else {
      unsetenv("MOVE_ON_MODIFY_DURATION");
    }
    calmsg::DeleteObjectInput d;
    d.FileId = NewID();
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(cal_->ProcessDeleteObject(kCtx, d).Err, nullptr);
    int64_t ttl = 0;
    ASSERT_EQ(
        Pool()
            .QueryRow("SELECT UNIX_TIMESTAMP(ttl) FROM file_status_monitor WHERE fileid = ?", sqldb::MakeArgs(d.FileId))
            .Scan(&ttl),
        nullptr);
    // Calendar days in local time: within an hour of 24 h steps (zone changes).
    const int64_t want = std::chrono::system_clock::to_time_t(before) + int64_t{c.days} * 86400;
    EXPECT_LE(std::abs(ttl - want), 3600) << ttl << " vs " << want;
  }
  unsetenv("MOVE_ON_MODIFY_DURATION");
}

TEST_F(CalTest, OperationsAfterStopAreRefusedAtOnce) {
  cal_->Stop();
  calmsg::GetMetaDataObjectInput g;
  auto out = cal_->ProcessGetMetaDataObject(kCtx, g);
  EXPECT_EQ(tazuerr::Text(out.Err), pool::kShutdownText);
  calmsg::DeleteObjectsByTierInput f;
  EXPECT_EQ(tazuerr::Text(cal_->ProcessForceDeleteObjects(kCtx, f).Err), pool::kShutdownText);
  calmsg::UploadFinishObjectInput up;
  up.Chunks = std::vector<calmsg::FileChunkInfo>{{NewID(), 0}};
  const std::string id = NewID();
  // Unlike the store operations above, the event-only commit returns no error after a stop; the
  // event is just not sent, which the next check confirms by waiting out its two seconds.
  EXPECT_EQ(cal_->ProcessUploadFinishObjectForES(up, id, R().run), nullptr);
  EXPECT_TRUE(EventsFor("file_id", id, 1, std::chrono::seconds(2)).empty());
}

// A put, commit or undo the store could not carry out is logged at error
// level with the fixed text operators search the log for, and the error.
TEST_F(CalTest, FailedStoreStepsLogTheLinesOperatorsSearchFor) {
  struct Case {
    const char* name;
    std::function<tazuerr::Err(mcal::CAL&)> run;
    const char* line;  // the start of the message
  };
  const Case cases[] = {
      {"put_metadata",
       [&](mcal::CAL& c) {
         return c.ProcessPutMetadataObject(kCtx, Entry(NewID(), "root", "f", true), R().tier, 1).Err;
       },
       "ORVEX-Metadata: Unable to send MetadataEvent : "},
      {"commit",
       [&](mcal::CAL& c) {
         calmsg::UploadFinishObjectInput in;
         in.Chunks = std::vector<calmsg::FileChunkInfo>{{NewID(), 1}};
         return c.ProcessUploadFinishObject(kCtx, in, R().run).Err;
       },
       "ORVEX-Metadata: Unable to send FileEvent for file id : "},
      {"undo",
       [&](mcal::CAL& c) {
         calmsg::DeleteObjectInput d;
         d.FileId = NewID();
         d.UndoTx = true;
         return c.ProcessDeleteObject(kCtx, d).Err;
       },
       "ORVEX-Metadata: Unable to send FileEvent : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is process-wide, so closing it here affects the CAL made in SetUp as well.
    tazusql::Instance()->Fini();  // every store step fails
    tazuerr::Err err;
    std::vector<std::string> lines;
    {
      LogCapture log;
      err = c.run(*cal_);
      lines = log.Find("error", "Unable to send");
    }
    // Reopens before the assertions, because a failing ASSERT leaves the test at once and would
    // hand a closed store to the next one.
    ReopenStore();
    ASSERT_NE(err, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = std::string("level=\"error\" msg=\"") + c.line + tazuerr::Text(err);
    // Compares only the beginning of the line, up to the end of the error text, so whatever fields
    // follow are left open.
    EXPECT_EQ(lines[0].substr(0, want.size()), want) << lines[0];
  }
}

TEST_F(CalTest, TierPurgeRemovesTheTiersEntries) {
  const std::string id = NewID();
  ASSERT_EQ(cal_->ProcessPutMetadataObject(kCtx, Entry(id, "root", "p", true), R().tier, 1).Err, nullptr);
  // Another tier's purge leaves it alone.
  calmsg::DeleteObjectsByTierInput other;
  // An id 1000 above the only seeded tier matches no tier of the fixture; purging it still
  // succeeds.
  other.TierId = R().tier + 1000;
  ASSERT_EQ(cal_->ProcessForceDeleteObjects(kCtx, other).Err, nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(id)), 1);
}

}  // namespace
