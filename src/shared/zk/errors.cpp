/*
 * Holds the text side of the client: error codes become error objects with fixed messages and back
 * again, credentials become a digest identity, and a comma-separated server list becomes Server
 * values. MakeError and CodeOf are inverses for codes carried by ZkError, with kOk standing for a
 * null error. List parsing is lenient, as ParseServers drops entries that ParseServer rejects and
 * fails only when none remain.
 */
#include <openssl/evp.h>

#include <charconv>
#include <optional>

#include "shared/zk/zk.h"

namespace zk {

namespace {
std::string CodeText(int32_t code) {
  switch (code) {
    case kSystemError: return "zk: unknown error";
    case kConnectionLoss: return "zk: connection loss";
    case kMarshallingError: return "zk: marshalling error";
    case kUnimplemented: return "zk: unimplemented";
    case kOperationTimeout: return "zk: operation timeout";
    case kBadArguments: return "zk: bad arguments";
    case kAPIError: return "zk: api error";
    case kNoNode: return "zk: node does not exist";
    case kNoAuth: return "zk: not authenticated";
    case kBadVersion: return "zk: version conflict";
    case kNoChildrenForEphemerals: return "zk: ephemeral does not support children";
    case kNodeExists: return "zk: node already exists";
    case kNotEmpty: return "zk: node has children";
    case kSessionExpired: return "zk: session has been expired by the server";
    case kInvalidCallback: return "zk: invalid callback specified";
    case kInvalidACL: return "zk: invalid ACL specified";
    case kAuthFailed: return "zk: client authentication failed";
    case kClosing: return "zk: zookeeper is closing";
    case kSessionMoved: return "zk: session moved to another server, so operation is ignored";
    case kNoServer: return "zk: could not connect to a server";
    case kConnectionClosed: return "zk: connection closed";
    case kBadServerList: return "zk: no server of the list resolves";
    case kProtocol: return "zk: malformed reply from the server";
    default: return "zk: unknown error " + std::to_string(code);
  }
}
}  // namespace

// Success maps to a null error, so kOk never reaches CodeText, which has no case for it.
tazuerr::Err MakeError(int32_t code) {
  if (code == kOk) return nullptr;
  return std::make_shared<const ZkError>(code, CodeText(code));
}

// An error of another type, such as one built with tazuerr::Plain, has no code of its own and
// comes back as kSystemError.
int32_t CodeOf(const tazuerr::Err& err) {
  if (!err) return kOk;
  if (auto* z = dynamic_cast<const ZkError*>(err.get())) return z->Code();
  return kSystemError;
}

// Builds "user:" followed by the Base64 form of SHA-1 over "user:password", the identity format of
// ZooKeeper's digest scheme. The user name stays readable while the password enters only through
// the hash.
std::string DigestId(std::string_view user, std::string_view password) {
  std::string cred(user);
  cred.push_back(':');
  cred.append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(cred.data(), cred.size(), md, &md_len, EVP_sha1(), nullptr);
  // A SHA-1 digest of 20 bytes encodes to 28 characters plus a terminating zero, well within 64. A
  // longer digest would need this size checked again.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return std::string(user) + ":" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::vector<ACL> OpenACL() { return {ACL{kPermAll, "world", "anyone"}}; }

namespace {

// One "host[:port]" entry; nullopt when it names no usable address.
std::optional<Server> ParseServer(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  Server s;
  // "[v6]:port", "host:port", or "host".
  size_t colon = std::string_view::npos;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:2181" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the colon is expected at index 5. Text other than a colon after the bracket rejects the
    // entry.
    s.host = std::string(entry.substr(1, close - 1));
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return std::nullopt;
      colon = close + 1;
    }
  } else {
    colon = entry.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole entry as the host. The
    // port keeps the value Server starts with.
    s.host = std::string(entry.substr(0, colon));
  }
  if (colon != std::string_view::npos) {
    std::string_view p = entry.substr(colon + 1);
    int port = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The number must fill the rest of the entry, so "host:", "host:21x" and "host:70000" are all
    // rejected.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || port <= 0 || port > 65535) {
      return std::nullopt;
    }
    s.port = port;
  }
  if (s.host.empty()) return std::nullopt;
  return s;
}

}  // namespace

tazuerr::Result<std::vector<Server>> ParseServers(std::string_view list) {
  std::vector<Server> out;
  size_t start = 0;
  while (true) {
    // For "a:1,,b:2" the pieces are "a:1", an empty one and "b:2". The empty piece is dropped, so
    // doubled or trailing commas do no harm. Spaces are not trimmed and stay part of the host.
    // Order and duplicates are kept.
    const size_t comma = list.find(',', start);
    std::string_view entry =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto s = ParseServer(entry)) out.push_back(std::move(*s));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::unexpected(tazuerr::Errorf("zk: no usable server in list %q", list));
  return out;
}

}  // namespace zk
