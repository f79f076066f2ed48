/*
 * Builds file-commit events from rows put in the store and checks their fields, or runs event
 * tasks and looks up by id what reached the topic. The building tests go through one helper, which
 * passes its arguments straight to the function that makes the event, so a failure comes back as
 * an error value. The sending tests depend on one producer shared by the whole process: they first
 * take it away and close it, then watch the tasks open another. Log capture shows what the return
 * values cannot, such as a dropped event or the number of openings.
 */
#include <utility>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "mcal_fixture.h"

namespace {

using mcaltest::CalTest;
using mcaltest::LogCapture;
using mcaltest::NewID;

using Chunks = std::optional<std::vector<calmsg::FileChunkInfo>>;

// The id without its hyphens.
std::string Bare(const std::string& id) {
  // A 36-character id becomes its 32 digits, a form that is accepted alone but refused after
  // "urn:uuid:".
  std::string out;
  for (char ch : id) {
    if (ch != '-') out.push_back(ch);
  }
  return out;
}

class EventTest : public CalTest {
 protected:
  tazuerr::Result<calmsg::FileEvent> Build(const std::string& file, const Chunks& chunks, uint64_t job, bool upload,
                                           bool undo) {
    // The hold lives until the result has been made, so the whole build runs under it.
    db::SharedHold hold;
    return mcal::PrepareFileCommitEventObject(file, chunks, job, upload, undo);
  }
};

TEST_F(EventTest, UploadEventCarriesTierRunAndObjectDetails) {
  const std::vector<calmsg::FileChunkInfo> chunks = {{NewChunk(100), 0}, {NewChunk(250), 100}};
  const std::string file = Commit(chunks);
  auto ev = Build(file, chunks, R().run, true, false);
  ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
  // The commit time can't be known beforehand, so the expected value is read from the store.
  auto stamp = tazusql::Instance()->RetrieveFileTimestamp(file);
  ASSERT_TRUE(stamp.has_value());

  calmsg::FileEvent want;
  want.FileID = file;
  want.ChunkIDs = chunks;
  want.TierID = R().tier;
  want.TargetId = R().account;
  want.AgentName = "agent-one";
  want.VolName = "vol-p";
  want.TargetName = "acct-one";
  want.BucketName = "bucket-one";
  // The sum of the two chunk sizes, 100 + 250.
  want.Size = 350;
  want.JobID = R().run;
  want.JobStartTime = "2023-11-14 22:13:20";  // the process runs in UTC here
  want.JobEndTime = "2023-11-14 23:13:20";
  want.IsUpload = true;
  want.IsDelete = false;
  want.Time = *stamp;
  // Comparing the marshalled text covers every field that is written out, including those left at
  // their defaults in the expected event.
  EXPECT_EQ(calmsg::Marshal(*ev).value(), calmsg::Marshal(want).value());
}

TEST_F(EventTest, RunWithoutEndGivesTheZeroTime) {
  const std::vector<calmsg::FileChunkInfo> chunks = {{NewChunk(1), 0}};
  const std::string file = Commit(chunks);
  auto ev = Build(file, chunks, R().openRun, true, false);
  ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
  EXPECT_EQ(ev->JobEndTime, "0001-01-01 00:00:00");
  EXPECT_EQ(ev->JobStartTime, "2023-11-14 22:13:20");
}

// A run that ended at the clock's epoch did end: that instant, not the zero
// time, whether the store wrote the run or another service did.
TEST_F(EventTest, RunEndedAtTheEpochShowsTheEpoch) {
  const std::vector<calmsg::FileChunkInfo> chunks = {{NewChunk(1), 0}};
  const std::string file = Commit(chunks);
  calmsg::DbRunHistory run;
  run.ClTierID = R().tier;
  run.StartTime = calmsg::RecordTime{std::chrono::sys_days{std::chrono::year{1970} / 1 / 1}};
  // Start and end are the same instant, so both must come out as the same text and neither may be
  // taken for "not set".
  run.EndTime = run.StartTime;
  run.Status = "completed";
  uint64_t policy = 0;
  // The run needs the id of a policy that exists; Scan returns null on success.
  ASSERT_EQ(tazusql::Instance()->db->QueryRow("SELECT id FROM policy_policies").Scan(&policy), nullptr);
  run.PolicyID = static_cast<uint32_t>(policy);
  auto added = tazusql::Instance()->AddToRunHistoryJournal(run);
  ASSERT_TRUE(added.has_value()) << tazuerr::Text(added.error());
  auto ev = Build(file, chunks, added->ID, true, false);
  ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
  EXPECT_EQ(ev->JobStartTime, "1970-01-01 00:00:00");  // the process runs in UTC here
  EXPECT_EQ(ev->JobEndTime, "1970-01-01 00:00:00");
}

// The run's times are written in the process's local time zone.
TEST_F(EventTest, RunTimesAreWrittenInLocalTime) {
  const std::vector<calmsg::FileChunkInfo> chunks = {{NewChunk(1), 0}};
  const std::string file = Commit(chunks);
  const char* old = std::getenv("TZ");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // after the environment changes.
  const std::string saved = old ? old : "";
  // POSIX zone offsets count westward, so -1:30 means an hour and a half ahead of UTC: 22:13:20
  // becomes 23:43:20, and the end at 23:13:20 passes midnight to 00:43:20 on the 15th.
  setenv("TZ", "<+0130>-1:30", 1);
  tzset();
  auto ev = Build(file, chunks, R().run, true, false);
  // The zone is put back before any assertion, since a failed ASSERT leaves the test at once and
  // later tests expect UTC. An unset variable is unset again rather than made empty.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
  EXPECT_EQ(ev->JobStartTime, "2023-11-14 23:43:20");
  EXPECT_EQ(ev->JobEndTime, "2023-11-15 00:43:20");
}

TEST_F(EventTest, ChunkIdFormsAreAccepted) {
  const std::string c = NewChunk(7);
  const std::string bare = Bare(c);
  std::string upper;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char ch : c) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  const std::string file = Commit({{c, 0}});
  for (const std::string& form : {c, bare, "{" + c + "}", "urn:uuid:" + c, "URN:UUID:" + upper, upper}) {
    SCOPED_TRACE(form);
    auto ev = Build(file, Chunks{{{form, 0}}}, R().run, true, false);
    ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
    EXPECT_EQ(ev->Size, 7u);
    EXPECT_EQ((*ev->ChunkIDs)[0].ChunkID, form);  // the list is reported as given
  }
}

TEST_F(EventTest, UploadEventFailures) {
  const std::string good = NewChunk(3);
  const std::string file = Commit({{good, 0}});
  // A chunk whose object was released (use count 0) since.
  const std::string released = NewChunk(4);
  // The chunk's own row stays and only its object's use count changes, so the failure must come
  // from the count and not from a missing chunk.
  ASSERT_TRUE(Pool()
                  .Exec("UPDATE core_object_journal SET usecount = 0 WHERE objectid = "
                        "(SELECT objectid FROM core_chunk_journal WHERE chunkid = ?)",
                        sqldb::MakeArgs(released))
                  .has_value());
  // Each row spoils one thing in a call that would otherwise succeed. Two of them put the bad
  // chunk after a good one, so checking only the first entry would not be enough.
  struct Case {
    const char* name;
    std::string file;
    Chunks chunks;
    uint64_t job;
  } cases[] = {
      {"job 0 looks up tier 0", file, Chunks{{{good, 0}}}, 0},
      {"unknown run", file, Chunks{{{good, 0}}}, 999999999},
      {"chunk id not a UUID", file, Chunks{{{good, 0}, {"not-a-uuid", 1}}}, R().run},
      {"chunk id with trailing text", file, Chunks{{{good + "x", 0}}}, R().run},
      {"urn:uuid: before 32 digits", file, Chunks{{{"urn:uuid:" + Bare(good), 0}}}, R().run},
      {"urn:uuid: before braces", file, Chunks{{{"urn:uuid:{" + good + "}", 0}}}, R().run},
      {"unknown chunk", file, Chunks{{{NewID(), 0}}}, R().run},
      {"released chunk", file, Chunks{{{good, 0}, {released, 3}}}, R().run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Build(c.file, c.chunks, c.job, true, false).has_value());
  }
}

// Lists longer than one read of objects: every chunk counts (a repeated one
// twice), and the first bad chunk in list order decides the failure.
TEST_F(EventTest, LongChunkListsCountEveryChunkAndFailAtTheFirstBadOne) {
  std::vector<calmsg::FileChunkInfo> chunks;
  uint64_t total = 0;
  for (int i = 0; i < 70; ++i) {
    chunks.push_back({NewChunk(static_cast<uint64_t>(i + 1)), i + 1});
    total += static_cast<uint64_t>(i + 1);
  }
  // The list now has 71 entries, at positions 0 to 70. The sizes 1 to 70 add up to 2485, and the
  // repeated first chunk makes it 2486.
  chunks.push_back(chunks[0]);
  total += 1;
  const std::string file = Commit(chunks);
  auto ev = Build(file, chunks, R().run, true, false);
  ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
  EXPECT_EQ(ev->Size, total);
  EXPECT_EQ(ev->TargetId, R().account);

  struct Case {
    const char* name;
    size_t unknown_at, bad_id_at;  // positions in the list; SIZE_MAX: none
    const char* want;              // a part of the failure's text
  } cases[] = {
      {"unknown chunk past the first read", 66, SIZE_MAX, "chunk retrieval error"},
      {"unknown chunk before a bad id", 66, 68, "chunk retrieval error"},
      {"bad id before an unknown chunk", 68, 66, "invalid UUID"},
      {"bad id first", 3, 0, "invalid UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so one case's bad entries don't reach the next.
    std::vector<calmsg::FileChunkInfo> list = chunks;
    // A new id is well formed but belongs to no chunk, so it passes parsing and fails only at the
    // lookup.
    if (c.unknown_at != SIZE_MAX) list[c.unknown_at].ChunkID = NewID();
    if (c.bad_id_at != SIZE_MAX) list[c.bad_id_at].ChunkID = "not-a-uuid";
    auto failed = Build(file, list, R().run, true, false);
    ASSERT_FALSE(failed.has_value());
    // The text tells which entry stopped the build: with the unknown chunk at 66 and the bad id at
    // 68 the lookup error wins, and with the two swapped the parse error does.
    EXPECT_NE(tazuerr::Text(failed.error()).find(c.want), std::string::npos) << tazuerr::Text(failed.error());
  }
}

TEST_F(EventTest, UploadWithoutChunksReportsZeroSizeAndTarget) {
  const std::string file = Commit({{NewChunk(3), 0}});
  // A missing list and an empty one must give the same result. The run is a valid one, so the zero
  // target comes from having no chunks.
  for (const Chunks& none : {Chunks{}, Chunks{std::vector<calmsg::FileChunkInfo>{}}}) {
    auto ev = Build(file, none, R().run, true, false);
    ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
    EXPECT_EQ(ev->Size, 0u);
    EXPECT_EQ(ev->TargetId, 0u);
  }
}

TEST_F(EventTest, DeleteEventsNeedNoStoreRowsButTheRun) {
  struct Case {
    bool undo;
    bool isDelete;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    // This id was never committed, so success shows that no file row is needed.
    const std::string file = NewID();
    auto ev = Build(file, std::nullopt, R().run, false, c.undo);
    ASSERT_TRUE(ev.has_value()) << tazuerr::Text(ev.error());
    EXPECT_EQ(ev->IsDelete, c.isDelete);
    EXPECT_EQ(ev->TierID, R().tier);
    // The start time stays empty here; it is not the written-out zero time.
    EXPECT_EQ(ev->JobStartTime, "");
    // Only the length is checked: a time such as "2023-11-14 22:13:20" has 19 characters.
    EXPECT_EQ(ev->Time.size(), 19u);
    // A missing chunk list must be written as null, not as an empty array or a left-out key, and
    // directly before the tier.
    EXPECT_NE(calmsg::Marshal(*ev).value().find("\","
                                                "\"chunkids\":null,\"tier_id\""),
              std::string::npos);
  }
  EXPECT_FALSE(Build(NewID(), std::nullopt, 999999999, false, true).has_value());
}

TEST_F(EventTest, DroppedEventIsLoggedAndNotSent) {
  const std::string file = Commit({{NewChunk(3), 0}});
  LogCapture log;
  // The file is committed and the run exists, so the malformed chunk id "zz" is what makes the
  // build fail.
  mcal::FileEventTask t(file, Chunks{{{"zz", 0}}}, R().run, true, false);
  t.Execute({});
  EXPECT_EQ(log.Find("error", "Error while creating File-Commit Event Object: ").size(), 1u) << log.All();
  EXPECT_TRUE(EventsFor("file_id", file, 1, std::chrono::seconds(2)).empty());
}

TEST_F(EventTest, TaskOpensTheProducerWhenNoneIsHeldAndKeepsIt) {
  // Start without a producer, as after a failed open at start.
  mq::Producer held = mcal::detail::ReleaseProducer();
  ASSERT_TRUE(held.Connected());
  (void)held.Close();
  // Without this the first task could reuse a producer already held, and the test would not show
  // that it opens one.
  ASSERT_FALSE(mcal::detail::HasProducer());

  const std::string a = NewID(), b = NewID();
  mcal::MetadataEventTask(calmsg::MetadataInfo{"", 0, "root", "n1", true, std::nullopt}, a, 5).Execute({});
  ASSERT_TRUE(mcal::detail::HasProducer());
  // This handle is taken between the two tasks, so it can be compared with the one held after the
  // second.
  auto first = mcal::detail::TakeProducer();
  ASSERT_TRUE(first.has_value());
  mcal::MetadataEventTask(calmsg::MetadataInfo{"", 0, "root", "n2", false, std::nullopt}, b, 6).Execute({});
  auto second = mcal::detail::TakeProducer();
  ASSERT_TRUE(second.has_value());
  // The same client: closing one handle closes the other.
  ASSERT_EQ(first->Close(), nullptr);
  mq::Message m;
  m.Topic = mcal::kEventTopic;
  m.Value = "{}";
  // Had the second task opened its own client, this send would still work after the first handle
  // was closed.
  EXPECT_NE(second->Send(m), nullptr);
  (void)mcal::detail::ReleaseProducer();

  auto ea = EventsFor("fileid", a, 1);
  ASSERT_EQ(ea.size(), 1u);
  // The raw text fixes the key order. The id and job number given to the task stand in the event
  // in place of the empty ones in the info, and the unset last member gives no key.
  EXPECT_EQ(ea[0]["__raw"].get<std::string>(),
            "{\"fileid\":\"" + a + "\",\"parentid\":\"root\",\"name\":\"n1\",\"meta_job_id\":5,\"isfile\":true}");
  EXPECT_EQ(EventsFor("fileid", b, 1).size(), 1u);
}

TEST_F(EventTest, ConcurrentTasksOpenOneProducer) {
  // The producer is removed before any task is queued, so all eight may find none and race to open
  // one.
  mq::Producer held = mcal::detail::ReleaseProducer();
  (void)held.Close();
  LogCapture log;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(NewID());
    ASSERT_EQ(cal_->EventWorkers->AddTask(mcal::NewMetadataEventTask(
                  calmsg::MetadataInfo{"", 0, "root", "c", true, std::nullopt}, ids.back(), 1)),
              nullptr);
  }
  // Waiting for every event first means that each task is past its opening when the log lines are
  // counted.
  for (const auto& id : ids) EXPECT_EQ(EventsFor("fileid", id, 1).size(), 1u) << id;
  // Each opening is expected to log this line, so a second producer would show up as a second
  // line.
  EXPECT_EQ(log.Find("debug", "Configured Kafka URI: ").size(), 1u) << log.All();
}

}  // namespace
