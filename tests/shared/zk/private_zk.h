// Test fixtures around ZooKeeper: a private server of our own (own ports,
// own data folder, a chosen server certificate from the rig's test CA) for
// tests that restart the server or present bad certificates, a client of the
// rig's plain port logged in as the super user for clean-up, and TLS
// configurations made from the rig's files.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "shared/zk/zk.h"
#include "support/rig.h"

namespace zktest {

class PrivateZk {
 public:
  // cert: a certificate name of the rig PKI ("server", "otherserver",
  // "wronghost"); its key and its CA chain come along. Null with why set
  // when the server does not come up.
  static std::unique_ptr<PrivateZk> Start(const testsupport::Rig& rig, const std::string& cert, std::string* why);
  ~PrivateZk();
  // Stops the server; with wipe its data go too (sessions are forgotten).
  void Stop(bool wipe = false);
  // Starts it again on the same ports.
  [[nodiscard]] bool Restart(std::string* why);
  int plain_port() const { return plain_port_; }
  int tls_port() const { return tls_port_; }

 private:
  PrivateZk() = default;
  bool Launch(std::string* why);
  void WarmUp();
  std::string pki_;
  std::string dir_;
  std::string super_digest_;
  int plain_port_ = 0;
  int tls_port_ = 0;
  int pid_ = -1;
};

// A TLS dialer that trusts only the rig PKI's file ca and presents the rig's
// client certificate; counts its calls in *calls when given. The
// configuration is made once, here.
zk::Dialer RigTlsDialer(const testsupport::Rig& rig, const std::string& ca = "ca.pem",
                        std::atomic<int>* calls = nullptr);

// A client on 127.0.0.1:port (plain), logged in with the rig's super digest.
std::shared_ptr<zk::Client> SuperClient(const testsupport::Rig& rig, int port);
// Deletes the node and everything below it; missing nodes are fine.
void DeleteTree(zk::Client& c, const std::string& path);
// A plain-port client without credentials.
std::shared_ptr<zk::Client> PlainClient(int port);

}  // namespace zktest
