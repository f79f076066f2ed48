// The client against a server that misbehaves: whatever the server does, a
// caller gets an answer within the request time-out, the client reconnects
// at a bounded pace, and once the server behaves the next request is served.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shared/zk/diag_lines.h"
#include "shared/zk/fake_zk.h"
#include "shared/zk/zk.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zktest::FakeScript;

// User and system CPU time of the whole process so far.
double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

using zktest::DiagLines;

// The session time-out the client asks for where a case tests how fast it
// notices a silent server: its bound on a connection without bytes is two
// thirds of it.
constexpr milliseconds kSession{300};
// Where the server behaves, the time-out it grants: no pause of a loaded
// machine (a sanitizer build, a 1 MiB reply) reads as a silent server.
constexpr milliseconds kGrantedSession{4000};
constexpr milliseconds kRequest{2000};
// Room for scheduling on a loaded machine; a hang is far beyond it.
constexpr milliseconds kSlack{1000};
// How long the client is left with the misbehaving server.
constexpr milliseconds kWindow{3000};
// Reconnects in the window without a pause would be thousands; with the
// back-off (growing up to a second) they stay near ten.
constexpr int kMaxConnections = 16;

zk::Options FakeOptions(DiagLines& diag, milliseconds session = kSession) {
  zk::Options o;
  o.session_timeout = session;
  o.dial_timeout = milliseconds(300);
  o.request_timeout = kRequest;
  o.retry_wait = milliseconds(0);  // only the back-off paces the reconnects
  o.diag = diag.Sink();
  return o;
}

zk::Options TimedOptions(DiagLines& diag, milliseconds session, milliseconds dial, milliseconds request) {
  zk::Options o = FakeOptions(diag, session);
  o.dial_timeout = dial;
  o.request_timeout = request;
  return o;
}

FakeScript With(FakeScript::Handshake h, int32_t timeout_ms, FakeScript::Requests r, size_t data_size = 1) {
  FakeScript s;
  s.handshake = h;
  s.timeout_ms = timeout_ms;
  s.requests = r;
  s.data_size = data_size;
  return s;
}

struct Misbehaviour {
  const char* name;  // also the test's name
  FakeScript script;
  std::vector<int32_t> codes;  // what the waiting caller may get
  int min_connections;         // connections made by the end of the window
  const char* diag;            // a diagnostic line that must appear ("" for none)
  milliseconds session = kSession;  // the session time-out the client asks for
};

using H = FakeScript::Handshake;
using R = FakeScript::Requests;
const Misbehaviour kMisbehaviours[] = {
    {"WellBehaved", With(H::kReply, 4000, R::kAnswer), {zk::kOk}, 1, "", kGrantedSession},
    {"LargestReadTheServerAllows", With(H::kReply, 4000, R::kAnswer, (1 << 20) - 1), {zk::kOk}, 1, "", kGrantedSession},
    {"HandshakeTimeOutZero", With(H::kReply, 0, R::kAnswer), {zk::kNoServer}, 2, "refused the session"},
    {"HandshakeTimeOutNegative", With(H::kReply, -5, R::kAnswer), {zk::kNoServer}, 2, "refused the session"},
    {"HandshakeNeverAnswered",
     With(H::kSilent, 4000, R::kAnswer),
     {zk::kNoServer, zk::kOperationTimeout},
     2,
     "session handshake"},
    {"ClosedAtTheHandshake", With(H::kClose, 4000, R::kAnswer), {zk::kNoServer}, 2, ""},
    // Silence is timed against the granted time-out (2/3 of 900 ms), not
    // the 300 ms asked for: the server keeps the session that long.
    {"SilenceTimedAgainstTheGrant", With(H::kReply, 900, R::kSilent), {zk::kConnectionClosed}, 2, " in 600 ms"},
    // A request unanswered for the silence limit since it was sent drops
    // the connection, however well the pings are answered.
    {"PingsAnsweredRequestsNever",
     With(H::kReply, 1500, R::kPingsOnly),
     {zk::kConnectionClosed},
     2,
     "to a request in 1000 ms; dropping the connection"},
    {"ReplyWithAnXidNobodySent", With(H::kReply, 4000, R::kUnmatched), {zk::kProtocol}, 2, "unknown request"},
    {"FrameLongerThanTheLimit", With(H::kReply, 4000, R::kOversized), {zk::kProtocol}, 2, "bad frame length"},
    {"NegativeFrameLength", With(H::kReply, 4000, R::kNegative), {zk::kProtocol}, 2, "bad frame length"},
    {"ClosedAtTheFirstRequest", With(H::kReply, 4000, R::kClose), {zk::kConnectionClosed}, 2, ""},
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class ClientMisbehaviourTest : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(ClientMisbehaviourTest, ErrorInTimeBoundedReconnectsAndTheNextGoodServerServes) {
  const Misbehaviour& c = GetParam();
  const int fds_before = OpenFds();
  {
    std::string why;
    auto fake = zktest::FakeZk::Start(c.script, &why);
    ASSERT_TRUE(fake) << why;
    DiagLines diag;
    const auto opened = Clock::now();
    auto client = zk::Client::Open({zk::Server{"127.0.0.1", fake->port()}}, FakeOptions(diag, c.session));
    ASSERT_TRUE(client);
    auto& cl = **client;

    // The waiting caller gets its answer within the bound.
    const auto start = Clock::now();
    auto req = std::async(std::launch::async, [&cl] { return cl.Get("/n"); });
    if (req.wait_for(kRequest + kSlack) != std::future_status::ready) {
      ADD_FAILURE() << "the request is still waiting";
      cl.Close();  // lets it end
    }
    auto got = req.get();
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    const int32_t code = got ? zk::kOk : zk::CodeOf(got.error());
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end())
        << "code " << code << ": " << (got ? std::string() : tazuerr::Text(got.error())) << "\n"
        << diag.All();
    EXPECT_LE(took, kRequest + kSlack);
    if (got) {
      EXPECT_EQ(got->data.size(), c.script.data_size);
    }

    // Left alone with the server, the client reconnects at a bounded pace.
    std::this_thread::sleep_until(opened + kWindow);
    const int conns = fake->connections();
    EXPECT_GE(conns, c.min_connections) << diag.All();
    EXPECT_LE(conns, kMaxConnections) << diag.All();
    if (*c.diag != '\0') {
      EXPECT_TRUE(diag.Has(c.diag)) << diag.All();
    }

    // Once the server behaves the client gets a session, and the next request
    // is served. (A request that comes while an attempt is failing fails with
    // that pass.)
    fake->SetScript(FakeScript{});
    const auto until = Clock::now() + kRequest + kSlack;
    while (cl.state() != zk::State::kConnected && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    auto next = std::async(std::launch::async, [&cl] { return cl.Exists("/n"); });
    if (next.wait_for(kRequest + kSlack) != std::future_status::ready) {
      ADD_FAILURE() << "the next request is still waiting";
      cl.Close();
    }
    auto ex = next.get();
    EXPECT_TRUE(ex) << (ex ? std::string() : tazuerr::Text(ex.error())) << "\n" << diag.All();
    EXPECT_EQ(cl.state(), zk::State::kConnected);
  }
  // Every socket of the client and of the fake is closed again.
  EXPECT_EQ(OpenFds(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientMisbehaviourTest, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientRequestIdTest, WrapsPastTheLargestInt32) {
  std::string why;
  auto fake = zktest::FakeZk::Start(FakeScript{}, &why);
  ASSERT_TRUE(fake) << why;
  DiagLines diag;
  zk::Options o = FakeOptions(diag);
  o.first_xid = INT32_MAX - 1;
  auto client = zk::Client::Open({zk::Server{"127.0.0.1", fake->port()}}, std::move(o));
  ASSERT_TRUE(client);
  for (int i = 0; i < 4; ++i) {
    auto ex = (*client)->Exists("/n");
    ASSERT_TRUE(ex) << i << ": " << tazuerr::Text(ex.error()) << "\n" << diag.All();
  }
  EXPECT_EQ(fake->xids(), (std::vector<int32_t>{INT32_MAX - 1, INT32_MAX, 1, 2}));
}

}  // namespace

// A throw on the I/O thread (from the dialer, the stream, a watcher) is a
// lost connection: one line says so, the client reconnects and serves on.
enum class ThrowAt { kDial, kWrite, kRead };
struct Thrower {
  const char* name;
  ThrowAt at;
  bool standard;               // a std::exception, else a plain int
  std::vector<int32_t> codes;  // what the request in the way may get
};

// A TCP stream that throws once its connection has written `writes` times
// (the handshake is the first write, the first request the second).
class ThrowingStream final : public zk::Stream {
 public:
  ThrowingStream(std::unique_ptr<zk::Stream> inner, const Thrower& t) : inner_(std::move(inner)), t_(t) {}
  int Fd() const override { return inner_->Fd(); }
  bool Buffered() const override { return inner_->Buffered(); }
  tazuerr::Result<size_t> Read(char* buf, size_t n) override {
    if (t_.at == ThrowAt::kRead && writes_ >= 2) Throw();
    return inner_->Read(buf, n);
  }
  tazuerr::Result<size_t> Write(const char* buf, size_t n) override {
    if (++writes_ == 2 && t_.at == ThrowAt::kWrite) Throw();
    return inner_->Write(buf, n);
  }
  void Throw() const {
    if (t_.standard) throw std::runtime_error("injected");
    throw 42;
  }

 private:
  std::unique_ptr<zk::Stream> inner_;
  const Thrower t_;
  int writes_ = 0;
};

class ClientThrowTest : public ::testing::TestWithParam<Thrower> {};

TEST_P(ClientThrowTest, IsALostConnectionAndTheClientServesOn) {
  const Thrower& c = GetParam();
  std::string why;
  auto fake = zktest::FakeZk::Start(FakeScript{}, &why);
  ASSERT_TRUE(fake) << why;
  DiagLines diag;
  zk::Options o = FakeOptions(diag);
  auto dials = std::make_shared<std::atomic<int>>(0);
  o.dialer = [c, dials](const zk::Server& s, milliseconds t) -> tazuerr::Result<std::unique_ptr<zk::Stream>> {
    const bool first = dials->fetch_add(1) == 0;
    if (first && c.at == ThrowAt::kDial) {
      if (c.standard) throw std::runtime_error("injected");
      throw 42;
    }
    auto st = zk::DialTCP(s, t);
    if (!st || !first) return st;
    return std::unique_ptr<zk::Stream>(std::make_unique<ThrowingStream>(std::move(*st), c));
  };
  auto client = zk::Client::Open({zk::Server{"127.0.0.1", fake->port()}}, std::move(o));
  ASSERT_TRUE(client);
  auto& cl = **client;
  // The first request meets the throw (or the pass it failed).
  auto got = cl.Get("/n");
  const int32_t code = got ? zk::kOk : zk::CodeOf(got.error());
  EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code << "\n" << diag.All();
  EXPECT_TRUE(diag.Has(c.standard ? "threw: injected; dropping the connection"
                                  : "threw: unknown exception; dropping the connection"))
      << diag.All();
  auto ex = cl.Exists("/n");
  EXPECT_TRUE(ex) << (ex ? std::string() : tazuerr::Text(ex.error())) << "\n" << diag.All();
  EXPECT_EQ(cl.state(), zk::State::kConnected);
  EXPECT_EQ(dials->load(), 2) << diag.All();
}

const Thrower kThrowers[] = {
    {"DialerThrowsAStandardException", ThrowAt::kDial, true, {zk::kOk, zk::kNoServer}},
    {"DialerThrowsAnInt", ThrowAt::kDial, false, {zk::kOk, zk::kNoServer}},
    {"StreamWriteThrows", ThrowAt::kWrite, true, {zk::kConnectionClosed}},
    {"StreamReadThrowsAnInt", ThrowAt::kRead, false, {zk::kConnectionClosed}},
};
void PrintTo(const Thrower& t, std::ostream* os) { *os << t.name; }
INSTANTIATE_TEST_SUITE_P(Throws, ClientThrowTest, ::testing::ValuesIn(kThrowers),
                         [](const auto& info) { return std::string(info.param.name); });

// Watchers that throw when their watch ends: each is still called, and the
// client closes normally.
TEST(ClientWatcherThrowTest, ThrowingWatchersAllEndAtClose) {
  std::string why;
  auto fake = zktest::FakeZk::Start(FakeScript{}, &why);
  ASSERT_TRUE(fake) << why;
  DiagLines diag;
  auto client = zk::Client::Open({zk::Server{"127.0.0.1", fake->port()}}, FakeOptions(diag));
  ASSERT_TRUE(client);
  std::atomic<int> called{0};
  for (const char* path : {"/a", "/b"}) {
    auto got = (*client)->Get(path, [&called](const zk::Event&) {
      ++called;
      throw std::runtime_error("watcher failed");
    });
    ASSERT_TRUE(got) << tazuerr::Text(got.error());
  }
  (*client)->Close();
  EXPECT_EQ(called.load(), 2);
  EXPECT_TRUE(diag.Has("a watcher threw: watcher failed")) << diag.All();
  EXPECT_EQ((*client)->state(), zk::State::kClosed);
}

// A request queued while the I/O thread is held up in an attempt that does
// not end (a dialer past its time-out, a handshake never answered): nothing
// but the caller's own deadline ends the wait.
struct HeldAttempt {
  const char* name;
  bool hang_dialer;  // else the server never answers the handshake
};
class ClientDeadlineTest : public ::testing::TestWithParam<HeldAttempt> {};

TEST_P(ClientDeadlineTest, OnlyTheCallersDeadlineEndsTheWait) {
  const HeldAttempt& c = GetParam();
  std::string why;
  auto fake = zktest::FakeZk::Start(With(H::kSilent, 4000, R::kAnswer), &why);
  ASSERT_TRUE(fake) << why;
  DiagLines diag;
  // The handshake may take both time-outs: 6 s.
  zk::Options o = TimedOptions(diag, milliseconds(4000), milliseconds(2000), milliseconds(400));
  // The hanging dialer gives up after 4 s or when the test ends.
  std::promise<void> end;
  std::shared_future<void> ended = end.get_future().share();
  if (c.hang_dialer) {
    o.dialer = [ended](const zk::Server&, milliseconds) -> tazuerr::Result<std::unique_ptr<zk::Stream>> {
      (void)ended.wait_for(std::chrono::seconds(4));
      return std::unexpected(tazuerr::Plain("connection refused"));
    };
  }
  auto client = zk::Client::Open({zk::Server{"127.0.0.1", fake->port()}}, std::move(o));
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(milliseconds(100));  // the attempt is under way
  const auto start = Clock::now();
  auto got = (*client)->Get("/n");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(zk::CodeOf(got.error()), zk::kOperationTimeout) << diag.All();
  EXPECT_GE(took, milliseconds(400));
  EXPECT_LE(took, milliseconds(400 + 100));
  end.set_value();
  fake.reset();  // ends the handshake that waits on it
}

const HeldAttempt kHeldAttempts[] = {
    {"DialerHangsPastItsTimeOut", true},
    {"HandshakeNeverAnswered", false},
};
void PrintTo(const HeldAttempt& h, std::ostream* os) { *os << h.name; }
INSTANTIATE_TEST_SUITE_P(Held, ClientDeadlineTest, ::testing::ValuesIn(kHeldAttempts),
                         [](const auto& info) { return std::string(info.param.name); });

// A request queued while no server is connected reaches its deadline soon
// after a fresh connection sent it: it fails to its caller, and the fresh
// connection stays (it is blamed only once a request sent on it went
// unanswered for the silence limit, 2/3 of the granted 4 s).
TEST(ClientQueuedRequestTest, ItsDeadlineOnAFreshConnectionDoesNotDropIt) {
  std::string why;
  auto fake = zktest::FakeZk::Start(With(H::kReply, 4000, R::kPingsOnly), &why);
  ASSERT_TRUE(fake) << why;
  DiagLines diag;
  zk::Options o = TimedOptions(diag, milliseconds(1000), milliseconds(2000), milliseconds(1000));
  // The first attempt connects only after most of the request's deadline.
  std::atomic<int> dials{0};
  o.dialer = [&dials](const zk::Server& s, milliseconds t) {
    if (dials++ == 0) std::this_thread::sleep_for(milliseconds(800));
    return zk::DialTCP(s, t);
  };
  auto client = zk::Client::Open({zk::Server{"127.0.0.1", fake->port()}}, std::move(o));
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  auto got = (*client)->Get("/n");
  ASSERT_FALSE(got);
  EXPECT_EQ(zk::CodeOf(got.error()), zk::kOperationTimeout) << diag.All();
  // Well past the deadline, well within the silence limit of the request.
  std::this_thread::sleep_until(start + milliseconds(2200));
  EXPECT_EQ(fake->connections(), 1) << diag.All();
  EXPECT_EQ(dials.load(), 1) << diag.All();
  EXPECT_FALSE(diag.Has("dropping the connection")) << diag.All();
  EXPECT_EQ((*client)->state(), zk::State::kConnected);
}

// A request whose caller stopped waiting stays in flight (a late reply is
// matched and dropped), but only its silence limit wakes the I/O thread
// again: the thread sleeps in poll between pings, it does not spin on the
// caller's deadline that has passed.
TEST(ClientAbandonedRequestTest, ItsPassedDeadlineDoesNotKeepTheIoThreadAwake) {
  std::string why;
  auto fake = zktest::FakeZk::Start(With(H::kReply, 4000, R::kPingsOnly), &why);
  ASSERT_TRUE(fake) << why;
  DiagLines diag;
  zk::Options o = TimedOptions(diag, milliseconds(1000), milliseconds(2000), milliseconds(300));
  auto client = zk::Client::Open({zk::Server{"127.0.0.1", fake->port()}}, std::move(o));
  ASSERT_TRUE(client);
  auto& cl = **client;
  const auto until = Clock::now() + milliseconds(3000);
  while (cl.state() != zk::State::kConnected && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(cl.state(), zk::State::kConnected) << diag.All();
  const auto sent = Clock::now();
  auto got = cl.Get("/n");
  ASSERT_FALSE(got);
  EXPECT_EQ(zk::CodeOf(got.error()), zk::kOperationTimeout) << diag.All();
  // 2 s after the caller gave up, within the request's silence limit (2/3
  // of the granted 4 s since it was sent): the connection is still up.
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_until(sent + milliseconds(2300));
  const double cpu = ProcessCpuSeconds() - before;
  std::printf("figures: %.3f s of CPU in the 2 s after the caller gave up\n", cpu);
  EXPECT_EQ(cl.state(), zk::State::kConnected) << diag.All();
  EXPECT_EQ(fake->connections(), 1) << diag.All();
  // Idle, the process uses a few ms (the fake's 20 ms polls, one ping); a
  // thread that spins uses most of the window.
  EXPECT_LT(cpu, 0.1);
}

// Before its first session, the configuration store's first request waits
// for a whole pass over the list (wait_first_pass): each server that takes
// the connection and never answers the handshake costs the dial time-out
// and the session time-out (3 s), so four of them take 12 s and more, well
// past one server's share of the bound (the request time-out and one
// server's pass: 9 s). The request is served by the first server that
// answers; with none, it fails with kNoServer at the end of the pass.
struct FirstPass {
  const char* name;
  int silent;    // servers at the head of the list that never answer the handshake
  bool serving;  // a server that answers comes after them
};
class ClientFirstPassTest : public ::testing::TestWithParam<FirstPass> {};

TEST_P(ClientFirstPassTest, TheFirstRequestWaitsForTheWholePass) {
  const FirstPass& c = GetParam();
  std::string why;
  std::vector<std::unique_ptr<zktest::FakeZk>> fakes;
  std::vector<zk::Server> list;
  for (int i = 0; i < c.silent + (c.serving ? 1 : 0); ++i) {
    auto f = zktest::FakeZk::Start(With(i < c.silent ? H::kSilent : H::kReply, 4000, R::kAnswer), &why);
    ASSERT_TRUE(f) << why;
    list.push_back(zk::Server{"127.0.0.1", f->port()});
    fakes.push_back(std::move(f));
  }
  DiagLines diag;
  // The configuration store's client: 1 s asked for, the usual time-outs.
  zk::Options o;
  o.session_timeout = milliseconds(1000);
  o.wait_first_pass = true;
  o.diag = diag.Sink();
  auto client = zk::Client::Open(list, std::move(o));
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  auto ex = (*client)->Exists("/n");
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const int32_t code = ex ? zk::kOk : zk::CodeOf(ex.error());
  std::printf("figures: %s: code %d after %.1f s\n", c.name, code, took);
  EXPECT_EQ(code, c.serving ? zk::kOk : zk::kNoServer) << diag.All();
  EXPECT_GE(took, 3.0 * c.silent);
  for (int i = 0; i < c.silent; ++i) EXPECT_EQ(fakes[i]->connections(), 1) << "server " << i << "\n" << diag.All();
  if (c.serving) {
    EXPECT_EQ(fakes.back()->connections(), 1) << diag.All();
  }
}

const FirstPass kFirstPasses[] = {
    {"FourSilentServersThenOneThatServes", 4, true},
    {"FourSilentServersOnly", 4, false},
};
void PrintTo(const FirstPass& f, std::ostream* os) { *os << f.name; }
INSTANTIATE_TEST_SUITE_P(Lists, ClientFirstPassTest, ::testing::ValuesIn(kFirstPasses),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// The servers come back and close the handshakes that resume the session:
// without their data (they have seen fewer transactions than the client),
// only twice, or every handshake for a while (loading their data, electing
// a leader, or both with a restart or a stall between them); or a server
// never answers, or is gone. The client gives the session up and starts a
// new one only once a majority of the listed servers closed the resume for
// some rounds and for as long as a server keeps a session (the time-out it
// granted); a server that is slow, one that closes only for less than that,
// or a minority closing while the others are gone, keeps the session.
// kRestart, kStall: closes every handshake for kElection, is out of reach
// (kRestart) or answers no handshake (kStall) for longer than a session
// time-out, then closes every handshake for kElection again. kLate: out of
// reach for kLateBy after the drop, then closes every resume (a majority
// that begins closing only once the later of its servers does).
enum class Back { kClosesEveryResume, kClosesTwice, kElection, kRestart, kStall, kSilent, kGone, kLate };
struct Comeback {
  const char* name;
  std::vector<Back> servers;
  bool gives_up;
  // When set, every server answers again once this long has passed since
  // the drop and the first server closed more resumes than the rounds.
  milliseconds answers_after{0};
};

// The client asks for the session time-out of the service's configuration
// store client; the fake grants the shortest that the rig's ZooKeeper
// grants (two ticks of 2 s).
constexpr milliseconds kAsked{1000};
constexpr milliseconds kGranted{4000};
// How long the servers close every handshake in a leader election.
constexpr milliseconds kElection{1000};
// How long a kLate server is out of reach before it closes resumes too.
constexpr milliseconds kLateBy{2000};

class ClientResumeTest : public ::testing::TestWithParam<Comeback> {};

TEST_P(ClientResumeTest, TheSessionIsGivenUpOnlyAfterItsTimeOutOfResumesClosedByAMajority) {
  const Comeback& c = GetParam();
  constexpr int64_t kOldZxid = 100, kNewZxid = 5;
  FakeScript before;
  before.zxid = kOldZxid;
  before.timeout_ms = static_cast<int32_t>(kGranted.count());
  std::string why;
  std::vector<std::unique_ptr<zktest::FakeZk>> fakes;
  std::vector<zk::Server> list;
  for (Back b : c.servers) {
    auto f = zktest::FakeZk::Start(before, &why);
    ASSERT_TRUE(f) << why;
    list.push_back(zk::Server{"127.0.0.1", f->port()});
    if (b == Back::kGone) f.reset();  // nothing listens on its port any more
    fakes.push_back(std::move(f));
  }
  // Before the client: its watch ends (kClosing) when the client goes.
  std::mutex mu;
  std::vector<int32_t> ended;  // guarded by mu: the codes of the watch's end
  DiagLines diag;
  std::atomic<bool> out_of_reach{false};  // kRestart: between its two closing spells
  std::atomic<bool> late_out{false};      // kLate servers: out of reach for kLateBy after the drop
  std::vector<int> late_ports;
  for (size_t i = 0; i < c.servers.size(); ++i) {
    if (c.servers[i] == Back::kLate) late_ports.push_back(list[i].port);
  }
  zk::Options o = FakeOptions(diag);
  o.session_timeout = kAsked;
  o.backoff_cap = milliseconds(100);
  o.dialer = [&out_of_reach, &late_out, late_ports](const zk::Server& s,
                                                    milliseconds t) -> tazuerr::Result<std::unique_ptr<zk::Stream>> {
    const bool late = std::find(late_ports.begin(), late_ports.end(), s.port) != late_ports.end();
    if (out_of_reach || (late && late_out)) {
      return std::unexpected(tazuerr::Plain("out of reach"));
    }
    return zk::DialTCP(s, t);
  };
  auto client = zk::Client::Open(list, std::move(o));
  ASSERT_TRUE(client);
  auto& cl = **client;
  auto got = cl.Get("/n", [&](const zk::Event& e) {
    std::lock_guard<std::mutex> g(mu);
    ended.push_back(zk::CodeOf(e.err));
  });
  ASSERT_TRUE(got) << tazuerr::Text(got.error()) << "\n" << diag.All();
  const int64_t old_session = cl.SessionId();

  // Back closing the resumes (or silent); the live connection drops.
  late_out = !late_ports.empty();
  std::vector<FakeScript> afters(c.servers.size());
  for (size_t i = 0; i < c.servers.size(); ++i) {
    if (!fakes[i]) continue;
    FakeScript& after = afters[i] = before;
    after.zxid = kNewZxid;
    switch (c.servers[i]) {
      case Back::kSilent: after.handshake = FakeScript::Handshake::kSilent; break;
      case Back::kElection:
      case Back::kRestart:
      case Back::kStall:
        after.zxid = kOldZxid;  // the data are kept
        after.close_above_zxid = -1;
        break;
      case Back::kClosesTwice: after.close_limit = 2; [[fallthrough]];
      default: after.close_above_zxid = kNewZxid; break;
    }
    fakes[i]->SetScript(after);
    fakes[i]->Drop();
  }
  const auto dropped = Clock::now();
  auto closed = [&](size_t i) {
    auto hs = fakes[i]->handshakes();
    return std::count_if(hs.begin(), hs.end(), [](const auto& h) { return h.closed; });
  };
  // The times of the handshakes seen by every server that match.
  auto hellos = [&](auto match) {
    std::vector<Clock::time_point> at;
    for (auto& f : fakes) {
      if (!f) continue;
      for (const auto& h : f->handshakes()) {
        if (match(h)) at.push_back(h.at);
      }
    }
    std::sort(at.begin(), at.end());
    return at;
  };
  auto fresh = [&] { return hellos([](const auto& h) { return h.session == 0 && h.last_zxid == 0; }); };
  // Connected again: a handshake after the first, and a session.
  auto again = [&] {
    return hellos([](const auto&) { return true; }).size() > 1 && cl.state() == zk::State::kConnected;
  };
  const auto until = Clock::now() + std::chrono::seconds(30);
  bool answering = false, stalled = false;
  while (Clock::now() < until && !again()) {
    const auto since = Clock::now() - dropped;
    const bool between = since >= kElection && since < kElection + kGranted + kSlack;
    if (c.servers[0] == Back::kRestart) out_of_reach = between;
    if (late_out && since >= kLateBy) late_out = false;
    if (c.servers[0] == Back::kStall && between != stalled) {
      stalled = between;
      FakeScript now = afters[0];
      if (stalled) now.handshake = FakeScript::Handshake::kSilent;
      fakes[0]->SetScript(now);
    }
    if (!answering && c.answers_after.count() > 0 && Clock::now() - dropped >= c.answers_after &&
        closed(0) > zk::kResumeClosedRounds) {
      answering = true;
      for (auto& f : fakes) {
        if (f) f->SetScript(FakeScript{});
      }
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(again()) << diag.All();
  std::printf("figures: %s: %.0f ms from the drop to a session again; closed resumes per server:", c.name,
              std::chrono::duration<double, std::milli>(Clock::now() - dropped).count());
  for (size_t i = 0; i < fakes.size(); ++i) std::printf(" %ld", fakes[i] ? static_cast<long>(closed(i)) : -1L);
  std::printf("\n");
  if (c.gives_up) {
    for (size_t i = 0; i < fakes.size(); ++i) {
      if (fakes[i]) {
        EXPECT_GE(closed(i), zk::kResumeClosedRounds) << "server " << i << "\n" << diag.All();
      }
    }
    const auto first = fresh();
    ASSERT_EQ(first.size(), 2u) << "the first session and the new one\n" << diag.All();
    const auto shut = hellos([](const auto& h) { return h.closed; });
    ASSERT_FALSE(shut.empty());
    // Not before the server would have let the session go, and well within
    // another such time-out after that.
    const auto bore = first[1] - shut.front();
    EXPECT_GE(bore, kGranted) << diag.All();
    EXPECT_LT(bore, 2 * kGranted) << diag.All();
    // Nor before a majority has been closing that long: counted from the
    // first close of the server that made the closing ones a majority.
    std::vector<Clock::time_point> began;  // each server's first close
    for (auto& f : fakes) {
      if (!f) continue;
      for (const auto& h : f->handshakes()) {
        if (h.closed) {
          began.push_back(h.at);
          break;
        }
      }
    }
    std::sort(began.begin(), began.end());
    const size_t majority = c.servers.size() / 2 + 1;
    ASSERT_GE(began.size(), majority) << diag.All();
    EXPECT_GE(first[1] - began[majority - 1], kGranted) << diag.All();
    EXPECT_NE(cl.SessionId(), old_session);
    EXPECT_TRUE(diag.Has("giving the session up")) << diag.All();
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(ended, std::vector<int32_t>{zk::kSessionExpired});
  } else {
    // More closed resumes than the rounds alone would have borne.
    if (c.answers_after.count() > 0) {
      EXPECT_GT(closed(0), zk::kResumeClosedRounds) << diag.All();
    }
    EXPECT_EQ(fresh().size(), 1u) << "a new session was asked for\n" << diag.All();
    {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_TRUE(ended.empty()) << "the watch ended with " << ended.front();
    }
    EXPECT_EQ(cl.SessionId(), old_session);
    EXPECT_FALSE(diag.Has("giving the session up")) << diag.All();
  }
  auto ex = cl.Exists("/n");
  EXPECT_TRUE(ex) << (ex ? std::string() : tazuerr::Text(ex.error())) << "\n" << diag.All();
}

const Comeback kComebacks[] = {
    {"OneServerClosesEveryResume", {Back::kClosesEveryResume}, true},
    {"TwoServersCloseEveryResume", {Back::kClosesEveryResume, Back::kClosesEveryResume}, true},
    {"OneServerClosesTwice", {Back::kClosesTwice}, false},
    {"TwoServersCloseTwiceEach", {Back::kClosesTwice, Back::kClosesTwice}, false},
    {"ALeaderElectionOnTheOnlyServer", {Back::kElection}, false, kElection},
    {"ClosesOutOfReachClosesAgain", {Back::kRestart}, false, 2 * kElection + kGranted + kSlack},
    {"ClosesStallsClosesAgain", {Back::kStall}, false, 2 * kElection + kGranted + kSlack},
    // Past the time-out: only the silent server keeps the session.
    {"TheOtherServerNeverAnswers", {Back::kClosesEveryResume, Back::kSilent}, false, kGranted + kSlack},
    // Only a majority of the listed servers closing costs the session: one
    // server without a quorum closes while the others are down.
    {"OneClosesTheTwoOthersAreGone", {Back::kClosesEveryResume, Back::kGone, Back::kGone}, false, kGranted + kSlack},
    {"TheFirstIsGoneTheTwoOthersClose", {Back::kGone, Back::kClosesEveryResume, Back::kClosesEveryResume}, true},
    // The majority closes from when its second server does, kLateBy after
    // the first: the session is borne a time-out from then.
    {"TheSecondClosesLater", {Back::kClosesEveryResume, Back::kLate}, true},
    {"TheThirdClosesLaterTheSecondIsGone", {Back::kClosesEveryResume, Back::kGone, Back::kLate}, true},
    {"ThreeServersCloseEveryResume",
     {Back::kClosesEveryResume, Back::kClosesEveryResume, Back::kClosesEveryResume},
     true},
};
void PrintTo(const Comeback& c, std::ostream* os) { *os << c.name; }
INSTANTIATE_TEST_SUITE_P(Comebacks, ClientResumeTest, ::testing::ValuesIn(kComebacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
