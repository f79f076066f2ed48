// The whole service with its standard output on a pipe whose reader stops
// reading (a stuck journal, a full pipe): refusals, whose error lines are
// due at once, and health checks must still be answered, and once the
// reader reads again every line must arrive, once and in order.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "microservices/metadata/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using servicetest::Service;
using servicetest::ServiceTest;

// Reads the pipe into text while not paused.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
  ~PipeReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void Pause(bool paused) { paused_ = paused; }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  // Waits until the text holds `what` (from `from` on); false after `limit`.
  bool WaitFor(const std::string& what, std::chrono::seconds limit, size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Text().find(what, from) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  void Loop() {
    char buf[65536];
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(10ms);  // the service has ended
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::mutex mu_;
  std::string text_;  // guarded by mu_
  std::thread thread_;
};

std::string Refusal(int i) {
  char n[8];
  std::snprintf(n, sizeof n, "%03d", i);
  return std::string("/api/v1/objects/get_metadata?n=") + n;
}

TEST_F(ServiceTest, AStalledLogReaderStallsNoReply) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // One page: a few lines fill it.
  ASSERT_GT(::fcntl(p[0], F_SETPIPE_SZ, 4096), 0);
  Service s(root_, env_, p[1]);
  ::close(p[1]);
  PipeReader reader(p[0]);
  ASSERT_TRUE(WaitServing(s)) << reader.Text();
  // The start's last line is in: the pipe is empty.
  ASSERT_TRUE(reader.WaitFor("Started PendingQManager.. %s Metadata Event", 30s)) << reader.Text();
  std::this_thread::sleep_for(200ms);
  const size_t mark = reader.Text().size();
  reader.Pause(true);

  // No token: each refusal writes an error line, about 60 bytes. First 100
  // one after another (nearly twice what the pipe holds), so their lines
  // have one order; then 4 at once and the health checks. A thread that
  // wrote its line itself would wait for the reader, and the next one for
  // the log's lock: the threads kept free for I/O would be gone.
  constexpr int kInTurn = 100;
  constexpr int kAtOnce = 4;
  auto refusal = [](int i) {
    return "POST " + Refusal(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  };
  int refused = 0;
  for (int i = 0; i < kInTurn; ++i) {
    if (testsupport::SendRaw(8080, refusal(i), 5000).status != 401) break;
    ++refused;
  }
  std::vector<std::unique_ptr<testsupport::Client>> conns;
  for (int i = kInTurn; i < kInTurn + kAtOnce; ++i) {
    conns.push_back(std::make_unique<testsupport::Client>(8080));
    ASSERT_TRUE(conns.back()->Send(refusal(i))) << i;
  }
  std::vector<std::unique_ptr<testsupport::Client>> checks;
  for (int i = 0; i < 3; ++i) {
    checks.push_back(std::make_unique<testsupport::Client>(8080));
    ASSERT_TRUE(checks.back()->Send(
        "POST /api/v1/metadata/isalive HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  }
  // One bound for these replies (seen: a few ms for all).
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  int alive = 0;
  for (auto& c : checks) {
    const auto r = c->Read(left());
    if (r && r->status == 200) ++alive;
  }
  for (auto& c : conns) {
    const auto r = c->Read(left());
    if (r && r->status == 401) ++refused;
  }
  std::printf("figures: log reader paused: %d of %d refusals answered 401, %d of 3 health checks answered\n", refused,
              kInTurn + kAtOnce, alive);
  EXPECT_EQ(refused, kInTurn + kAtOnce);
  EXPECT_EQ(alive, 3);

  reader.Pause(false);
  auto line = [](int i) { return "level=\"error\" msg=\"[" + Refusal(i) + "]\"\n"; };
  for (int i = 0; i < kInTurn + kAtOnce; ++i) {
    ASSERT_TRUE(reader.WaitFor(line(i), 30s, mark)) << "line " << i << " missing:\n"
                                                    << reader.Text().substr(mark, 4000);
  }
  // Every line once; those of the refusals in turn in their order, the
  // others after them.
  const std::string after = reader.Text().substr(mark);
  size_t at = 0;
  for (int i = 0; i < kInTurn + kAtOnce; ++i) {
    const size_t found = after.find(line(i), i < kInTurn ? at : 0);
    ASSERT_NE(found, std::string::npos) << "line " << i << " out of order:\n" << after.substr(0, 4000);
    EXPECT_GE(found, i < kInTurn ? at : after.find(line(kInTurn - 1))) << "line " << i;
    EXPECT_EQ(after.find(line(i), found + 1), std::string::npos) << "line " << i << " twice";
    if (i < kInTurn) at = found + line(i).size();
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
  EXPECT_TRUE(reader.WaitFor("[http: Server closed]", 10s, mark)) << reader.Text().substr(mark, 4000);
}

}  // namespace

// A crash while the reader has stopped: the fatal-signal handler writes what
// it can within a bound and the process ends (seen before: alive 8 s after
// the signal, answering nothing, until the reader read again). Once the
// reader reads again, no line arrives twice (seen before: the lines the
// flusher was writing came again from the handler).
TEST_F(ServiceTest, ACrashWhileTheLogReaderStallsEndsTheProcess) {
  // No core file: the end is what is timed.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(p[0], F_SETPIPE_SZ, 4096), 0);
  Service s(root_, env_, p[1]);
  ::close(p[1]);
  PipeReader reader(p[0]);
  ASSERT_TRUE(WaitServing(s)) << reader.Text();
  ASSERT_TRUE(reader.WaitFor("Started PendingQManager.. %s Metadata Event", 30s)) << reader.Text();
  std::this_thread::sleep_for(200ms);
  const size_t mark = reader.Text().size();
  reader.Pause(true);
  // About 12 KB of error lines, three times what the pipe holds: the
  // flusher is stuck in its write.
  constexpr int kLines = 200;
  int refused = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string req =
        "POST " + Refusal(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
    if (testsupport::SendRaw(8080, req, 5000).status == 401) ++refused;
  }
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  s.Signal(SIGSEGV);
  const int status = s.Wait(10s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reader.Pause(false);
  if (status == -1) s.Wait(30s);  // the reader reads again: it ends now
  std::this_thread::sleep_for(500ms);
  const std::string after = reader.Text().substr(mark);
  int arrived = 0, twice = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "level=\"error\" msg=\"[" + Refusal(i) + "]\"\n";
    const size_t found = after.find(line);
    if (found == std::string::npos) continue;
    ++arrived;
    if (after.find(line, found + 1) != std::string::npos) ++twice;
  }
  std::printf("figures: %d refusals; SIGSEGV with the reader stalled: %s after %.2f s; %d of %d lines arrived, %d "
              "twice\n",
              refused, status == -1 ? "still running" : "ended", took, arrived, kLines, twice);
  EXPECT_EQ(refused, kLines);
  EXPECT_NE(status, -1) << "the process did not end while the reader was stalled";
  // Under a sanitizer, its own handler reports the signal and ends the
  // process with a failure status.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(status, 128 + SIGSEGV);
#endif
  EXPECT_EQ(twice, 0);
}
