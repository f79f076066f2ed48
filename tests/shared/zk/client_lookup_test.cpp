// The client against a name service the test controls: a slow one, one that
// never answers, one that answers and then fails. At most one lookup per
// name is in flight, an answer that comes after its attempt gave up serves
// the next attempt, and no lookup threads pile up.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/zk/fake_zk.h"
#include "shared/zk/name_service.h"
#include "shared/zk/zk.h"
#include "support/rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Waits up to `within` for the thread count to drop to at most `n`.
bool ThreadsDropTo(int n, milliseconds within) {
  const auto until = Clock::now() + within;
  while (Threads() > n) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

using zktest::NameService;

zk::Options Quiet(milliseconds dial, milliseconds request) {
  zk::Options o;
  o.session_timeout = milliseconds(2000);
  o.dial_timeout = dial;
  o.request_timeout = request;
  o.retry_wait = milliseconds(0);  // only the back-off paces the attempts
  o.diag = [](std::string_view) {};
  return o;
}

int32_t CodeOf(const tazuerr::Result<zk::ExistsResult>& r) { return r ? zk::kOk : zk::CodeOf(r.error()); }

// A well-behaved fake server for each test.
class ClientLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    fake_ = zktest::FakeZk::Start(zktest::FakeScript{}, &why);
    ASSERT_TRUE(fake_) << why;
  }
  std::shared_ptr<zk::Client> Open(const char* host, zk::Options o) {
    auto c = zk::Client::Open({zk::Server{host, fake_->port()}}, std::move(o));
    EXPECT_TRUE(c) << (c ? std::string() : tazuerr::Text(c.error()));
    return c ? *c : nullptr;
  }
  std::unique_ptr<zktest::FakeZk> fake_;
};

// Each attempt gives the name 2 s; the name service answers in 3 s. The one
// lookup started at Open serves the attempt after it.
TEST_F(ClientLookupTest, NameServiceSlowerThanTheDialTimeOutStillConnects) {
  NameService ns(NameService::Kind::kSlow, milliseconds(3000));
  const auto start = Clock::now();
  auto client = Open("slow.test", Quiet(milliseconds(2000), milliseconds(6000)));
  ASSERT_TRUE(client);
  auto ex = client->Exists("/n");
  const auto took = Clock::now() - start;
  EXPECT_TRUE(ex) << tazuerr::Text(ex ? nullptr : ex.error());
  // The answer at 3 s, then a connect on loopback.
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LE(took, milliseconds(3700));
  EXPECT_EQ(ns.calls(), 1);
  EXPECT_EQ(fake_->connections(), 1);
}

// Attempts every 200 ms or so for 3 s: all of them wait on the one lookup.
TEST_F(ClientLookupTest, NameServiceThatNeverAnswersHoldsOneThread) {
  NameService ns(NameService::Kind::kBlocked);
  const int before = Threads();
  const auto start = Clock::now();
  auto client = Open("never.test", Quiet(milliseconds(200), milliseconds(1500)));
  ASSERT_TRUE(client);
  // A request fails once the pass over the one server failed, by its deadline.
  auto ex = client->Exists("/n");
  EXPECT_EQ(CodeOf(ex), zk::kNoServer);
  EXPECT_LE(Clock::now() - start, milliseconds(1500 + 300));
  std::this_thread::sleep_until(start + milliseconds(3000));
  EXPECT_EQ(ns.calls(), 1);
  EXPECT_LE(Threads(), before + 2);  // the I/O thread and the one lookup
  client->Close();
  EXPECT_LE(Threads(), before + 1);  // the lookup, still in the name service
  // Once the name service answers, nothing of the client is left.
  ns.Release();
  EXPECT_TRUE(ThreadsDropTo(before, milliseconds(1000))) << Threads() << " threads, " << before << " before";
  EXPECT_EQ(fake_->connections(), 0);
}

// The first lookup answers and the client connects; once the connection
// drops, a fresh lookup is made (not the old answer used forever) and its
// failure fails the attempts.
TEST_F(ClientLookupTest, NameThatStopsResolvingFailsTheNextAttempts) {
  NameService ns(NameService::Kind::kAnswerThenFail);
  std::vector<std::string> lines;
  std::mutex mu;
  zk::Options o = Quiet(milliseconds(500), milliseconds(2000));
  o.diag = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  };
  const int before = Threads();
  auto client = Open("fading.test", std::move(o));
  ASSERT_TRUE(client);
  EXPECT_EQ(CodeOf(client->Exists("/n")), zk::kOk);
  zktest::FakeScript drop;
  drop.requests = zktest::FakeScript::Requests::kClose;
  fake_->SetScript(drop);
  EXPECT_EQ(CodeOf(client->Exists("/n")), zk::kConnectionClosed);
  EXPECT_EQ(CodeOf(client->Exists("/n")), zk::kNoServer);
  EXPECT_GE(ns.calls(), 2);
  EXPECT_EQ(fake_->connections(), 1);
  EXPECT_LE(Threads(), before + 2);
  client->Close();
  std::lock_guard<std::mutex> g(mu);
  bool said = false;
  for (const auto& l : lines) said = said || l.find("zk: resolve fading.test: ") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace

namespace {

// The name service is down when the client opens: the name is looked up
// again on a later pass over the list, so the list never shrinks for good.
TEST_F(ClientLookupTest, NameThatFailsAtOpenIsLookedUpAgainLater) {
  NameService ns(NameService::Kind::kFailThenAnswer);
  const int closed_port = testsupport::FreePort();  // nothing listens there
  auto c = zk::Client::Open({zk::Server{"late.test", fake_->port()}, zk::Server{"127.0.0.1", closed_port}},
                            Quiet(milliseconds(500), milliseconds(1000)));
  ASSERT_TRUE(c) << tazuerr::Text(c ? nullptr : c.error());
  auto& client = **c;
  int32_t code = zk::kNoServer;
  const auto until = Clock::now() + milliseconds(8000);
  while (code != zk::kOk && Clock::now() < until) code = CodeOf(client.Exists("/n"));
  EXPECT_EQ(code, zk::kOk);
  EXPECT_GE(ns.calls(), 2);
  EXPECT_EQ(fake_->connections(), 1);
}

}  // namespace

namespace {

// A name whose lookups keep failing for some passes: each later pass over
// the list asks the name service again (one lookup per pass), and the first
// pass after the name resolves connects.
struct LateName {
  const char* name;
  int failures;  // lookups that fail, the one at Open included
};
class ClientLateNameTest : public ClientLookupTest, public ::testing::WithParamInterface<LateName> {};

TEST_P(ClientLateNameTest, IsLookedUpOnEachPassUntilItResolves) {
  const LateName& c = GetParam();
  NameService ns(NameService::Kind::kFailThenAnswer, milliseconds(0), c.failures);
  const int closed_port = testsupport::FreePort();  // nothing listens there
  zk::Options o = Quiet(milliseconds(500), milliseconds(2000));
  o.backoff_cap = milliseconds(100);  // short passes: each request fails with its own pass
  auto opened =
      zk::Client::Open({zk::Server{"late.test", fake_->port()}, zk::Server{"127.0.0.1", closed_port}}, std::move(o));
  ASSERT_TRUE(opened) << tazuerr::Text(opened ? nullptr : opened.error());
  auto& client = **opened;
  EXPECT_EQ(ns.calls(), 1);  // at Open
  std::vector<int> calls;    // after each pass that failed
  int32_t code = zk::kNoServer;
  const auto until = Clock::now() + milliseconds(8000);
  while (code != zk::kOk && Clock::now() < until) {
    code = CodeOf(client.Exists("/n"));
    if (code != zk::kOk) calls.push_back(ns.calls());
  }
  std::string seen;
  for (int n : calls) seen += " " + std::to_string(n);
  std::printf("figures: %s: lookups after each failed pass:%s; then %d\n", c.name, seen.c_str(), ns.calls());
  EXPECT_EQ(code, zk::kOk) << "lookups after each failed pass:" << seen;
  // Open's lookup and one per pass until one resolves (the first pass may
  // have ended before the first request came).
  EXPECT_GE(calls.size(), static_cast<size_t>(c.failures - 2)) << seen;
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], calls[i - 1] + 1) << seen;
  EXPECT_EQ(ns.calls(), c.failures + 1);
  EXPECT_EQ(fake_->connections(), 1);
}

const LateName kLateNames[] = {
    {"FailsAtOpenAndOnTheFirstPass", 2},
    {"FailsForFourPasses", 5},
};
void PrintTo(const LateName& l, std::ostream* os) { *os << l.name; }
INSTANTIATE_TEST_SUITE_P(Passes, ClientLateNameTest, ::testing::ValuesIn(kLateNames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
