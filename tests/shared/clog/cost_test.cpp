// What a line below the level costs its caller: nothing is formatted, no
// allocation and no lock is made (counted by wrappers of malloc and the
// pthread locks in this test program; sanitizer builds leave it out).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/pool/alloc_count.h"

#ifdef ALLOC_COUNT_AVAILABLE

// getpid and gettid are system calls each time (glibc caches neither):
// counted here, in front of glibc's, for the thread that counts.
namespace idcount {
inline thread_local bool counting = false;
inline thread_local long calls = 0;
}  // namespace idcount

extern "C" pid_t getpid() {
  if (idcount::counting) ++idcount::calls;
  return static_cast<pid_t>(::syscall(SYS_getpid));
}
extern "C" pid_t gettid() {
  if (idcount::counting) ++idcount::calls;
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace {

struct Counts {
  long mallocs, locks;
};

template <class F>
Counts Count(F&& fn) {
  alloccount::mallocs = alloccount::locks = 0;
  alloccount::counting = true;
  fn();
  alloccount::counting = false;
  return {alloccount::mallocs, alloccount::locks};
}

TEST(LineCost, LinesBelowTheLevelCostNothing) {
  clog::SetLevelSource([]() -> tazuerr::Result<clog::LevelWatch> { return clog::LevelWatch{"info", nullptr}; });
  clog::ResetForTesting();
  std::string lines;
  clog::SetSinkForTesting([&](std::string_view l) { lines += l; });
  clog::LogFields{"MCAL", "INIT", nullptr}.Info("set up");  // the set-up runs here
  ASSERT_NE(lines.find("set up"), std::string::npos);

  const std::string long_text(200, 'x');
  const std::vector<int> list{1, 2, 3};
  const tazuerr::Err err = tazuerr::Plain("a cause");
  const auto debug_lines = [&] {
    clog::LogFields log{"DOWNLOAD", "MCAL", err};
    log.Debugf("%s for file %s failed with %v: %v", "GetFileChunkInfoTask.Execute()", long_text, err, list);
    log.Debug("CAL:ProcessGetMetaDataObject", long_text, list);
    clog::Debug("package line", long_text);
  };
  const Counts off = Count(debug_lines);
  EXPECT_EQ(off.mallocs, 0);
  EXPECT_EQ(off.locks, 0);

  // The same calls at level debug are built and written: the counts see them.
  ASSERT_EQ(clog::SetLogLevel("debug"), nullptr);
  lines.clear();
  const Counts on = Count(debug_lines);
  EXPECT_GT(on.mallocs, 0);
  EXPECT_GT(on.locks, 0);
  EXPECT_NE(lines.find("package line"), std::string::npos);

  clog::SetSinkForTesting(nullptr);
  clog::SetLevelSource(nullptr);
  clog::ResetForTesting();
}

// A line to standard output asks for no process or thread id once the
// thread has written its first: the check for the main thread, which
// decides about the thread's alternate signal stack, is made once per
// thread, not under the log's lock on every line.
TEST(LineCost, LinesAskForNoThreadIdAfterTheFirst) {
  clog::SetLevelSource([]() -> tazuerr::Result<clog::LevelWatch> { return clog::LevelWatch{"info", nullptr}; });
  clog::ResetForTesting();
  clog::SetSinkForTesting(nullptr);
  const clog::LogFields log{"MCAL", "INIT", nullptr};
  struct Case {
    const char* name;
    bool main_thread;
  };
  for (const Case c : {Case{"main thread", true}, Case{"other thread", false}}) {
    long calls = -1;
    auto lines = [&] {
      log.Infof("first line of the %s", c.name);
      idcount::calls = 0;
      idcount::counting = true;
      for (int i = 0; i < 100; ++i) log.Infof("line %d of the %s", i, c.name);
      idcount::counting = false;
      calls = idcount::calls;
    };
    clog::Flush();
    ::testing::internal::CaptureStdout();
    if (c.main_thread) {
      lines();
    } else {
      std::thread(lines).join();
    }
    clog::Flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("line 99 of the " + std::string(c.name)), std::string::npos) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
  }
  clog::SetLevelSource(nullptr);
  clog::ResetForTesting();
}

}  // namespace

#endif
