#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 with the sanitizers warns inside libstdc++'s own std::regex code (GCC bug 105562).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "shared/clog/clog.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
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
    clog::Flush();
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    clog::Flush();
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
      {"panic", 0},   {"fatal", 1}, {"error", 2},     {"warning", 3}, {"warn", 3},  {"WARN", 3},
      {"Warning", 3}, {"info", 4},  {"INFO", 4},      {"debug", 5},   {"trace", 6}, {"TrAcE", 6},
      {"bogus", -1},  {"", -1},     {"warnings", -1}, {" info", -1},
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
  EXPECT_THAT(lines,
              ElementsAre(R"(level="error" msg="[Set to default log level Error]")", R"(level="error" msg="e")"));
  EXPECT_EQ(source_calls_, 1);  // the set-up's own line did not start it again
}

TEST_F(ClogTest, SourceOnlyAtDebug) {
  FixedLevel("debug");
  int line = 0;
  auto lines = Capture([&] { line = cltest::DebugHere("x"); });
  EXPECT_THAT(
      lines,
      ElementsAre("level=\"debug\" msg=\"x\" source=\"clog_test.cpp:cltest::DebugHere:" + std::to_string(line) + "\""));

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
  EXPECT_THAT(lines, ElementsAre(R"(level="info" msg="q\"b\\s\tt\rr\x01\x7f\xff )"
                                 "\xC3\xA9"
                                 R"( \u00a0 \u2028 \a\b\f\v")",
                                 R"(level="info" msg="plain")", R"(level="info")", R"(level="info" msg="\"in\"")"));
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
                                 R"(level="debug" msg="[pkg debug]")", R"(level="info" msg="[%d no format 5]")"));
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
  const Case cases[] = {{"trace", true}, {"debug", true}, {"info", true},  {"warning", true},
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
      EXPECT_EXIT(die(), ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("level="))) << c.level;
    }
  }
}

// log_child with its standard input and output on pipes of this process.
class Child {
 public:
  // With `marks`, the child's standard error is a pipe too (Marked).
  explicit Child(const std::vector<std::string>& args, bool marks = false) {
    int out[2];
    int in[2];
    int err[2] = {-1, -1};
    if (::pipe(out) != 0 || ::pipe(in) != 0 || (marks && ::pipe(err) != 0)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (marks) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {out[0], out[1], in[0], in[1], err[0], err[1]}) {
      if (fd >= 0) posix_spawn_file_actions_addclose(&fa, fd);
    }
    std::vector<std::string> all{LOG_CHILD_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, LOG_CHILD_BIN, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    if (marks) ::close(err[1]);
    out_ = out[0];
    in_ = in[1];
    err_ = err[0];
  }
  ~Child() {
    CloseStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool Started() const { return pid_ > 0; }

  // Waits for the child to write a line to standard error (it marks a
  // moment); false at its end.
  bool Marked() {
    char c = 0;
    while (c != '\n') {
      const ssize_t n = ::read(err_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    return true;
  }

  // What the child has written to standard error since the last mark read
  // (a sanitizer's reports), without waiting for more.
  std::string ErrorsSoFar() {
    std::string text;
    pollfd p{err_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  // As Marked, false also when `limit` passes first.
  bool MarkedWithin(std::chrono::milliseconds limit) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    return Marked();
  }

  // Everything the child writes until it closes its end.
  std::string ReadAll() {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  // As ReadAll, stopping when `limit` passes first; `ended` says whether
  // the child closed its end.
  std::string ReadAllWithin(std::chrono::milliseconds limit, bool* ended) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string text;
    *ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return text;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return text;
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *ended = n == 0;
        return text;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits until the child holds its standard output's pipe on a second
  // descriptor: the fatal-signal handler opens the pipe anew once it has
  // stopped waiting for the flusher, just before it writes. False when
  // `limit` passes first.
  bool HoldsItsOutputTwiceWithin(std::chrono::milliseconds limit) {
    struct stat st {};
    if (::fstat(out_, &st) != 0) return false;
    const std::filesystem::path pipe = "pipe:[" + std::to_string(st.st_ino) + "]";
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int held = 0;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec) == pipe) ++held;
      }
      if (held >= 2) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // What arrives up to the first line feed, or less when `limit` passes
  // first; `took` is the wait.
  std::string ReadLine(std::chrono::milliseconds limit, std::chrono::milliseconds* took) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return text;
  }
  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The wait status, or nullopt while it still runs after `limit`.
  std::optional<int> WaitWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int err_ = -1;
};

// The line log_child writes as its i-th.
std::string NumberedLine(int i) {
  char num[16];
  std::snprintf(num, sizeof num, "%06d", i);
  return std::string(R"(level="info" msg="line )") + num + " " + std::string(80, 'x') + "\"";
}

// True when `text` is log_child's lines 0..n-1 followed by `tail`, each
// once and whole; otherwise says what went wrong.
::testing::AssertionResult LinesOnce(const std::string& text, int n, const std::vector<std::string>& tail) {
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) want.push_back(NumberedLine(i));
  want.insert(want.end(), tail.begin(), tail.end());
  const std::vector<std::string> got = SplitLines(text);
  if (got == want && (text.empty() || text.back() == '\n')) return ::testing::AssertionSuccess();
  const std::set<std::string> known(want.begin(), want.end());
  std::map<std::string, int> seen;
  int foreign = 0;
  std::string first_foreign;
  for (const std::string& l : got) {
    if (known.count(l) == 0) {
      if (foreign++ == 0) first_foreign = l.substr(0, 200);
      continue;
    }
    ++seen[l];
  }
  int twice = 0;
  for (const auto& [l, c] : seen) twice += c - 1;
  size_t first_diff = 0;
  while (first_diff < got.size() && first_diff < want.size() && got[first_diff] == want[first_diff]) ++first_diff;
  return ::testing::AssertionFailure() << got.size() << " lines for " << want.size() << ": " << twice << " repeated, "
                                       << foreign << " garbled, " << want.size() - seen.size()
                                       << " missing; first difference at line " << first_diff
                                       << (foreign > 0 ? "; first garbled: " + first_foreign : "");
}

// What a reader got of log_child's "stalled" run: its numbered lines and
// its error lines, and the faults among them.
struct StalledLines {
  int arrived = 0;     // numbered lines, each counted once
  int repeated = 0;    // lines that arrived again
  int disordered = 0;  // numbered lines after a later one
  int garbled = 0;     // lines log_child never logs, a cut last line among them
};

StalledLines CountStalledLines(const std::string& text) {
  std::set<std::string> errors;
  for (int i = 0; i < 5; ++i) errors.insert(R"(level="error" msg="stalled )" + std::to_string(i) + "\"");
  StalledLines got;
  std::set<std::string> seen;
  int last = -1;
  for (const std::string& l : SplitLines(text)) {
    if (!seen.insert(l).second) {
      ++got.repeated;
      continue;
    }
    int n = -1;
    if (std::sscanf(l.c_str(), R"(level="info" msg="line %d)", &n) == 1 && l == NumberedLine(n)) {
      if (n < last) ++got.disordered;
      last = n;
      ++got.arrived;
    } else if (errors.count(l) == 0) {
      ++got.garbled;
    }
  }
  if (!text.empty() && text.back() != '\n') ++got.garbled;
  return got;
}

// Under a sanitizer the sanitizer itself reports a fault's signal (after the
// log's handler has run) and ends the process with a failure status.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The last lines before the process ends come out once each and whole even
// while the pipe's reader is slow for a moment (a log collector): the end
// must not race the flusher's write of the same buffer.
TEST(ClogExitTest, EveryLineOnceAtExitWhileTheReaderIsSlow) {
  // About 220 KB: the burst fits the 256 KiB buffer, so the flusher, not the
  // writer, meets the full pipe and is still writing when the process ends.
  constexpr int kLines = 2000;
  constexpr int kRuns = 10;
  struct Case {
    std::string mode;
    int exit_status;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"burst", 0, {}},
      {"exit", 0, {}},
      {"fatal", 1, {R"(level="fatal" msg="last )" + std::to_string(kLines) + "\""}},
  };
  for (const Case& c : cases) {
    int good = 0;
    for (int run = 0; run < kRuns; ++run) {
      Child child({c.mode, std::to_string(kLines)});
      ASSERT_TRUE(child.Started());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string text = child.ReadAll();
      const int status = child.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << c.mode << " status " << status;
      const ::testing::AssertionResult once = LinesOnce(text, kLines, c.tail);
      EXPECT_TRUE(once) << c.mode << " run " << run;
      if (once) ++good;
    }
    EXPECT_EQ(good, kRuns) << c.mode;
  }
}

// An info line reaches the reader on its own, without a warning after it to
// empty the buffer.
TEST(ClogExitTest, InfoLineReachesThePipeWithoutALaterLine) {
  Child child({"linger"}, true);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Marked());  // the line is logged
  std::chrono::milliseconds took{};
  const std::string text = child.ReadLine(std::chrono::milliseconds(2000), &took);
  EXPECT_EQ(text, "level=\"info\" msg=\"alone\"\n");
  // Seen: 7 to 23 ms on a loaded machine, for a flush every 10 ms.
  EXPECT_LT(took.count(), 100);
  child.CloseStdin();
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A reader who stops reading stalls no thread that logs, warnings and
// errors included, while the log's buffer has room; beyond it the thread
// waits for room. Once the reader reads again every line arrives, once and
// in order.
TEST(ClogExitTest, AStalledReaderStallsNoLoggerWhileTheBufferHasRoom) {
  struct Case {
    std::string mode;
    int lines;
    bool goes_on;  // the logging thread goes on while the reader sleeps
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      // About 10 KB, more than the pipe holds. Seen: a few ms. Without the
      // flusher in between, the first error line waits for the reader.
      {"stalled", 100, true, std::chrono::seconds(10)},
      // About 860 KB: beyond the 256 KiB buffer and as much again that the
      // flusher took and is writing.
      {"stalled", 8000, false, std::chrono::milliseconds(300)},
      // 8 KB, then 256 KB that fit only once the flusher has taken the
      // 8 KB, whose write then meets the full pipe: the logger waiting for
      // room goes on when the buffer is taken, not when that write ends.
      {"stalled-large", 0, true, std::chrono::seconds(10)},
  };
  std::vector<std::string> errors;
  for (int i = 0; i < 5; ++i) errors.push_back(R"(level="error" msg="stalled )" + std::to_string(i) + "\"");
  for (const Case& c : cases) {
    std::vector<std::string> tail = errors;
    if (c.mode == "stalled-large") {
      tail.insert(tail.begin(), {"level=\"info\" msg=\"" + std::string(8000, 'a') + "\"",
                                 "level=\"info\" msg=\"" + std::string(256000, 'b') + "\""});
    }
    Child child({c.mode, std::to_string(c.lines)}, true);
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.MarkedWithin(c.wait), c.goes_on) << c.mode << " " << c.lines << " lines";
    child.CloseStdin();
    EXPECT_TRUE(LinesOnce(child.ReadAll(), c.lines, tail)) << c.mode << " " << c.lines << " lines";
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A fatal signal while the reader has stopped: the handler writes what the
// reader takes within its bound and the process ends by the signal. Once
// the reader reads again no line arrives twice or out of order (some may be
// lost): with 100 lines the flusher is stuck on one piece, with 8000 the
// logger waits for room too and the flusher is amid a large write.
TEST(ClogExitTest, AFatalSignalWhileTheReaderStallsEndsTheProcessAndRepeatsNoLine) {
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (const int lines : {100, 8000}) {
    Child child({"stalled", std::to_string(lines)}, true);
    ASSERT_TRUE(child.Started());
    (void)child.MarkedWithin(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    child.Signal(SIGSEGV);
    const std::optional<int> status = child.WaitWithin(std::chrono::seconds(8));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string text = child.ReadAll();
    if (!status) (void)child.Wait();
    const StalledLines got = CountStalledLines(text);
    std::printf("figures: %d lines, SIGSEGV with the reader stalled: %s after %lld ms; %d arrived, %d repeated, %d "
                "out of order, %d garbled\n",
                lines, status ? "ended" : "still running", static_cast<long long>(took.count()), got.arrived,
                got.repeated, got.disordered, got.garbled);
    EXPECT_TRUE(status.has_value()) << lines << " lines: the process did not end while the reader was stalled";
    if (status) {
      EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) ||
                  (WIFEXITED(*status) && WEXITSTATUS(*status) != 0))
          << lines << " lines: status " << *status;
    }
    EXPECT_EQ(got.repeated, 0) << lines << " lines";
    EXPECT_EQ(got.disordered, 0) << lines << " lines";
    EXPECT_EQ(got.garbled, 0) << lines << " lines";
  }
}

// A reader who reads again while the fatal-signal handler writes (a log
// collector back from a pause) gets no line twice and every line whole: the
// flusher stops after the piece it is stuck on, and the handler writes only
// what follows that piece. The handler first gives the flusher a moment to
// finish, then writes within its bound: the reader resumes after that
// moment, once the handler holds the pipe itself. With 100 lines the
// flusher is stuck on its second piece of them, with 8000 on the second of
// a full buffer, and a full buffer waits behind it. Order and loss are not
// checked: the piece the flusher is stuck on may arrive after the handler's
// first one, or not at all when the process ends first.
TEST(ClogExitTest, AReaderWhoResumesWhileTheHandlerWritesGetsNoLineTwice) {
  // A flusher that wrote on after the handler took over would repeat lines
  // only when it wins a turn at the one-page pipe before the process ends:
  // seen in 26 of 30 runs of 8000 lines on a loaded machine.
  constexpr int kRuns = 3;
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (const int lines : {100, 8000}) {
    for (int run = 0; run < kRuns; ++run) {
      Child child({"stalled", std::to_string(lines)}, true);
      ASSERT_TRUE(child.Started());
      (void)child.MarkedWithin(std::chrono::milliseconds(300));
      // The flusher takes the lines and meets the full pipe in a few ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto start = std::chrono::steady_clock::now();
      child.Signal(SIGSEGV);
      // Seen: the handler opens the pipe about 1 s after the signal; its
      // bound is 1 s from there.
      const bool handler_holds = child.HoldsItsOutputTwiceWithin(std::chrono::seconds(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto resumed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      bool ended = false;
      const std::string text = child.ReadAllWithin(std::chrono::seconds(10), &ended);
      const std::optional<int> status = child.WaitWithin(std::chrono::seconds(5));
      const StalledLines got = CountStalledLines(text);
      std::printf("figures: %d lines, run %d, SIGSEGV, the reader resumed after %lld ms (%s): %d arrived, %d "
                  "repeated, %d out of order, %d garbled\n",
                  lines, run, static_cast<long long>(resumed.count()),
                  handler_holds ? "the handler held the pipe" : "the handler never held the pipe", got.arrived,
                  got.repeated, got.disordered, got.garbled);
      const std::string what = std::to_string(lines) + " lines, run " + std::to_string(run);
      EXPECT_TRUE(ended) << what << ": the pipe did not end; standard error:\n" << child.ErrorsSoFar();
      EXPECT_TRUE(status.has_value()) << what << ": the process did not end";
      if (status && kSanitized) {
        EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) ||
                    (WIFEXITED(*status) && WEXITSTATUS(*status) != 0))
            << what << ": status " << *status;
      } else if (status) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << what << ": status " << *status;
      }
      EXPECT_EQ(got.repeated, 0) << what;
      EXPECT_EQ(got.garbled, 0) << what;
      if (::testing::Test::HasFailure()) return;  // one failing run says it
    }
  }
}

// The level watcher ends with its channel and leaves no thread to join:
// under ThreadSanitizer an unjoined ended thread is reported at exit and
// the process ends with a failure status.
TEST(ClogExitTest, EndedLevelWatcherLeavesNoThreadBehind) {
  Child child({"ended-watch"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.ReadAll(), "level=\"info\" msg=\"watched\"\n");
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process killed by a fatal signal still writes the lines it had buffered,
// then dies by that signal.
TEST(ClogExitTest, FatalSignalWritesTheBufferedLines) {
  constexpr int kLines = 5;
  struct Case {
    std::string kind;
    int sig;
    bool fault;  // a fault of the code, which a sanitizer reports itself
  };
  const Case cases[] = {
      {"abort", SIGABRT, false},
      {"terminate", SIGABRT, false},
      {"segv", SIGSEGV, true},
      {"bus", SIGBUS, true},
      {"fpe", SIGFPE, true},
      {"ill", SIGILL, false},
      {"raise", SIGILL, false},
      // The handler needs a stack of its own when the thread's is used up.
      {"overflow", SIGSEGV, true},
      {"thread-overflow", SIGSEGV, true},
      // A small stack overflows within the flusher's interval, so only the
      // handler on the thread's own alternate stack writes the lines.
      {"small-thread-overflow", SIGSEGV, true},
  };
  for (const Case& c : cases) {
    Child child({"die", c.kind, std::to_string(kLines)});
    ASSERT_TRUE(child.Started());
    const std::string text = child.ReadAll();
    const int status = child.Wait();
    if (kSanitized && c.fault) {
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.sig) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
          << c.kind << " status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.kind << " status " << status;
    }
    EXPECT_TRUE(LinesOnce(text, kLines, {})) << c.kind;
  }
}

// Lines logged while the process exits come out whole and in each writer's
// order: the exit's flush of the buffer and the switch to direct writes
// happen under the log's lock, so no line is still bound for the buffer
// once lines go straight to the pipe. Under ThreadSanitizer the switch
// outside the lock is also reported as a race (a failure status).
TEST(ClogExitTest, LinesLoggedDuringExitKeepTheirOrder) {
  constexpr int kWriters = 4;
  // In the other builds the mutation shows as lines out of order in most
  // runs; ThreadSanitizer reports it in every run, and each run costs its
  // second of sleep at exit.
#if defined(__SANITIZE_THREAD__)
  constexpr int kRuns = 3;
#else
  constexpr int kRuns = 20;
#endif
  const std::regex line_re(R"re(level="info" msg="writer (\d+) line (\d+)")re");
  int good = 0;
  for (int run = 0; run < kRuns; ++run) {
    Child child({"exit-busy", std::to_string(kWriters)});
    ASSERT_TRUE(child.Started());
    const std::string text = child.ReadAll();
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << " status " << status;
    std::vector<long> next(kWriters, 0);
    std::string fault;
    for (const std::string& l : SplitLines(text)) {
      std::smatch m;
      if (!std::regex_match(l, m, line_re) || std::stoi(m[1]) >= kWriters) {
        fault = "garbled: " + l.substr(0, 120);
        break;
      }
      const int w = std::stoi(m[1]);
      const long i = std::stol(m[2]);
      if (i != next[w]) {
        fault = "writer " + std::to_string(w) + ": line " + std::to_string(i) + " where " + std::to_string(next[w]) +
                " was due";
        break;
      }
      ++next[w];
    }
    if (fault.empty() && !text.empty() && text.back() != '\n') fault = "last line cut";
    for (int w = 0; w < kWriters && fault.empty(); ++w) {
      if (next[w] == 0) fault = "writer " + std::to_string(w) + " has no line";
    }
    EXPECT_EQ(fault, "") << "run " << run;
    if (fault.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++good;
  }
  EXPECT_EQ(good, kRuns);
}

}  // namespace
