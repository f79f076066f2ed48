// A TCP relay on 127.0.0.1 in front of a MariaDB server, for tests of lost
// connections: it passes both directions through and, when armed, cuts a
// connection after the server answered a chosen kind of client command (a
// COMMIT, or the execution of a prepared statement): the answer is held
// back and both sides are closed, so the client sees its connection lost
// after the server applied the command. A cut may be aimed at one statement
// (by a piece of its text, prepared or sent as a query), and may leave the
// server unreachable for a while after it: every relayed connection closed
// and new ones closed at once. Plain (not TLS) client connections only. Its
// threads are its own and end with it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CutProxy {
 public:
  // kCommit: a COMMIT query; kExecute: any prepared statement's execution;
  // kStatement: the execution of a statement (prepared, or a query) whose
  // text contains the armed text.
  enum class At { kCommit, kExecute, kStatement };
  // Null with why set when it cannot listen.
  static std::unique_ptr<CutProxy> Start(int server_port, std::string* why);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;
  int port() const { return port_; }
  // The next `times` commands of the kind (on any connection) are cut.
  // With kStatement, `text` picks the statement (case-sensitive). After each
  // cut, for `closed_for`, the relay holds no connection and closes every
  // new one at once.
  void Arm(At at, int times = 1, std::string text = "",
           std::chrono::milliseconds closed_for = std::chrono::milliseconds(0));
  // How many commands were cut so far.
  int Cuts() const { return cuts_.load(); }

 private:
  CutProxy() = default;
  void Accept();
  void Pump(int client, int server);
  // Whether the client's command packet (its payload) is armed; takes one
  // of the armed cuts when it is.
  // `prepared` is the text of the statement a COM_STMT_EXECUTE runs.
  bool TakeCut(const std::string& payload, const std::string& prepared);
  // Whether the relay is inside a closed period that followed a cut.
  bool Closed();
  int listen_fd_ = -1;
  int server_port_ = 0;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  At at_ = At::kCommit;  // guarded by mu_
  int armed_ = 0;        // guarded by mu_
  std::string text_;     // guarded by mu_
  std::chrono::milliseconds closed_for_{0};                // guarded by mu_
  std::chrono::steady_clock::time_point closed_until_{};  // guarded by mu_
  std::atomic<int> cuts_{0};
  std::thread accept_;
  std::vector<std::thread> pumps_;  // guarded by mu_
};

}  // namespace testsupport
