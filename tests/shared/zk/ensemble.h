// A ZooKeeper ensemble of the test's own: n servers (QuorumPeerMain, each
// with its data folder, myid, quorum and election ports and a TLS client
// port with the rig PKI's server certificate and the rig's super digest) on
// 127.0.0.1 in a network namespace of the fixture's own. The ports are the
// namespace's alone, so fixed numbers serve and nftables rules there touch
// nothing else. Clients reach the servers only from inside: open them in
// In() (the client's I/O thread is started there and stays there). Needs
// root for the namespace.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/zk/zk.h"
#include "support/own_netns.h"
#include "support/rig.h"

namespace zktest {

class Ensemble {
 public:
  // Starts n servers and waits until they have a leader and the others
  // follow it. relayed: loopback ports of the test's namespace that are
  // reachable at the same numbers inside (OwnNetns). Null with why set
  // when the namespace or a server does not come up.
  static std::unique_ptr<Ensemble> Start(const testsupport::Rig& rig, int n, std::string* why,
                                         const std::vector<int>& relayed = {});
  ~Ensemble();  // stops every server (SIGCONT first), removes the folders
  Ensemble(const Ensemble&) = delete;
  Ensemble& operator=(const Ensemble&) = delete;

  int size() const { return static_cast<int>(servers_.size()); }
  int tls_port(int i) const;
  int plain_port(int i) const;
  int pid(int i) const { return servers_[i].pid; }
  // The TLS client ports as a server list, in server order.
  std::vector<zk::Server> Servers() const;
  std::string Uri() const;  // the same as "127.0.0.1:P,127.0.0.1:P,..."

  // Runs fn on a thread inside the namespace and waits for it.
  void In(const std::function<void()>& fn) const { ns_->In(fn); }
  // Kills server i (SIGKILL) and reaps it; its data stay.
  void Kill(int i);
  // Starts server i again on its ports with its data; true once it
  // listens on both client ports (not yet in the quorum).
  [[nodiscard]] bool Launch(int i, std::string* why);
  // "leader", "follower", "standalone", or "" when the server does not
  // serve (down, or without a quorum), from its "srvr" answer.
  std::string Mode(int i) const;
  // Waits until each of the given servers leads or follows.
  [[nodiscard]] bool WaitServing(const std::vector<int>& which, std::chrono::seconds limit) const;
  // Loads nftables rules into the namespace (nft -f); false on failure.
  [[nodiscard]] bool Nft(const std::string& rules) const;

  // Holds every server to `run` of CPU per `period` (SIGSTOP/SIGCONT duty
  // cycles on a thread of the fixture, the servers' phases spread over the
  // period), until StopThrottle; servers are left running.
  void StartThrottle(std::chrono::milliseconds run, std::chrono::milliseconds period);
  void StopThrottle();

 private:
  struct Peer {
    std::string dir;
    int pid = -1;
  };
  Ensemble() = default;
  bool Spawn(int i, std::string* why);
  bool WaitListening(int i, std::string* why);
  void WriteConfig(int i) const;
  void WarmUp(int i) const;

  std::unique_ptr<testsupport::OwnNetns> ns_;
  int ns_fd_ = -1;  // the namespace, for the servers' fork
  std::string dir_;
  std::string pki_;
  std::string super_digest_;
  std::vector<Peer> servers_;
  std::thread throttle_;
  std::atomic<bool> throttling_{false};
};

// A test with a three-server ensemble of its own (the rig gives the PKI
// and the super digest); derived fixtures call SetUp first and return when
// it failed or skipped.
class EnsembleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TAZU_REQUIRE_RIG(rig);
    rig_ = rig;
    std::string why;
    ens_ = Ensemble::Start(*rig_, 3, &why);
    ASSERT_NE(ens_, nullptr) << why;
  }
  const testsupport::Rig* rig_ = nullptr;
  std::unique_ptr<Ensemble> ens_;
};

}  // namespace zktest
