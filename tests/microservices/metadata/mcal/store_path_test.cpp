// What one store task's path costs beyond the store's own work: allocations
// and lock acquisitions on the calling thread (sanitizer builds leave it out).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mcal_fixture.h"
#include "shared/pool/alloc_count.h"

#ifdef ALLOC_COUNT_AVAILABLE

namespace {

using mcaltest::CalTest;

struct Cost {
  double mallocs = 0;
  double locks = 0;
};

// The mean cost of fn over n calls, after a few calls that warm the caches
// (prepared statements, the pool's connections, the thread's own state).
template <class F>
Cost Measure(F&& fn, int n = 200) {
  for (int i = 0; i < 20; ++i) fn();
  alloccount::mallocs = alloccount::locks = 0;
  alloccount::counting = true;
  for (int i = 0; i < n; ++i) fn();
  alloccount::counting = false;
  return Cost{static_cast<double>(alloccount::mallocs) / n, static_cast<double>(alloccount::locks) / n};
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
  // Measured: none and 4 (the pool's lock to take a place and to give it
  // back, the store's shared hold and one more); with a result channel and
  // a task and input copy on the heap it was 3 and 6.
  EXPECT_LE(mallocs, 0.1);
  EXPECT_LE(locks, 4.1);
}

}  // namespace

#endif
