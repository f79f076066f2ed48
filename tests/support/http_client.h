// The raw HTTP/1.1 client of the loopback tests: one connection that sends
// bytes as given and reads replies framed by Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    std::string lower_head = head, lower_name = name + ":";
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t p = lower_head.find("\r\n" + lower_name);
    if (p == std::string::npos) return "";
    p += 2 + lower_name.size();
    size_t e = head.find("\r\n", p);
    std::string v = head.substr(p, e - p);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  // The head holds this text ("Connection: close").
  bool Has(const std::string& header_line) const { return head.find(header_line) != std::string::npos; }
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made. Socket
// buffers above 0 bytes are set (both ways) before connecting: small ones
// close the window after a few unread bytes, and block a send after a few
// the server has not read.
inline int ConnectLoopback(int port, int buffers = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (buffers > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One connection to 127.0.0.1:port. Send and the reads may run on two
// threads at once (a server that answers before it has read everything).
class Client {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Client(int port, int buffers = 0) : fd_(ConnectLoopback(port, buffers)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One reply (headers and Content-Length body, none counts as empty);
  // nullopt on close or time-out.
  std::optional<HttpReply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos && buf_.size() >= 12) {
        HttpReply r;
        r.head = buf_.substr(0, end + 2);
        r.status = std::atoi(r.head.substr(9, 3).c_str());
        const size_t len = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
        if (buf_.size() >= end + 4 + len) {
          r.body = buf_.substr(end + 4, len);
          buf_.erase(0, end + 4 + len);
          return r;
        }
      }
      if (!Fill(until)) return std::nullopt;
    }
  }

  // True when the server closes the connection before the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Fill(until)) {
    }
    return closed_;
  }

  // Everything that arrives until the server closes or `quiet` passes
  // without a byte; true when it closed.
  bool ReadAll(std::chrono::milliseconds quiet, std::string& out) {
    while (Fill(Clock::now() + quiet)) {
    }
    out = std::move(buf_);
    buf_.clear();
    return closed_;
  }

  // Ends the sending side only: the server reads the end of the stream.
  void CloseSending() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
  }

  // Ends both directions (unblocks a Send to a server that stopped reading).
  void Cut() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Reads what arrives before the time; false on close, error or timeout.
  bool Fill(Clock::time_point until) {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
};

// Writes the raw bytes on a fresh connection (from a thread of its own, so a
// server that answers before it has read everything is still heard) and
// reads until the server closes or `wait_ms` pass without a byte. The first
// reply is parsed; `raw` holds all that came back.
struct RawReply : HttpReply {
  std::string raw;
  bool closed = false;  // the server closed the connection
};
inline RawReply SendRaw(int port, const std::string& bytes, int wait_ms = 30000) {
  RawReply r;
  Client c(port);
  if (!c.connected()) return r;
  std::thread sender([&c, &bytes] { (void)c.Send(bytes); });
  r.closed = c.ReadAll(std::chrono::milliseconds(wait_ms), r.raw);
  c.Cut();
  sender.join();
  size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos || r.raw.size() < 12) return r;
  r.head = r.raw.substr(0, end + 2);
  r.status = std::atoi(r.raw.substr(9, 3).c_str());
  r.body = r.raw.substr(end + 4);
  return r;
}

// One request on a fresh connection ("Connection: close"), reply read to EOF.
inline HttpReply Send(int port, const std::string& method, const std::string& path, const std::string& body,
                      const std::string& token = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return SendRaw(port, req);
}

// One kept-alive connection for many requests in a row (load tests: no new
// connection, so no TIME_WAIT port, per request). Replies carry a
// Content-Length; a reply without one, or a closed connection, ends it
// (status 0 from then on).
class KeepAlive {
 public:
  explicit KeepAlive(int port) : conn_(std::in_place, port) {}
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // fields: more header lines, each ending in "\r\n".
  HttpReply Post(const std::string& path, const std::string& body, const std::string& token,
                 const std::string& fields = "") {
    if (!conn_ || !conn_->connected()) return Broken();
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += fields;
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!conn_->Send(req)) return Broken();
    auto r = conn_->Read(std::chrono::seconds(30));
    if (!r || r->Header("Content-Length").empty()) return Broken();
    return *r;
  }

 private:
  HttpReply Broken() {
    conn_.reset();
    return HttpReply{};
  }
  std::optional<Client> conn_;
};

// A request to `path` with one field of n bytes: a header name, a header
// value, or a trailer value after a chunked body "ok". With `close` the
// request asks for "Connection: close".
enum class FieldAt { kName, kValue, kTrailer };
inline std::string RequestWithLongField(const std::string& path, FieldAt at, size_t n, bool close) {
  const std::string big(n, at == FieldAt::kName ? 'n' : 'v');
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) head += "Connection: close\r\n";
  switch (at) {
    case FieldAt::kName: return head + big + ": v\r\nContent-Length: 2\r\n\r\nok";
    case FieldAt::kValue: return head + "X-Long: " + big + "\r\nContent-Length: 2\r\n\r\nok";
    case FieldAt::kTrailer:
      return head + "Transfer-Encoding: chunked\r\nTrailer: X-Long\r\n\r\n2\r\nok\r\n0\r\nX-Long: " + big + "\r\n\r\n";
  }
  return head;
}

// The field sizes around Beast's 16-bit field limit and the 1 MiB header
// limit, with the status each must get: read (200) or refused (431).
struct FieldLengthCase {
  std::string name;
  FieldAt at;
  size_t size;
  int status;
};
inline std::vector<FieldLengthCase> FieldLengthCases() {
  std::vector<FieldLengthCase> out;
  const std::pair<const char*, FieldAt> places[] = {
      {"name", FieldAt::kName}, {"value", FieldAt::kValue}, {"trailer", FieldAt::kTrailer}};
  const std::pair<size_t, int> sizes[] = {{8192, 200}, {65533, 200}, {65534, 431}, {(1u << 20) - 1, 431}};
  for (const auto& [where, at] : places) {
    for (const auto& [n, status] : sizes) out.push_back({std::string(where) + " " + std::to_string(n), at, n, status});
  }
  return out;
}

// Requests whose framing is broken; each must get 400 and a closed
// connection, and nothing sent after it on that connection is served.
struct FramingCase {
  const char* name;
  std::string request;
};
inline std::vector<FramingCase> BrokenFramingCases(const std::string& path) {
  using namespace std::string_literals;
  const std::string post = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
  return {
      {"conflicting Content-Length", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"conflicting Content-Length list", post + "Content-Length: 3, 4\r\n\r\nabcd"},
      {"Content-Length then Transfer-Encoding",
       post + "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"Transfer-Encoding then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 8\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"bad Content-Length", post + "Content-Length: 1x\r\n\r\na"},
      {"NUL in a header value", post + "X-A: a\0b\r\nContent-Length: 0\r\n\r\n"s},
      {"NUL in a header name", post + "X\0A: ab\r\nContent-Length: 0\r\n\r\n"s},
      {"request line without version", "GET " + path + "\r\nHost: x\r\n\r\n"},
      {"bad method", "G(T " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad version", "GET " + path + " HTTX/1.1\r\nHost: x\r\n\r\n"},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"},
      // A Transfer-Encoding that does not end in chunked leaves the length
      // unknown; a proxy framing by the other header would see another
      // request in what follows.
      {"Transfer-Encoding gzip with Content-Length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabcT /a HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"Transfer-Encoding gzip", post + "Transfer-Encoding: gzip\r\n\r\nGET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"Transfer-Encoding chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"Transfer-Encoding chunked then gzip",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"unknown Transfer-Encoding",
       post + "Transfer-Encoding: x-unknown\r\n\r\nGET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"empty Transfer-Encoding", post + "Transfer-Encoding: \r\n\r\nGET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      // A field line that begins with a space or a tab (obs-fold): joined to
      // the line before, it would make this one chunked, where a proxy that
      // does not join them sees no body and takes the chunks for a request.
      {"Transfer-Encoding folded onto chunked", post +
                                                    "Transfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET " +
                                                    path + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"Content-Length folded", post + "Content-Length:\r\n\t3\r\n\r\nabc"},
      {"field value folded with a tab", post + "X-A: a\r\n\tb\r\nContent-Length: 0\r\n\r\n"},
      {"field value folded with spaces", post + "X-A: a\r\n   b\r\nContent-Length: 0\r\n\r\n"},
      {"line folded onto the request line", "POST " + path + " HTTP/1.1\r\n Host: x\r\nContent-Length: 0\r\n\r\n"},
  };
}

}  // namespace testsupport
