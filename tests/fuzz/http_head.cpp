// The HTTP request head as the API server reads it: the real server (the
// service's header and body limits) on a loopback port, fed the input as one
// connection's bytes, then the client's end of sending. Input: a flags byte,
// a count of padding fields, the size of each in units of 64 bytes (two
// bytes), then the request bytes; the padding fields go after the first line,
// so the header limits are reachable without huge inputs. The server must
// answer or close (never hang), every answer must be an HTTP/1.1 status
// line, a head over the limit must not reach the handler, and the server
// must live on for the next input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "microservices/common/api/rest/rest.h"
#include "shared/clog/clog.h"

namespace {

// Largest padding field, in 64-byte units (256 KiB): past the field size
// (65,534 bytes) at which Boost.Beast 1.74 throws from inside the header
// read, and past the header limit with a few fields.
constexpr unsigned kMaxPadUnits = 4096;

std::atomic<uint64_t> handled{0};

[[noreturn]] void Fail(const char* what, const std::string& reply) {
  std::fprintf(stderr, "http_head: %s\n  reply: %.300s\n", what, reply.c_str());
  std::abort();
}

int StartServer() {
  clog::SetSinkForTesting([](std::string_view) {});
  rest::HandlerFunc echo = [](rest::ResponseWriter& w, rest::Request& r) {
    handled.fetch_add(1);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(r.body);
  };
  rest::HandlerFunc alive = [](rest::ResponseWriter& w, rest::Request&) {
    handled.fetch_add(1);
    w.WriteHeader(200);
  };
  auto router = rest::NewRouter({{"IsMetadataAlive", "POST", "/api/v1/metadata/isalive", alive},
                                 {"Echo", "POST", "/echo", echo}},
                                false, "");
  rest::ServerOptions o;  // the service's limits
  o.address = "127.0.0.1:0";
  o.io_threads = 2;
  static auto* server = new rest::Server(o, router->AsHandler());
  if (server->Listen()) std::abort();
  std::thread([] { (void)server->Serve(); }).detach();
  return server->Port();
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// Sends what the server takes while reading what it answers; then reads to
// the end. Returns false when the server neither answered nor closed in time.
bool Exchange(int fd, std::string_view out, std::string& in) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool sending = true;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset: closed
      if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped reading
      } else if (n > 0) {
        out.remove_prefix(static_cast<size_t>(n));
      }
      if (sending && out.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
  }
}

// Every reply in the stream starts with an HTTP/1.1 status line.
bool StatusLineOk(std::string_view in) {
  if (in.empty()) return true;
  if (in.size() < 12 || in.substr(0, 9) != "HTTP/1.1 ") return false;
  for (size_t i = 9; i < 12; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
  }
  return in[9] >= '1' && in[9] <= '5';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = StartServer();
  if (size < 4) return 0;
  const unsigned fields = data[1] % 32;
  const unsigned units = ((static_cast<unsigned>(data[2]) << 8) | data[3]) % (kMaxPadUnits + 1);
  std::string_view raw(reinterpret_cast<const char*>(data + 4), size - 4);

  std::string req;
  const size_t line_end = raw.find("\r\n");
  if ((data[0] & 1) && line_end != std::string_view::npos && fields > 0) {
    req.append(raw.substr(0, line_end + 2));
    for (unsigned f = 0; f < fields; ++f) {
      req += "X-Pad-" + std::to_string(f) + ": ";
      req.append(static_cast<size_t>(units) * 64, static_cast<char>('a' + f % 26));
      req += "\r\n";
    }
    req.append(raw.substr(line_end + 2));
  } else {
    req.assign(raw);
  }
  const size_t head_size = req.find("\r\n\r\n");

  const uint64_t before = handled.load();
  const int fd = Connect(port);
  std::string reply;
  const bool ended = Exchange(fd, req, reply);
  ::close(fd);
  if (!ended) Fail("the server neither answered nor closed", reply);
  if (!StatusLineOk(reply)) Fail("a reply without a status line", reply);
  // A first head over the header limit (1 MiB) ends the connection before
  // any handler runs.
  if (head_size != std::string::npos && head_size > (1u << 20) + 4096 && handled.load() != before) {
    Fail("a head over the limit reached a handler", reply);
  }
  return 0;
}
