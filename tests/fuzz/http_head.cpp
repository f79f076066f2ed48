// The HTTP request head as the API server reads it: the real server (the
// service's header and body limits) on a loopback port, fed the input as one
// connection's bytes, then the client's end of sending.
//
// Input: a shape byte, then the connection's bytes. Most shape bytes add
// nothing; the top eight pad the first request (after its first line) to
// one of the sizes where the limits lie: a field value of 65,533, 65,534 or
// 65,535 bytes or a field name of 65,534 (Boost.Beast 1.74 cannot hold a
// field of 65,534 bytes or more), or a head of one padding field below the
// header limit, at it, one byte over it, or one field over it.
//
// Properties, about the replies only:
// - the server answers or closes, never hangs, and lives on for the next input;
// - the reply stream is a sequence of whole HTTP/1.1 replies (status line,
//   fields, a body as long as its Content-Length), nothing after a reply
//   that says "Connection: close";
// - every request of the pipeline whose reply follows from its bytes gets
//   that reply, in order: a head over the limit (or a field too long) 431
//   and nothing after it, before any handler runs; a head with a folded field
//   line (one that begins with a space or a tab) refused (400, or 413 / 431
//   when a limit comes first) and nothing after it; a POST whose multipart
//   boundary is empty or longer than 70 characters 400 and nothing after
//   it, before any handler runs; a well-formed POST /echo
//   with a Content-Length its body back whole; isalive 200 with no body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "microservices/common/api/rest/internal/text.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/clog/clog.h"

namespace {

const rest::ServerOptions kLimits;  // the service's limits
constexpr size_t kFieldBound = 65534;  // Beast's largest field name or value, plus one
constexpr size_t kPadLine = 32768;     // one padding field, name to CRLF
constexpr size_t kMinPadLine = 16;     // "X-Pad-NN: a\r\n" and a little room

std::atomic<uint64_t> handled{0};

[[noreturn]] void Fail(const char* what, const std::string& req, const std::string& reply) {
  std::fprintf(stderr, "http_head: %s\n  request (%zu bytes): %.300s\n  reply (%zu bytes): %.600s\n", what, req.size(),
               req.c_str(), reply.size(), reply.c_str());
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
  auto router = rest::NewRouter(
      {{"IsMetadataAlive", "POST", "/api/v1/metadata/isalive", alive}, {"Echo", "POST", "/echo", echo}}, false, "");
  rest::ServerOptions o = kLimits;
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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

// ------------------------------------------------------------ the padding

std::string PadLine(size_t n, size_t size) {
  std::string line = "X-Pad-" + std::to_string(n) + ": ";
  line.append(size - line.size() - 2, static_cast<char>('a' + n % 26));
  line += "\r\n";
  return line;
}

// The input's bytes with the shape's padding after the first line.
std::string Build(uint8_t shape, std::string_view raw) {
  const size_t line_end = raw.find("\r\n");
  if (shape < 0xF8 || line_end == std::string_view::npos) return std::string(raw);
  const std::string_view first = raw.substr(0, line_end + 2), rest = raw.substr(line_end + 2);
  std::string pad;
  switch (shape - 0xF8) {
    case 0: pad = "X-Big: " + std::string(kFieldBound - 1, 'v') + "\r\n"; break;
    case 1: pad = "X-Big: " + std::string(kFieldBound, 'v') + "\r\n"; break;
    case 2: pad = "X-Big: " + std::string(kFieldBound + 1, 'v') + "\r\n"; break;
    case 3: pad = std::string(kFieldBound, 'N') + ": v\r\n"; break;
    default: {
      // A head of the limit less one padding field, the limit, one byte
      // over it, one field over it. Without an end of head, the whole input.
      static constexpr long kOver[] = {-static_cast<long>(kPadLine), 0, 1, static_cast<long>(kPadLine)};
      const size_t end = rest.find("\r\n\r\n");
      const size_t head = first.size() + (end == std::string_view::npos ? rest.size() : end + 4);
      const long want = static_cast<long>(kLimits.max_header_bytes) + kOver[shape - 0xFC];
      if (want < static_cast<long>(head + kMinPadLine)) break;
      size_t left = static_cast<size_t>(want) - head;
      for (size_t n = 0; left > 0; ++n) {
        const size_t line = left >= kPadLine + kMinPadLine ? kPadLine : left;
        pad += PadLine(n, line);
        left -= line;
      }
    }
  }
  std::string req(first);
  req += pad;
  req.append(rest);
  return req;
}

// ------------------------------------------------- the requests, as sent

bool IsTchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One request at the front of a stream, read by rules stricter than the
// server's, so that what is read here the server reads alike.
struct Sent {
  enum class Kind { kUnknown, kIncomplete, kTooLarge, kFolded, kPlain } kind = Kind::kUnknown;
  std::string_view method, target;
  uint64_t length = 0;        // the Content-Length, 0 when none
  size_t head = 0;            // the head's bytes, start line to the empty line
  bool bad_boundary = false;  // a multipart boundary the server refuses
};

Sent ReadSent(std::string_view s) {
  Sent r;
  const size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Unfinished: a head already over the limit is refused all the same,
    // provided what came of it is well-formed; that is not checked here.
    r.kind = Sent::Kind::kIncomplete;
    return r;
  }
  r.head = end + 4;
  std::string_view head = s.substr(0, end + 2);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  // METHOD SP target SP HTTP/1.1
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2 || sp1 == 0 || sp2 == sp1 + 1) return r;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (line.substr(sp2 + 1) != "HTTP/1.1") return r;
  for (char c : r.method) {
    if (!IsTchar(c)) return r;
  }
  for (char c : r.target) {
    if (c < 0x21 || c > 0x7e) return r;
  }
  size_t longest = 0;
  bool has_length = false;
  std::optional<std::string_view> content_type;  // the first
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      r.kind = Sent::Kind::kFolded;
      return r;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return r;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    for (char c : name) {
      if (!IsTchar(c)) return r;
    }
    for (char c : value) {
      if ((c < 0x20 && c != '\t') || c > 0x7e) return r;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    longest = std::max({longest, name.size(), value.size()});
    if (IEquals(name, "Content-Length")) {
      if (has_length || value.empty() || value.size() > 18) return r;
      for (char c : value) {
        if (c < '0' || c > '9') return r;
      }
      has_length = true;
      r.length = std::stoull(std::string(value));
    } else if (IEquals(name, "Content-Type")) {
      if (!content_type) content_type = value;
    } else if (IEquals(name, "Transfer-Encoding") || IEquals(name, "Connection") || IEquals(name, "Upgrade") ||
               IEquals(name, "Proxy-Connection") || IEquals(name, "Expect")) {
      return r;  // framing and connection fields: the reply is not predicted
    }
  }
  r.kind = r.head > kLimits.max_header_bytes || longest >= kFieldBound ? Sent::Kind::kTooLarge : Sent::Kind::kPlain;
  r.bad_boundary = content_type && rest::internal::BoundaryOutOfBounds(r.method, *content_type);
  return r;
}

// --------------------------------------------------------- the replies

struct Reply {
  int status = 0;
  bool close = false;
  std::string_view body;
};

// Splits the reply stream into final replies (interim 100 replies skipped);
// nullopt with the reason when it is not a sequence of whole replies.
std::optional<std::vector<Reply>> ReadReplies(std::string_view in, std::string& why) {
  const auto bad = [&](const char* what) {
    why = what;
    return std::nullopt;
  };
  std::vector<Reply> out;
  while (!in.empty()) {
    if (!out.empty() && out.back().close) return bad("a reply after \"Connection: close\"");
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return bad("a reply cut short in its head");
    std::string_view head = in.substr(0, end + 2);
    in.remove_prefix(end + 4);
    size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.size() < 13 || line.substr(0, 9) != "HTTP/1.1 " || line[12] != ' ') {
      return bad("a reply without a status line");
    }
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') return bad("a status that is not three digits");
      status = status * 10 + (line[i] - '0');
    }
    if (status < 100 || status > 599) return bad("a status out of range");
    std::optional<uint64_t> length;
    bool close = false;
    while (!head.empty()) {
      eol = head.find("\r\n");
      const std::string_view field = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      const size_t colon = field.find(": ");
      if (colon == std::string_view::npos) return bad("a reply field without \": \"");
      const std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      if (IEquals(name, "Content-Length")) {
        if (length || value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
          return bad("a bad Content-Length in a reply");
        }
        length = std::stoull(std::string(value));
      } else if (IEquals(name, "Connection") && IEquals(value, "close")) {
        close = true;
      }
    }
    if (status == 100) {
      if (length) return bad("a body on 100 Continue");
      continue;
    }
    if (status < 200) return bad("an interim reply other than 100");
    const uint64_t n = length.value_or(0);
    if (n > in.size()) return bad("a reply body cut short");
    out.push_back({status, close, in.substr(0, n)});
    in.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = StartServer();
  if (size < 1) return 0;
  const std::string req = Build(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  const uint64_t before = handled.load();
  const int fd = Connect(port);
  std::string stream;
  const bool ended = Exchange(fd, req, stream);
  ::close(fd);
  if (!ended) Fail("the server neither answered nor closed", req, stream);
  std::string why;
  const auto replies = ReadReplies(stream, why);
  if (!replies) Fail(why.c_str(), req, stream);

  // The replies the requests' own bytes call for, in order, as far as they
  // are known.
  std::string_view rest = req;
  size_t i = 0;
  for (;; ++i) {
    const Sent s = ReadSent(rest);
    if (s.kind == Sent::Kind::kTooLarge) {
      if (i >= replies->size() || (*replies)[i].status != 431)
        Fail("a head over the limit did not get 431", req, stream);
      if (i + 1 != replies->size()) Fail("replies after a 431", req, stream);
      if (i == 0 && handled.load() != before) Fail("a head over the limit reached a handler", req, stream);
      break;
    }
    if (s.kind == Sent::Kind::kFolded) {
      const int status = i < replies->size() ? (*replies)[i].status : 0;
      if (status != 400 && status != 413 && status != 431) Fail("a folded field line was not refused", req, stream);
      if (i + 1 != replies->size()) Fail("replies after a folded field line", req, stream);
      if (i == 0 && handled.load() != before) Fail("a folded field line reached a handler", req, stream);
      break;
    }
    if (s.kind != Sent::Kind::kPlain || s.method != "POST") break;
    if (s.length > kLimits.max_body_bytes) {
      if (i >= replies->size() || (*replies)[i].status != 413)
        Fail("a body over the limit did not get 413", req, stream);
      break;
    }
    if (s.bad_boundary) {
      if (i >= replies->size() || (*replies)[i].status != 400)
        Fail("a multipart boundary out of bounds did not get 400", req, stream);
      if (i + 1 != replies->size()) Fail("replies after a boundary out of bounds", req, stream);
      if (i == 0 && handled.load() != before) Fail("a boundary out of bounds reached a handler", req, stream);
      break;
    }
    if (s.head + s.length > rest.size()) break;  // its body never came
    const std::string_view body = rest.substr(s.head, s.length);
    if (s.target == "/echo") {
      if (i >= replies->size()) Fail("no reply to an echo", req, stream);
      const Reply& r = (*replies)[i];
      if (r.status != 200) Fail("an echo did not get 200", req, stream);
      if (r.body != body) Fail("an echo did not come back whole", req, stream);
    } else if (s.target == "/api/v1/metadata/isalive") {
      if (i >= replies->size()) Fail("no reply to isalive", req, stream);
      const Reply& r = (*replies)[i];
      if (r.status != 200 || !r.body.empty()) Fail("isalive did not get an empty 200", req, stream);
    } else {
      break;  // the router's answer (404, a redirect) is not predicted here
    }
    rest.remove_prefix(s.head + s.length);
    if (rest.empty()) {
      if (i + 1 != replies->size()) Fail("more replies than requests", req, stream);
      break;
    }
  }
  return 0;
}
