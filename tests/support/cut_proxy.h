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
#include <deque>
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
  // With before, the armed command itself is cut: the connection closes
  // without passing it on, so the client sees its connection lost before
  // the server had the command.
  void Arm(At at, int times = 1, std::string text = "",
           std::chrono::milliseconds closed_for = std::chrono::milliseconds(0), bool before = false);
  // How many commands were cut so far.
  int Cuts() const { return cuts_.load(); }

  // Silences model a link that drops every frame without closing anything:
  // nothing passes either way on a silent connection, and nothing of it is
  // closed, until the silence ends. Then a connection whose client reset it
  // meanwhile ends without passing anything more on (a client that gave up
  // on a silent link gets none of its queued bytes across), and the others
  // go on with what was held.
  //
  // Arms one silence: the first connection to send a command holding
  // `text` (in a query, a prepared statement's text or an execution's
  // parameters) goes silent for `silent_for`: from that command on when
  // `before` (the server never gets it unless the client is still there
  // after), else from just after it (the server gets it, its answer is
  // held). With at_commit the silence comes instead at that connection's
  // next COMMIT. Any number may be armed at once, each taken once.
  void ArmSilence(std::string text, bool before, std::chrono::milliseconds silent_for, bool at_commit = false);
  // Every relayed connection, and every new one, silent for `silent_for`
  // from now.
  void SilenceAll(std::chrono::milliseconds silent_for);
  // How many armed silences have begun.
  int Silences() const { return silences_.load(); }

 private:
  CutProxy() = default;
  void Accept();
  void Pump(int client, int server);
  // Whether the client's command packet (its payload) is armed; takes one
  // of the armed cuts when it is.
  // `prepared` is the text of the statement a COM_STMT_EXECUTE runs.
  bool TakeCut(const std::string& payload, const std::string& prepared, bool* before);
  // Whether the relay is inside a closed period that followed a cut.
  bool Closed();
  int listen_fd_ = -1;
  int server_port_ = 0;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  At at_ = At::kCommit;  // guarded by mu_
  int armed_ = 0;        // guarded by mu_
  bool before_ = false;  // guarded by mu_
  std::string text_;     // guarded by mu_
  std::chrono::milliseconds closed_for_{0};                // guarded by mu_
  std::chrono::steady_clock::time_point closed_until_{};  // guarded by mu_
  std::atomic<int> cuts_{0};
  struct Silence {
    std::string text;
    bool before;
    bool at_commit;
    std::chrono::milliseconds silent_for;
    bool taken = false;
  };
  // The armed silence a command of a connection takes, or null; tagged:
  // the connection's at_commit silence that waits for its COMMIT.
  const Silence* TakeSilence(const std::string& payload, const std::string& prepared, const Silence*& tagged);
  std::deque<Silence> silences_armed_;  // guarded by mu_ (references stay valid)
  std::chrono::steady_clock::time_point all_silent_until_{};  // guarded by mu_
  std::atomic<int> silences_{0};
  std::thread accept_;
  std::vector<std::thread> pumps_;  // guarded by mu_
};

}  // namespace testsupport
