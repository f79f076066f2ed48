// zk: a ZooKeeper client speaking the wire protocol over a caller-supplied
// stream (plain TCP or TLS through OpenSSL). One Client owns one session and
// the thread that runs its I/O: it connects in the background, calls the
// dialer for every connection attempt, authenticates again and sets its
// watches again after each reconnect, and starts a new session after expiry.
// Diagnostics go to standard error, never through the logging facade.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/tazuerr/tazuerr.h"

namespace zk {

// ZooKeeper's own error codes, and the codes of this client (below -1000).
enum Code : int32_t {
  kOk = 0,
  kSystemError = -1,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kAPIError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidACL = -114,
  kAuthFailed = -115,
  kClosing = -116,
  kSessionMoved = -118,
  // This client's codes.
  kNoServer = -1001,         // every server of the list was tried, none answered
  kConnectionClosed = -1002, // the connection dropped with the request in flight
  kBadServerList = -1003,    // no entry of the server list resolves
  kProtocol = -1004,         // a reply that does not parse
};

// An error of this client: a ZooKeeper code with a text.
class ZkError final : public tazuerr::ErrorBase {
 public:
  ZkError(int32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
  std::string text_;
};
// The error of a code, with the client's standard text.
[[nodiscard]] tazuerr::Err MakeError(int32_t code);
// The ZooKeeper code of an error; kOk for nullptr, kSystemError for an error
// that is not this client's.
int32_t CodeOf(const tazuerr::Err& err);

// A node's status as the server reports it.
struct Stat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t version = 0;
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeral_owner = 0;
  int32_t data_length = 0;
  int32_t num_children = 0;
  int64_t pzxid = 0;
};

inline constexpr int32_t kPermRead = 1, kPermWrite = 2, kPermCreate = 4, kPermDelete = 8, kPermAdmin = 16,
                         kPermAll = 31;
struct ACL {
  int32_t perms = 0;
  std::string scheme;
  std::string id;
  friend bool operator==(const ACL&, const ACL&) = default;
};
// The digest ACL id of a user: "user:" + Base64(SHA-1("user:password")).
std::string DigestId(std::string_view user, std::string_view password);
// world:anyone with every permission (for tests and open trees).
std::vector<ACL> OpenACL();

inline constexpr int32_t kFlagPersistent = 0, kFlagEphemeral = 1, kFlagSequence = 2;

enum class EventType : int32_t {
  kNone = -1,  // no node event: the watch ended with an error (see Event::err)
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
};
struct Event {
  EventType type = EventType::kNone;
  std::string path;
  tazuerr::Err err;  // set when the watch ended without a node event
};
// Called once per watch, on the client's I/O thread: it must return quickly
// and must not wait for a request of the same client.
using Watcher = std::function<void(const Event&)>;

// A byte stream to one server. Its socket is non-blocking; the client's I/O
// thread is its only user once the dialer returned it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int Fd() const = 0;
  // Up to n bytes; 0 when nothing is available now. End of stream: an error.
  [[nodiscard]] virtual tazuerr::Result<size_t> Read(char* buf, size_t n) = 0;
  // Up to n bytes written; 0 when the socket takes nothing now.
  [[nodiscard]] virtual tazuerr::Result<size_t> Write(const char* buf, size_t n) = 0;
  // True when bytes were read off the socket but not handed out yet.
  virtual bool Buffered() const { return false; }
};

struct Server {
  std::string host;
  int port = 2181;
};
// "host[:port]" entries split at ","; a missing port is 2181. Entries are
// taken as they stand (no trimming); one that names no address (empty, bad
// port) is left out, and only a list with no usable entry is an error.
[[nodiscard]] tazuerr::Result<std::vector<Server>> ParseServers(std::string_view list);

// Opens a connection for one attempt; called on the client's I/O thread.
using Dialer =
    std::function<tazuerr::Result<std::unique_ptr<Stream>>(const Server& server, std::chrono::milliseconds timeout)>;
// A plain TCP connection (every address of the name in turn) within timeout.
[[nodiscard]] tazuerr::Result<std::unique_ptr<Stream>> DialTCP(const Server& server, std::chrono::milliseconds timeout);
// A TLS client connection: TCP as above, then the handshake within timeout.
// The peer's chain is verified against ctx's trust store and its name (or IP
// address) against server.host. ctx is only borrowed.
[[nodiscard]] tazuerr::Result<std::unique_ptr<Stream>> DialTLS(const Server& server, std::chrono::milliseconds timeout,
                                                               SSL_CTX* ctx);

struct TLSContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using TLSContext = std::unique_ptr<SSL_CTX, TLSContextFree>;
// A TLS client configuration for DialTLS, every file read now: it trusts
// only the certificates in ca_file (an empty file trusts none, so every
// handshake fails), presents cert_file's chain with key_file, speaks TLS 1.2
// to 1.3 and verifies the peer. Fails with "open <ca_file>: <reason>", "read
// <ca_file>: <reason>" or "tls: failed to load key pair <cert_file>,
// <key_file>: <OpenSSL's errors>".
[[nodiscard]] tazuerr::Result<TLSContext> NewTLSContext(const std::string& ca_file, const std::string& cert_file,
                                                        const std::string& key_file);
// The text of the calling thread's OpenSSL error queue, entries joined by
// "; " (empty when there is none); the queue is emptied.
std::string SslErrors();

enum class State { kConnecting, kConnected, kClosed };

// The longest frame accepted from a server: the server's own default packet
// limit (1 MiB) and room for a reply's header and status. A longer one is a
// protocol error.
inline constexpr size_t kMaxFrame = (size_t{1} << 20) + 1024;

// A server restarted without its data has seen fewer transactions than the
// client and closes, unanswered, every handshake that resumes the session;
// so does a server loading its data, electing a leader or left without a
// quorum, for a while. Once a majority of the listed servers closed the
// resume at least this many times in a row each, and that majority has been
// closing for at least the session's time-out as granted, the client gives
// the session up as if it expired (watches end with kSessionExpired) and
// asks for a new one. A server out of reach, silent or refusing starts its
// own count again; a session starts every count again.
inline constexpr int kResumeClosedRounds = 3;

struct Options {
  // Requested. The server may grant another value (ZooKeeper grants at
  // least two ticks); once connected the client times silence (2/3), pings
  // (1/3) and the next resume's handshake against the granted one, at most
  // 40 s.
  std::chrono::milliseconds session_timeout{1000};
  // Connecting, name lookup included. A lookup still running when an attempt
  // gives up goes on, and its answer serves the next attempt.
  std::chrono::milliseconds dial_timeout{2000};
  std::chrono::milliseconds retry_wait{1000};    // pause after a pass over every server
  // The longest back-off pause between attempts (the fuzz target, which
  // hands out one short connection after another, sets 0).
  std::chrono::milliseconds backoff_cap{1000};
  // How long a request may wait for its reply, counted from the call; zero
  // means session_timeout + dial_timeout (one connection attempt and a
  // session's worth of waiting). Past it the call fails with kOperationTimeout;
  // the connection is dropped only once a request went unanswered for the
  // silence limit (2/3 of the granted time-out) since it was sent on it.
  std::chrono::milliseconds request_timeout{0};
  // Requests made before the client's first session wait for a whole pass
  // over the list: they fail with kNoServer once every server was tried
  // without a session, and their deadline grows by the longest such pass
  // (each server's dial, handshake and back-off). For a set-up whose first
  // request must not fail while a later server of the list would serve.
  bool wait_first_pass = false;
  // The list entry of the first attempt (modulo the list's size): a client
  // opened again after a failed one continues where that one stopped.
  size_t first_server = 0;
  int32_t first_xid = 1;  // the id of the first request (tests start near the top)
  Dialer dialer;                               // DialTCP when empty
  // Where diagnostics go (one line each); standard error when empty.
  std::function<void(std::string_view)> diag;
};

struct GetResult {
  std::string data;  // bytes
  Stat stat;
};
struct ExistsResult {
  bool exists = false;
  Stat stat;  // meaningful when exists
};

// One session with the ensemble. Every operation blocks the calling thread
// until its reply arrives, at most Options::request_timeout (then
// kOperationTimeout); any thread may call them at once (requests go out in
// call order). A request made while no server is connected waits and fails
// with kNoServer once every server was tried; a request in flight when the
// connection drops fails with kConnectionClosed (kProtocol when the server
// broke the protocol); after Close, kClosing.
class Client {
 public:
  // Starts the I/O thread. Fails only when no server entry resolves; the
  // names are looked up at once, within the dial time-out (a name whose
  // lookup is still running then is kept: the attempts wait on that lookup,
  // never start a second one for the same name). A name that does not
  // resolve stays in the list and is looked up again at its next attempt.
  [[nodiscard]] static tazuerr::Result<std::shared_ptr<Client>> Open(std::vector<Server> servers, Options options);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the session, fails what waits, ends every watch with kClosing and
  // joins the I/O thread. Idempotent; not from a Watcher.
  void Close();

  // Adds credentials to the session; kept and sent again on every reconnect
  // once the server accepted them.
  [[nodiscard]] tazuerr::Err AddAuth(std::string_view scheme, std::string_view auth);
  [[nodiscard]] tazuerr::Result<std::string> Create(std::string_view path, std::string_view data, int32_t flags,
                                                    const std::vector<ACL>& acl);
  // A watch set on an existing node fires on change or delete, on a missing
  // node when it is created.
  [[nodiscard]] tazuerr::Result<ExistsResult> Exists(std::string_view path, Watcher watch = nullptr);
  // The watch is set only when the read succeeds.
  [[nodiscard]] tazuerr::Result<GetResult> Get(std::string_view path, Watcher watch = nullptr);
  // version -1 writes whatever the node's version; else kBadVersion on mismatch.
  [[nodiscard]] tazuerr::Result<Stat> Set(std::string_view path, std::string_view data, int32_t version);
  [[nodiscard]] tazuerr::Err Delete(std::string_view path, int32_t version);
  [[nodiscard]] tazuerr::Result<std::vector<std::string>> Children(std::string_view path);
  [[nodiscard]] tazuerr::Result<std::vector<ACL>> GetACL(std::string_view path);

  State state() const;
  int64_t SessionId() const;
  // Where a client opened after this one is to start (Options::first_server):
  // the entry of the current connection, else the one after the last failed
  // attempt. Any thread; final once Close returned.
  size_t NextServer() const;

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zk
