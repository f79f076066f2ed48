// Loopback tests of the HTTP server: real sockets on 127.0.0.1, a port found
// free at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "microservices/common/api/rest/recorder.h"
#include "microservices/common/api/rest/rest.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testsupport::Client;
using testsupport::HttpReply;

std::string Post(const std::string& path, const std::string& body = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A server on a free loopback port, serving on a thread of the test.
class ServerTest : public ::testing::Test {
 protected:
  void Start(rest::HandlerFunc h, rest::ServerOptions o = {}) {
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<rest::Server>(o, std::move(h));
    ASSERT_EQ(server_->Listen(), nullptr);
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_EQ(server_->Shutdown(), nullptr);
    tazuerr::Err served = serve_.get();
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->Error(), rest::kErrServerClosed);
  }

  std::unique_ptr<rest::Server> server_;
  std::future<tazuerr::Err> serve_;
  int port_ = 0;
};

rest::HandlerFunc ApiRouter() {
  rest::HandlerFunc alive = [](rest::ResponseWriter& w, rest::Request&) { w.WriteHeader(200); };
  rest::HandlerFunc echo = [](rest::ResponseWriter& w, rest::Request& r) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(r.body);
  };
  auto router = rest::NewRouter(
      {{"IsMetadataAlive", "POST", "/api/v1/metadata/isalive", alive}, {"Echo", "POST", "/echo", echo}}, false, "");
  return router->AsHandler();
}

TEST_F(ServerTest, RouterRepliesOnOneKeptAliveConnection) {
  Start(ApiRouter());
  Client c(port_);
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string header;
  };
  const std::vector<Case> cases = {
      {Post("/api/v1/metadata/isalive"), 200, "", "Content-Length: 0"},
      {Post("/api/v1/metadata/isalive/"), 301, "", "Location: /api/v1/metadata/isalive\r\n"},
      {"GET /api/v1/metadata/isalive HTTP/1.1\r\nHost: x\r\n\r\n", 405, "", "Content-Length: 0"},
      {Post("/nothing"), 404, "404 page not found\n", "Content-Type: text/plain; charset=utf-8"},
      {Post("/echo", std::string("raw\0bytes", 9)), 200, std::string("raw\0bytes", 9), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 40));
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_TRUE(r->Has(k.header)) << r->head;
    EXPECT_FALSE(r->Has("Connection: close")) << r->head;
  }
}

// Requests sent back to back before any reply are all answered, in order.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start(ApiRouter());
  Client c(port_);
  ASSERT_TRUE(c.Send(Post("/echo", "one") + Post("/echo", "two") + Post("/echo", "three")));
  for (const char* want : {"one", "two", "three"}) {
    auto r = c.Read(5s);
    ASSERT_TRUE(r.has_value()) << want;
    EXPECT_EQ(r->body, want);
  }
}

// A reply larger than the socket takes at once is sent whole, the rest of
// it as the peer reads.
TEST_F(ServerTest, LargeReplyIsSentWhole) {
  Start(ApiRouter());
  Client c(port_);
  std::string body(16 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::thread sender([&] { (void)c.Send(Post("/echo", body)); });
  auto r = c.Read(30s);
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == body) << r->body.size();
}

TEST_F(ServerTest, BindFailureIsReturned) {
  Start(ApiRouter());
  rest::ServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(port_);
  rest::Server second(o, ApiRouter());
  tazuerr::Err err = second.Listen();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("listen tcp 127.0.0.1:"), std::string::npos) << err->Error();

  o.address = "no-port";
  rest::Server third(o, ApiRouter());
  EXPECT_NE(third.Listen(), nullptr);

  // An empty host is every interface.
  o.address = ":0";
  rest::Server any(o, ApiRouter());
  EXPECT_EQ(any.Listen(), nullptr);
  EXPECT_GT(any.Port(), 0);
}

TEST_F(ServerTest, AbsoluteFormTargetIsRouted) {
  Start(ApiRouter());
  Client c(port_);
  ASSERT_TRUE(c.Send("POST http://127.0.0.1/echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Length: 2\r\n\r\nhi"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
}

// The waits are long: reading the 64 MiB before the chunked refusal takes
// seconds under a sanitizer on a busy machine, which is no fault.
TEST_F(ServerTest, OversizedRequestsAreRefusedBeforeTheyAreRead) {
  std::atomic<int> reached{0};
  Start([&](rest::ResponseWriter& w, rest::Request&) {
    ++reached;
    w.Write("x");
  });
  {
    // The body is never sent: the refusal comes from the headers alone.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n"));
    auto r = c.Read(30s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.WaitClosed(30s));
  }
  {
    // A chunked body is cut off at the limit.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(1 << 20, 'a');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    std::optional<HttpReply> r;
    for (int i = 0; i < 80 && !r; ++i) {
      if (!c.Send(std::string(size_line) + chunk + "\r\n")) break;
    }
    r = c.Read(30s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
  }
  {
    Client c(port_);
    std::string big = "POST /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'b') + "\r\n\r\n";
    std::thread sender([&] { (void)c.Send(big); });
    auto r = c.Read(30s);
    sender.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 431);
  }
  {
    // Over the limit in fields that are each well below Beast's field size.
    Client c(port_);
    std::string big = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 17; ++i) big += "X-Pad-" + std::to_string(i) + ": " + std::string(65472, 'p') + "\r\n";
    big += "\r\n";
    std::thread sender([&] { (void)c.Send(big); });
    auto r = c.Read(30s);
    sender.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 431);
  }
  {
    // Over the limit in many small fields, the whole head sent at once.
    Client c(port_);
    std::string big = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; big.size() <= (1u << 20) + 1000; ++i) big += "X-F-" + std::to_string(i) + ": small value\r\n";
    big += "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(c.Send(big));
    auto r = c.Read(30s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(r->Has("Connection: close")) << r->head;
  }
  EXPECT_EQ(reached.load(), 0);
  // A body at the limit is still read.
  Client ok(port_);
  ASSERT_TRUE(ok.Send(Post("/echo", std::string(1000, 'z'))));
  auto r = ok.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// A refusal that cannot leave at once (an earlier reply the client has not
// read fills its small window) while the client goes on sending a body, more
// than the buffers hold, is not destroyed by a reset: the server ends its
// sending side, reads and discards what still comes, and closes when the
// client is done.
TEST_F(ServerTest, ARefusalOutlivesASlowSendersBody) {
  Start(ApiRouter());
  Client c(port_, 4096);
  ASSERT_TRUE(c.connected());
  const std::string echoed(16 << 10, 'e');
  ASSERT_TRUE(c.Send(Post("/echo", echoed) + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  // Well past the half second after which the refused connection used to
  // close unread, and far inside the bound of the read-and-discard.
  const std::string piece(4096, 'b');
  bool sent_all = true;
  for (const auto start = Clock::now(); Clock::now() - start < 1200ms;) {
    if (!c.Send(piece)) {
      sent_all = false;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sent_all) << "the refused connection was reset while the body came";
  auto echo = c.Read(30s);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->status, 200);
  EXPECT_TRUE(echo->body == echoed) << echo->body.size();
  auto refused = c.Read(30s);
  ASSERT_TRUE(refused.has_value()) << "the refusal was lost";
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(refused->Has("Connection: close")) << refused->head;
  EXPECT_TRUE(c.WaitClosed(5s));
}

// The read-and-discard after a refusal is bounded by time alone: a client
// that floods on is read far beyond what a proxy streams before it passes
// the reply on, and cut off like one that trickles, after a few seconds.
TEST_F(ServerTest, TheDiscardAfterARefusalIsBoundedByTime) {
  Start(ApiRouter());
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
  struct Sender {
    const char* name;
    std::size_t piece;
    std::chrono::milliseconds pause;
    std::size_t at_least;  // bytes the server takes before the cut
  };
  for (const Sender& k : {Sender{"a flood", 64 << 10, 0ms, 16u << 20}, Sender{"a trickle", 1, 50ms, 1}}) {
    SCOPED_TRACE(k.name);
    Client c(port_);
    ASSERT_TRUE(c.Send(head));
    auto r = c.Read(30s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    const std::string piece(k.piece, 'b');
    std::size_t sent = 0;
    bool cut = false;
    for (const auto start = Clock::now(); !cut && Clock::now() - start < 60s;) {
      cut = !c.Send(piece);
      if (!cut) sent += piece.size();
      if (k.pause.count() > 0) std::this_thread::sleep_for(k.pause);
    }
    EXPECT_TRUE(cut) << "the server read on without end";
    EXPECT_GE(sent, k.at_least) << "the server cut the discard short";
  }
}

TEST_F(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  Start([](rest::ResponseWriter& w, rest::Request& r) {
    if (r.target == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  Client bad(port_);
  ASSERT_TRUE(bad.Send(Post("/throw")));
  EXPECT_FALSE(bad.Read(5s).has_value());
  EXPECT_TRUE(bad.WaitClosed(5s));
  Client good(port_);
  ASSERT_TRUE(good.Send(Post("/ok")));
  auto r = good.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "fine");
}

TEST_F(ServerTest, EachRequestHasAThreadOfItsOwn) {
  // Every handler blocks until all have arrived: this only finishes when
  // they all run at once. Up to the ceiling on threads, set for them here.
  constexpr int kRequests = 64;
  rest::ServerOptions o;
  o.io_threads = 2;
  o.max_threads = kRequests + o.io_threads;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Start(
      [&](rest::ResponseWriter& w, rest::Request& r) {
        rest::AtGate(w, r, [&](rest::ResponseWriter& w) {
          std::unique_lock<std::mutex> l(mu);
          ++arrived;
          cv.notify_all();
          bool all = cv.wait_for(l, 20s, [&] { return arrived >= kRequests; });
          w.Write(all ? "all" : "alone");
        });
      },
      o);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Send(Post("/block")));
  }
  for (auto& c : clients) {
    auto r = c->Read(30s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "all");
  }
}

// Sets release and wakes the handlers waiting for it when it goes.
struct Releaser {
  std::mutex& mu;
  std::condition_variable& cv;
  bool& release;
  ~Releaser() {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
};

// Handlers run on the thread that read their request. Blocked ones (a hung
// store) never stall the other connections: more threads are started to
// serve them.
TEST_F(ServerTest, BlockedHandlersDoNotStallOtherConnections) {
  rest::ServerOptions o;
  o.io_threads = 2;
  constexpr int kBlocked = 4;
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  Releaser releaser{mu, cv, release};  // the hung handlers are let go however the test ends
  Start(
      [&](rest::ResponseWriter& w, rest::Request& r) {
        if (r.target == "/hang") {
          rest::AtGate(w, r, [&](rest::ResponseWriter&) {
            std::unique_lock<std::mutex> l(mu);
            ++blocked;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
          });
        }
        w.Write("ok");
      },
      o);
  std::vector<std::unique_ptr<Client>> hung;
  for (int i = 0; i < kBlocked; ++i) {
    hung.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(hung.back()->Send(Post("/hang")));
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return blocked == kBlocked; }));
  }
  // Many connections, each kept alive over several requests, all answered
  // while the four handlers hang.
  constexpr int kClients = 32;
  constexpr int kEach = 5;
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < kClients; ++i) others.push_back(std::make_unique<Client>(port_));
  for (int round = 0; round < kEach; ++round) {
    for (auto& c : others) ASSERT_TRUE(c->Send(Post("/quick")));
    for (auto& c : others) {
      auto r = c->Read(5s);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, "ok");
    }
  }
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& c : hung) {
    auto r = c->Read(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
  }
}

// The threads of this process, from /proc.
int ProcessThreads() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// The thread count once the server has started all it starts at once: the
// pool's first threads start while the first requests are answered (slowly
// under a sanitizer), so a count read at once may miss one.
int SettledThreads() {
  int n = ProcessThreads();
  for (int same = 0, tries = 0; same < 6 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = ProcessThreads();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

// A kept-alive connection waiting for its next request holds no thread.
TEST_F(ServerTest, IdleConnectionsHoldNoThread) {
  rest::ServerOptions o;
  o.io_threads = 2;
  Start(ApiRouter(), o);
  auto request = [&](Client& c) {
    ASSERT_TRUE(c.Send(Post("/api/v1/metadata/isalive")));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  };
  Client first(port_);
  request(first);
  const int before = SettledThreads();
  ASSERT_GT(before, 0);
  constexpr int kIdle = 200;
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    request(*idle.back());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(ProcessThreads(), before + 1) << "threads with " << kIdle << " idle connections";
  // Each is still served.
  for (auto& c : idle) request(*c);
}

// The pool stops at its ceiling however many handlers block: requests
// beyond it wait, unread, and are all answered once the handlers return.
// One warning line says so.
TEST_F(ServerTest, ThreadsStopAtTheCeilingAndEveryRequestIsAnswered) {
  constexpr int kMax = 4;
  constexpr int kRequests = 12;
  resttest::LogCapture logs;
  rest::Gate gate(kRequests);  // a slot for each: only the ceiling holds them back
  rest::ServerOptions o;
  o.io_threads = 2;  // so the ceiling is met twice: by the third handler and by the fourth
  o.max_threads = kMax;
  o.gate = [&gate](const rest::Request&) { return &gate; };
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  Releaser releaser{mu, cv, release};
  Start(
      [&](rest::ResponseWriter& w, rest::Request& r) {
        if (r.target == "/first") return w.Write("ok");
        rest::AtGate(w, r, [&](rest::ResponseWriter& w) {
          std::unique_lock<std::mutex> l(mu);
          ++entered;
          cv.notify_all();
          cv.wait(l, [&] { return release; });
          w.Write("ok");
        });
      },
      o);
  {
    // Serving: the free threads run.
    Client first(port_);
    ASSERT_TRUE(first.Send(Post("/first")));
    ASSERT_TRUE(first.Read().has_value());
  }
  const int before = SettledThreads();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Send(Post("/hang")));
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered >= kMax; }));
    // Without a ceiling every request gets a thread and its handler runs.
    cv.wait_for(l, 2s, [&] { return entered == kRequests; });
    EXPECT_EQ(entered, kMax);
  }
  EXPECT_LE(ProcessThreads(), before + kMax - o.io_threads);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& c : clients) {
    auto r = c->Read(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_LE(ProcessThreads(), before + kMax - o.io_threads);
  const auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("request threads, the most there may be") != std::string::npos;
                          }),
            1);
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInFlight) {
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> entered_once{false};
  Start([&](rest::ResponseWriter& w, rest::Request& r) {
    if (r.target == "/slow") {
      if (!entered_once.exchange(true)) entered.set_value();
      release_f.wait();
      w.Write("slow done");
      return;
    }
    w.Write("quick");
  });
  Client idle(port_);
  ASSERT_TRUE(idle.Send(Post("/quick")));
  ASSERT_TRUE(idle.Read().has_value());

  Client slow(port_);
  ASSERT_TRUE(slow.Send(Post("/slow")));
  entered.get_future().wait();

  std::atomic<bool> shut{false};
  auto shutdown = std::async(std::launch::async, [&] {
    tazuerr::Err e = server_->Shutdown();
    shut = true;
    return e;
  });
  // The idle connection is closed at once, new connections are refused.
  EXPECT_TRUE(idle.WaitClosed(5s));
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    Client late(port_);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(shut.load());

  release.set_value();
  auto r = slow.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "slow done");
  EXPECT_TRUE(r->Has("Connection: close")) << r->head;
  EXPECT_EQ(shutdown.get(), nullptr);
  EXPECT_TRUE(shut.load());
}

// The read deadline: the whole request must arrive within 30 s of its first
// byte, however steadily the bytes trickle in.
TEST_F(ServerTest, SlowSenderIsCutOffAtTheReadDeadline) {
  std::atomic<int> reached{0};
  Start([&](rest::ResponseWriter& w, rest::Request&) {
    ++reached;
    w.Write("x");
  });
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  auto start = Clock::now();
  bool cut = false;
  while (Clock::now() - start < 40s) {
    if (!c.Send("a") || c.WaitClosed(1s)) {
      cut = true;
      break;
    }
  }
  auto took = Clock::now() - start;
  ASSERT_TRUE(cut);
  EXPECT_GE(took, 29s);
  EXPECT_LE(took, 35s);
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosedAtTheReadDeadline) {
  Start(ApiRouter());
  Client c(port_);
  ASSERT_TRUE(c.Send(Post("/api/v1/metadata/isalive")));
  ASSERT_TRUE(c.Read().has_value());
  auto start = Clock::now();
  ASSERT_TRUE(c.WaitClosed(40s));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 29s);
  EXPECT_LE(took, 35s);
}

// The idle wait and the request after it have a read time-out each.
TEST_F(ServerTest, RequestAfterAnIdleWaitGetsTheWholeReadTimeout) {
  rest::ServerOptions o;
  o.read_timeout = std::chrono::milliseconds(2000);
  Start([](rest::ResponseWriter& w, rest::Request&) { w.Write("ok"); }, o);
  Client c(port_);
  ASSERT_TRUE(c.Send(Post("/first")));
  ASSERT_TRUE(c.Read().has_value());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.Send("POST /second HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(c.Send("Content-Length: 0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, ReplyAfterTheWriteDeadlineIsNotSent) {
  rest::ServerOptions o;
  o.write_timeout = std::chrono::milliseconds(1000);
  Start(
      [](rest::ResponseWriter& w, rest::Request& r) {
        if (r.target == "/late") std::this_thread::sleep_for(1500ms);
        w.Write("reply");
      },
      o);
  Client late(port_);
  ASSERT_TRUE(late.Send(Post("/late")));
  EXPECT_FALSE(late.Read(5s).has_value());
  EXPECT_TRUE(late.WaitClosed(5s));
  Client quick(port_);
  ASSERT_TRUE(quick.Send(Post("/quick")));
  auto r = quick.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "reply");
}

// A connection whose deadline passes while nothing is pending on it (its
// handler hangs) is closed and removed at the deadline: Shutdown does not
// wait for the hung handler.
TEST_F(ServerTest, DeadlineRemovesAConnectionWithNothingPending) {
  rest::ServerOptions o;
  o.write_timeout = std::chrono::milliseconds(500);
  std::promise<void> entered, release;
  // The handler holds its own share of the release: it may still be waking
  // when the test body ends.
  Start(
      [&entered, release_f = release.get_future().share()](rest::ResponseWriter& w, rest::Request&) {
        entered.set_value();
        release_f.wait();
        w.Write("late");
      },
      o);
  Client c(port_);
  ASSERT_TRUE(c.Send(Post("/hang")));
  entered.get_future().wait();
  const auto start = Clock::now();
  EXPECT_TRUE(c.WaitClosed(3s));
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(); });
  const bool returned = shutdown.wait_for(3s) == std::future_status::ready;
  const auto took = Clock::now() - start;
  release.set_value();
  EXPECT_TRUE(returned) << "Shutdown waits for a connection past its deadline";
  EXPECT_EQ(shutdown.get(), nullptr);
  EXPECT_LT(took, 1500ms);
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimReply) {
  Start(ApiRouter());
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  auto interim = c.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("body"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body");
}

// RFC 9110 10.1.1: an HTTP/1.0 client's expectation is ignored, and it gets
// no 1xx reply (it sends its body without waiting).
TEST_F(ServerTest, AnHttp10ClientThatExpectsContinueGetsNoInterimReply) {
  Start(ApiRouter());
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.0\r\nHost: x\r\nContent-Length: 4\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.Send("body"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body");
}

TEST_F(ServerTest, ShutdownBeforeServeReturnsAtOnce) {
  rest::ServerOptions o;
  o.address = "127.0.0.1:0";
  rest::Server s(o, ApiRouter());
  ASSERT_EQ(s.Listen(), nullptr);
  EXPECT_EQ(s.Shutdown(), nullptr);
  tazuerr::Err e = s.Serve();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), rest::kErrServerClosed);
}

TEST_F(ServerTest, EveryFieldLengthIsReadOrRefused) {
  Start(ApiRouter());
  for (const auto& c : testsupport::FieldLengthCases()) {
    SCOPED_TRACE(c.name);
    {
      Client cl(port_);
      ASSERT_TRUE(cl.connected());
      const std::string req = testsupport::RequestWithLongField("/echo", c.at, c.size, false);
      std::thread sender([&] { (void)cl.Send(req); });
      auto r = cl.Read(10s);
      sender.join();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(r->body, "ok");
      }
      if (c.status == 431) {
        EXPECT_TRUE(r->Has("Connection: close"));
      }
    }
    // Still serving.
    Client after(port_);
    ASSERT_TRUE(after.Send(Post("/echo", "alive")));
    auto r = after.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "alive");
  }
}

// An endless trailer is cut off at the header limit, not buffered on.
TEST_F(ServerTest, TrailerBeyondTheHeaderLimitIsRefused) {
  rest::ServerOptions o;
  o.max_header_bytes = 64 << 10;
  Start(ApiRouter(), o);
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"));
  std::thread sender([&] {
    const std::string line = "X-Fill-" + std::string(1000, 'f') + ": v\r\n";
    for (int i = 0; i < 1000; ++i) {
      if (!c.Send(line)) break;
    }
  });
  auto r = c.Read(10s);
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 431);
}

TEST_F(ServerTest, BrokenFramingIsAnswered400AndClosed) {
  std::atomic<int> reached{0};
  Start([&](rest::ResponseWriter& w, rest::Request&) {
    ++reached;
    w.Write("served");
  });
  const std::string next = Post("/next", "n");
  for (const auto& c : testsupport::BrokenFramingCases("/a")) {
    SCOPED_TRACE(c.name);
    Client cl(port_);
    ASSERT_TRUE(cl.connected());
    // A well-formed request right behind the broken one is never served.
    ASSERT_TRUE(cl.Send(c.request + next));
    auto r = cl.Read(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(r->Has("Connection: close")) << r->head;
    EXPECT_TRUE(r->Has("Content-Type: text/plain; charset=utf-8")) << r->head;
    EXPECT_FALSE(cl.Read(2s).has_value());
    EXPECT_TRUE(cl.WaitClosed(5s));
  }
  EXPECT_EQ(reached.load(), 0);
}

// Equal repeated lengths are one length (RFC 9110): served.
TEST_F(ServerTest, RepeatedEqualContentLengthIsServed) {
  Start(ApiRouter());
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

}  // namespace

// A gate bounds the gated handlers running at once. Requests beyond it wait
// in arrival order and hold no thread while they wait; ungated requests are
// served meanwhile, and a stop waits for the waiting ones to be answered.
// One slot: with more, requests let in together race to their handlers.
TEST_F(ServerTest, GatedRequestsWaitInLineWithoutAThread) {
  constexpr std::size_t kSlots = 1;
  constexpr int kWaiting = 40;
  rest::Gate gate(kSlots);
  rest::ServerOptions o;
  o.io_threads = 2;
  o.gate = [&gate](const rest::Request& r) { return r.target == "/quick" ? nullptr : &gate; };
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, entered = 0;
  bool release = false;
  std::vector<std::string> order;  // the gated requests in the order their handlers ran
  Releaser releaser{mu, cv, release};
  Start(
      [&](rest::ResponseWriter& w, rest::Request& r) {
        if (r.target == "/quick") return w.Write("ok q");
        rest::AtGate(w, r, [&](rest::ResponseWriter& w) {
          std::unique_lock<std::mutex> l(mu);
          order.push_back(r.body);
          ++entered;
          most = std::max(most, ++running);
          cv.notify_all();
          cv.wait(l, [&] { return release; });
          --running;
          w.Write("ok " + r.body);
        });
      },
      o);
  std::vector<std::unique_ptr<Client>> holders;
  for (std::size_t i = 0; i < kSlots; ++i) {
    holders.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(holders.back()->Send(Post("/gated", "h" + std::to_string(i))));
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered == static_cast<int>(kSlots); }));
  }
  const int before = SettledThreads();
  ASSERT_GT(before, 0);
  // One at a time, so that the order of arrival is known.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(waiting.back()->Send(Post("/gated", "w" + std::to_string(i))));
    const auto until = Clock::now() + 5s;
    while (gate.Waiting() < static_cast<std::size_t>(i + 1) && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate.Waiting(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_LE(ProcessThreads(), before + 2) << "threads with " << kWaiting << " requests waiting at the gate";
  Client quick(port_);
  ASSERT_TRUE(quick.Send(Post("/quick", "q")));
  auto q = quick.Read(5s);
  ASSERT_TRUE(q.has_value()) << "an ungated request waited behind the gate";
  EXPECT_EQ(q->body, "ok q");

  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(); });
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  for (auto* set : {&holders, &waiting}) {
    for (auto& c : *set) {
      auto r = c->Read(10s);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
    }
  }
  EXPECT_EQ(shutdown.get(), nullptr);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(most, static_cast<int>(kSlots));
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kSlots; ++i) want.push_back("h" + std::to_string(i));
  for (int i = 0; i < kWaiting; ++i) want.push_back("w" + std::to_string(i));
  EXPECT_EQ(order, want);
  EXPECT_EQ(gate.Free(), kSlots);
  EXPECT_EQ(gate.Waiting(), 0u);
}

// With the server's default threads kept free for I/O and every slot of the
// gate held by blocked work (more requests waiting in line behind it, as the
// store's places are when the database hangs), health checks on new
// connections and on a kept-alive one are answered at once, each well
// within a second. Twice: the second time on the threads the first round
// left behind.
TEST_F(ServerTest, HealthChecksAndNewConnectionsAreAnsweredWhileEverySlotBlocks) {
  constexpr int kSlots = 16;
  constexpr int kWaiting = 48;
  constexpr int kChecks = 100;
  rest::Gate gate(kSlots);
  rest::ServerOptions o;  // the default free threads
  o.gate = [&gate](const rest::Request& r) { return r.target == "/store" ? &gate : nullptr; };
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  rest::HandlerFunc api = ApiRouter();
  // However the test ends: the blocked work let go and the server drained
  // before what its handlers use goes.
  struct Drain {
    std::function<void()> f;
    ~Drain() { f(); }
  } drain{[&] {
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
      cv.notify_all();
    }
    if (server_) (void)server_->Shutdown();
  }};
  Start(
      [&](rest::ResponseWriter& w, rest::Request& r) {
        if (r.target != "/store") return api(w, r);
        rest::AtGate(w, r, [&](rest::ResponseWriter& w) {
          std::unique_lock<std::mutex> l(mu);
          ++blocked;
          cv.notify_all();
          cv.wait(l, [&] { return release; });
          --blocked;
          w.Write("ok");
        });
      },
      o);
  Client kept(port_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> l(mu);
      release = false;
    }
    std::vector<std::unique_ptr<Client>> store;
    for (int i = 0; i < kSlots + kWaiting; ++i) {
      store.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(store.back()->Send(Post("/store")));
    }
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return blocked == kSlots; })) << blocked << " blocked";
    }
    const auto until = Clock::now() + 10s;
    while (gate.Waiting() < static_cast<std::size_t>(kWaiting) && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(gate.Waiting(), static_cast<std::size_t>(kWaiting));
    Clock::duration slowest{};
    int answered = 0;
    for (int i = 0; i < kChecks; ++i) {
      const auto t0 = Clock::now();
      Client fresh(port_);
      ASSERT_TRUE(fresh.connected());
      ASSERT_TRUE(fresh.Send(Post("/api/v1/metadata/isalive")));
      auto r = fresh.Read(2s);
      ASSERT_TRUE(kept.Send(Post("/api/v1/metadata/isalive")));
      auto k = kept.Read(2s);
      slowest = std::max(slowest, Clock::now() - t0);
      ASSERT_TRUE(r.has_value() && k.has_value()) << "no reply with every slot blocked, after " << answered;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(k->status, 200);
      ++answered;
    }
    std::printf("figures: %d slots blocked, %d waiting: %d health check pairs, the slowest %.2f ms\n", kSlots, kWaiting,
                answered, std::chrono::duration<double, std::milli>(slowest).count());
    EXPECT_LT(slowest, 1s);
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
      cv.notify_all();
    }
    for (auto& c : store) {
      auto r = c->Read(10s);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, "ok");
    }
  }
}

// A request whose connection closes while it waits at the gate (its write
// deadline passed) never runs, and its turn passes to the next in line. The
// holder's own deadline passes too; whether its reply still goes out depends
// on when its timer runs, so only the requests behind it are looked at.
TEST_F(ServerTest, AConnectionClosedAtTheGateGivesItsTurnOn) {
  rest::Gate gate(1);
  rest::ServerOptions o;
  o.write_timeout = std::chrono::milliseconds(800);
  o.gate = [&gate](const rest::Request&) { return &gate; };
  std::promise<void> entered, release;
  std::atomic<int> ran_late{0};
  Start(
      [&entered, &ran_late, release_f = release.get_future().share()](rest::ResponseWriter& w, rest::Request& r) {
        rest::AtGate(w, r, [&](rest::ResponseWriter& w) {
          if (r.body == "holder") {
            entered.set_value();
            release_f.wait();
          } else if (r.body == "late") {
            ++ran_late;
          }
          w.Write("ok " + r.body);
        });
      },
      o);
  Client holder(port_);
  ASSERT_TRUE(holder.Send(Post("/x", "holder")));
  entered.get_future().wait();
  Client late(port_);
  ASSERT_TRUE(late.Send(Post("/x", "late")));
  EXPECT_TRUE(late.WaitClosed(20s)) << "the waiting request's deadline did not close it";
  release.set_value();
  // The slot came back through the closed request: the next one is served.
  Client next(port_);
  ASSERT_TRUE(next.Send(Post("/x", "next")));
  auto r = next.Read(20s);
  ASSERT_TRUE(r.has_value()) << "the closed request kept the gate's slot";
  EXPECT_EQ(r->body, "ok next");
  EXPECT_EQ(ran_late.load(), 0);
  EXPECT_EQ(gate.Free(), 1u);
}

// A request still waiting in line at its work deadline (the write deadline
// less the reply's margin) never runs: it is answered with its gate's
// refusal before the write deadline, and its turn passes on.
TEST_F(ServerTest, ARequestStillInLineAtItsWorkDeadlineIsAnsweredTheGatesRefusal) {
  rest::Gate gate(1, tazuerr::New(tazuerr::ErrDBAccessFailed, "no place"));
  rest::ServerOptions o;
  o.write_timeout = std::chrono::milliseconds(2000);
  o.gate = [&gate](const rest::Request&) { return &gate; };
  std::promise<void> entered, release;
  std::atomic<int> ran_late{0};
  Start(
      [&entered, &ran_late, release_f = release.get_future().share()](rest::ResponseWriter& w, rest::Request& r) {
        if (tazuerr::Err e = rest::AtGate(w, r, [&](rest::ResponseWriter& w) -> tazuerr::Err {
              if (r.body == "holder") {
                entered.set_value();
                release_f.wait();
              } else if (r.body == "late") {
                ++ran_late;
              }
              w.Write("ok " + r.body);
              return nullptr;
            })) {
          rest::internal::WriteFailure(w, e);
        }
      },
      o);
  Client holder(port_);
  ASSERT_TRUE(holder.Send(Post("/x", "holder")));
  entered.get_future().wait();
  const auto start = Clock::now();
  Client late(port_);
  ASSERT_TRUE(late.Send(Post("/x", "late")));
  auto r = late.Read(5s);
  const auto took = Clock::now() - start;
  release.set_value();
  ASSERT_TRUE(r.has_value()) << "closed without an answer";
  EXPECT_EQ(r->status, 429);
  EXPECT_NE(r->body.find("no place"), std::string::npos) << r->body;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2000ms) << "answered after the write deadline";
  Client next(port_);
  ASSERT_TRUE(next.Send(Post("/x", "next")));
  auto n = next.Read(5s);
  ASSERT_TRUE(n.has_value()) << "the expired request kept the gate's slot";
  EXPECT_EQ(n->body, "ok next");
  EXPECT_EQ(ran_late.load(), 0);
  EXPECT_EQ(gate.Free(), 1u);
}

// One slot, held until released; what the others' work did.
struct HeldGate {
  rest::Gate gate{1};
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::string> ran;  // the bodies whose work ran, in order

  // The handler: "holder" holds the slot until Release, "throw" throws from
  // its work, the others are echoed.
  rest::HandlerFunc Handler() {
    return [this](rest::ResponseWriter& w, rest::Request& r) {
      rest::AtGate(w, r, [this, &r](rest::ResponseWriter& w) {
        std::unique_lock<std::mutex> l(mu);
        ran.push_back(r.body);
        if (r.body == "throw") throw std::runtime_error("boom");
        if (r.body == "holder") {
          entered = true;
          cv.notify_all();
          cv.wait(l, [&] { return release; });
        }
        w.Write("ok " + r.body);
      });
    };
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return entered; });
  }
  bool WaitLine(std::size_t n) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (gate.Waiting() >= n) return true;
    }
    return false;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> l(mu);
    return ran;
  }
};

// A server whose gate of one slot is held by a "holder" request (holder_)
// until held_.Release.
class HeldGateTest : public ServerTest {
 protected:
  void StartHolding(bool hold = true) {
    rest::ServerOptions o;
    o.gate = [this](const rest::Request&) { return &held_.gate; };
    Start(held_.Handler(), o);
    if (!hold) return;
    holder_ = std::make_unique<Client>(port_);
    ASSERT_TRUE(holder_->Send(Post("/x", "holder")));
    ASSERT_TRUE(held_.WaitEntered());
  }
  void TearDown() override {
    held_.Release();  // however the test ended
    ServerTest::TearDown();
  }

  HeldGate held_;
  std::unique_ptr<Client> holder_;
};

// A client that closes while its request waits in line: the connection is
// closed at once (the end of the stream is seen while it waits), its work
// never runs, and its turn passes on.
TEST_F(HeldGateTest, AClientThatLeavesWhileWaitingIsDropped) {
  ASSERT_NO_FATAL_FAILURE(StartHolding());
  Client gone(port_);
  ASSERT_TRUE(gone.Send(Post("/x", "gone")));
  ASSERT_TRUE(held_.WaitLine(1));
  gone.CloseSending();
  EXPECT_TRUE(gone.WaitClosed(10s)) << "the client's close went unseen while its request waited";
  held_.Release();
  auto h = holder_->Read(10s);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->body, "ok holder");
  Client next(port_);
  ASSERT_TRUE(next.Send(Post("/x", "next")));
  auto r = next.Read(10s);
  ASSERT_TRUE(r.has_value()) << "the dropped request kept its turn";
  EXPECT_EQ(r->body, "ok next");
  EXPECT_EQ(held_.Ran(), (std::vector<std::string>{"holder", "next"}));
  EXPECT_EQ(held_.gate.Free(), 1u);
}

// The next requests of a pipelining client, sent with the first or while it
// waits in line, are kept and answered after it, in order.
TEST_F(HeldGateTest, PipelinedRequestsBehindAWaitingOneAreKept) {
  ASSERT_NO_FATAL_FAILURE(StartHolding());
  Client c(port_);
  ASSERT_TRUE(c.Send(Post("/x", "one") + Post("/x", "two")));
  ASSERT_TRUE(held_.WaitLine(1));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(Post("/x", "three")));
  std::this_thread::sleep_for(100ms);
  held_.Release();
  for (const char* want : {"ok one", "ok two", "ok three"}) {
    auto r = c.Read(10s);
    ASSERT_TRUE(r.has_value()) << want;
    EXPECT_EQ(r->body, want);
  }
  ASSERT_TRUE(holder_->Read(10s).has_value());
  EXPECT_EQ(held_.Ran(), (std::vector<std::string>{"holder", "one", "two", "three"}));
}

// Work that throws drops its connection and gives its slot back, whether it
// ran at once (false) or after waiting in line (true).
class ThrowingGatedWorkTest : public HeldGateTest, public testing::WithParamInterface<bool> {};

TEST_P(ThrowingGatedWorkTest, GivesItsSlotBack) {
  const bool waits = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartHolding(waits));
  Client bad(port_);
  ASSERT_TRUE(bad.Send(Post("/x", "throw")));
  if (waits) {
    ASSERT_TRUE(held_.WaitLine(1));
    held_.Release();
    ASSERT_TRUE(holder_->Read(10s).has_value());
  }
  EXPECT_FALSE(bad.Read(10s).has_value());
  EXPECT_TRUE(bad.WaitClosed(10s));
  Client good(port_);
  ASSERT_TRUE(good.Send(Post("/x", "good")));
  auto r = good.Read(10s);
  ASSERT_TRUE(r.has_value()) << "the throwing work kept its slot";
  EXPECT_EQ(r->body, "ok good");
  EXPECT_EQ(held_.gate.Free(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AtOnceOrAfterWaiting, ThrowingGatedWorkTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "AfterWaiting" : "AtOnce");
                         });
