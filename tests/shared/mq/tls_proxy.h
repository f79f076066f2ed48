// A TLS front for a plaintext broker: accepts TLS on 127.0.0.1 with the given
// server certificate and relays the bytes to the broker. The mock cluster
// speaks plaintext only; this lets the producer's TLS checks meet a broker.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqtest {

// One thread accepts and each connection gets a thread of its own. If the certificate, key or
// socket cannot be set up, the constructor returns early and port() stays 0, so callers check it
// before use. The threads notice stop_ within about 100 ms because they poll with that timeout.
class TlsProxy {
 public:
  TlsProxy(const std::string& cert, const std::string& key, int upstream_port) : upstream_port_(upstream_port) {
    // A peer that drops the handshake must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    a.sin_port = 0;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TlsProxy() {
    stop_ = true;
    // The acceptor is joined first so that no connection can be added to conns_ while it is
    // walked. Relay threads never take mu_, so joining them under the lock cannot deadlock. The
    // context is freed last, after its users have ended.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    if (listen_ >= 0) close(listen_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { Relay(fd); });
    }
  }

  void Relay(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int up = -1;
    // The broker is contacted only after a complete handshake; a client that refuses the
    // certificate never reaches it.
    if (SSL_accept(ssl) == 1) {
      up = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(ssl, fd, up);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    if (up >= 0) close(up);
  }

  void Pump(SSL* ssl, int fd, int up) {
    char buf[16384];
    while (!stop_) {
      // Bytes that OpenSSL has already decrypted do not make the socket readable, so polling with
      // some pending could wait for data that is already here.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (poll(p, 2, 100) < 0) return;
        // Hang-ups and errors count as readable so that the read returns 0 or less and ends the
        // relay.
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(up, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
        }
        // Without this an idle client would block SSL_read, and data from the broker would wait
        // with it.
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      if (write(up, buf, static_cast<size_t>(n)) != n) return;
    }
  }

  int upstream_port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
};

}  // namespace mqtest
