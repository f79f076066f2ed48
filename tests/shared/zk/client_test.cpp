#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "shared/zk/name_service.h"
#include "shared/zk/private_zk.h"
#include "shared/zk/zk.h"
#include "support/rig.h"

namespace {

using std::chrono::milliseconds;

// Collects watch notifications for a test to wait on.
class Events {
 public:
  zk::Watcher Watch() {
    return [this](const zk::Event& e) {
      std::lock_guard<std::mutex> g(mu_);
      q_.push_back(e);
      cv_.notify_all();
    };
  }
  // The next notification; none when nothing came within a generous while.
  std::optional<zk::Event> Next() {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::seconds(30), [&] { return !q_.empty(); })) return std::nullopt;
    zk::Event e = q_.front();
    q_.pop_front();
    return e;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<zk::Event> q_;
};

std::shared_ptr<zk::Client> TlsClient(const testsupport::Rig& rig, std::vector<zk::Server> servers,
                                      std::atomic<int>* calls = nullptr) {
  zk::Options o;
  o.dialer = zktest::RigTlsDialer(rig, "ca.pem", calls);
  o.retry_wait = milliseconds(200);
  auto c = zk::Client::Open(std::move(servers), std::move(o));
  return c ? *c : nullptr;
}

class ZkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = testsupport::Rig::Get();
    if (rig_ == nullptr) {
      if (testsupport::InCI()) FAIL() << "test rig not running (run scripts/services)";
      GTEST_SKIP() << "test rig not running (run scripts/services)";
    }
    super_ = zktest::SuperClient(*rig_, rig_->Port("TAZU_ZK_PORT"));
    ASSERT_TRUE(super_);
    prefix_ = "/" + testsupport::UniqueName("zk_client_test");
    ASSERT_TRUE(super_->Create(prefix_, "", zk::kFlagPersistent, zk::OpenACL()));
  }
  void TearDown() override {
    if (super_) zktest::DeleteTree(*super_, prefix_);
  }
  zk::Server Live() const { return zk::Server{"127.0.0.1", rig_->Port("TAZU_ZK_TLS_PORT")}; }

  const testsupport::Rig* rig_ = nullptr;
  std::shared_ptr<zk::Client> super_;
  std::string prefix_;
};

TEST_F(ZkClientTest, CreateReadVersionedSetDelete) {
  auto c = TlsClient(*rig_, {Live()});
  ASSERT_TRUE(c);
  const std::string path = prefix_ + "/n";
  const std::string bytes("a\0\xff b", 5);
  auto made = c->Create(path, bytes, zk::kFlagPersistent, zk::OpenACL());
  ASSERT_TRUE(made) << tazuerr::Text(made.error());
  EXPECT_EQ(*made, path);
  EXPECT_EQ(zk::CodeOf(c->Create(path, "x", zk::kFlagPersistent, zk::OpenACL()).error()), zk::kNodeExists);

  auto got = c->Get(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, bytes);
  EXPECT_EQ(got->stat.version, 0);

  auto set = c->Set(path, "v1", 0);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->version, 1);
  auto stale = c->Set(path, "v2", 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(zk::CodeOf(stale.error()), zk::kBadVersion);
  EXPECT_EQ(c->Get(path)->data, "v1");

  auto ex = c->Exists(path);
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->exists);
  EXPECT_EQ(ex->stat.version, 1);
  EXPECT_EQ(c->Delete(path, 1), nullptr);
  ex = c->Exists(path);
  ASSERT_TRUE(ex);
  EXPECT_FALSE(ex->exists);
  EXPECT_EQ(zk::CodeOf(c->Get(path).error()), zk::kNoNode);
}

TEST_F(ZkClientTest, DigestACLAdmitsOnlyItsUser) {
  auto owner = TlsClient(*rig_, {Live()});
  ASSERT_TRUE(owner);
  ASSERT_EQ(owner->AddAuth("digest", "u1:pw1"), nullptr);
  const std::string path = prefix_ + "/secret";
  const std::vector<zk::ACL> acl = {zk::ACL{zk::kPermAll, "digest", zk::DigestId("u1", "pw1")}};
  ASSERT_TRUE(owner->Create(path, "s", zk::kFlagPersistent, acl));
  EXPECT_EQ(owner->Get(path)->data, "s");
  auto stored = owner->GetACL(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, acl);

  auto anon = TlsClient(*rig_, {Live()});
  EXPECT_EQ(zk::CodeOf(anon->Get(path).error()), zk::kNoAuth);
  auto wrong = TlsClient(*rig_, {Live()});
  ASSERT_EQ(wrong->AddAuth("digest", "u1:other"), nullptr);  // digest auth always succeeds
  EXPECT_EQ(zk::CodeOf(wrong->Get(path).error()), zk::kNoAuth);
  EXPECT_EQ(zk::CodeOf(wrong->Set(path, "x", -1).error()), zk::kNoAuth);
}

TEST_F(ZkClientTest, WatchesFireOnceOnChangeDeleteAndCreate) {
  auto c = TlsClient(*rig_, {Live()});
  auto other = TlsClient(*rig_, {Live()});
  const std::string path = prefix_ + "/w";
  ASSERT_TRUE(c->Create(path, "0", zk::kFlagPersistent, zk::OpenACL()));
  Events ev;
  ASSERT_TRUE(c->Get(path, ev.Watch()));
  ASSERT_TRUE(other->Set(path, "1", -1));
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, zk::EventType::kNodeDataChanged);
  EXPECT_EQ(e->path, path);
  EXPECT_EQ(e->err, nullptr);

  ASSERT_TRUE(c->Get(path, ev.Watch()));
  ASSERT_EQ(other->Delete(path, -1), nullptr);
  e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, zk::EventType::kNodeDeleted);

  auto ex = c->Exists(path, ev.Watch());
  ASSERT_TRUE(ex);
  EXPECT_FALSE(ex->exists);
  ASSERT_TRUE(other->Create(path, "again", zk::kFlagPersistent, zk::OpenACL()));
  e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, zk::EventType::kNodeCreated);
  // A watch fires once: a further change tells nobody.
  ASSERT_TRUE(other->Set(path, "more", -1));
  ASSERT_TRUE(c->Get(path));  // a round trip after the change
  EXPECT_EQ(ev.Size(), 0u);
}

TEST_F(ZkClientTest, RequestFailsOnceEveryServerWasTried) {
  std::atomic<int> calls{0};
  auto c = TlsClient(*rig_, {zk::Server{"127.0.0.1", 1}, zk::Server{"localhost", 1}}, &calls);
  ASSERT_TRUE(c);
  auto got = c->Get("/");
  ASSERT_FALSE(got);
  EXPECT_EQ(zk::CodeOf(got.error()), zk::kNoServer);
  EXPECT_GE(calls.load(), 2);
}

TEST_F(ZkClientTest, DeadServerFirstThenTheLiveOne) {
  std::atomic<int> calls{0};
  auto c = TlsClient(*rig_, {zk::Server{"127.0.0.1", 1}, Live()}, &calls);
  ASSERT_TRUE(c);
  auto got = c->Exists(prefix_);
  ASSERT_TRUE(got) << tazuerr::Text(got.error());
  EXPECT_TRUE(got->exists);
  EXPECT_GE(calls.load(), 1);
  EXPECT_EQ(c->state(), zk::State::kConnected);
}

TEST_F(ZkClientTest, NamesThatDoNotResolveStayAndAreAskedAgain) {
  zktest::NameService ns(zktest::NameService::Kind::kNoSuchName);
  auto c = TlsClient(*rig_, {zk::Server{"no-such-host.test", 2181}, Live()});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Exists(prefix_));
  auto none = zk::Client::Open({zk::Server{"no-such-host.test", 2181}}, zk::Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(zk::CodeOf(none.error()), zk::kBadServerList);
  // Asked by the first Open, again by the first attempt (the name stays in
  // the list: the name service may be back), and by the second Open; never
  // failed on an old answer.
  EXPECT_EQ(ns.calls(), 3);
}

TEST_F(ZkClientTest, CloseFailsLaterRequestsAndEndsWatches) {
  auto c = TlsClient(*rig_, {Live()});
  Events ev;
  ASSERT_TRUE(c->Get(prefix_, ev.Watch()));
  c->Close();
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, zk::EventType::kNone);
  EXPECT_EQ(zk::CodeOf(e->err), zk::kClosing);
  EXPECT_EQ(zk::CodeOf(c->Get(prefix_).error()), zk::kClosing);
  EXPECT_EQ(c->state(), zk::State::kClosed);
}

TEST_F(ZkClientTest, WatcherMayDropTheLastReference) {
  auto c = TlsClient(*rig_, {Live()});
  const std::string path = prefix_ + "/last";
  ASSERT_TRUE(c->Create(path, "0", zk::kFlagPersistent, zk::OpenACL()));
  auto holder = std::make_shared<std::shared_ptr<zk::Client>>(c);
  std::promise<void> fired;
  ASSERT_TRUE(c->Get(path, [holder, &fired](const zk::Event&) {
    holder->reset();  // the client ends on its own I/O thread
    fired.set_value();
  }));
  c.reset();
  ASSERT_TRUE(super_->Set(path, "1", -1));
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Restarts need a server of our own: the rig's is shared.
class PrivateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = testsupport::Rig::Get();
    if (rig_ == nullptr) {
      if (testsupport::InCI()) FAIL() << "test rig not running (run scripts/services)";
      GTEST_SKIP() << "test rig not running (run scripts/services)";
    }
    std::string why;
    zk_ = zktest::PrivateZk::Start(*rig_, "server", &why);
    ASSERT_TRUE(zk_) << why;
  }
  zk::Server Tls() const { return zk::Server{"localhost", zk_->tls_port()}; }

  const testsupport::Rig* rig_ = nullptr;
  std::unique_ptr<zktest::PrivateZk> zk_;
};

TEST_F(PrivateServerTest, AuthAndWatchesComeBackAfterARestart) {
  std::atomic<int> calls{0};
  auto c = TlsClient(*rig_, {Tls()}, &calls);
  ASSERT_EQ(c->AddAuth("digest", "u:p"), nullptr);
  const std::vector<zk::ACL> acl = {zk::ACL{zk::kPermAll, "digest", zk::DigestId("u", "p")}};
  ASSERT_TRUE(c->Create("/n", "0", zk::kFlagPersistent, acl));
  Events ev;
  ASSERT_TRUE(c->Get("/n", ev.Watch()));
  const int before = calls.load();

  std::string why;
  ASSERT_TRUE(zk_->Restart(&why)) << why;
  // Requests may fail while the client finds the server again.
  tazuerr::Result<zk::GetResult> got = std::unexpected(tazuerr::Err());
  for (int i = 0; i < 100 && !got; ++i) {
    got = c->Get("/n");
    if (!got) std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(got) << tazuerr::Text(got.error());  // the ACL needs the credential sent again
  EXPECT_GT(calls.load(), before);                 // the dialer made the new connection

  auto other = TlsClient(*rig_, {Tls()});
  ASSERT_EQ(other->AddAuth("digest", "u:p"), nullptr);
  ASSERT_TRUE(other->Set("/n", "1", -1));
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, "/n");
  // Either the watch was set again (a change) or the session expired meanwhile
  // (an error); both wake the watcher.
  EXPECT_TRUE(e->type == zk::EventType::kNodeDataChanged || zk::CodeOf(e->err) == zk::kSessionExpired);
}

// The only server comes back without its data: it closes every resume (the
// client has seen later transactions), and the client starts a new session
// within about the session's time-out. (Beside servers out of reach, one
// server closing is a minority and keeps the session: see the fake-server
// rows.)
TEST_F(PrivateServerTest, AWipedServerGivesANewSession) {
  auto c = TlsClient(*rig_, {Tls()});
  ASSERT_TRUE(c);
  // Transactions the wiped server has not seen.
  ASSERT_TRUE(c->Create("/w", "0", zk::kFlagPersistent, zk::OpenACL()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Set("/w", std::to_string(i), -1));
  Events ev;
  ASSERT_TRUE(c->Get("/w", ev.Watch()));
  const int64_t first = c->SessionId();

  zk_->Stop(/*wipe=*/true);
  std::string why;
  ASSERT_TRUE(zk_->Restart(&why)) << why;
  const auto back = std::chrono::steady_clock::now();
  auto e = ev.Next();
  ASSERT_TRUE(e) << "the session was never given up";
  EXPECT_EQ(e->type, zk::EventType::kNone);
  EXPECT_EQ(zk::CodeOf(e->err), zk::kSessionExpired);
  const auto took = std::chrono::steady_clock::now() - back;
  std::printf("figures: wiped server: session given up %lld ms after the return\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
  // The server grants at least two of its 2 s ticks; the client bears closed
  // resumes that long, then gives the session up. Before the first close and
  // after the last, a pass may wait a back-off (at most 1 s) and the retry
  // pause.
  const zk::Options usual;
  const auto pass = usual.backoff_cap + usual.retry_wait + milliseconds(200);
  EXPECT_LT(took, milliseconds(4000) + 3 * pass);
  tazuerr::Result<zk::ExistsResult> ex = std::unexpected(tazuerr::Err());
  for (int i = 0; i < 100 && !ex; ++i) {
    ex = c->Exists("/w");
    if (!ex) std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(ex) << tazuerr::Text(ex.error());
  EXPECT_FALSE(ex->exists);
  EXPECT_NE(c->SessionId(), first);
}

TEST_F(ZkClientTest, ExpiryEndsWatchesWithAnErrorAndANewSessionStarts) {
  // A dialer that can be held off, and the socket of its last connection.
  struct Gate {
    std::atomic<bool> closed{false};
    std::atomic<int> fd{-1};
  };
  auto gate = std::make_shared<Gate>();
  zk::Dialer tls = zktest::RigTlsDialer(*rig_);
  zk::Options o;
  o.retry_wait = milliseconds(200);
  o.dialer = [gate, tls](const zk::Server& s, milliseconds t) -> tazuerr::Result<std::unique_ptr<zk::Stream>> {
    if (gate->closed) return std::unexpected(tazuerr::Plain("held off by the test"));
    auto r = tls(s, t);
    if (r) gate->fd = (*r)->Fd();
    return r;
  };
  auto c = zk::Client::Open({Live()}, std::move(o));
  ASSERT_TRUE(c);
  const std::string path = prefix_ + "/e";
  ASSERT_TRUE((*c)->Create(path, "0", zk::kFlagPersistent, zk::OpenACL()));
  Events ev;
  ASSERT_TRUE((*c)->Get(path, ev.Watch()));
  const int64_t first = (*c)->SessionId();

  // Cut the connection and stay away longer than the session lives.
  gate->closed = true;
  ::shutdown(gate->fd, SHUT_RDWR);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  gate->closed = false;

  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, zk::EventType::kNone);
  EXPECT_EQ(zk::CodeOf(e->err), zk::kSessionExpired);
  tazuerr::Result<zk::GetResult> got = std::unexpected(tazuerr::Err());
  for (int i = 0; i < 100 && !got; ++i) {
    got = (*c)->Get(path);
    if (!got) std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(got) << tazuerr::Text(got.error());
  EXPECT_NE((*c)->SessionId(), first);
}

}  // namespace
