/*
 * Covers what surrounds the CAL's store tasks: parsing of the worker count, local-time text, day
 * arithmetic, and the answer a caller gets when a task is dropped, lacks its tier or finds the
 * store closed. The plain tests call mcal::detail directly and change process-wide environment
 * variables, so they restore or unset them before ending. The CalTest ones go through the CAL's
 * Process methods or run one task object on its CloudBrokers pool, then judge the result by its
 * Err, by the stored rows or by captured log lines.
 */
#include <utility>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "mcal_fixture.h"

namespace {

using mcaltest::CalTest;
using mcaltest::CodeOfErr;
using mcaltest::Env;
using mcaltest::LogCapture;
using mcaltest::MessageOf;
using mcaltest::NewID;
namespace d = mcal::detail;

TEST(WorkerCount, OnlyPositiveDecimalIntegersCount) {
  struct Case {
    const char* value;
    // 10 is the answer for everything rejected, the unset, zero and negative cases included. One
    // bad character rejects the whole text, so "4x" gives 10 and not 4, while a leading plus is
    // accepted. 99999999999 does not fit a 32-bit int and falls back too, instead of being cut to
    // fit.
    int want;
  } cases[] = {{nullptr, 10}, {"", 10},   {"4", 4},    {"+4", 4},   {"x4", 10},
               {"4x", 10},    {" 4", 10}, {"0", 10},   {"-3", 10},  {"99999999999", 10},
               {"1", 1},      {"64", 64}, {"4.0", 10}, {"0x10", 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(d::ParseWorkerCount(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(EventTime, LayoutInTheLocalZone) {
  const char* old = std::getenv("TZ");
  // A copy is needed because setenv may invalidate the text getenv returned. From here on old only
  // tells whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(d::EventTime(std::chrono::system_clock::from_time_t(0)), "1970-01-01 00:00:00");
  // 1700000000 is 22:13:20 UTC on that day; the 3661 seconds on top add one hour, one minute and
  // one second.
  EXPECT_EQ(d::EventTime(std::chrono::system_clock::from_time_t(1700003661)), "2023-11-14 23:14:21");
  setenv("TZ", "Asia/Kolkata", 1);
  // localtime_r need not look at TZ again by itself, so each change of the variable is followed by
  // tzset.
  tzset();
  EXPECT_EQ(d::EventTime(std::chrono::system_clock::from_time_t(0)), "1970-01-01 05:30:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeToLive, HugeSettingsStayWithinACentury) {
  // Both signs must be held near the limit, not wrapped or dropped to zero. The offset is counted
  // in hours and a century has at most 36525 days, so its size has to lie between 36000 and 36526
  // days.
  for (const char* v : {"99999999999999", "-99999999999999"}) {
    setenv("MOVE_ON_MODIFY_DURATION", v, 1);
    const auto ttl = d::getTimeToLive();
    const auto off = std::chrono::duration_cast<std::chrono::hours>(ttl - std::chrono::system_clock::now()).count();
    EXPECT_LE(std::abs(off), 24LL * 36526) << v;
    EXPECT_GE(std::abs(off), 24LL * 36000) << v;
  }
  unsetenv("MOVE_ON_MODIFY_DURATION");
}

// The moved day's value is mktime's, in zones with and without summer time,
// on days whose clock time falls in a change's gap or twice.
TEST(TimeToLive, DaysLaterIsWhatMktimeMakesOfTheMovedDay) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const auto reference = [](std::chrono::system_clock::time_point now, long long days) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_mday may leave the month's range, even by 36500 days: mktime carries the excess into
    // months and years.
    tm.tm_mday += static_cast<int>(days);
    // -1 lets mktime decide whether summer time holds on the new day. With the old day's flag
    // kept, a move across a change would come out shifted by the change.
    tm.tm_isdst = -1;
    const std::time_t moved = std::mktime(&tm);
    // time_t holds whole seconds, so the fraction of now is added back after the move.
    return std::chrono::system_clock::from_time_t(moved) + (now - std::chrono::system_clock::from_time_t(t));
  };
  // 2024-03-09 07:30 UTC is 02:30 in New York the day before its gap;
  // 2024-11-02 05:30 UTC is 01:30 there the day before it repeats.
  const std::time_t instants[] = {1710000000, 1709969400, 1730525400, 1711846800, 1728172800, 1700003661, 86400 * 3};
  const long long days[] = {0, 1, -1, 7, 36500, -36500};
  for (const char* zone :
       {"UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe", "Asia/Kolkata", "America/Santiago"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const std::time_t i : instants) {
      for (const long long n : days) {
        // The odd microseconds make a result that loses or rounds the fraction differ from the
        // reference.
        const auto now = std::chrono::system_clock::from_time_t(i) + std::chrono::microseconds(250001);
        EXPECT_EQ(d::DaysLaterInLocalTime(now, n), reference(now, n)) << zone << " " << i << " " << n;
      }
    }
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A caller waiting in line for a place when the pool stops gets its one
// record, with the dropped-task error, instead of waiting for ever.
TEST_F(CalTest, PoolStopWhileACallerWaitsAnswersItWithTheDroppedError) {
  cal_->Stop();
  // With a single worker, one blocked task is enough to fill the pool. The setting has to be in
  // place before NewCAL builds it.
  Env env("METADATA_THREADS", "1");
  auto cal = mcal::NewCAL();
  ASSERT_TRUE(cal.has_value());
  pool::WorkerPool& store = *(*cal)->CloudBrokers;
  std::promise<void> started, release;
  // A shared_future can be copied, so the task holds the gate by value.
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_EQ(store.AddTask(task::NewResultTask<int>([&started, gate] {
                            started.set_value();
                            gate.wait();
                            return tazuerr::Result<int>(1);
                          }).first),
            nullptr);
  // Waiting for started, not merely for AddTask to return, proves that the task is running before
  // the second caller comes.
  started.get_future().wait();  // the only place is busy
  // Capturing starts after the blocking task was added, so the "Incoming task" line awaited below
  // belongs to the caller.
  LogCapture log;
  calmsg::GetFileChunkInfoInput q;
  q.File.FileID = NewID();
  auto caller =
      std::async(std::launch::async, [&] { return (*cal)->ProcessGetFileChunkInfo(cal::Context::Background(), q); });
  while (log.Find("debug", "Incoming task: {}").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stop gets its own thread because the blocking task is still held at the gate: if Stop waits
  // for running work, a call from here would never reach the release.
  std::thread stopper([&] { store.Stop(); });
  // The gate is still shut at this point, so the answer must come from the stop and not from a
  // worker that became free.
  ASSERT_EQ(caller.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the caller was left waiting";
  EXPECT_EQ(tazuerr::Text(caller.get().Err), d::kTaskDroppedText);
  release.set_value();
  stopper.join();
  (*cal)->Stop();
}

TEST_F(CalTest, PutTaskWithoutTierInContextStoresNothing) {
  calmsg::PutMetaDataObjectInput in;
  in.Metadata.FileID = NewID();
  in.Metadata.ParentID = "root";
  in.Metadata.Isfile = true;
  calmsg::PutMetaDataObjectOutput out;
  const cal::Context ctx = cal::Context::Background();
  // The task is built by hand because ProcessPutMetadataObject takes the tier as an argument,
  // whereas a background context carries no values for the task to find it in.
  d::PutMetaDataObjectTask t(ctx, 1, in, out);
  // Ran() only says that the task was executed; its own failure is reported through out.Err.
  ASSERT_TRUE(cal_->CloudBrokers->RunInPlace(t).Ran());
  EXPECT_EQ(tazuerr::Text(out.Err), "GetUInt32FromContext: key not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(in.Metadata.FileID)),
            0);
}

TEST_F(CalTest, MetadataDocumentIsStoredInItsCanonicalText) {
  auto doc = calmsg::Parse(R"({"z":1,"a":{"y":[1.5,"<&>"]},"m":100.0})");
  ASSERT_TRUE(doc.has_value());
  // From here to the end of the test d is the document and hides the namespace alias of the same
  // name.
  auto d = calmsg::Document::FromJson(std::move(*doc));
  ASSERT_TRUE(d.has_value());
  calmsg::PutMetaDataObjectInput in;
  in.Metadata.FileID = NewID();
  in.Metadata.ParentID = "root";
  in.Metadata.Name = "doc";
  in.Metadata.Isfile = true;
  in.Metadata.Metadata = *d;
  ASSERT_EQ(cal_->ProcessPutMetadataObject(cal::Context::Background(), in, R().tier, 1).Err, nullptr);
  std::string text;
  ASSERT_EQ(
      Pool()
          .QueryRow("SELECT metadata FROM core_metadata_journal WHERE fileid = ?", sqldb::MakeArgs(in.Metadata.FileID))
          .Scan(&text),
      nullptr);
  EXPECT_EQ(text, R"({"a":{"y":[1.5,"\u003c\u0026\u003e"]},"m":100,"z":1})");
}

TEST_F(CalTest, TasksLogTheirLabelAndProvider) {
  struct Case {
    std::function<void()> run;
    const char* label;
    // Whether the task also logs a provider line; where this is false, the line must be absent.
    bool provider;
  } cases[] = {
      {[&] { (void)cal_->ProcessGetFileChunkInfo(cal::Context::Background(), {}); }, "GetFileChunkInfoTask.Execute()",
       true},
      {[&] { (void)cal_->ProcessGetMetaDataObject(cal::Context::Background(), {}); }, "GetMetaDataObjectTask.Execute()",
       true},
      {[&] {
         calmsg::DeleteObjectsByTierInput in;
         in.TierId = 4000000;
         (void)cal_->ProcessForceDeleteObjects(cal::Context::Background(), in);
       },
       "ForceDeleteObjectsTask.Execute()", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    c.run();
    // Exactly one match is wanted, so a label logged twice fails like a missing one. The capture
    // is new for each case and holds no lines of the previous one.
    EXPECT_EQ(log.Find("debug", std::string("msg=\"[") + c.label + "]\"").size(), 1u) << log.All();
    // The doubled backslash matches a backslash and an n in the captured text, not a line break.
    EXPECT_EQ(log.Find("debug", std::string(c.label) + " Provider: AmazonS3\\n").size(), c.provider ? 1u : 0u);
  }
}

}  // namespace

namespace {

// A store left closed (as by a failed re-initialisation) answers a task with
// ErrDBAccessFailed; the store is opened again afterwards for later tests.
TEST_F(CalTest, ClosedStoreAnswersDBAccessFailed) {
  tazusql::Instance()->Fini();
  calmsg::GetMetaDataObjectInput in;
  in.File.FileID = NewID();
  const auto out = cal_->ProcessGetMetaDataObject(cal::Context::Background(), in);
  // EXPECT and not ASSERT: a failed ASSERT would return here and leave the process-wide store
  // closed for the tests after it.
  EXPECT_EQ(CodeOfErr(out.Err), "ErrDBAccessFailed");
  ReopenStore();
}

}  // namespace
