// What one store task's path costs beyond the store's own work: allocations
// and lock acquisitions on the calling thread, counted by wrappers that this
// test binary puts in front of glibc's malloc and pthread locks. Sanitizer
// builds bring their own allocator and interceptors, so there the wrappers
// and the test are left out.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "mcal_fixture.h"

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

namespace {
// Only the thread under measurement counts; initial-exec TLS of plain
// integers, so reading them allocates nothing.
thread_local bool counting = false;
thread_local long mallocs = 0;
thread_local long locks = 0;

// glibc's lock functions, looked up once when the binary loads (dlsym takes
// no pthread lock of its own).
template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
MutexFn next_mutex_lock = Next<MutexFn>("pthread_mutex_lock");
RwFn next_rdlock = Next<RwFn>("pthread_rwlock_rdlock");
RwFn next_wrlock = Next<RwFn>("pthread_rwlock_wrlock");
}  // namespace

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);

void* malloc(size_t n) {
  if (counting) ++mallocs;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (counting) ++mallocs;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  if (counting) ++mallocs;
  return __libc_realloc(p, n);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  if (counting) ++locks;
  if (next_mutex_lock == nullptr) next_mutex_lock = Next<MutexFn>("pthread_mutex_lock");
  return next_mutex_lock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  if (counting) ++locks;
  if (next_rdlock == nullptr) next_rdlock = Next<RwFn>("pthread_rwlock_rdlock");
  return next_rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  if (counting) ++locks;
  if (next_wrlock == nullptr) next_wrlock = Next<RwFn>("pthread_rwlock_wrlock");
  return next_wrlock(l);
}
}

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
  mallocs = locks = 0;
  counting = true;
  for (int i = 0; i < n; ++i) fn();
  counting = false;
  return Cost{static_cast<double>(mallocs) / n, static_cast<double>(locks) / n};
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
