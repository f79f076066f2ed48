// What a line below the level costs its caller: nothing is formatted, no
// allocation and no lock is made (counted by wrappers of malloc and the
// pthread locks in this test program; sanitizer builds leave it out).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/pool/alloc_count.h"

#ifdef ALLOC_COUNT_AVAILABLE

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

}  // namespace

#endif
