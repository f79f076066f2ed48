// The front door at the edges of a deployment, against the whole process:
// what thousands of idle kept-alive connections hold after large heads, a
// refusal in the middle of a body sent through a real HAProxy, and the
// descriptor limit (raised at start; accepting again once descriptors free
// after the process ran out). Figures come from /proc; each test prints
// them on a "figures:" line.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "microservices/metadata/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using servicetest::Service;
using servicetest::ServiceTest;
using testsupport::Client;
using Clock = std::chrono::steady_clock;

constexpr char kAlive[] = "/api/v1/metadata/isalive";

#if defined(__SANITIZE_THREAD__)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

// The descriptors the process holds.
long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The soft and hard "Max open files" of /proc/PID/limits.
std::pair<long, long> DescriptorLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      long soft = -1, hard = -1;
      std::sscanf(line.c_str() + 14, "%ld %ld", &soft, &hard);
      return {soft, hard};
    }
  }
  return {-1, -1};
}

long Occurrences(const std::string& log, const std::string& text) {
  long n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string AliveRequest(const std::string& extra_fields = "") {
  return std::string("POST ") + kAlive + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_fields +
         "Content-Length: 0\r\n\r\n";
}

// One health check on a connection of its own: the status, 0 without a
// reply in time.
int HealthCheck(Clock::duration limit) {
  Client c(8080);
  if (!c.connected() || !c.Send(AliveRequest())) return 0;
  auto r = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  return r ? r->status : 0;
}

// A head of about 880 KiB, under the 1 MiB limit.
struct LargeHead {
  const char* name;
  int fields;
  int value_bytes;
};
void PrintTo(const LargeHead& h, std::ostream* os) { *os << h.name; }

class IdleMemoryTest : public ServiceTest, public testing::WithParamInterface<LargeHead> {};

// 2000 connections (200 under ThreadSanitizer) each send one health check
// with a head of about 880 KiB (fields too large for the connection to keep,
// or small ones it keeps some blocks of), get their reply and stay open,
// idle (the heads all go within the 30 s idle deadline). What
// the process holds for them, all buffers of each connection together, is
// measured as its resident size against a baseline taken after the same
// heads went through connections that closed (so the heap's free room for
// a large head is in both). Every idle connection is still served after.
TEST_P(IdleMemoryTest, AnIdleKeptAliveConnectionHoldsLittleAfterALargeHead) {
  servicetest::RaiseDescriptorLimit();
  const LargeHead& h = GetParam();
  std::string fields;
  for (int i = 0; i < h.fields; ++i) {
    fields += "X-Pad-" + std::to_string(i) + ": " + std::string(static_cast<size_t>(h.value_bytes), 'p') + "\r\n";
  }
  const std::string big = AliveRequest(fields);
  ASSERT_GT(big.size(), 850u << 10);
  ASSERT_LT(big.size(), 1000u << 10);
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  const int kConns = kTsan ? 200 : 2000;
  constexpr int kSenders = 8;
  // Opens each connection, sends the large head on it and reads its reply,
  // one connection at a time per sender (none waits idle before its head:
  // the idle deadline would close it).
  auto exchange = [&](std::vector<std::unique_ptr<Client>>& conns, std::atomic<int>& ok) {
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < conns.size(); i += kSenders) {
          conns[i] = std::make_unique<Client>(8080);
          if (!conns[i]->Send(big)) continue;
          auto r = conns[i]->Read(60s);
          if (r && r->status == 200) ++ok;
        }
      });
    }
    for (auto& t : senders) t.join();
  };
  {
    std::vector<std::unique_ptr<Client>> warm(4 * kSenders);
    std::atomic<int> ok{0};
    exchange(warm, ok);
    ASSERT_EQ(ok.load(), 4 * kSenders);
  }
  std::this_thread::sleep_for(1500ms);  // the closed ones are gone, the heap trimmed
  const long rss_before = servicetest::ProcStatus(s.Pid(), "VmRSS");
  const long fds_before = OpenDescriptors(s.Pid());
  std::vector<std::unique_ptr<Client>> conns(kConns);
  std::atomic<int> ok{0};
  const auto start = Clock::now();
  exchange(conns, ok);
  const double took_s = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(ok.load(), kConns);
  std::this_thread::sleep_for(1500ms);
  const long rss_idle = servicetest::ProcStatus(s.Pid(), "VmRSS");
  // The connections the server holds, by its descriptors: on a loaded
  // machine the first ones may have reached their idle deadline already.
  const long held = OpenDescriptors(s.Pid()) - fds_before;
  const double per_conn = static_cast<double>(rss_idle - rss_before) / static_cast<double>(std::max(1L, held));
  // The idle connections are kept and served: the last 20 opened.
  int served = 0;
  for (int i = kConns - 20; i < kConns; ++i) {
    if (!conns[static_cast<size_t>(i)]->Send(AliveRequest())) continue;
    auto r = conns[static_cast<size_t>(i)]->Read(30s);
    if (r && r->status == 200) ++served;
  }
  std::printf("figures: %s, head %zu bytes: %d connections, their heads sent in %.1f s, %ld held idle; RSS %ld KiB "
              "before, %ld KiB idle: %.1f KiB per connection; %d of the last 20 served again\n",
              h.name, big.size(), kConns, took_s, held, rss_before, rss_idle, per_conn, served);
  EXPECT_GE(held, kConns / 2) << "the idle connections were not held";
  EXPECT_EQ(served, 20);
  // Under ThreadSanitizer the figure is the sanitizer's own (its shadow of
  // every byte touched); the bound is for the service's memory.
  if (!kTsan) {
    EXPECT_LE(per_conn, 16.0) << "KiB an idle connection holds";
  }
  conns.clear();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Heads, IdleMemoryTest,
                         testing::Values(LargeHead{"LargeFields", 14, 64300}, LargeHead{"SmallFields", 2200, 400}),
                         [](const testing::TestParamInfo<LargeHead>& i) { return std::string(i.param.name); });

// The service started through sh with a descriptor limit of its own, as
// a service manager starts it: "-Sn 256" lowers the soft limit only, "-n
// 256" both.
class DescriptorLimitTest : public ServiceTest {
 protected:
  std::unique_ptr<Service> StartLimited(const std::string& ulimit_args) {
    const char* other = std::getenv("TAZU_METADATA_BIN");
    const std::string bin = other != nullptr && *other != '\0' ? other : METADATA_BIN;
    const std::string wrapper = root_ + "/limited.sh";
    testsupport::WriteFile(wrapper, "#!/bin/sh\nulimit " + ulimit_args + " || exit 125\nexec \"" + bin + "\"\n");
    chmod(wrapper.c_str(), 0755);
    // The fixture's child reads the variable before its exec.
    setenv("TAZU_METADATA_BIN", wrapper.c_str(), 1);
    auto s = std::make_unique<Service>(root_, env_);
    if (other != nullptr) {
      setenv("TAZU_METADATA_BIN", other, 1);
    } else {
      unsetenv("TAZU_METADATA_BIN");
    }
    return s;
  }

  // Opens n connections that send nothing.
  static std::vector<std::unique_ptr<Client>> OpenIdle(int n) {
    std::vector<std::unique_ptr<Client>> conns;
    for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<Client>(8080));
    return conns;
  }

  // The process's descriptors once they have stopped growing.
  static long SettledDescriptors(pid_t pid) {
    long last = OpenDescriptors(pid);
    for (int same = 0, i = 0; same < 10 && i < 300; ++i) {
      std::this_thread::sleep_for(20ms);
      const long now = OpenDescriptors(pid);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }
};

// Started with a soft limit of 256 (the hard one higher), the service
// raises its soft limit to the hard one: with 300 idle connections held,
// health checks on new connections are answered.
TEST_F(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  servicetest::RaiseDescriptorLimit();
  std::unique_ptr<Service> s = StartLimited("-Sn 256");
  ASSERT_TRUE(WaitServing(*s)) << s->Log();
  const auto [soft, hard] = DescriptorLimits(s->Pid());
  auto idle = OpenIdle(300);
  const long fds = SettledDescriptors(s->Pid());
  int answered = 0;
  for (int i = 0; i < 8; ++i) answered += HealthCheck(8s) == 200 ? 1 : 0;
  std::printf("figures: limits %ld soft, %ld hard; %ld descriptors with 300 idle connections; %d of 8 health checks "
              "answered\n",
              soft, hard, fds, answered);
  EXPECT_EQ(soft, hard);
  EXPECT_GT(fds, 300);
  EXPECT_EQ(answered, 8);
  idle.clear();
  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait(60s), 0) << s->Log().substr(0, 4000);
}

// Run out of descriptors (soft and hard limit 256, 300 idle connections),
// the service backs its accept loop off with one line, not one per retry,
// and serves new connections again once some of the idle ones close. A
// second shortage after that is a back-off of its own, with its own line.
TEST_F(DescriptorLimitTest, AcceptingGoesOnOnceDescriptorsFree) {
  servicetest::RaiseDescriptorLimit();
  std::unique_ptr<Service> s = StartLimited("-n 256");
  ASSERT_TRUE(WaitServing(*s)) << s->Log();
  const std::string text = "Accept error: Too many open files; retrying";
  std::vector<std::unique_ptr<Client>> idle;
  long lines_before = 0;
  for (int shortage = 1; shortage <= 2; ++shortage) {
    SCOPED_TRACE("shortage " + std::to_string(shortage));
    // Up to 300 idle connections again (the first shortage: from none).
    auto more = OpenIdle(300 - static_cast<int>(idle.size()));
    for (auto& c : more) idle.push_back(std::move(c));
    const long fds_full = SettledDescriptors(s->Pid());
    // Out of descriptors: a new connection waits in the listen backlog.
    const int while_out = HealthCheck(2s);
    const long lines_out = Occurrences(s->Log(), text) - lines_before;
    // The oldest connections were accepted first: closing them frees their
    // descriptors.
    idle.erase(idle.begin(), idle.begin() + 150);
    int answered = 0;
    for (int i = 0; i < 8; ++i) answered += HealthCheck(10s) == 200 ? 1 : 0;
    const long fds_after = SettledDescriptors(s->Pid());
    const long lines = Occurrences(s->Log(), text) - lines_before;
    std::printf("figures: shortage %d: %ld descriptors with 300 idle connections; health check while out: %d; %d of 8 "
                "answered after 150 closed (%ld descriptors); %ld accept error lines (%ld while out)\n",
                shortage, fds_full, while_out, answered, fds_after, lines, lines_out);
    EXPECT_GE(fds_full, 250);
    EXPECT_EQ(while_out, 0) << "the process did not run out of descriptors";
    EXPECT_EQ(answered, 8);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2) << "a line per retry";
    lines_before += lines;
  }
  idle.clear();
  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait(60s), 0) << s->Log().substr(0, 4000);
}

// The service behind a real HAProxy (Debian's), configured like README.md's
// sample: kept-alive upstream connections (shared between clients at every
// chance here, "http-reuse always"), the health check posting isalive.
class ProxyTest : public ServiceTest {
 protected:
  void TearDown() override {
    if (proxy_pid_ > 0) {
      kill(proxy_pid_, SIGTERM);
      int st = 0;
      waitpid(proxy_pid_, &st, 0);
    }
    ServiceTest::TearDown();
  }

  // Starts HAProxy on a free port in front of :8080; false (with the
  // reason) when it does not listen.
  bool StartProxy(std::string* why) {
    port_ = testsupport::FreePort();
    const std::string cfg = root_ + "/haproxy.cfg";
    testsupport::WriteFile(cfg, "global\n"
                                "  maxconn 1000\n"
                                "defaults\n"
                                "  mode http\n"
                                "  timeout connect 5s\n"
                                "  timeout client 60s\n"
                                "  timeout server 60s\n"
                                "frontend api\n"
                                "  bind 127.0.0.1:" +
                                    std::to_string(port_) +
                                    "\n"
                                    "  default_backend metadata\n"
                                    "backend metadata\n"
                                    "  http-reuse always\n"
                                    "  option httpchk\n"
                                    "  http-check send meth POST uri /api/v1/metadata/isalive ver HTTP/1.1 hdr Host "
                                    "127.0.0.1\n"
                                    "  http-check expect status 200\n"
                                    "  server m1 127.0.0.1:8080 check inter 2s\n");
    const std::string log = root_ + "/haproxy.log";
    proxy_pid_ = testsupport::SpawnServer({"haproxy", "-db", "-f", cfg}, log);
    for (int i = 0; i < 100 && !testsupport::PortOpen(port_); ++i) std::this_thread::sleep_for(100ms);
    if (testsupport::PortOpen(port_)) return true;
    std::ifstream in(log);
    *why = "haproxy does not listen: " + std::string(std::istreambuf_iterator<char>(in), {});
    return false;
  }

  int port_ = 0;
  int proxy_pid_ = -1;
};

// One chunked POST to isalive through the proxy whose body goes on past the
// 64 MiB limit: the status of the reply the client gets (0: none, the
// connection closed or reset without one).
int RefusedMidBody(int port) {
  Client c(port);
  if (!c.connected()) return 0;
  if (!c.Send(std::string("POST ") + kAlive + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")) {
    return 0;
  }
  // The body is sent on another thread until the reply comes or the proxy
  // stops taking it.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
    for (int i = 0; i < 96 && !done.load(); ++i) {
      if (!c.Send(chunk)) break;
    }
  });
  auto r = c.Read(60s);
  done = true;
  c.Cut();
  sender.join();
  return r ? r->status : 0;
}

// 40 bodies over the limit through HAProxy (10 under ThreadSanitizer): every
// client gets its 413, none
// a closed connection without a reply (the service's read-and-discard after
// the refusal outlasts what the proxy streams before it forwards the reply).
// A direct client gets the same 413.
TEST_F(ProxyTest, ARefusalInTheMiddleOfABodyReachesTheClientThroughHAProxy) {
  std::string why;
  if (access("/usr/sbin/haproxy", X_OK) != 0) {
    if (testsupport::InCI()) FAIL() << "haproxy is not installed (scripts/setup installs it)";
    GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
  }
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  ASSERT_TRUE(StartProxy(&why)) << why;
  // Through the proxy once it forwards.
  int through = 0;
  for (int i = 0; i < 100 && through != 200; ++i) {
    Client c(port_);
    if (c.connected() && c.Send(AliveRequest())) {
      auto r = c.Read(5s);
      through = r ? r->status : 0;
    }
    if (through != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(through, 200);
  // Under ThreadSanitizer each body takes seconds to pass.
  constexpr int kTries = kTsan ? 10 : 40;
  int refused = 0, lost = 0;
  for (int i = 0; i < kTries; ++i) {
    const int status = RefusedMidBody(port_);
    refused += status == 413 ? 1 : 0;
    lost += status == 0 ? 1 : 0;
  }
  const int direct = RefusedMidBody(8080);
  std::printf("figures: %d bodies over the limit through HAProxy: %d answered 413, %d lost; direct: %d\n", kTries,
              refused, lost, direct);
  EXPECT_EQ(refused, kTries);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(direct, 413);
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

}  // namespace
