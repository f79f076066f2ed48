// Deadlines: the thread's deadline, its errors, and the watchdog that
// abandons a connection still at work when its deadline passes.
//
// The drivers own their sockets and say nothing of them, so a new
// connection's socket is found among the process's descriptors: a TCP socket
// to the server the connection string names that no watched connection owns
// yet. Connects finishing at the same time are told apart by a round trip on
// the new connection (only its socket receives it). The watchdog keeps a
// duplicate of the descriptor, so that a socket the driver closed is never
// confused with a new one that took its number.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "shared/sqldb/internal/odbc.h"
#include "shared/sqldb/sqldb.h"

namespace sqldb {

namespace {

thread_local Clock::time_point thread_deadline = Clock::time_point::max();

// The deadline's error (see IsDeadlineExceeded). A driver error so that the
// lost-connection test sees the abandoned statement that may have applied
// something as the lost connection it is.
class DeadlineError final : public DriverError {
 public:
  DeadlineError(bool maybe_applied, std::string text)
      : DriverError(maybe_applied ? "08S01" : "HYT00", maybe_applied ? 2013 : 0, std::move(text)) {}
};

}  // namespace

DeadlineScope::DeadlineScope(Clock::time_point at) : prev_(thread_deadline) { thread_deadline = std::min(prev_, at); }
DeadlineScope::~DeadlineScope() { thread_deadline = prev_; }
Clock::time_point ThreadDeadline() { return thread_deadline; }

bool IsDeadlineExceeded(const tazuerr::Err& e) {
  if (!e) return false;
  if (dynamic_cast<const DeadlineError*>(e.get()) != nullptr) return true;
  if (auto* t = dynamic_cast<const tazuerr::ErrorT*>(e.get())) {
    for (const tazuerr::Err& c : t->Causes()) {
      if (IsDeadlineExceeded(c)) return true;
    }
  }
  return false;
}

namespace detail {

tazuerr::Err DeadlineErr(bool maybe_applied, std::string_view what, const tazuerr::Err& cause) {
  std::string text = maybe_applied ? "08S01 (2013): sqldb: " : "HYT00 (0): sqldb: ";
  text += what;
  if (cause) text += " (" + cause->Error() + ")";
  return std::make_shared<const DeadlineError>(maybe_applied, std::move(text));
}

tazuerr::Err Conn::Due() {
  if (aborted.load(std::memory_order_relaxed)) {
    broken = true;
    return DeadlineErr(false, "the request's deadline passed; nothing more is sent on its connection");
  }
  const int64_t d = deadline.load(std::memory_order_relaxed);
  if (d != 0 && Clock::now().time_since_epoch().count() >= d) {
    return DeadlineErr(false, "the request's deadline passed before the statement was sent");
  }
  return nullptr;
}

tazuerr::Err Conn::Fail(tazuerr::Err e) {
  if (!e) return e;
  if (aborted.load(std::memory_order_relaxed)) {
    broken = true;
    const bool maybe = !in_tx || committing;
    return DeadlineErr(maybe, "the statement was abandoned at the request's deadline", e);
  }
  Note(e);
  return e;
}

namespace {

// What the watchdog watches. Never destroyed: connections may close during
// the process's exit, after every static object is gone.
struct Registry {
  std::mutex mu;
  std::vector<Conn*> conns;                 // guarded by mu
  std::vector<Connecting*> connecting;      // guarded by mu
  std::unordered_set<unsigned long> owned;  // guarded by mu: the watched sockets' inodes
  std::condition_variable cv;
  bool stop = false;     // guarded by mu
  bool started = false;  // guarded by mu
  // One search for a new connection's socket at a time: the sockets of the
  // connects that finished meanwhile stay quiet while they wait here.
  std::mutex find_mu;
};
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// How often the watchdog looks: the precision of every deadline.
constexpr auto kTick = std::chrono::milliseconds(50);

void Abandon(int fd) {
  // A reset at the close discards what is still queued; the shutdown wakes
  // the driver's read or write at once.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  shutdown(fd, SHUT_RDWR);
}

}  // namespace

// The server's addresses as "ip port" texts (any port when the string names
// none), from the SERVER and PORT attributes of the connection string.
std::vector<std::string> PeersOf(const std::string& conn_str) {
  std::string host, port;
  size_t i = 0;
  while (i < conn_str.size()) {
    size_t eq = conn_str.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = conn_str.substr(i, eq - i);
    for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string value;
    size_t j = eq + 1;
    if (j < conn_str.size() && conn_str[j] == '{') {
      for (++j; j < conn_str.size(); ++j) {
        if (conn_str[j] == '}') {
          if (j + 1 < conn_str.size() && conn_str[j + 1] == '}') {
            value += '}';
            ++j;
            continue;
          }
          ++j;
          break;
        }
        value += conn_str[j];
      }
      size_t semi = conn_str.find(';', j);
      i = semi == std::string::npos ? conn_str.size() : semi + 1;
    } else {
      size_t semi = conn_str.find(';', j);
      value = conn_str.substr(j, semi == std::string::npos ? std::string::npos : semi - j);
      i = semi == std::string::npos ? conn_str.size() : semi + 1;
    }
    if (key == "SERVER") host = value;
    if (key == "PORT") port = value;
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<std::string> out;
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.push_back(std::string(buf) + " " + port);
  }
  freeaddrinfo(res);
  return out;
}

namespace {

// The peer of a connected TCP socket as "ip port", "" for anything else.
std::string PeerOf(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return {};
  sockaddr_storage ss{};
  len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    return {};
  }
  return std::string(buf) + " " + std::to_string(port);
}

bool PeerMatches(const std::vector<std::string>& peers, const std::string& peer) {
  if (peer.empty()) return false;
  for (const std::string& p : peers) {
    if (p == peer) return true;
    // No port named: the address alone.
    if (!p.empty() && p.back() == ' ' && peer.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

// The inode of descriptor fd when it is a socket ("socket:[N]"), else 0.
unsigned long SocketInode(int fd) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char link[64];
  const ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  constexpr std::string_view kSocket = "socket:[";
  if (std::string_view(link, static_cast<size_t>(n)).substr(0, kSocket.size()) != kSocket) return 0;
  return std::strtoul(link + kSocket.size(), nullptr, 10);
}

struct Found {
  int fd;  // our duplicate
  unsigned long ino;
};

// Duplicates of the sockets to one of peers that no watched connection
// owns. The caller closes them.
std::vector<Found> Unowned(const std::vector<std::string>& peers) {
  std::vector<Found> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = dirfd(d);
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n == own) continue;
    fds.push_back(static_cast<int>(n));
  }
  closedir(d);
  Registry& r = Reg();
  for (int fd : fds) {
    // The link names the socket's inode without touching the descriptor,
    // which another thread may be opening or closing now (ThreadSanitizer
    // counts an fstat of it as a race with that thread).
    const unsigned long ino = SocketInode(fd);
    if (ino == 0) continue;
    {
      std::lock_guard<std::mutex> lk(r.mu);
      if (r.owned.count(ino) > 0) continue;
    }
    // Checked on the duplicate: the number may have passed to another
    // socket since it was listed.
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) continue;
    const unsigned long dup_ino = SocketInode(dup);
    if (dup_ino != ino || !PeerMatches(peers, PeerOf(dup))) {
      close(dup);
      continue;
    }
    out.push_back(Found{dup, dup_ino});
  }
  return out;
}

uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

void Tick(Registry& r) {
  const int64_t now = Clock::now().time_since_epoch().count();
  std::vector<const Pool*> connects_due;
  {
    std::lock_guard<std::mutex> lk(r.mu);
    for (Conn* c : r.conns) {
      const int64_t d = c->deadline.load(std::memory_order_relaxed);
      if (d == 0 || d > now || c->aborted.load()) continue;
      c->aborted.store(true);
      Abandon(c->watch_fd);
    }
    for (Connecting* k : r.connecting) {
      if (k->deadline == 0 || k->deadline > now || k->aborted_.load()) continue;
      k->aborted_.store(true);
      connects_due.push_back(&k->pool);
    }
  }
  for (const Pool* p : connects_due) {
    for (const Found& f : Unowned(p->peers)) {
      Abandon(f.fd);
      close(f.fd);
    }
  }
}

void RunWatchdog() {
  Registry& r = Reg();
  std::unique_lock<std::mutex> lk(r.mu);
  while (!r.stop) {
    r.cv.wait_for(lk, kTick);
    if (r.stop) break;
    lk.unlock();
    Tick(r);
    lk.lock();
  }
}

// Owns the watchdog's thread: joined at the process's exit.
struct WatchdogThread {
  std::thread t;
  ~WatchdogThread() {
    if (!t.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(Reg().mu);
      Reg().stop = true;
    }
    Reg().cv.notify_all();
    t.join();
  }
};

// Starts the watchdog once. r.mu held.
void StartLocked(Registry& r) {
  if (r.started) return;
  r.started = true;
  static WatchdogThread owner;
  try {
    owner.t = std::thread(RunWatchdog);
  } catch (const std::exception&) {
    r.started = false;  // no thread: the next watch tries again
  }
}

}  // namespace

Connecting::Connecting(Pool& p, Clock::time_point at) : pool(p), deadline(Ticks(at)) {
  if (deadline == 0) return;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  StartLocked(r);
  r.connecting.push_back(this);
}

Connecting::~Connecting() {
  if (deadline == 0) return;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  std::erase(r.connecting, this);
}

void Watch(Pool& pool, Conn& c) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> find(r.find_mu);
  if (pool.peers.empty()) return;
  std::vector<Found> found = Unowned(pool.peers);
  auto close_all = [&](const Found* keep) {
    for (const Found& f : found) {
      if (&f != keep) close(f.fd);
    }
  };
  const Found* mine = found.size() == 1 ? &found[0] : nullptr;
  // Several new sockets to the server: the one a round trip on c moves.
  for (int round = 0; mine == nullptr && found.size() > 1 && round < 5; ++round) {
    std::vector<uint64_t> before;
    for (const Found& f : found) before.push_back(BytesReceived(f.fd));
    if (c.Direct("SELECT 1", "finding the connection's socket")) break;
    const Found* moved = nullptr;
    int n = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      if (BytesReceived(found[i].fd) != before[i]) {
        moved = &found[i];
        ++n;
      }
    }
    if (n == 1) mine = moved;
  }
  close_all(mine);
  if (mine == nullptr) return;
  c.watch_fd = mine->fd;
  c.watch_ino = mine->ino;
  std::lock_guard<std::mutex> lk(r.mu);
  StartLocked(r);
  r.owned.insert(c.watch_ino);
  r.conns.push_back(&c);
}

void Unwatch(Conn& c, bool closed) {
  if (c.watch_fd < 0) return;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  // The socket stays owned until its duplicate is closed: no search takes
  // it for a new connection's meanwhile.
  if (closed) {
    r.owned.erase(c.watch_ino);
  } else {
    std::erase(r.conns, &c);
  }
}

}  // namespace detail
}  // namespace sqldb
