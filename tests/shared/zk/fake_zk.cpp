/*
 * Runs a loopback TCP server with one accept thread and one handler thread per connection. Accept
 * hands each socket to Serve, which cuts the byte stream into length-prefixed frames, takes frames
 * as session handshakes until one is answered, and treats the later ones as requests, under the
 * script in force at that moment. The test thread and the handlers share the script and the
 * records under mu_. The atomics stop_ and drops_ are polled between short socket waits, which is
 * how idle threads notice that they must end.
 */
#include "shared/zk/fake_zk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/zk/internal/jute.h"
#include "shared/zk/zk.h"

namespace zktest {

namespace {

using zk::internal::Reader;
using zk::internal::Writer;

// Waits up to 20 ms for the socket; false when it is not readable yet.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 20) > 0;
}

// Appends what the socket has to in; false at end of stream or on error.
bool ReadSome(int fd, std::string& in) {
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) {
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  // An interrupted or momentarily empty read is no reason to give up the connection; n == 0, the
  // peer's orderly close, is.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Cuts one frame, a 4-byte length and that many bytes, off the front of in. Until the whole frame
// has arrived it returns false and leaves in untouched: with a length of 8 and 10 bytes buffered,
// it needs 2 more.
bool TakeFrame(std::string& in, std::string& frame) {
  if (in.size() < 4) return false;
  Reader r(std::string_view(in).substr(0, 4));
  const auto len = static_cast<size_t>(r.Int());
  if (in.size() < 4 + len) return false;
  frame = in.substr(4, len);
  in.erase(0, 4 + len);
  return true;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; a SIGPIPE would
    // by default end the whole test process. A short send is normal, so off marks where the next
    // one goes on.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Framed(Writer& body) {
  Writer f;
  // The length counts the body alone, not its own 4 bytes, just as TakeFrame reads it.
  f.Int(static_cast<int32_t>(body.bytes().size()));
  f.bytes().append(body.bytes());
  return std::move(f.bytes());
}

void PutStat(Writer& w) {
  // Order and widths are the wire format, 68 bytes in all: six longs and five ints. A field left
  // out would shift everything the client decodes after it.
  for (int i = 0; i < 3; ++i) w.Long(1);  // czxid, mzxid, ctime
  w.Long(1);                              // mtime
  w.Int(0);                               // version
  w.Int(0);                               // cversion
  w.Int(0);                               // aversion
  w.Long(0);                              // ephemeral owner
  w.Int(0);                               // data length
  w.Int(0);                               // children
  w.Long(1);                              // pzxid
}

// The reply body of a request that succeeded.
void PutBody(Writer& w, int32_t op, std::string_view request, size_t data_size) {
  Reader r(request);
  switch (op) {
    case zk::internal::kOpCreate:
      w.String(r.String());  // the path as created
      break;
    case zk::internal::kOpExists:
    case zk::internal::kOpSetData: PutStat(w); break;
    case zk::internal::kOpGetData:
      w.Buffer(std::string(data_size, 'd'));
      PutStat(w);
      break;
    case zk::internal::kOpGetChildren: w.Strings({}); break;
    case zk::internal::kOpGetACL:
      w.Acls(zk::OpenACL());
      PutStat(w);
      break;
    // Other operations, closes among them, get the reply header and nothing more.
    default: break;
  }
}

}  // namespace

std::unique_ptr<FakeZk> FakeZk::Start(FakeScript script, std::string* why) {
  std::unique_ptr<FakeZk> f(new FakeZk());
  // Set without mu_, as no other thread can see the object until acceptor_ starts below.
  f->script_ = script;
  f->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so bind picks a free one and getsockname writes it back into a. The
  // socket already listens when Start returns, so a client can connect before Accept first runs.
  if (f->listen_fd_ < 0 || ::bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(f->listen_fd_, 64) != 0 || ::getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *why = std::string("fake server: ") + std::strerror(errno);
    return nullptr;
  }
  f->port_ = ntohs(a.sin_port);
  f->acceptor_ = std::thread([p = f.get()] { p->Accept(); });
  return f;
}

FakeZk::~FakeZk() {
  // The order matters: once the acceptor is joined no handler can be added, so the swap below
  // catches them all, and the listening socket is closed only when nobody polls it any more.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> hs;
  {
    // The lock covers only the swap. A handler finishing a frame still takes mu_, for instance in
    // Script, so joining it with the lock held would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    hs.swap(handlers_);
  }
  for (auto& t : hs) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakeZk::SetScript(FakeScript script) {
  std::lock_guard<std::mutex> g(mu_);
  script_ = script;
  // Each new script gets its full close_limit again.
  closed_ = 0;
}

FakeScript FakeZk::Script() const {
  std::lock_guard<std::mutex> g(mu_);
  return script_;
}

std::vector<int32_t> FakeZk::xids() const {
  std::lock_guard<std::mutex> g(mu_);
  return xids_;
}

std::vector<FakeZk::Hello> FakeZk::handshakes() const {
  std::lock_guard<std::mutex> g(mu_);
  return hellos_;
}

bool FakeZk::CloseHandshake(const FakeScript& s, const Hello& h) {
  // Limit check and count share one lock, so parallel handshakes cannot exceed close_limit. With
  // close_above_zxid 5 and close_limit 1, a client at zxid 5 is answered, the first at 7 is
  // closed, and the next at 7 is answered.
  std::lock_guard<std::mutex> g(mu_);
  hellos_.push_back(h);
  if (h.last_zxid <= s.close_above_zxid || closed_ >= s.close_limit) return false;
  closed_++;
  hellos_.back().closed = true;
  return true;
}

void FakeZk::Accept() {
  while (!stop_) {
    if (!Readable(listen_fd_)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The first connection gets 0x1001. An id is never 0, because a zero id in a handshake asks
    // for a new session.
    const int64_t session = 0x1000 + connections_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> g(mu_);
    handlers_.emplace_back([this, fd, session] {
      Serve(fd, session);
      ::close(fd);
    });
  }
}

void FakeZk::Serve(int fd, int64_t session) {
  std::string in, frame;
  bool session_up = false;
  // Drop only raises the counter. A connection ends once the count differs from the one it started
  // with, so later connections are unaffected.
  const int drops = drops_.load();
  while (!stop_ && drops_.load() == drops) {
    if (!TakeFrame(in, frame)) {
      if (Readable(fd) && !ReadSome(fd, in)) return;
      continue;
    }
    const FakeScript s = Script();
    if (!session_up) {
      if (s.handshake == FakeScript::Handshake::kClose) return;
      // The frame is used up but session_up stays false, so the next frame is again taken as a
      // handshake.
      if (s.handshake == FakeScript::Handshake::kSilent) continue;
      Reader hello(frame);
      // Fields come in wire order, so the unused ones must still be read to reach those behind
      // them.
      hello.Int();  // protocol version
      Hello h;
      h.at = std::chrono::steady_clock::now();
      h.last_zxid = hello.Long();
      hello.Int();  // time-out
      h.session = hello.Long();
      if (CloseHandshake(s, h)) return;
      if (h.session != 0) session = h.session;
      Writer w;
      w.Int(0);  // protocol version
      w.Int(s.timeout_ms);
      // A time-out of 0 goes with session id 0, which is how ZooKeeper tells a client that its
      // session has expired.
      w.Long(s.timeout_ms > 0 ? session : 0);
      w.Buffer(std::string(16, 'p'));
      w.Bool(false);
      if (!SendAll(fd, Framed(w))) return;
      session_up = true;
      continue;
    }
    Reader r(frame);
    const int32_t xid = r.Int();
    const int32_t op = r.Int();
    const std::string_view body = std::string_view(frame).substr(8);
    // ZooKeeper clients give pings and credentials negative xids, so the sign tells them from
    // requests.
    const bool plain = xid >= 0 && op != zk::internal::kOpClose;  // a request, not a ping
    if (plain) {
      std::lock_guard<std::mutex> g(mu_);
      xids_.push_back(xid);
    }
    using R = FakeScript::Requests;
    // These two tests come before plain is looked at, so they hit pings and credentials too.
    if (s.requests == R::kSilent) continue;
    if (s.requests == R::kClose) return;
    if (plain && s.requests == R::kPingsOnly) continue;
    std::string out;
    if (plain && (s.requests == R::kOversized || s.requests == R::kNegative)) {
      // Framed would write the true length, so the false one is written by hand here. Only 16
      // bytes follow it: xid, zxid and err.
      Writer w;
      w.Int(s.requests == R::kNegative ? -16
                                       : static_cast<int32_t>(s.frame_length ? s.frame_length : zk::kMaxFrame + 1));
      w.Int(xid);
      w.Long(s.zxid);
      w.Int(0);
      out = std::move(w.bytes());
    } else {
      Writer w;
      // Request 7 is answered as 1007 under kUnmatched; pings keep their xid.
      w.Int(plain && s.requests == R::kUnmatched ? xid + 1000 : xid);
      w.Long(s.zxid);
      w.Int(0);  // err
      PutBody(w, op, body, s.data_size);
      out = Framed(w);
    }
    if (!SendAll(fd, out)) return;
    // A close request gets its reply first, then the connection ends.
    if (op == zk::internal::kOpClose) return;
  }
}

}  // namespace zktest
