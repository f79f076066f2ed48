#include "support/cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include "support/http_client.h"

namespace testsupport {
namespace {

int ConnectTo(int port) {
  const int fd = ConnectLoopback(port);
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A complete MySQL packet at the front of buf: its whole length (header
// included), or 0.
size_t PacketLength(const std::string& buf) {
  if (buf.size() < 4) return 0;
  const size_t len = static_cast<unsigned char>(buf[0]) | (static_cast<unsigned char>(buf[1]) << 8) |
                     (static_cast<unsigned char>(buf[2]) << 16);
  return buf.size() >= 4 + len ? 4 + len : 0;
}

}  // namespace

std::unique_ptr<CutProxy> CutProxy::Start(int server_port, std::string* why) {
  std::unique_ptr<CutProxy> p(new CutProxy());
  p->server_port_ = server_port;
  p->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(p->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(p->listen_fd_, 256) != 0 ||
      getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (why) *why = std::string("cut proxy: ") + std::strerror(errno);
    return nullptr;
  }
  p->port_ = ntohs(a.sin_port);
  p->accept_ = std::thread([q = p.get()] { q->Accept(); });
  return p;
}

CutProxy::~CutProxy() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  close(listen_fd_);
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

void CutProxy::Arm(At at, int times, std::string text, std::chrono::milliseconds closed_for, bool before) {
  std::lock_guard<std::mutex> lk(mu_);
  at_ = at;
  before_ = before;
  armed_ = times;
  text_ = std::move(text);
  closed_for_ = closed_for;
}

bool CutProxy::Closed() {
  std::lock_guard<std::mutex> lk(mu_);
  return std::chrono::steady_clock::now() < closed_until_;
}

bool CutProxy::TakeCut(const std::string& payload, const std::string& prepared, bool* before) {
  std::lock_guard<std::mutex> lk(mu_);
  *before = before_;
  if (armed_ <= 0 || payload.empty()) return false;
  bool match = false;
  if (at_ == At::kExecute) {
    match = payload[0] == 0x17;  // COM_STMT_EXECUTE
  } else if (at_ == At::kStatement) {
    if (payload[0] == 0x17) match = prepared.find(text_) != std::string::npos;
    if (payload[0] == 0x03) match = payload.find(text_, 1) != std::string::npos;  // COM_QUERY
  } else if (payload[0] == 0x03) {  // COM_QUERY
    std::string q = payload.substr(1);
    for (char& c : q) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    match = q == "COMMIT";
  }
  if (match) {
    --armed_;
    // The closed period starts now: the other connections go at once, and
    // the cut one as soon as its answer came.
    closed_until_ = std::chrono::steady_clock::now() + closed_for_;
  }
  return match;
}

void CutProxy::ArmSilence(std::string text, bool before, std::chrono::milliseconds silent_for, bool at_commit) {
  std::lock_guard<std::mutex> lk(mu_);
  silences_armed_.push_back(Silence{std::move(text), before, at_commit, silent_for});
}

void CutProxy::SilenceAll(std::chrono::milliseconds silent_for) {
  std::lock_guard<std::mutex> lk(mu_);
  all_silent_until_ = std::chrono::steady_clock::now() + silent_for;
}

const CutProxy::Silence* CutProxy::TakeSilence(const std::string& payload, const std::string& prepared,
                                               const Silence*& tagged) {
  if (payload.empty()) return nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  if (tagged != nullptr) {
    if (payload[0] != 0x03) return nullptr;
    std::string q = payload.substr(1);
    for (char& c : q) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (q != "COMMIT") return nullptr;
    return std::exchange(tagged, nullptr);
  }
  const bool command = payload[0] == 0x03 || payload[0] == 0x16 || payload[0] == 0x17;
  if (!command) return nullptr;
  for (Silence& s : silences_armed_) {
    if (s.taken) continue;
    if (payload.find(s.text, 1) == std::string::npos && prepared.find(s.text) == std::string::npos) continue;
    s.taken = true;
    if (s.at_commit) {
      tagged = &s;
      return nullptr;
    }
    return &s;
  }
  return nullptr;
}

void CutProxy::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (Closed()) {
      close(client);
      continue;
    }
    const int server = ConnectTo(server_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void CutProxy::Pump(int client, int server) {
  using Clock = std::chrono::steady_clock;
  std::string from_client;  // bytes not yet forwarded as whole packets
  bool cutting = false;     // a cut command went out; waiting for its answer
  std::string answer;
  // Statement texts by the server's statement id, from the answers to
  // COM_STMT_PREPARE (the client sends its next command only once the
  // answer before it came, so the first bytes after a prepare answer it).
  std::map<uint32_t, std::string> prepared;
  std::string preparing;  // text of the prepare whose answer is awaited
  std::string last_prepared;
  std::string from_server;  // the prepare's answer so far
  const Silence* tagged = nullptr;  // an at_commit silence waiting for the COMMIT
  Clock::time_point silent_until{};  // this connection's own silence
  bool held = false;                 // the command that began a silence waits in from_client
  bool was_silent = false;
  char buf[65536];
  // Forwards the whole packets of from_client; false when the connection
  // ends. A command packet (sequence 0) may be cut or begin a silence.
  auto forward = [&]() -> bool {
    for (size_t len; !cutting && (len = PacketLength(from_client)) > 0;) {
      if (Clock::now() < silent_until) return true;  // held until the silence ends
      const bool command = static_cast<unsigned char>(from_client[3]) == 0;
      const std::string payload = from_client.substr(4, len - 4);
      std::string text;
      if (command && !payload.empty() && payload[0] == 0x16) {  // COM_STMT_PREPARE
        preparing = payload.substr(1);
        from_server.clear();
      }
      if (command && payload.size() >= 5 && payload[0] == 0x17) {
        uint32_t id = 0;
        for (int i = 4; i >= 1; --i) id = (id << 8) | static_cast<unsigned char>(payload[i]);
        // -1: the statement just prepared (sent before its answer came).
        text = id != 0xFFFFFFFFu ? prepared[id] : preparing.empty() ? last_prepared : preparing;
      }
      if (command && !held) {
        if (const Silence* s = TakeSilence(payload, text, tagged)) {
          silent_until = Clock::now() + s->silent_for;
          ++silences_;
          if (s->before) {
            held = true;
            return true;
          }
        }
      }
      held = false;
      bool cut_before = false;
      if (command && TakeCut(payload, text, &cut_before)) {
        if (cut_before) {
          ++cuts_;
          return false;  // the command goes nowhere
        }
        cutting = true;
      }
      if (!SendAll(server, from_client.data(), len)) return false;
      from_client.erase(0, len);
    }
    return true;
  };
  while (!stop_) {
    if (!cutting && Closed()) break;
    Clock::time_point all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      all = all_silent_until_;
    }
    const auto now = Clock::now();
    if (now < silent_until || now < all) {
      was_silent = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (was_silent) {
      was_silent = false;
      // A client that reset its connection during the silence gave up on
      // it: what it had queued never crosses.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) break;
      if (!forward()) break;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, 100) < 0) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      from_client.append(buf, static_cast<size_t>(n));
      if (!forward()) break;
    }
    if (Clock::now() < silent_until) continue;  // the answer is held too
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (cutting) {
        answer.append(buf, static_cast<size_t>(n));
        if (PacketLength(answer) > 0) {
          ++cuts_;
          break;  // answered: both sides go, the answer with them
        }
        continue;
      }
      if (!preparing.empty()) {
        from_server.append(buf, static_cast<size_t>(n));
        if (PacketLength(from_server) > 0) {
          // COM_STMT_PREPARE_OK: 0x00, then the statement id (4 bytes, LE).
          if (from_server.size() >= 9 && from_server[4] == 0) {
            uint32_t id = 0;
            for (int i = 8; i >= 5; --i) id = (id << 8) | static_cast<unsigned char>(from_server[i]);
            prepared[id] = preparing;
            last_prepared = preparing;
          }
          preparing.clear();
          from_server.clear();
        }
      }
      if (!SendAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  close(client);
  close(server);
}

}  // namespace testsupport
