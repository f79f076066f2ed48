// What one store task's path costs beyond the store's own work, and what a
// whole store read costs: allocations, lock acquisitions and ODBC calls on
// the calling thread (sanitizer builds leave it out).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mcal_fixture.h"
#include "shared/pool/alloc_count.h"
#include "support/odbc_count.h"

#ifdef ALLOC_COUNT_AVAILABLE

namespace {

using mcaltest::CalTest;

struct Cost {
  double mallocs = 0;
  double locks = 0;
  double odbc = 0;
  std::string calls;  // the ODBC calls by name
  double driver_mallocs = 0, driver_locks = 0;  // of mallocs and locks: inside the ODBC calls
};

// The mean cost of fn over n calls, after a few calls that warm the caches
// (prepared statements, the pool's connections, the thread's own state).
template <class F>
Cost Measure(F&& fn, int n = 200) {
  for (int i = 0; i < 20; ++i) fn();
  alloccount::mallocs = alloccount::locks = 0;
  odbccount::Reset();
  alloccount::counting = odbccount::counting = true;
  for (int i = 0; i < n; ++i) fn();
  alloccount::counting = odbccount::counting = false;
  return Cost{static_cast<double>(alloccount::mallocs) / n,       static_cast<double>(alloccount::locks) / n,
              static_cast<double>(odbccount::Total()) / n,        odbccount::Text(n),
              static_cast<double>(odbccount::driver_mallocs) / n, static_cast<double>(odbccount::driver_locks) / n};
}

// Logging at info, as the service runs: debug lines are not built.
class QuietLog {
 public:
  QuietLog() {
    clog::SetLevelSource([]() -> tazuerr::Result<clog::LevelWatch> { return clog::LevelWatch{"info", nullptr}; });
    clog::ResetForTesting();
    clog::LogFields{"MCAL", "INIT", nullptr}.Info("measuring the store task path");
  }
  ~QuietLog() {
    clog::SetLevelSource(nullptr);
    clog::ResetForTesting();
  }
};

TEST_F(CalTest, StoreTaskPathCostsLittleBeyondTheStoresOwnWork) {
  const std::string id = Commit({{NewChunk(7), 0}, {NewChunk(9), 7}});
  QuietLog quiet;
  const Cost store = Measure([&] {
    auto list = tazusql::Instance()->RetrievefromFileJournal(id);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
  });
  calmsg::GetFileChunkInfoInput in;
  in.File.FileID = id;
  const Cost task = Measure([&] {
    auto out = cal_->ProcessGetFileChunkInfo(cal::Context::Background(), in);
    ASSERT_EQ(out.Err, nullptr);
    ASSERT_TRUE(out.Chunks && out.Chunks->size() == 2u);
  });
  const double mallocs = task.mallocs - store.mallocs, locks = task.locks - store.locks;
  std::printf("store read: %.2f allocations, %.2f locks; through the CAL: %.2f, %.2f; the path's own: %.2f, %.2f\n",
              store.mallocs, store.locks, task.mallocs, task.locks, mallocs, locks);
  // Measured: none and 3 (the pool's lock to take a place and to give it
  // back, and the store's shared hold; the check that the store is open
  // takes no lock); with a result channel and a task and input copy on the
  // heap it was 3 and 6, with the open check's lock 0 and 4.
  EXPECT_LE(mallocs, 0.1);
  EXPECT_LE(locks, 3.1);
}

// The whole store part of get_metadata and get_chunkinfo (an 8-chunk file,
// as the benchmark reads): the CAL's task, the store's statement, the SQL
// layer and the driver manager, at level info.
TEST_F(CalTest, StoreReadsCostWhatTheirStatementNeeds) {
  const std::string meta_id = mcaltest::NewID();
  ASSERT_EQ(tazusql::Instance()->AddtoMetadataJournal(meta_id, R().tier, "root", "f1", true, R"({"k":"v","n":1})"),
            nullptr);
  std::vector<calmsg::FileChunkInfo> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back({NewChunk(10), static_cast<int64_t>(i) * 10});
  const std::string file_id = Commit(chunks);
  QuietLog quiet;
  calmsg::GetMetaDataObjectInput meta_in;
  meta_in.File.FileID = meta_id;
  calmsg::GetFileChunkInfoInput chunk_in;
  chunk_in.File.FileID = file_id;
  struct Case {
    const char* name;
    std::function<void()> fn;
    double max_mallocs, max_locks, max_odbc;
  } cases[] = {
      {"get_metadata",
       [&] {
         auto out = cal_->ProcessGetMetaDataObject(cal::Context::Background(), meta_in);
         ASSERT_EQ(out.Err, nullptr);
         ASSERT_EQ(out.Metadata.Name, "f1");
       },
       61, 7, 9},
      {"get_chunkinfo",
       [&] {
         auto out = cal_->ProcessGetFileChunkInfo(cal::Context::Background(), chunk_in);
         ASSERT_EQ(out.Err, nullptr);
         ASSERT_TRUE(out.Chunks && out.Chunks->size() == 8u);
       },
       37, 7, 28},
  };
  // Measured: 60 allocations (42 of them the driver's, 41 in its execute),
  // 7 locks (8 while the open check took the pool's lock) and 9 ODBC calls (an execute, the columns' count, the fetch,
  // a read per column and the cursor's close) for get_metadata; 36, 7 and 28 (9 fetches, 16 reads) for get_chunkinfo.
  // With the bindings reset and made again, the columns described at every read, the parameters copied twice and the
  // lease on the heap they were 66, 8, 19 and 42, 8, 34.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Cost c = Measure(k.fn);
    std::printf("%s: %.2f allocations, %.2f locks (in the ODBC calls: %.2f, %.2f), %.2f ODBC calls (%s)\n", k.name,
                c.mallocs, c.locks, c.driver_mallocs, c.driver_locks, c.odbc, c.calls.c_str());
    EXPECT_LE(c.mallocs, k.max_mallocs);
    EXPECT_LE(c.locks, k.max_locks);
    EXPECT_LE(c.odbc, k.max_odbc);
  }
}

}  // namespace

#endif
