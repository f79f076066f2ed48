// A TCP relay on 127.0.0.1 in front of a MariaDB server, for tests of lost
// connections: it passes both directions through and, when armed, cuts a
// connection after the server answered a chosen kind of client command (a
// COMMIT, or the execution of a prepared statement): the answer is held
// back and both sides are closed, so the client sees its connection lost
// after the server applied the command. Plain (not TLS) client connections
// only. Its threads are its own and end with it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CutProxy {
 public:
  enum class At { kCommit, kExecute };
  // Null with why set when it cannot listen.
  static std::unique_ptr<CutProxy> Start(int server_port, std::string* why);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  int port() const { return port_; }
  // The next `times` commands of the kind (on any connection) are cut.
  void Arm(At at, int times = 1);
  // How many commands were cut so far.
  int Cuts() const { return cuts_.load(); }

 private:
  CutProxy() = default;
  void Accept();
  void Pump(int client, int server);
  // Whether the client's command packet (its payload) is armed; takes one
  // of the armed cuts when it is.
  bool TakeCut(const std::string& payload);
  int listen_fd_ = -1;
  int server_port_ = 0;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  At at_ = At::kCommit;  // guarded by mu_
  int armed_ = 0;        // guarded by mu_
  std::atomic<int> cuts_{0};
  std::thread accept_;
  std::vector<std::thread> pumps_;  // guarded by mu_
};

}  // namespace testsupport
