/*
 * Opens the byte streams a client uses to talk to a server, either plain TCP or TLS on top of it.
 * Both dial functions turn their timeout into one deadline and pass it to ConnectTCP, which spends
 * it on the name lookup and then on each address in turn; DialTLS uses what is left for the
 * handshake. The socket stays non-blocking throughout, so waiting is done with poll and the
 * streams report "nothing moved yet" as a count of zero. A descriptor has one owner at a time,
 * handed from ConnectTCP to the finished stream.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/zk/internal/resolve.h"
#include "shared/zk/internal/text_time.h"
#include "shared/zk/zk.h"

namespace zk {

namespace {

using internal::Addr;
using internal::Clock;

int RemainingMs(Clock::time_point deadline) { return internal::Ms(deadline - Clock::now()); }

// Scoped owner of a descriptor, so that early returns and continue statements close the socket.
// release() gives up ownership by setting the field to -1, which the destructor skips. Copying is
// disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  // Returns the bytes received, or 0 when the socket has nothing to read now or a signal
  // interrupted the call. End of stream is therefore reported as an error, which keeps 0 free to
  // mean "try again". Pass n above zero, since recv also returns 0 for an empty buffer.
  tazuerr::Result<size_t> Read(char* buf, size_t n) override {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return std::unexpected(tazuerr::Plain("zk: connection closed by the server"));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return std::unexpected(tazuerr::Errorf("zk: read: %s", std::strerror(errno)));
  }
  tazuerr::Result<size_t> Write(const char* buf, size_t n) override {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would by default kill the process. The count may be smaller than n, so the caller has
    // to send the rest.
    const ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return std::unexpected(tazuerr::Errorf("zk: write: %s", std::strerror(errno)));
  }

 private:
  int fd_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TlsStream() override {
    // SSL_set_fd leaves the descriptor owned by the caller, so SSL_free does not close it and the
    // close here is needed as well.
    SSL_free(ssl_);
    ::close(fd_);
  }
  int Fd() const override { return fd_; }
  // Decrypted bytes can sit inside the SSL object after the socket itself has been drained. A poll
  // on the descriptor would not report them, so a reader must check this before it waits.
  bool Buffered() const override { return SSL_pending(ssl_) > 0; }
  tazuerr::Result<size_t> Read(char* buf, size_t n) override {
    // SSL_get_error also looks at the thread's error queue, so a stale entry from earlier OpenSSL
    // work could make a plain "want read" look like a failure.
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf, static_cast<int>(n));
    if (r > 0) return static_cast<size_t>(r);
    const int e = SSL_get_error(ssl_, r);
    // A TLS read may need to write and a write may need to read, so both conditions count as no
    // progress rather than as errors.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t{0};
    if (e == SSL_ERROR_ZERO_RETURN) return std::unexpected(tazuerr::Plain("zk: connection closed by the server"));
    return std::unexpected(tazuerr::Errorf("zk: TLS read: %s", SslErrors()));
  }
  tazuerr::Result<size_t> Write(const char* buf, size_t n) override {
    ERR_clear_error();
    const int r = SSL_write(ssl_, buf, static_cast<int>(n));
    if (r > 0) return static_cast<size_t>(r);
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t{0};
    return std::unexpected(tazuerr::Errorf("zk: TLS write: %s", SslErrors()));
  }

 private:
  int fd_;
  SSL* ssl_;
};

// A connected non-blocking socket to one of the name's addresses; the name
// lookup counts against the same deadline.
tazuerr::Result<int> ConnectTCP(const Server& server, Clock::time_point deadline) {
  auto lookup = internal::NameLookup::Shared(server);
  const auto outcome = lookup->Wait(deadline);
  if (outcome != internal::NameLookup::Outcome::kTimedOut) lookup->Use();
  if (outcome != internal::NameLookup::Outcome::kResolved) {
    return std::unexpected(tazuerr::Plain(lookup->ErrorText()));
  }
  // Holds the reason the most recent address failed, and only that one reaches the final error.
  // The initial text survives only when the address list is empty.
  std::string last = "no address";
  for (const addrinfo* ai = lookup->addresses(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect. Other errors rule out this
    // address, and continue closes its socket through Fd before the next one is tried.
    if (r != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    if (r != 0) {
      pollfd p{fd.get(), POLLOUT, 0};
      r = ::poll(&p, 1, RemainingMs(deadline));
      if (r <= 0) {
        last = r == 0 ? "connect timed out" : std::strerror(errno);
        continue;
      }
      // Poll reports the socket as ready when the attempt has ended, whether it succeeded or not.
      // SO_ERROR tells the two apart, for example by holding ECONNREFUSED.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = std::strerror(soerr);
        continue;
      }
    }
    // Turns off Nagle's algorithm, so small writes are not held back while earlier data awaits
    // acknowledgement.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd.release();
  }
  return std::unexpected(tazuerr::Errorf("zk: dial %s: %s", Addr(server), last));
}

bool IsIP(const std::string& host) {
  // Sized for the 16 bytes of an IPv6 address, which also holds the 4 bytes of an IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

tazuerr::Result<std::unique_ptr<Stream>> DialTCP(const Server& server, std::chrono::milliseconds timeout) {
  auto fd = ConnectTCP(server, Clock::now() + timeout);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<Stream>(std::make_unique<TcpStream>(*fd));
}

tazuerr::Result<std::unique_ptr<Stream>> DialTLS(const Server& server, std::chrono::milliseconds timeout,
                                                 SSL_CTX* ctx) {
  if (ctx == nullptr) return std::unexpected(tazuerr::Plain("zk: no TLS configuration"));
  const auto deadline = Clock::now() + timeout;
  auto fdr = ConnectTCP(server, deadline);
  if (!fdr) return std::unexpected(fdr.error());
  // From here the socket closes on every failure path, until release() passes it to the stream.
  // The SSL object has no such guard, so later failures must go through fail, which frees it.
  Fd fd(*fdr);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return std::unexpected(tazuerr::Errorf("zk: TLS: %s", SslErrors()));
  auto fail = [&](std::string text) -> tazuerr::Result<std::unique_ptr<Stream>> {
    SSL_free(ssl);
    return std::unexpected(tazuerr::Plain(std::move(text)));
  };
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // An address is matched against the IP entries of the certificate, a name against its host
  // names. Only a name is also sent as SNI, because that extension does not carry literal
  // addresses.
  if (IsIP(server.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.host.c_str()) != 1)
      return fail("zk: TLS: cannot set the expected address");
  } else {
    if (SSL_set1_host(ssl, server.host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, server.host.c_str()) != 1)
      return fail("zk: TLS: cannot set the expected host name");
  }
  // Partial writes let SSL_write return once some of the data has gone out. The moving buffer mode
  // lets a retry pass the same bytes from another address, as happens when the caller's buffer is
  // reallocated between attempts.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl, fd.get());
  while (true) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) break;
    const int e = SSL_get_error(ssl, r);
    short ev = 0;
    if (e == SSL_ERROR_WANT_READ) ev = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
    // Neither direction is wanted, so the handshake has failed for good. The verify result is
    // added when it names a certificate problem.
    if (ev == 0) {
      std::string text = "zk: TLS handshake with " + Addr(server) + ": " + SslErrors();
      const long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
      return fail(std::move(text));
    }
    pollfd p{fd.get(), ev, 0};
    const int pr = ::poll(&p, 1, RemainingMs(deadline));
    if (pr == 0) return fail("zk: TLS handshake with " + Addr(server) + ": timed out");
    // An interrupted poll falls through to another SSL_connect, and the next wait is recomputed
    // from the deadline, so signals do not restart the timeout.
    if (pr < 0 && errno != EINTR) return fail("zk: TLS handshake: " + std::string(std::strerror(errno)));
  }
  return std::unique_ptr<Stream>(std::make_unique<TlsStream>(fd.release(), ssl));
}

}  // namespace zk
