/*
 * Makes a network namespace whose loopback ports lead to the same ports in the caller's namespace.
 * Make sends a short-lived thread into the new namespace to open the listeners, then starts Loop
 * outside it, which accepts connections and gives each a Pump thread. This works because a socket
 * stays in the namespace it was created in, whichever thread uses it. The wake_ pipe is the common
 * stop signal: Loop and the pumps poll its read end, and the destructor writes to it before
 * joining them.
 */
#include "support/own_netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Acts on the calling thread's namespace, so it has to run after unshare; a new namespace starts
// with its loopback down. The flags are read first so that the others are kept.
bool LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// The string behind why must be empty on entry, because an empty string is part of the success
// test below.
std::unique_ptr<OwnNetns> OwnNetns::Make(const std::vector<int>& relayed_ports, std::string* why) {
  std::unique_ptr<OwnNetns> n(new OwnNetns());
  if (::pipe2(n->wake_, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  // A thread of its own enters the new namespace, so the test's threads
  // stay where they are.
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // thread-self, not self: /proc/self would name the main thread's namespace, which has not
    // changed. The open descriptor also keeps the namespace alive once this thread ends.
    n->ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (n->ns_fd_ < 0 || !LoopbackUp()) {
      *why = "cannot bring the namespace's loopback up";
      return;
    }
    for (int port : relayed_ports) {
      int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a = Loopback(port);
      if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 256) != 0) {
        *why = "cannot listen on port " + std::to_string(port) + " in the namespace";
        if (l >= 0) ::close(l);
        return;
      }
      // From here the destructor closes the socket.
      n->listeners_.emplace_back(l, port);
    }
  });
  // The thread writes to n and why by reference, so both are read only after the join.
  maker.join();
  if (!why->empty() || n->listeners_.size() != relayed_ports.size()) return nullptr;
  n->loop_ = std::thread([p = n.get()] { p->Loop(); });
  return n;
}

OwnNetns::~OwnNetns() {
  // Nobody reads this byte, so the pipe stays readable and one write wakes every poller.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // Loop is joined first, so no pump can be added while the pumps are being joined.
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (std::thread& t : pumps_) t.join();
  }
  for (auto& [fd, port] : listeners_) ::close(fd);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (ns_fd_ >= 0) ::close(ns_fd_);
}

// setns moves only the calling thread, hence a thread of its own. fn must not throw: an exception
// leaving a std::thread ends the process.
void OwnNetns::In(const std::function<void()>& fn) const {
  std::thread t([&] {
    if (::setns(ns_fd_, CLONE_NEWNET) != 0) return;
    fn();
  });
  t.join();
}

void OwnNetns::Loop() {
  std::vector<pollfd> fds;
  fds.push_back({wake_[0], POLLIN, 0});
  // The pipe takes slot 0, so fds[i] belongs to listeners_[i - 1].
  for (auto& [fd, port] : listeners_) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      pumps_.emplace_back([this, c, port = listeners_[i - 1].second] { Pump(c, port); });
    }
  }
}

// Copies both ways between a connection accepted in the namespace and one
// made to the same port here, until either side ends or the relay stops.
void OwnNetns::Pump(int inner, int port) {
  // Pump runs on a thread outside the namespace, so this connects to the test's own port.
  int outer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (outer < 0 || ::connect(outer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (outer >= 0) ::close(outer);
    ::close(inner);
    return;
  }
  pollfd fds[3] = {{wake_[0], POLLIN, 0}, {inner, POLLIN, 0}, {outer, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (int i = 1; i <= 2 && open; ++i) {
      // A hangup or error also counts as an event; the read then returns 0 or less and ends the
      // relay.
      if (!fds[i].revents) continue;
      const int from = fds[i].fd, to = i == 1 ? outer : inner;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      // send may take only part: of 16384 bytes, if 10000 go first, the next round sends 6384 from
      // offset 10000. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
      // would end the test.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  ::close(inner);
  ::close(outer);
}

}  // namespace testsupport
