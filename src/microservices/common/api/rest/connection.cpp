// One connection of the HTTP/1.1 server: its state machine, from the read
// of a request to its reply.
//
// A connection moves through: idle (waiting for the first byte of the next
// request) -> reading (headers, then body) -> handling (its handler on the
// thread that read it) -> writing -> idle again, or lingering (after a last
// reply: reading and discarding what the peer still sends) -> closed. One
// timer per connection holds the deadline of the current phase: the read
// deadline runs from the start of the idle wait over the whole request, the
// write deadline from the end of the headers.
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "microservices/common/api/rest/internal/pool.h"
#include "microservices/common/api/rest/internal/server_impl.h"
#include "microservices/common/api/rest/internal/text.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/clog/clog.h"

namespace rest {

namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

clog::LogFields Log(tazuerr::Err status = nullptr) { return clog::LogFields{"REST", "HANDLER", std::move(status)}; }

// The Date value of a reply, formatted once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// The blocks of a connection's header fields (those of its requests as
// parsed and of its replies), kept when freed for the next request's and
// reply's fields of about the same size. Used by one step of its connection
// at a time, as its parser and reply are.
class FieldArena {
 public:
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;
  ~FieldArena() {
    for (Block*& head : free_) {
      while (head != nullptr) ::operator delete(std::exchange(head, head->next));
    }
  }

  void* Allocate(std::size_t n) {
    const std::size_t c = ClassOf(n);
    if (c >= kClasses) return ::operator new(n);
    if (Block* b = free_[c]) {
      free_[c] = b->next;
      kept_bytes_ -= (c + 1) * kGrain;
      return b;
    }
    return ::operator new((c + 1) * kGrain);
  }
  void Deallocate(void* p, std::size_t n) noexcept {
    const std::size_t c = ClassOf(n);
    if (c >= kClasses || kept_bytes_ + (c + 1) * kGrain > kKeepBytes) return ::operator delete(p);
    free_[c] = ::new (p) Block{free_[c]};
    kept_bytes_ += (c + 1) * kGrain;
  }

 private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kGrain = 64;        // sizes are rounded up to this
  static constexpr std::size_t kClasses = 8;       // blocks up to 512 bytes are kept
  static constexpr std::size_t kKeepBytes = 8192;  // kept in all: what an idle connection holds
  static std::size_t ClassOf(std::size_t n) { return n == 0 ? 0 : (n - 1) / kGrain; }
  Block* free_[kClasses] = {};
  std::size_t kept_bytes_ = 0;
};

// The allocator of the fields on a connection's arena; without one (a
// refusal's reply), the heap's.
template <class T>
class FieldAlloc {
 public:
  using value_type = T;
  FieldAlloc() noexcept = default;
  explicit FieldAlloc(FieldArena* a) noexcept : arena_(a) {}
  template <class U>
  FieldAlloc(const FieldAlloc<U>& o) noexcept : arena_(o.arena_) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(arena_ != nullptr ? arena_->Allocate(bytes) : ::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ != nullptr) return arena_->Deallocate(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const FieldAlloc<U>& o) const noexcept {
    return arena_ == o.arena_;
  }

 private:
  template <class U>
  friend class FieldAlloc;
  FieldArena* arena_ = nullptr;
};

using Fields = http::basic_fields<FieldAlloc<char>>;
using RequestParser = http::request_parser<http::string_body, FieldAlloc<char>>;
using Response = http::response<http::string_body, Fields>;
using ResponseSerializer = http::response_serializer<http::string_body, Fields>;

// The reply as the handler builds it; sent after the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  void WriteString(std::string data) override {
    if (status_ == 0) status_ = 200;
    if (body_.empty()) {
      body_ = std::move(data);
    } else {
      body_.append(data);
    }
  }
  void Abort() override { aborted_ = true; }

  // Ready for the next reply on the connection; the room of the headers and
  // of a small body stays.
  void Reset() {
    headers_.Clear();
    status_ = 0;
    aborted_ = false;
    body_.clear();
    if (body_.capacity() > kKeepBytes) std::string().swap(body_);
  }
  static constexpr std::size_t kKeepBytes = 8192;  // what an idle connection holds of a reply

  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool aborted_ = false;
};

// "http://host/p?q" (absolute form) as "/p?q"; other targets unchanged.
// Written into out, whose storage is reused.
void OriginForm(std::string_view t, std::string& out) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() &&
        beast::iequals(beast::string_view(t.data(), scheme.size()), beast::string_view(scheme.data(), scheme.size()))) {
      size_t slash = t.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) {
        out.assign("/");
        return;
      }
      out.assign(t.substr(slash));
      if (out[0] == '?') out.insert(out.begin(), '/');
      return;
    }
  }
  out.assign(t);
}

// True when a line of the head's bytes p[0, n) begins with a space or a tab
// (obs-fold: the field line continues the one before).
bool HasFoldedLine(const char* p, std::size_t n) {
  const char* const end = p + n;
  while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    p = static_cast<const char*>(lf) + 1;
    if (p == end) return false;
    if (*p == ' ' || *p == '\t') return true;
  }
  return false;
}

}  // namespace

// One accepted connection. Its steps run on any pool thread, one at a time
// by construction (each step starts the next operation), and always under
// mu_; the deadline timer's expiry is the only step that can come at the
// same time, and mu_ orders it with the rest. The request handler runs on
// the thread whose read completed the request, with mu_ released. Its
// blocking work (AtGate) takes a slot of the request's gate; when none is
// free the request waits in the gate's line, holding no thread, while the
// socket is watched for the client's close, and its work runs later on the
// thread whose request gave the slot up.
class Connection final : public std::enable_shared_from_this<Connection>, private internal::BlockingStep {
 public:
  enum class State { kIdle, kReading, kHandling, kWriting, kLingering, kClosed };

  Connection(std::shared_ptr<Server::Impl> srv, tcp::socket s)
      : srv_(std::move(srv)), socket_(std::move(s)), timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  void Start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->Step([&] {
        // Reads and writes are tried at once and wait only when the socket
        // is not ready.
        self->socket_.non_blocking(true);
        self->WaitIdle();
      });
    });
  }
  // From any thread: closes the connection when it waits for a request;
  // one that lingers lingers no longer than a drain allows.
  void CloseIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->Step([&] {
        if (self->state_ == State::kIdle) return self->Close();
        if (self->state_ == State::kLingering) {
          self->SetDeadline(std::min(self->deadline_, Clock::now() + kDrainLinger));
        }
      });
    });
  }

 private:
  using Lock = std::unique_lock<std::mutex>;
  static constexpr std::size_t kReadSize = 65536;
  // The read buffer's room that a connection keeps between requests; a
  // larger head or body is read through the thread's spill area, and the
  // buffer grown for it is freed when the connection next waits idle.
  static constexpr std::size_t kKeepRead = 4096;
  // After a last reply the connection reads and discards what the peer
  // still sends, so that closing with unread input does not reset the
  // connection before the peer has the reply (a reset throws away what the
  // peer has not yet acknowledged, the reply included): until the peer ends
  // its sending, for at most this long. Bounded by time alone: a proxy
  // streaming a refused body on may forward the reply only after many
  // megabytes more, and a reset before then loses it.
  static constexpr std::chrono::milliseconds kLingerTime{5000};
  // While the server drains.
  static constexpr std::chrono::milliseconds kDrainLinger{500};

  // Runs one step of the connection under mu_; a closed connection takes no
  // more steps. Whatever a step throws ends this connection only (one line
  // logged); the I/O thread goes on. Every function below runs under mu_
  // unless it says otherwise.
  template <class F>
  void Step(F&& step) noexcept {
    Lock l(mu_);
    if (state_ == State::kClosed) return;
    bool ok = internal::CatchAndLog("http: a connection step failed: %s; closing the connection\n", step);
    // Handling a request may read the next one that is already there.
    while (ok && to_handle_ && state_ != State::kClosed) {
      ok = internal::CatchAndLog("http: a connection step failed: %s; closing the connection\n", [&] { Handle(l); });
    }
    if (ok) return;
    (void)internal::CatchAndLog("http: closing a connection failed: %s\n", [&] {
      if (!l.owns_lock()) l.lock();
      Close();
    });
  }

  // The deadline of the current phase. The timer is armed again only when
  // the new deadline comes before the time it waits for; when it fires
  // earlier than the deadline it waits on, so a kept-alive connection's
  // requests move no timer.
  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    if (!timer_armed_ || t < timer_at_) ArmTimer(t);
  }
  void ArmTimer(Clock::time_point t) {
    timer_armed_ = true;
    timer_at_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](beast::error_code ec) {
      if (ec) return;  // moved or cancelled
      self->Step([&] {
        if (gen != self->timer_gen_) return;
        self->timer_armed_ = false;
        if (Clock::now() < self->deadline_) return self->ArmTimer(self->deadline_);
        // A request still in line at its work deadline is answered.
        if (self->queued_) return self->ExpireInLine();
        // The deadline passed: close and remove the connection, also when
        // nothing is pending on it; pending I/O ends with an error.
        self->Close();
      });
    });
  }

  void WaitIdle() {
    if (srv_->ShuttingDown()) return Close();
    state_ = State::kIdle;
    // The next request is already here, or the socket turned readable while
    // the last one was handled.
    if (buffer_.size() > 0 || std::exchange(readable_, false)) return ReadHeader();
    // An idle connection keeps no more read buffer than a small request
    // needs, however large its last one was.
    if (buffer_.capacity() > kKeepRead) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    SetDeadline(Clock::now() + srv_->opts_.read_timeout);
    WaitReadable();
  }

  // One wait for the socket to turn readable at a time: the watch of a
  // request waiting in line goes on as the wait of the idle connection
  // after its reply, so the line costs no wait of its own.
  void WaitReadable() {
    if (read_waiting_) return;
    read_waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->Step([&] { self->OnReadable(ec); });
    });
  }

  void OnReadable(beast::error_code ec) {
    read_waiting_ = false;
    if (ec) return Close();
    if (state_ == State::kIdle) return ReadHeader();
    if (queued_) return ReadWhileQueued();
    readable_ = true;  // seen when the connection next waits for a request
  }

  // The request has begun: it has the whole read time-out from here (the
  // idle wait before it had a window of its own).
  void ReadHeader() {
    state_ = State::kReading;
    SetDeadline(Clock::now() + srv_->opts_.read_timeout);
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAlloc<char>(&arena_)));
    header_read_ = 0;
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts_.max_header_bytes));
    parser_->body_limit(srv_->opts_.max_body_bytes);
    parser_->eager(false);
    Parse(Phase::kHeader);
  }

  enum class Phase { kHeader, kBody };

  // Feeds the buffered bytes to the parser and reads more until the phase is
  // complete. This is Beast's read loop written out, because Beast stores a
  // field in an element with 16-bit offsets and throws std::length_error
  // from inside the parse for a field name or value of 65,534 bytes or more
  // (trailers included), whatever the header limit: the throw is caught
  // here, at the call, and answered 431 like any other oversized header.
  void Parse(Phase phase) {
    for (;;) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        std::size_t used = 0;
        try {
          used = parser_->put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          return RefuseHeaderTooLarge();
        }
        // The parser joins a folded field line to the one before; a proxy
        // in front may not, and would frame the request otherwise: broken
        // framing. A field is taken only once the byte after its line end is
        // seen, so a fold never straddles two calls.
        const bool folded = phase == Phase::kHeader && (!ec || ec == http::error::need_more) &&
                            HasFoldedLine(static_cast<const char*>(buffer_.data().data()), used);
        buffer_.consume(used);
        if (folded) return OnReadError(http::error::bad_obs_fold);
        if (ec && ec != http::error::need_more) return OnReadError(ec);
        // The parser's own header limit misses a head made of many fields
        // when it arrives whole: count the head here. Before its end is
        // found, everything buffered belongs to it.
        if (phase == Phase::kHeader) {
          header_read_ += used;
          const std::size_t head = header_read_ + (parser_->is_header_done() ? 0 : buffer_.size());
          if (head > srv_->opts_.max_header_bytes) return RefuseHeaderTooLarge();
        }
        if (!ec) {
          if (phase == Phase::kHeader ? parser_->is_header_done() : parser_->is_done()) {
            return phase == Phase::kHeader ? OnHeader() : Dispatch();
          }
          if (buffer_.size() > 0) continue;
        }
      }
      // Body bytes are taken as they come; what stays unparsed in the body
      // phase is one chunk line or the trailer, held to the header limit.
      if (phase == Phase::kBody && buffer_.size() > srv_->opts_.max_header_bytes) return RefuseHeaderTooLarge();
      // What the socket holds already is read here (it is non-blocking);
      // only when it is empty does the read wait in the reactor.
      beast::error_code rec;
      ReadSome(rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return ReadMore(phase);
      if (rec) return OnReadEnd(phase, rec);
    }
  }

  // Reads what the socket holds without waiting: into the buffer's room,
  // and what does not fit there through the thread's spill area, appended
  // (so the buffer grows only by what came, never by a whole read size).
  void ReadSome(beast::error_code& ec) {
    if (buffer_.capacity() < kKeepRead) buffer_.reserve(kKeepRead);
    const std::size_t room = buffer_.capacity() - buffer_.size();
    if (room >= kReadSize) {
      buffer_.commit(socket_.read_some(buffer_.prepare(kReadSize), ec));
      return;
    }
    thread_local const std::unique_ptr<char[]> spill(new char[kReadSize]);
    const std::array<asio::mutable_buffer, 2> into{buffer_.prepare(room), asio::buffer(spill.get(), kReadSize)};
    const std::size_t n = socket_.read_some(into, ec);
    buffer_.commit(std::min(n, room));
    if (n > room) {
      const std::size_t more = n - room;
      std::memcpy(buffer_.prepare(more).data(), spill.get(), more);
      buffer_.commit(more);
    }
  }

  // Waits in the reactor for more of the request: into the buffer's room
  // when there is some, else a whole read size.
  void ReadMore(Phase phase) {
    const std::size_t room = buffer_.capacity() - buffer_.size();
    socket_.async_read_some(buffer_.prepare(room >= 1024 ? room : kReadSize),
                            [self = shared_from_this(), phase](beast::error_code ec, size_t n) {
                              self->Step([&] {
                                self->buffer_.commit(n);
                                if (ec) return self->OnReadEnd(phase, ec);
                                self->Parse(phase);
                              });
                            });
  }

  // A read that ended the stream or failed.
  void OnReadEnd(Phase phase, beast::error_code ec) {
    if (ec != asio::error::eof) return Close();
    // A message cut short is the peer's end; one whose end is the end of
    // the stream (no length) is complete.
    if (!parser_->got_some()) return Close();
    beast::error_code eof;
    parser_->put_eof(eof);
    if (eof) return OnReadError(eof);
    return phase == Phase::kHeader ? OnHeader() : Dispatch();
  }

  // A request the parser refused: an oversized one gets its limit's status;
  // broken framing (request line, fields, lengths, chunks) gets 400 and the
  // connection closes, so nothing after it on the connection is served. A
  // peer that went away mid-request gets nothing.
  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return RefuseHeaderTooLarge();
    if (ec == http::error::body_limit) return RefuseBodyTooLarge();
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::bad_method).category()) {
      return Close();
    }
    Log().Debugf("malformed request: %s\n", ec.message());
    Refuse(http::status::bad_request, "400 Bad Request");
  }

  void OnHeader() {
    header_time_ = Clock::now();
    // A request's Transfer-Encoding must end in chunked, or its length is
    // unknown (the parser would take it as bodiless and serve what follows
    // as the next request): broken framing.
    if (!parser_->chunked() && parser_->get().count(http::field::transfer_encoding) > 0) {
      return OnReadError(http::error::bad_transfer_encoding);
    }
    // A Content-Length above the limit is refused as soon as the headers
    // are in, before the body is read.
    auto len = parser_->content_length();
    if (len && *len > srv_->opts_.max_body_bytes) return RefuseBodyTooLarge();
    const auto& req = parser_->get();
    // A multipart boundary beyond RFC 2046's 70 characters (or none at
    // all) would make the search of the form body cost more than its size.
    const auto method = req.method_string();
    const auto content_type = req[http::field::content_type];
    if (internal::BoundaryOutOfBounds(std::string_view(method.data(), method.size()),
                                      std::string_view(content_type.data(), content_type.size()))) {
      Log().Debugf("malformed request: %s\n", "multipart boundary out of bounds");
      return Refuse(http::status::bad_request, "400 Bad Request");
    }
    auto expect = req[http::field::expect];
    // No 1xx reply to an HTTP/1.0 client (RFC 9110 10.1.1): it waits for
    // nothing and sends its body as it is.
    if (!parser_->is_done() && req.version() >= 11 && beast::iequals(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(socket_, asio::buffer(kContinue),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 self->Step([&] {
                                   if (ec) return self->Close();
                                   self->ReadBody();
                                 });
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    parser_->eager(true);
    Parse(Phase::kBody);
  }

  // The request is in: the step that read it runs its handler (Handle).
  void Dispatch() {
    state_ = State::kHandling;
    // The write deadline runs from the end of the headers, also while the
    // handler works.
    SetDeadline(header_time_ + srv_->opts_.write_timeout);
    auto msg = parser_->release();
    parser_.reset();
    // The connection's last request, recycled, lends its storage.
    Request& req = req_ ? *req_ : req_.emplace();
    req.method.assign(msg.method_string().data(), msg.method_string().size());
    OriginForm(std::string_view(msg.target().data(), msg.target().size()), req.target);
    req.version = static_cast<int>(msg.version());
    std::size_t fields = 0;
    for (const auto& f : msg) {
      internal::RequestAccess::SetField(req.headers, fields++,
                                        std::string_view(f.name_string().data(), f.name_string().size()),
                                        std::string_view(f.value().data(), f.value().size()));
    }
    internal::RequestAccess::TruncateFields(req.headers, fields);
    req.body = std::move(msg.body());
    req.remote_addr = remote_addr_;
    internal::RequestAccess::SetWorkDeadline(req, header_time_ + WorkTime());
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    to_handle_ = true;
  }

  // Runs the request's handler on this thread with mu_ released (the
  // deadline may close the connection meanwhile), then replies. When its
  // blocking work found no free slot, the request joins its gate's line
  // instead, holding no thread, and its work comes back here through
  // Admitted. l holds mu_.
  void Handle(Lock& l) {
    to_handle_ = false;
    HandlerFunc later;  // the work the request waited for, admitted now
    if (admitted_) {
      admitted_ = false;
      later = internal::RequestAccess::TakeLater(*req_);
    } else {
      if (writer_) {
        writer_->Reset();
      } else {
        writer_.emplace();
      }
      gate_ = srv_->opts_.gate ? srv_->opts_.gate(*req_) : nullptr;
      internal::RequestAccess::SetStep(*req_, this);
    }
    l.unlock();
    // From here until the reply, the handling thread alone touches req_,
    // writer_, slot_ and blocked_.
    try {
      if (later) {
        // An expired request's work does not run: nothing blocks.
        if (!internal::RequestAccess::Expired(*req_)) blocked_.emplace(srv_->pool_);
        later(*writer_, *req_);
      } else {
        srv_->handler_(*writer_, *req_);
      }
    } catch (const std::exception& e) {
      Log().Errorf("request handler threw: %s; dropping the connection\n", e.what());
      writer_->aborted_ = true;
    } catch (...) {
      Log().Errorf("request handler threw; dropping the connection\n");
      writer_->aborted_ = true;
    }
    later = nullptr;
    if (!writer_->aborted_ && internal::RequestAccess::Deferred(*req_)) return Wait(l);
    EndWork();
    l.lock();
    internal::RequestAccess::Recycle(*req_);
    if (state_ == State::kClosed) return;  // the deadline passed meanwhile
    Reply(*writer_);
  }

  // The end of a request's blocking work: its thread may block no more, and
  // its slot goes to the next in line. No lock held.
  void EndWork() noexcept {
    blocked_.reset();
    if (Gate* slot = std::exchange(slot_, nullptr)) srv_->PassOn(slot->Leave());
  }

  // The request's work waits for a slot of its gate (its handler found none
  // free). No slot is held. l does not hold mu_; it is locked here.
  void Wait(Lock& l) {
    Gate* g = gate_;
    l.lock();
    if (state_ == State::kClosed) return req_.reset();  // the deadline passed meanwhile
    if (g->Enter([self = shared_from_this(), g] { self->Admitted(g); })) {
      // A slot came free meanwhile: the step that handles runs the work.
      slot_ = g;
      admitted_ = true;
      to_handle_ = true;
      return;
    }
    queued_ = true;
    // Its answer is due once the work deadline passes in line.
    SetDeadline(req_->WorkDeadline());
    WaitReadable();
  }

  // The request waited in line until its work deadline: its work never
  // ran, and its gate's refusal is answered (the turn it waited for passes
  // on when it comes, see Admitted). Then the write deadline holds again.
  void ExpireInLine() {
    queued_ = false;
    tazuerr::Err refusal = gate_ != nullptr ? gate_->Refusal() : nullptr;
    if (!refusal) refusal = tazuerr::New(tazuerr::ErrInternalError, "the request waited past its deadline");
    internal::RequestAccess::SetExpired(*req_, std::move(refusal));
    SetDeadline(header_time_ + srv_->opts_.write_timeout);
    admitted_ = true;
    to_handle_ = true;
  }

  // The time from the end of the headers the work may take (see
  // kReplyMargin).
  Clock::duration WorkTime() const {
    const auto w = srv_->opts_.write_timeout;
    return w - std::min<std::chrono::milliseconds>(kReplyMargin, w / 4);
  }

  // A slot of g is this connection's: its waiting work runs now, or the slot
  // passes on when the connection closed while it waited. No lock held.
  void Admitted(Gate* g) noexcept {
    bool taken = false;
    Step([&] {
      if (!queued_) return;
      queued_ = false;  // the watch, still pending, waits on for the next request
      slot_ = g;
      admitted_ = true;
      to_handle_ = true;
      taken = true;
      SetDeadline(header_time_ + srv_->opts_.write_timeout);
    });
    if (!taken) srv_->PassOn(g->Leave());
  }

  // While its request waits in line nothing else is pending on the socket: a
  // wait for it to turn readable (WaitReadable) shows the client's close.
  // Bytes that come meanwhile (the next request of a pipelining client) are
  // kept for it.
  void ReadWhileQueued() {
    for (;;) {
      // A long pipeline behind the request: kept as it is, and no longer
      // watched (its bytes stay in the socket).
      if (buffer_.size() >= srv_->opts_.max_header_bytes) return;
      beast::error_code ec;
      ReadSome(ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
      if (ec) {
        // The end of the stream or a reset: nobody waits for the reply.
        Log().Debugf("http: the client of a request waiting for its gate has gone: %s; dropping it\n", ec.message());
        return Close();
      }
    }
  }

  // BlockingStep, on the handling thread (mu_ not held).
  bool EnterNow() override {
    if (blocked_) return true;
    if (gate_ != nullptr && !gate_->TryEnter()) return false;
    slot_ = gate_;
    blocked_.emplace(srv_->pool_);
    return true;
  }
  bool ClientGone() override {
    Lock l(mu_);
    if (state_ == State::kClosed) return true;
    char b;
    const ssize_t n = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void Reply(BufferedWriter& w) {
    if (w.aborted_) return Close();
    if (srv_->ShuttingDown()) keep_alive_ = false;
    res_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAlloc<char>(&arena_)));
    res_->version(11);
    res_->result(static_cast<unsigned>(w.status_ == 0 ? 200 : w.status_));
    for (const auto& [k, v] : w.headers_.Fields()) res_->insert(k, v);
    if (!w.body_.empty() && !w.headers_.Has("Content-Type")) {
      res_->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    if (!w.headers_.Has("Date")) res_->set(http::field::date, HttpDate());
    unsigned code = res_->result_int();
    bool bodyless = code < 200 || code == 204 || code == 304;
    if (!bodyless && !head_) res_->body() = std::move(w.body_);
    res_->keep_alive(keep_alive_);
    if (!bodyless && !head_) res_->content_length(res_->body().size());
    Write(keep_alive_);
  }

  // Sends res_; the connection then waits for the next request or closes.
  // What the socket takes at once is written here; the rest waits in the
  // reactor.
  void Write(bool keep) {
    state_ = State::kWriting;
    sr_.emplace(*res_);
    beast::error_code ec;
    http::write(socket_, *sr_, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return Written(ec, keep);
    http::async_write(socket_, *sr_, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      self->Step([&] { self->Written(ec, keep); });
    });
  }

  void Written(beast::error_code ec, bool keep) {
    sr_.reset();
    // The body's room goes back to the writer for the next reply.
    if (writer_ && writer_->body_.empty() && writer_->body_.capacity() < res_->body().capacity() &&
        res_->body().capacity() <= BufferedWriter::kKeepBytes) {
      writer_->body_.swap(res_->body());
      writer_->body_.clear();
    }
    res_.reset();
    if (ec) return Close();
    if (!keep) return CloseAfterReply();
    WaitIdle();
  }

  // The refusals of a request over a limit.
  void RefuseHeaderTooLarge() {
    Refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }
  void RefuseBodyTooLarge() { Refuse(http::status::payload_too_large, "413 Request Entity Too Large"); }

  // A refusal before the request was read: reply, then close.
  void Refuse(http::status status, const char* text) {
    if (state_ != State::kReading) return Close();
    SetDeadline(Clock::now() + srv_->opts_.write_timeout);
    res_.emplace(status, 11);
    res_->set(http::field::content_type, "text/plain; charset=utf-8");
    res_->set(http::field::connection, "close");
    res_->set(http::field::date, HttpDate());
    res_->body() = text;
    res_->prepare_payload();
    res_->keep_alive(false);
    Log().Debugf("refusing a request: %s\n", text);
    Write(false);
  }

  // Ends the sending side, then lingers: reads and discards until the peer
  // ends its sending or the deadline closes it.
  void CloseAfterReply() {
    beast::error_code ignore;
    socket_.shutdown(tcp::socket::shutdown_send, ignore);
    state_ = State::kLingering;
    buffer_.clear();
    buffer_.shrink_to_fit();  // a refused head may have grown it to the limit
    SetDeadline(Clock::now() + (srv_->ShuttingDown() ? kDrainLinger : kLingerTime));
    Linger();
  }

  void Linger() {
    socket_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->Step([&] {
        if (self->state_ != State::kLingering) return;
        if (ec || n == 0) return self->Close();
        self->Linger();
      });
    });
  }

  // The one way a connection ends: cancels what is pending (its handlers
  // find it closed) and removes it from the server.
  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    ++timer_gen_;
    timer_.cancel();
    beast::error_code ignore;
    socket_.shutdown(tcp::socket::shutdown_both, ignore);
    socket_.close(ignore);
    queued_ = false;  // a request in line passes its turn on when it comes
    srv_->Remove(this);
  }

  const std::shared_ptr<Server::Impl> srv_;
  std::mutex mu_;
  tcp::socket socket_;        // guarded by mu_
  asio::steady_timer timer_;  // guarded by mu_
  std::uint64_t timer_gen_ = 0;  // guarded by mu_: the wait that counts
  bool timer_armed_ = false;     // guarded by mu_
  Clock::time_point timer_at_;   // guarded by mu_: what the armed wait waits for
  Clock::time_point deadline_;   // guarded by mu_
  beast::flat_buffer buffer_;    // guarded by mu_
  FieldArena arena_;                       // guarded by mu_: the fields of parser_ and res_
  std::optional<RequestParser> parser_;    // guarded by mu_
  std::optional<Response> res_;            // guarded by mu_: the reply being sent
  std::optional<ResponseSerializer> sr_;   // guarded by mu_: its progress
  State state_ = State::kIdle;                                     // guarded by mu_
  Clock::time_point header_time_;                                  // guarded by mu_
  bool keep_alive_ = true;                                         // guarded by mu_
  std::size_t header_read_ = 0;  // guarded by mu_: bytes of the current head the parser took
  bool head_ = false;            // guarded by mu_
  std::string remote_addr_;      // set at the start
  // The request read and not yet handled, or being handled; while handled
  // it belongs to the handling thread alone.
  std::optional<Request> req_;
  std::optional<BufferedWriter> writer_;  // req_'s reply as its handler builds it; as req_
  Gate* gate_ = nullptr;                  // req_'s gate; as req_
  Gate* slot_ = nullptr;                  // the slot of gate_ req_ holds; as req_
  std::optional<internal::IoPool::Blocked> blocked_;  // while req_'s blocking work runs; as req_
  bool to_handle_ = false;   // guarded by mu_: req_ waits for Handle
  bool admitted_ = false;    // guarded by mu_: Handle runs req_'s waiting work, its slot taken
  bool queued_ = false;        // guarded by mu_: req_ waits in gate_'s line
  bool read_waiting_ = false;  // guarded by mu_: a wait for the socket to turn readable is pending
  bool readable_ = false;      // guarded by mu_: it turned readable while a request was handled
};

namespace internal {

std::shared_ptr<Connection> NewConnection(std::shared_ptr<Server::Impl> srv, tcp::socket s) {
  return std::make_shared<Connection>(std::move(srv), std::move(s));
}
void StartConnection(const std::shared_ptr<Connection>& c) { c->Start(); }
void CloseIfIdle(const std::shared_ptr<Connection>& c) { c->CloseIfIdle(); }

}  // namespace internal

}  // namespace rest
