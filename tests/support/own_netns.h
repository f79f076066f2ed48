// A network namespace of a test's own: its own loopback (so a process
// started in it has its own :8080 and :6060) where the given loopback ports
// of the test's namespace are reachable at the same numbers, relayed by
// threads of the test. Needs root (CAP_SYS_ADMIN); the namespace goes away
// with its last process and the relay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class OwnNetns {
 public:
  // Null with why set when the namespace cannot be made (no root).
  static std::unique_ptr<OwnNetns> Make(const std::vector<int>& relayed_ports, std::string* why);
  ~OwnNetns();  // stops the relay and closes every relayed connection
  OwnNetns(const OwnNetns&) = delete;
  OwnNetns& operator=(const OwnNetns&) = delete;

  // Runs fn on a thread inside the namespace and waits for it: sockets it
  // opens are the namespace's, and a child it forks lives there.
  void In(const std::function<void()>& fn) const;

 private:
  OwnNetns() = default;
  void Loop();
  void Pump(int inner, int port);
  int ns_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<std::pair<int, int>> listeners_;  // (fd in the namespace, port)
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace testsupport
