// rest: the HTTP server of the API and the small REST framework on it: a
// router over a table of routes, adapters that wrap request handlers (request
// context, access log, bearer-token check, error reply) and the one function
// that turns an error value into an HTTP error reply. The server owns an
// elastic pool of threads that run its I/O; every request's handler runs on
// the thread that read the request and has it to itself; the part of it that
// may block runs through AtGate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "microservices/common/cal/cal.h"
#include "shared/tazuerr/tazuerr.h"

namespace rest {

// ---------------------------------------------------------------- messages

class Request;
class ResponseWriter;
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
using Adapter = std::function<HandlerFunc(HandlerFunc)>;

namespace internal {
// The server's side of a request's work that may block (connection.cpp).
class BlockingStep {
 public:
  // Takes a slot of the request's gate when one is free and nobody waits
  // (or the request has no gate, or holds its slot already): the thread then
  // counts as one that may block, and true is returned. False: the request
  // waits in line for its slot.
  virtual bool EnterNow() = 0;
  // The client has closed its connection, as far as can be seen now.
  virtual bool ClientGone() = 0;

 protected:
  ~BlockingStep() = default;
};
// What the server and the adapters see of a request beyond its fields.
struct RequestAccess;
}  // namespace internal

// HTTP header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the name, "" when absent.
  std::string Get(std::string_view name) const;
  // As Get, without a copy; valid while the field is unchanged.
  std::string_view Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Room for n fields without growing.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // No fields; the room for them stays.
  void Clear() { fields_.clear(); }

 private:
  friend struct internal::RequestAccess;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the handlers see it. The body is always the raw bytes as
// received; reading request values never consumes it. A request belongs to
// the one thread that handles it.
class Request {
 public:
  Request();  // gives the request its process-unique Id()
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;       // "POST"
  std::string target;       // the request URI as received: "/a/b?x=1"
  int version = 11;         // 10 or 11
  Headers headers;
  std::string body;         // raw bytes
  std::string remote_addr;  // "127.0.0.1:53412", "" in-process

  // The path of the target, percent-decoded; "/" for an empty one.
  std::string Path() const;
  // As Path, without a copy when nothing needs decoding: a view of the
  // target, or of scratch, which then holds the decoded path.
  std::string_view PathView(std::string& scratch) const;
  // The raw query of the target (after "?"), "" when none.
  std::string RawQuery() const;
  std::string Host() const { return headers.Get("Host"); }

  // A request value: from an url-encoded or multipart form body first, then
  // from the query. nullopt when absent. Parsing failures count as absent.
  std::optional<std::string> FormValue(std::string_view name) const;

  // The path and "?" with the query when there is one, as received.
  std::string URLText() const;
  // As URLText, without a copy when the target is that text already: a
  // view of the target, or of scratch, which then holds the text.
  std::string_view URLTextView(std::string& scratch) const;
  // As URLText, with every "access_token" parameter left out (for logs).
  std::string URLTextRedacted() const;
  // The target with every "access_token" parameter left out (for logs).
  std::string TargetRedacted() const;

  std::uint64_t Id() const { return id_; }

  // When the request's blocking work must end so that its reply is written
  // before the write deadline: that deadline less kReplyMargin. max() for a
  // request handled in-process.
  std::chrono::steady_clock::time_point WorkDeadline() const { return work_deadline_; }

 private:
  friend tazuerr::Result<cal::Context> GetContext(const Request& r);
  friend void SetContext(const Request& r, cal::Context ctx);
  friend HandlerFunc Adapt(HandlerFunc h, const std::vector<Adapter>& adapters);
  friend struct internal::RequestAccess;

  std::uint64_t id_;
  // The request's value store (its context), cleared when the outermost
  // wrapper of Adapt returns.
  mutable std::optional<cal::Context> ctx_;
  // Set by the server while it handles the request; none in-process.
  internal::BlockingStep* step_ = nullptr;
  // The rest of the handling, left by AtGate for when the request holds its
  // slot: the handler's work wrapped in what the chain's steps do after it.
  HandlerFunc later_;
  std::chrono::steady_clock::time_point work_deadline_ = std::chrono::steady_clock::time_point::max();
  // Set when the request's work, waiting in line, met its work deadline:
  // the work is not run and this failure is answered instead.
  tazuerr::Err expired_;
};

// Where a handler writes its reply. Owned by the server (or a test); valid
// for the duration of the handler call only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply headers; changes after the status was written have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; the first call wins.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; sets status 200 first when none was set.
  virtual void Write(std::string_view data) = 0;
  // As Write, handing the text over: a writer may keep it without a copy.
  virtual void WriteString(std::string data) { Write(data); }
  // Drops the connection instead of replying.
  virtual void Abort() = 0;
};

// A request handler ("http.Handler"): HandlerFunc, declared above.

// The API handlers: ServeHTTP writes the success reply itself and returns a
// failure instead of writing it.
class RestHandler {
 public:
  virtual ~RestHandler() = default;
  [[nodiscard]] virtual tazuerr::Err ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A wrapper around a request handler: Adapter, declared above.

struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;
  HandlerFunc Handler;  // already wrapped in its adapters
};
using Routes = std::vector<Route>;

// ---------------------------------------------------------------- blocking work

namespace internal {
struct RequestAccess {
  static bool EnterNow(Request& r) { return r.step_ == nullptr || r.step_->EnterNow(); }
  static bool ClientGone(Request& r) { return r.step_ != nullptr && r.step_->ClientGone(); }
  // Readies a handled request for the next one its connection reads: a new
  // id; no values, context, step or work; no body. The storage of its
  // texts and fields stays while it is small, for the next request's.
  static void Recycle(Request& r);
  // Sets field i (appends it when there are fewer), reusing the storage of
  // the field there; TruncateFields drops the fields from n on.
  static void SetField(Headers& h, std::size_t i, std::string_view name, std::string_view value);
  static void TruncateFields(Headers& h, std::size_t n);
  static void SetStep(Request& r, BlockingStep* s) { r.step_ = s; }
  // True when the handler left the rest of its work for later.
  static bool Deferred(const Request& r) { return static_cast<bool>(r.later_); }
  static HandlerFunc TakeLater(Request& r) { return std::exchange(r.later_, nullptr); }
  static void SetWorkDeadline(Request& r, std::chrono::steady_clock::time_point t) { r.work_deadline_ = t; }
  static void SetExpired(Request& r, tazuerr::Err e) { r.expired_ = std::move(e); }
  static const tazuerr::Err& Expired(const Request& r) { return r.expired_; }
  static void Defer(Request& r, HandlerFunc later) { r.later_ = std::move(later); }
  // Wraps the work left for later in what a step of the chain does after
  // its inner steps: around gets the writer and request the work resumes
  // with and the work itself, and calls it once.
  static void Around(Request& r, std::function<void(ResponseWriter&, Request&, const HandlerFunc&)> around) {
    r.later_ = [inner = std::move(r.later_), around = std::move(around)](ResponseWriter& w, Request& req) {
      around(w, req, inner);
    };
  }
};
// Writes the error reply of a failure of the work AtGate left for later.
void WriteFailure(ResponseWriter& w, const tazuerr::Err& e);
}  // namespace internal

// The part of a handler that may block (its store work): runs work(w) once
// the request holds a slot of its gate (ServerOptions::gate; no gate: at
// once), and counts its thread as one that may block until the handler
// ends. Everything the handler answers without blocking (refusals, bad
// bodies) is answered before it, and costs no slot and no blocked thread.
// When a slot is free and nobody waits, work runs here and its result is
// returned. Otherwise the request waits in its gate's line without a
// thread: work is kept, AtGate returns nullptr (or nothing) and the handler
// must return at once; the chain's steps finish after work, which runs,
// with the same request and a writer that ends in the same reply, on the
// thread whose request gave the slot up. A request whose client closes
// while it waits never runs; nor does one still in line at its work
// deadline, which is answered with its gate's refusal instead (a work
// returning nothing: the connection is dropped). work returns a
// tazuerr::Err (a RestHandler's result: a failure becomes the error reply)
// or nothing; it must own what it needs.
template <class Work>
auto AtGate(ResponseWriter& w, Request& r, Work&& work) -> decltype(work(w)) {
  using Result = decltype(work(w));
  if (internal::RequestAccess::EnterNow(r)) return work(w);
  if constexpr (std::is_void_v<Result>) {
    internal::RequestAccess::Defer(r, [work = std::forward<Work>(work)](ResponseWriter& later_w, Request& req) mutable {
      if (internal::RequestAccess::Expired(req)) return later_w.Abort();
      work(later_w);
    });
    return;
  } else {
    internal::RequestAccess::Defer(r, [work = std::forward<Work>(work)](ResponseWriter& later_w, Request& req) mutable {
      if (const tazuerr::Err& expired = internal::RequestAccess::Expired(req)) {
        return internal::WriteFailure(later_w, expired);
      }
      if (tazuerr::Err e = work(later_w)) internal::WriteFailure(later_w, e);
    });
    return nullptr;
  }
}

// True when the request's client has closed its connection (a handler may
// skip work nobody waits for); false in-process and when unknown.
[[nodiscard]] inline bool ClientGone(Request& r) { return internal::RequestAccess::ClientGone(r); }

// ---------------------------------------------------------------- router

// A directory of static files. Open confines every name to the directory:
// the name is cleaned, and no symbolic link may lead out of it.
class Dir {
 public:
  explicit Dir(std::string path) : path_(std::move(path)) {}
  // The file's whole content; a missing file opens "/index.html" instead.
  [[nodiscard]] tazuerr::Result<std::string> Open(std::string_view name) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Serves all requests: exact method and path, strict trailing slash and path
// cleaning (301), "404 page not found", 405 with an empty body. Immutable;
// any thread may call it.
class Router : public std::enable_shared_from_this<Router> {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that shares ownership of the router.
  HandlerFunc AsHandler() const;

 private:
  friend std::shared_ptr<const Router> NewRouter(const Routes&, bool, std::string);
  Routes routes_;
  std::optional<Dir> static_dir_;
};

[[nodiscard]] std::shared_ptr<const Router> NewRouter(const Routes& routes, bool serve_static, std::string dir);

// ---------------------------------------------------------------- pipeline

// Wraps h in the adapters in list order (the first is innermost), then in the
// clearing wrapper of the per-request value store (outermost).
[[nodiscard]] HandlerFunc Adapt(HandlerFunc h, const std::vector<Adapter>& adapters);

// The innermost wrapper: calls h and writes the error reply of its failure.
[[nodiscard]] HandlerFunc ErrorHandler(std::shared_ptr<RestHandler> h);

// The request context under key 2 of the per-request value store (a new
// root context per request, with the deadline of the "timeout" value).
[[nodiscard]] Adapter WithContext();
// The access log (debug lines, no credentials).
[[nodiscard]] Adapter Logger();
// Writes the error reply of an error that a step left in the context.
[[nodiscard]] Adapter ContextErrorAdapter();

// The claims of a verified token, shared with whoever keeps them (the
// admission package keeps those of the tokens it verified).
using SharedClaims = std::shared_ptr<const nlohmann::json>;
// The admission calls, replaceable for tests.
struct TokenValidator {
  std::function<tazuerr::Result<SharedClaims>(std::string_view authorization,
                                              std::optional<std::string_view> access_token)>
      validate_req_token;
  std::function<bool(std::string_view url, const nlohmann::json& claims)> validate_authorization;
};
// The validator of the admission package (cjwtclient).
[[nodiscard]] TokenValidator DefaultTokenValidator();
// The bearer-token check.
[[nodiscard]] Adapter ValidateAuthToken();
[[nodiscard]] Adapter ValidateAuthToken(TokenValidator v);

// The error of a request that has no context ("Can't find ctx"). Replying
// with it drops the connection instead.
[[nodiscard]] bool IsContextMissing(const tazuerr::Err& e);

// The request's context. Fails with "Can't find ctx" when the request has
// none; return that failure from the handler (the connection is dropped).
[[nodiscard]] tazuerr::Result<cal::Context> GetContext(const Request& r);
// Replaces the request's context (under key 2).
void SetContext(const Request& r, cal::Context ctx);
// Leaves an error in the request's context for ContextErrorAdapter.
[[nodiscard]] tazuerr::Err SetRestHandlerError(const Request& r, tazuerr::Err e);

// The context keys of the caller's token ("user", "role").
cal::ContextKey UserKey();
cal::ContextKey RoleKey();

// The JSON body of an error reply: {"error":{"code":..,"message":..,"detail":..}}.
struct ErrResponse {
  tazuerr::RestErrorT Err;  // "error"
};
// The body text of an error reply (compact, one line feed at the end).
std::string ErrResponseText(const ErrResponse& r);

// Writes the error reply of a present error. Only the framework's adapters
// call it; handlers return their error instead.
void setHTTPErrorResponse(ResponseWriter& w, const tazuerr::Err& e);

// Duration texts: "1.5s", "-2m3us", "0". Fails on anything else.
[[nodiscard]] tazuerr::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
std::string FormatDuration(std::chrono::nanoseconds d);

// ---------------------------------------------------------------- server

// A bound on the requests whose blocking work (AtGate) runs at once, for
// work that holds a unit of a bounded resource while it runs (the store's
// places). A request that finds every slot taken waits in arrival order and
// holds no thread meanwhile; the slot of a request that ends passes to the
// oldest waiter. Any thread.
class Gate {
 public:
  using Admit = std::function<void()>;
  // refusal: the answer of a request still in line at its work deadline
  // (nothing of its work ran); none: a generic internal error.
  explicit Gate(std::size_t slots, tazuerr::Err refusal = nullptr)
      : avail_(static_cast<std::ptrdiff_t>(slots)), refusal_(std::move(refusal)) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes a slot and returns true when one is free and nobody waits.
  [[nodiscard]] bool TryEnter();
  // As TryEnter; when no slot is taken, keeps admit in line and returns
  // false: admit is then called, once, by whoever runs what the Leave that
  // hands it a slot returns; the slot is then its own.
  [[nodiscard]] bool Enter(Admit admit);
  // Gives a slot back: to the oldest waiter, whose admit is returned for the
  // caller to run (outside its own locks), or to the free ones (empty).
  [[nodiscard]] Admit Leave();

  const tazuerr::Err& Refusal() const { return refusal_; }

  // A snapshot: slots free and requests waiting (tests).
  std::size_t Free() const;
  std::size_t Waiting() const;

 private:
  // Free slots less the requests that wait or are about to: a slot is
  // taken and given back without the lock while nobody waits.
  std::atomic<std::ptrdiff_t> avail_;
  mutable std::mutex mu_;
  std::deque<Admit> waiting_;  // guarded by mu_
  // Slots handed to waiters counted in avail_ that are not in line yet.
  std::size_t handed_ = 0;  // guarded by mu_
  const tazuerr::Err refusal_;
};

struct ServerOptions {
  std::string address = ":8080";  // host:port; an empty host is all interfaces
  std::chrono::milliseconds read_timeout{30000};   // whole request, and the idle wait
  // From the end of the headers; a request's work ends kReplyMargin before
  // it (Request::WorkDeadline), so that its answer is written in time.
  std::chrono::milliseconds write_timeout{60000};
  std::size_t max_header_bytes = 1 << 20;          // larger: 431
  std::uint64_t max_body_bytes = 64ull << 20;      // larger: 413, before reading it
  // Threads kept free to run I/O while handlers block; 0: kDefaultFreeThreads.
  int io_threads = 0;
  // The most threads the server runs, free or in handlers; 0: io_threads +
  // 32. At the ceiling requests wait (unread, in the reactor and the listen
  // backlog) until a handler returns its thread; none is refused.
  int max_threads = 0;
  // The gate whose slot a request's blocking work (AtGate) takes, nullptr
  // for none; asked once per request, once it is read, before its handler
  // runs. Gates must outlive the server.
  std::function<Gate*(const Request&)> gate = nullptr;
};

// The time a request's answer is given to be written: its work deadline is
// the write deadline less this (less a quarter of a shorter write time-out).
inline constexpr std::chrono::milliseconds kReplyMargin{2000};

// Threads kept free for I/O unless set: enough that the accept loop, reads
// and handlers that never block go on while every blocking handler waits
// (two, so one slow step of a handler that does not block stalls nothing).
// More only wait in the io_context, each completion queued behind another
// waking one of them for a few microseconds' work.
inline constexpr int kDefaultFreeThreads = 2;

// The threads a server with these options keeps free to run I/O.
int FreeThreads(const ServerOptions& o);

// The text of the failure that Serve returns after Shutdown.
inline constexpr char kErrServerClosed[] = "http: Server closed";

// The HTTP/1.1 server (keep-alive, TCP_NODELAY, listen backlog 4096). One
// thread calls Listen and then Serve; any thread may call Shutdown. Owns the
// threads that run its I/O and handlers and joins them before Serve returns.
class Server {
 public:
  Server(ServerOptions opts, HandlerFunc handler);
  ~Server();  // shuts down and joins when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; a failure (port in use, bad address) is returned.
  [[nodiscard]] tazuerr::Err Listen();
  // The bound port (after Listen).
  int Port() const;
  // Serves until Shutdown; returns kErrServerClosed after it.
  [[nodiscard]] tazuerr::Err Serve();
  // Listen, then Serve.
  [[nodiscard]] tazuerr::Err ListenAndServe();
  // Stops accepting, closes idle connections at once, waits for the requests
  // in flight to be answered; returns when every connection is closed.
  // Never call it from a request handler (it would wait for itself).
  [[nodiscard]] tazuerr::Err Shutdown();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rest
