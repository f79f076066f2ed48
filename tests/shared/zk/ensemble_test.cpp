// The client in a real three-server ensemble (each test its own, in its own
// network namespace): servers restarted one at a time while another is down
// for good, and every server held to a sliver of CPU. The client asks for
// the configuration store's 1 s; the servers grant two ticks (4 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/zk/diag_lines.h"
#include "shared/zk/ensemble.h"
#include "shared/zk/private_zk.h"
#include "shared/zk/zk.h"
#include "support/rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

class EnsembleTest : public zktest::EnsembleFixture {
 protected:
  void TearDown() override {
    if (client_) client_->Close();
  }

  // A client of the configuration store's shape (1 s asked for, TLS, the
  // usual time-outs) on every server of the ensemble, opened inside its
  // namespace.
  zk::Client& Open() {
    zk::Options o;
    o.session_timeout = milliseconds(1000);
    o.dialer = zktest::RigTlsDialer(*rig_);
    o.diag = lines_.Sink();
    ens_->In([&] {
      auto c = zk::Client::Open(ens_->Servers(), std::move(o));
      if (c) client_ = *c;
    });
    EXPECT_TRUE(client_);
    return *client_;
  }
  // The server the client is connected to, from its last connection line.
  int ConnectedTo() const {
    const std::string all = lines_.All();
    const auto at = all.rfind("zk: connected to 127.0.0.1:");
    if (at == std::string::npos) return -1;
    const int port = std::stoi(all.substr(at + 27));
    for (int i = 0; i < ens_->size(); ++i) {
      if (ens_->tls_port(i) == port) return i;
    }
    return -1;
  }

  zktest::DiagLines lines_;
  // Watches end when TearDown closes the client: what they touch lives
  // as long as the fixture.
  std::mutex mu_;
  std::vector<int> ended_;  // codes of the watch's end, guarded by mu_
  std::shared_ptr<zk::Client> client_;
};

// Rolling restart with one server down for good: while the second one is
// down and rejoining, the third has no quorum and closes every handshake;
// the two others refuse. Only a leader with a quorum expires a session, so
// the client keeps resuming it and gets it back once the quorum is.
TEST_F(EnsembleTest, ASecondServerRestartedWhileAnotherIsDownKeepsTheSession) {
  zk::Client& c = Open();
  ASSERT_TRUE(c.Create("/roll", "0", zk::kFlagPersistent, zk::OpenACL()));
  ASSERT_TRUE(c.Get("/roll", [this](const zk::Event& e) {
    std::lock_guard<std::mutex> g(mu_);
    ended_.push_back(zk::CodeOf(e.err));
  }));
  const int64_t session = c.SessionId();
  const int on = ConnectedTo();
  ASSERT_GE(on, 0) << lines_.All();
  // Down for good: a server the client is not on; then the client's own.
  const int gone = (on + 1) % 3, restarted = on, left = (on + 2) % 3;
  ens_->Kill(gone);
  ens_->Kill(restarted);
  const auto down = Clock::now();
  // No quorum for 8 s before the restart (room for several passes over
  // the list), and a few more while the server starts and the two elect a
  // leader.
  std::this_thread::sleep_for(seconds(8));
  std::string why;
  ASSERT_TRUE(ens_->Launch(restarted, &why)) << why;
  ASSERT_TRUE(ens_->WaitServing({restarted, left}, seconds(60)));
  const double window = std::chrono::duration<double>(Clock::now() - down).count();
  tazuerr::Result<zk::ExistsResult> ex = std::unexpected(tazuerr::Err());
  for (int i = 0; i < 100 && !ex; ++i) {
    ex = c.Exists("/roll");
    if (!ex) std::this_thread::sleep_for(milliseconds(100));
  }
  std::printf("figures: no quorum for %.1f s; handshakes closed unanswered %d, refused %d\n", window,
              lines_.Count("session handshake with"), lines_.Count("failed to connect"));
  ASSERT_TRUE(ex) << tazuerr::Text(ex.error()) << "\n" << lines_.All();
  EXPECT_TRUE(ex->exists);
  EXPECT_GE(window, 8.0);
  EXPECT_EQ(c.SessionId(), session) << lines_.All();
  EXPECT_EQ(lines_.Count("giving the session up"), 0) << lines_.All();
  EXPECT_EQ(lines_.Count("session expired"), 0) << lines_.All();
  // The server without a quorum closed resumes all along.
  EXPECT_GE(lines_.Count("session handshake with 127.0.0.1:" + std::to_string(ens_->tls_port(left))),
            zk::kResumeClosedRounds)
      << lines_.All();
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_TRUE(ended_.empty()) << "the watch ended with " << ended_.front();
}

// Every server held to 40 ms of CPU a second (as a container's CPU limit
// does): they answer within the time-out they granted, so the client never
// drops a connection for silence and keeps its session.
TEST_F(EnsembleTest, EveryServerThrottledKeepsTheConnectionAndTheSession) {
  zk::Client& c = Open();
  ASSERT_TRUE(c.Create("/slow", "0", zk::kFlagPersistent, zk::OpenACL()));
  const int64_t session = c.SessionId();
  const int connected = lines_.Count("zk: connected to");
  ens_->StartThrottle(milliseconds(40), milliseconds(1000));
  const auto until = Clock::now() + seconds(20);
  int reads = 0, answered = 0;
  while (Clock::now() < until) {
    ++reads;
    answered += c.Exists("/slow").has_value();
    std::this_thread::sleep_for(milliseconds(500));
  }
  ens_->StopThrottle();
  std::printf("figures: 20 s at 40 ms CPU a second: %d of %d reads answered, %d silence drops, %d connections\n",
              answered, reads, lines_.Count("no reply from"), lines_.Count("zk: connected to") - connected);
  EXPECT_EQ(lines_.Count("no reply from"), 0) << lines_.All();
  EXPECT_EQ(lines_.Count("zk: connected to"), connected) << lines_.All();
  EXPECT_EQ(c.SessionId(), session);
  EXPECT_TRUE(c.Exists("/slow")) << lines_.All();
}

}  // namespace
