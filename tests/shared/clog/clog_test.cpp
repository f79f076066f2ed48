#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 with the sanitizers warns inside libstdc++'s own std::regex code (GCC bug 105562).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "shared/clog/clog.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cltest {

// Logs from a function whose name the tests know; returns the line of the call.
int DebugHere(const std::string& text) {
  const int line = __LINE__ + 1;
  clog::LogFields{"MDATA", "INIT", nullptr}.Debugf("%s", text);
  return line;
}

}  // namespace cltest

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

// A level channel the test feeds. Next counts its calls: once the watcher
// calls it again, the text it took before has been applied.
class TestChannel {
 public:
  bool Next(std::string& out) {
    std::unique_lock<std::mutex> l(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
  }
  // Sends one text and returns once the watcher has applied it.
  void Send(std::string text) {
    std::unique_lock<std::mutex> l(mu_);
    const int seen = calls_;
    queue_.push_back(std::move(text));
    cv_.notify_all();
    cv_.wait(l, [&] { return calls_ > seen; });
  }
  void WaitForWatcher() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return calls_ > 0; });
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  int calls_ = 0;                  // guarded by mu_
};

class ClogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clog::SetSinkForTesting(nullptr);
    clog::SetLevelSource(nullptr);
    clog::ResetForTesting();
  }
  void TearDown() override {
    clog::SetLevelSource(nullptr);
    clog::ResetForTesting();
  }

  // A source that always answers with this level and no later ones.
  void FixedLevel(std::string level) {
    clog::SetLevelSource([this, level]() -> tazuerr::Result<clog::LevelWatch> {
      ++source_calls_;
      return clog::LevelWatch{level, nullptr};
    });
  }

  template <class F>
  std::vector<std::string> Capture(F&& f) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return SplitLines(::testing::internal::GetCapturedStdout());
  }

  int source_calls_ = 0;
};

const clog::LogFields kLog{"MREST", "INIT", nullptr};

TEST_F(ClogTest, ParsesLevelNamesWithoutCase) {
  struct Case {
    std::string name;
    int want;  // -1: refused
  };
  const Case cases[] = {
      {"panic", 0}, {"fatal", 1},  {"error", 2},   {"warning", 3}, {"warn", 3},
      {"WARN", 3},  {"Warning", 3}, {"info", 4},   {"INFO", 4},    {"debug", 5},
      {"trace", 6}, {"TrAcE", 6},  {"bogus", -1}, {"", -1},       {"warnings", -1},
      {" info", -1},
  };
  for (const Case& c : cases) {
    auto got = clog::ParseLevel(c.name);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  EXPECT_EQ(clog::LevelName(clog::kWarning), "warning");
}

TEST_F(ClogTest, WarnFromTheStoreSetsWarning) {
  FixedLevel("WARN");
  auto lines = Capture([] {
    kLog.Debugf("d");
    kLog.Infof("i");
    kLog.Warnf("w %d", 1);
    kLog.Errorf("e");
  });
  EXPECT_THAT(lines, ElementsAre(R"(level="warning" msg="w 1")", R"(level="error" msg="e")"));
  EXPECT_EQ(source_calls_, 1);
}

TEST_F(ClogTest, UnknownLevelSetsErrorWithOneLine) {
  FixedLevel("bogus");
  auto lines = Capture([] {
    kLog.Debugf("d");
    kLog.Infof("i");
    kLog.Warnf("w");
    kLog.Errorf("e");
  });
  EXPECT_THAT(lines, ElementsAre(R"(level="error" msg="[Set to default log level Error]")",
                                 R"(level="error" msg="e")"));
  EXPECT_EQ(source_calls_, 1);  // the set-up's own line did not start it again
}

TEST_F(ClogTest, SourceOnlyAtDebug) {
  FixedLevel("debug");
  int line = 0;
  auto lines = Capture([&] { line = cltest::DebugHere("x"); });
  EXPECT_THAT(lines, ElementsAre("level=\"debug\" msg=\"x\" source=\"clog_test.cpp:cltest::DebugHere:" +
                                 std::to_string(line) + "\""));

  clog::ResetForTesting();
  FixedLevel("trace");
  lines = Capture([&] { cltest::DebugHere("x"); });
  EXPECT_THAT(lines, ElementsAre(R"(level="debug" msg="x")"));
}

TEST_F(ClogTest, QuotesEveryValue) {
  FixedLevel("info");
  auto lines = Capture([] {
    kLog.Infof("%s", "q\"b\\s\tt\rr\x01\x7f\xff \xC3\xA9 \xC2\xA0 \xE2\x80\xA8 \a\b\f\v");
    kLog.Infof("plain");
    kLog.Infof("");
    kLog.Infof("%q", "in");
  });
  EXPECT_THAT(lines,
              ElementsAre(R"(level="info" msg="q\"b\\s\tt\rr\x01\x7f\xff )"
                          "\xC3\xA9"
                          R"( \u00a0 \u2028 \a\b\f\v")",
                          R"(level="info" msg="plain")", R"(level="info")",
                          R"(level="info" msg="\"in\"")"));
}

TEST_F(ClogTest, FormatKeepsTrailingLineFeedInsideQuotes) {
  FixedLevel("info");
  auto lines = Capture([] { kLog.Infof("%s Error decoding the input json\n", "label"); });
  EXPECT_THAT(lines, ElementsAre(R"(level="info" msg="label Error decoding the input json\n")"));
}

TEST_F(ClogTest, ListFormWithoutFormat) {
  FixedLevel("trace");
  auto lines = Capture([] {
    kLog.Debug("A", "B");
    kLog.Info("X");
    kLog.Error("a", 2, true, std::string("s"));
    clog::Error("pkg", 1);
    clog::Debug("pkg", "debug");
    kLog.Info("%d no format", 5);
  });
  EXPECT_THAT(lines, ElementsAre(R"(level="debug" msg="[A B]")", R"(level="info" msg="[X]")",
                                 R"(level="error" msg="[a 2 true s]")", R"(level="error" msg="[pkg 1]")",
                                 R"(level="debug" msg="[pkg debug]")",
                                 R"(level="info" msg="[%d no format 5]")"));
}

TEST_F(ClogTest, TagsAndStatusAreNeverWritten) {
  FixedLevel("info");
  const clog::LogFields f{"DATABASE", "READ", tazuerr::Plain("hidden cause")};
  auto lines = Capture([&] {
    f.Errorf("visible");
    f.Info("visible");
  });
  EXPECT_THAT(lines, ElementsAre(R"(level="error" msg="visible")", R"(level="info" msg="[visible]")"));
}

// Counts how often it is formatted.
struct Counted {
  int* n;
};
void GoFormat(std::string& out, const Counted& c, bool) {
  ++*c.n;
  out += "counted";
}

TEST_F(ClogTest, GatedCallsBuildNothing) {
  FixedLevel("error");
  int n = 0;
  auto lines = Capture([&] {
    kLog.Errorf("first");  // sets up
    kLog.Debugf("%v", Counted{&n});
    kLog.Infof("%v", Counted{&n});
    kLog.Debug(Counted{&n});
    kLog.Errorf("%v", Counted{&n});
  });
  EXPECT_EQ(n, 1);
  EXPECT_THAT(lines, ElementsAre(R"(level="error" msg="first")", R"(level="error" msg="counted")"));
}

TEST_F(ClogTest, UnreachableStoreLogsDebugAndRetries) {
  int failures_left = 2;
  clog::SetLevelSource([&]() -> tazuerr::Result<clog::LevelWatch> {
    ++source_calls_;
    if (failures_left > 0) {
      --failures_left;
      return std::unexpected(tazuerr::Plain("connection refused"));
    }
    return clog::LevelWatch{"info", nullptr};
  });
  std::vector<std::string> lines = Capture([] { kLog.Infof("one"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"(level="info" msg="one" source="clog_test.cpp:)"));
  EXPECT_EQ(source_calls_, 1);
  lines = Capture([] { kLog.Debugf("two"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"(level="debug" msg="two" source=")"));
  EXPECT_EQ(source_calls_, 2);
  lines = Capture([] {
    kLog.Debugf("three");
    kLog.Infof("four");
    kLog.Debugf("five");
  });
  EXPECT_EQ(source_calls_, 3);
  EXPECT_THAT(lines, ElementsAre(R"(level="info" msg="four")"));
}

TEST_F(ClogTest, WatcherAppliesLaterLevels) {
  auto ch = std::make_shared<TestChannel>();
  clog::SetLevelSource([ch]() -> tazuerr::Result<clog::LevelWatch> {
    return clog::LevelWatch{"info", [ch](std::string& t) { return ch->Next(t); }};
  });
  auto lines = Capture([&] {
    kLog.Debugf("hidden");
    ch->WaitForWatcher();
    ch->Send("Debug");
    kLog.Infof("shown");
    ch->Send("bogus");
    kLog.Warnf("hidden");
    kLog.Errorf("shown");
    ch->Send("warn");
    kLog.Warnf("shown");
  });
  ch->Close();
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"(level="info" msg="shown" source=")"));
  EXPECT_EQ(lines[1], R"(level="error" msg="[Set to default log level Error]")");
  EXPECT_EQ(lines[2], R"(level="error" msg="shown")");
  EXPECT_EQ(lines[3], R"(level="warning" msg="shown")");
}

TEST_F(ClogTest, SetLogLevelDirectly) {
  FixedLevel("info");
  std::vector<std::string> lines = Capture([] {
    kLog.Infof("up");
    EXPECT_EQ(clog::SetLogLevel("trace"), nullptr);
    kLog.Debugf("d");
    tazuerr::Err err = clog::SetLogLevel("loud");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), R"(not a valid log level: "loud")");
    kLog.Warnf("w");
  });
  EXPECT_THAT(lines, ElementsAre(R"(level="info" msg="up")", R"(level="debug" msg="d")",
                                 R"(level="error" msg="[Set to default log level Error]")"));
}

TEST_F(ClogTest, InitWithLevelAndFile) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(clog::ClogInit(clog::Logger{.File = f, .LogLevel = "info", .Cname = ""}), nullptr);
  kLog.Infof("a b");
  kLog.Info("x");
  kLog.Warnf("ok");
  kLog.Debugf("hidden");
  std::rewind(f);
  char buf[512];
  std::vector<std::string> lines;
  while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
  std::fclose(f);
  clog::ResetForTesting();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex time(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"( level=info msg="a b")"
                                 "\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"( level=info msg="[x]")"
                                 "\n"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" level=warning msg=ok\n")) << lines[2];
}

TEST_F(ClogTest, ComponentName) {
  clog::SetCompName("ORVEX-Metadata");
  EXPECT_EQ(clog::CompName(), "ORVEX-Metadata");
  clog::SetCompName("ORVEX");
}

TEST_F(ClogTest, LinesNeverInterleave) {
  FixedLevel("info");
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  auto lines = Capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string pad(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) kLog.Infof("%d %d %s", t, i, pad);
      });
    }
    for (auto& th : threads) th.join();
  });
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(level="info" msg="(\d) \d+ ([a-h])\2{199}")");
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
}

class ClogDeathTest : public ClogTest {};

TEST_F(ClogDeathTest, FatalfEndsTheProcessAtEveryLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string level;
    bool writes;
  };
  const Case cases[] = {{"trace", true}, {"debug", true}, {"info", true}, {"warning", true},
                        {"error", true}, {"fatal", true}, {"panic", false}};
  for (const Case& c : cases) {
    auto die = [&] {
      clog::ResetForTesting();
      FixedLevel(c.level);
      ::dup2(2, 1);  // the death test reads standard error
      kLog.Errorf("set up");
      kLog.Fatalf("boom %d", 1);
    };
    if (c.writes) {
      EXPECT_EXIT(die(), ::testing::ExitedWithCode(1), ::testing::HasSubstr(R"(level="fatal" msg="boom 1")"))
          << c.level;
    } else {
      EXPECT_EXIT(die(), ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("level=")))
          << c.level;
    }
  }
}

}  // namespace
