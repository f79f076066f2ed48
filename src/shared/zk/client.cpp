#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "shared/zk/internal/jute.h"
#include "shared/zk/internal/resolve.h"
#include "shared/zk/internal/text_time.h"
#include "shared/zk/zk.h"

namespace zk {

using internal::Addr;
using internal::Clock;
using internal::Ms;
using internal::Reader;
using internal::Writer;
using std::chrono::milliseconds;

namespace {

// What the session handshake gives when the server closed a resume
// unanswered; never a request's code.
constexpr int32_t kResumeClosed = INT32_MIN;

// Pauses between connection attempts that follow a failed one: doubling from
// the first, jittered, never above Options::backoff_cap.
constexpr milliseconds kBackoffFirst{20};

// The longest session time-out the client times a connection against: a
// server's default upper bound (20 ticks of 2 s). A server that grants more
// (misconfigured or broken) still gets its silence noticed.
constexpr milliseconds kLongestSession{40000};

struct Reply {
  int32_t err = kOk;
  std::string body;  // the reply after its header
};

enum class WatchKind { kNone, kData, kExists };

struct Request {
  int32_t op = 0;
  std::string body;
  WatchKind watch_kind = WatchKind::kNone;
  std::string path;
  Watcher watch;
  std::string scheme, auth;  // AddAuth only
  Clock::time_point deadline;
  // When it went out on the current connection; I/O thread only. A request
  // unanswered for the silence limit since then means a dead connection.
  Clock::time_point sent;
  // Taken by whoever answers: the I/O thread with the reply or an error, or
  // the caller once its deadline passed. Only the taker sets done.
  std::atomic<bool> taken{false};
  std::promise<Reply> done;
};

using ReqPtr = std::shared_ptr<Request>;

bool Take(const ReqPtr& r) { return !r->taken.exchange(true); }

void Finish(const ReqPtr& r, int32_t err, std::string body = {}) {
  if (Take(r)) r->done.set_value(Reply{err, std::move(body)});
}

std::string Frame(int32_t xid, int32_t op, std::string_view body) {
  Writer w;
  w.Int(static_cast<int32_t>(8 + body.size()));
  w.Int(xid);
  w.Int(op);
  w.bytes().append(body);
  return std::move(w.bytes());
}

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  Impl(std::vector<Server> servers, Options o)
      : servers_(std::move(servers)), opt_(std::move(o)), jitter_(std::random_device{}()) {
    if (!opt_.dialer) opt_.dialer = DialTCP;
    request_timeout_ =
        opt_.request_timeout.count() > 0 ? opt_.request_timeout : opt_.session_timeout + opt_.dial_timeout;
    next_xid_ = opt_.first_xid > 0 ? opt_.first_xid : 1;
    if (opt_.session_timeout.count() > 0) session_ = std::min(opt_.session_timeout, kLongestSession);
    // The longest pass over the list: for each server a dial, a handshake
    // (a dial time-out and a session time-out) and a back-off pause.
    pass_bound_ = static_cast<int64_t>(servers_.size()) * (2 * opt_.dial_timeout + session_ + opt_.backoff_cap);
    next_server_ = servers_.empty() ? 0 : opt_.first_server % servers_.size();
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Impl() {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // The thread holds the Impl too: if a watcher drops the last Client, the
  // Impl outlives the I/O thread's remaining work.
  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  void Close() {
    std::lock_guard<std::mutex> cg(close_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
    }
    Wake();
    // From the I/O thread itself (a watcher dropping the last reference) the
    // thread ends by itself once it sees closing_; it cannot join itself.
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // Waits for the reply until the request's deadline. The caller keeps the
  // deadline itself, so a dialer or lookup that holds up the I/O thread
  // cannot hold up the caller.
  Reply Call(ReqPtr req) {
    auto fut = req->done.get_future();
    req->deadline = Clock::now() + request_timeout_;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closing_) return Reply{kClosing, {}};
      // Before the first session such a request waits for a whole pass
      // over the list: the I/O thread fails it with kNoServer at the end
      // of the pass; the caller's own bound is the longest pass.
      if (opt_.wait_first_pass && !ever_connected_) req->deadline += pass_bound_;
      queue_.push_back(req);
    }
    Wake();
    if (fut.wait_until(req->deadline) != std::future_status::ready && Take(req)) {
      Wake();  // the I/O thread times the request against its connection's silence limit
      return Reply{kOperationTimeout, {}};
    }
    return fut.get();
  }

  State state() const {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
  }
  int64_t session_id() const {
    std::lock_guard<std::mutex> g(mu_);
    return session_id_;
  }
  size_t next_server() const { return next_server_.load(); }

 private:
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  void DrainWake() {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
  }
  bool Closing() {
    std::lock_guard<std::mutex> g(mu_);
    return closing_;
  }
  void Diag(const std::string& line) {
    if (opt_.diag) {
      opt_.diag(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // Waits for the wake-up descriptor or the time-out; false when closing.
  bool Pause(milliseconds d) {
    const auto until = Clock::now() + d;
    while (!Closing()) {
      const int left = Ms(until - Clock::now());
      if (left == 0) return true;
      pollfd p{wake_fd_, POLLIN, 0};
      if (::poll(&p, 1, left) > 0) DrainWake();
    }
    return false;
  }

  void FailQueued(int32_t err) {
    std::deque<ReqPtr> q;
    {
      std::lock_guard<std::mutex> g(mu_);
      q.swap(queue_);
    }
    for (auto& r : q) Finish(r, err);
  }

  void FailInFlight(int32_t err) {
    for (auto& [xid, r] : in_flight_) Finish(r, err);
    in_flight_.clear();
    for (auto& r : auth_in_flight_) {
      if (r) Finish(r, err);
    }
    auth_in_flight_.clear();
  }

  // Ends every watch with the error (session expiry, close).
  void EndWatches(int32_t err) {
    std::vector<std::pair<std::string, Watcher>> fire;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto* m : {&data_watches_, &exist_watches_}) {
        for (auto& [path, list] : *m) {
          for (auto& w : list) fire.emplace_back(path, std::move(w));
        }
        m->clear();
      }
    }
    for (auto& [path, w] : fire) Notify(w, Event{EventType::kNone, path, MakeError(err)});
  }

  // A watcher that throws has no one to tell but the diagnostics; the other
  // watchers of the event are called all the same.
  void Notify(const Watcher& w, const Event& e) noexcept {
    try {
      w(e);
    } catch (...) {
      DiagThrown("zk: a watcher threw: ", "", std::current_exception());
    }
  }

  // The pause before the next attempt after `streak` failed ones in a row.
  milliseconds Backoff(int streak) {
    if (streak <= 0) return milliseconds(0);
    const milliseconds cap = opt_.backoff_cap;
    milliseconds d = kBackoffFirst;
    for (int i = 1; i < streak && d < cap; ++i) d *= 2;
    d = std::min(d, cap);
    std::uniform_int_distribution<int64_t> pick(d.count() / 2, d.count());
    return milliseconds(pick(jitter_));
  }

  // How the servers have answered the resume since the last attempt that
  // ended otherwise than in a close or in no connection; per server.
  struct ResumeClosed {
    int count = 0;            // resumes it closed in a row
    Clock::time_point first;  // the first of them
  };
  using ResumeRun = std::vector<ResumeClosed>;

  // Where the connection attempts stand; I/O thread only.
  struct Attempts {
    size_t next = 0;
    size_t failed = 0;  // attempts of this pass over the servers without a session
    int streak = 0;     // attempts in a row that failed or whose connection did not last
    bool session = false;  // the current attempt got a session
    ResumeRun resume;
  };

  ResumeRun NewResumeRun() const { return ResumeRun(servers_.size()); }

  // Server i closed the resume once more; true when the session is to be
  // given up: a majority of the listed servers closed it kResumeClosedRounds
  // times at least each, and that majority has been closing for the time
  // the ensemble keeps a session. Only a leader with a quorum expires a
  // session, so a minority closing (without a quorum, say) while the others
  // refuse or stay silent proves nothing.
  bool ResumeClosedOnceMore(ResumeRun& run, size_t i) const {
    const auto now = Clock::now();
    if (run[i].count++ == 0) run[i].first = now;
    std::vector<Clock::time_point> firsts;
    for (const ResumeClosed& c : run) {
      if (c.count >= kResumeClosedRounds) firsts.push_back(c.first);
    }
    const size_t majority = servers_.size() / 2 + 1;
    if (firsts.size() < majority) return false;
    std::sort(firsts.begin(), firsts.end());
    return now - firsts[majority - 1] >= resume_span_;
  }

  void Run() noexcept {
    // TLS writes go through write(2): a peer that went away must give EPIPE
    // on this thread, not end the process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Attempts at;
    at.next = next_server_.load();
    at.resume = NewResumeRun();
    milliseconds wait{0};
    // Nothing may leave this thread: whatever throws (the dialer, a stream,
    // our own code) costs the connection, never the process.
    while (!Closing()) {
      try {
        if (wait.count() > 0 && !Pause(wait)) break;
        wait = Attempt(at);
      } catch (...) {
        wait = AfterThrow(at, std::current_exception());
      }
    }
    try {
      FailInFlight(kClosing);
      {
        std::lock_guard<std::mutex> g(mu_);
        state_ = State::kClosed;
      }
      FailQueued(kClosing);
      EndWatches(kClosing);
    } catch (...) {
      DiagThrown("zk: closing threw: ", "", std::current_exception());
    }
  }

  // One connection attempt, and the connection while it lasts; returns the
  // pause before the next attempt.
  milliseconds Attempt(Attempts& at) {
    at.session = false;
    // A session, or this one's dialer or handshake throwing, starts the
    // run again; any other attempt that is not a closed resume starts only
    // its own server's count again.
    ResumeRun run = std::exchange(at.resume, NewResumeRun());
    const size_t i = at.next % servers_.size();
    const Server& s = servers_[i];
    at.next++;
    next_server_ = at.next % servers_.size();
    auto stream = opt_.dialer(s, opt_.dial_timeout);
    if (!stream) {
      Diag("zk: failed to connect to " + Addr(s) + ": " + tazuerr::Text(stream.error()));
      // A server out of reach can neither hold the session nor refuse it;
      // when it is back, it is another start of it that answers.
      run[i] = ResumeClosed{};
      at.resume = std::move(run);
      return AttemptFailed(at);
    }
    const int hs = Handshake(**stream, s);
    if (hs == kResumeClosed) {
      const bool give_up = ResumeClosedOnceMore(run, i);
      at.resume = std::move(run);
      if (!give_up) return AttemptFailed(at);
      // No server will take the session back: a majority has seen fewer
      // transactions than this client (restarted without its data), or is
      // still loading them or electing a leader after a session's time-out.
      DiagGivingUp();
      at.resume = NewResumeRun();
    }
    if (hs == kSessionExpired || hs == kResumeClosed) {
      Diag("zk: session expired; starting a new session");
      ResetSession();
      EndWatches(kSessionExpired);
      at.next--;  // same server, new session
      next_server_ = i;
      return Backoff(++at.streak);
    }
    if (hs != kOk) {
      // Slow, refusing or broken: this server is not closing the resume.
      run[i] = ResumeClosed{};
      at.resume = std::move(run);
      return AttemptFailed(at);
    }
    at.session = true;
    at.failed = 0;
    next_server_ = i;  // a client opened after this one starts on the server that served
    const auto began = Clock::now();
    const int32_t cause = Serve(**stream, s);
    return ConnectionEnded(at, cause, began);
  }

  // An attempt without a session; a whole pass of them fails what is queued.
  milliseconds AttemptFailed(Attempts& at) {
    milliseconds wait = Backoff(++at.streak);
    if (++at.failed >= servers_.size()) {
      at.failed = 0;
      FailQueued(kNoServer);
      wait = std::max(wait, opt_.retry_wait);
    }
    return wait;
  }

  milliseconds ConnectionEnded(Attempts& at, int32_t cause, Clock::time_point began) {
    FailInFlight(cause);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (state_ != State::kClosed) state_ = State::kConnecting;
    }
    // A connection that lasted a session's time was a good one: the next
    // attempt goes out at once.
    at.streak = Clock::now() - began >= session_ ? 0 : at.streak + 1;
    return Backoff(at.streak);
  }

  // The attempt threw: its stream is gone with the unwinding, so the
  // connection is dropped as if lost, and the next attempt follows the
  // usual back-off.
  milliseconds AfterThrow(Attempts& at, std::exception_ptr e) noexcept {
    DiagThrown("zk: a connection attempt threw: ", "; dropping the connection", e);
    try {
      in_.clear();
      if (!at.session) return AttemptFailed(at);
      // Counted as short-lived: a throw that repeats is paced by the back-off.
      return ConnectionEnded(at, kConnectionClosed, Clock::now());
    } catch (...) {
      return opt_.backoff_cap;  // even the clean-up failed: try again later
    }
  }

  // One line for an exception caught on the I/O thread.
  void DiagThrown(const char* before, const char* after, std::exception_ptr e) noexcept {
    try {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what = x.what();
      } catch (...) {
      }
      Diag(before + what + after);
    } catch (...) {
      // The diagnostic itself failed; the client goes on regardless.
    }
  }

  void DiagGivingUp() {
    int64_t sid, zxid;
    {
      std::lock_guard<std::mutex> g(mu_);
      sid = session_id_;
      zxid = last_zxid_;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "zk: a majority of the servers closed the handshake resuming session 0x%" PRIx64
                  " (last zxid seen 0x%" PRIx64 ") %d times each; giving the session up",
                  sid, zxid, kResumeClosedRounds);
    Diag(line);
  }

  void ResetSession() {
    std::lock_guard<std::mutex> g(mu_);
    session_id_ = 0;
    passwd_.assign(16, '\0');
    last_zxid_ = 0;
  }

  // Writes everything before the deadline; false on failure or time-out.
  bool WriteAll(Stream& st, std::string_view data, Clock::time_point deadline, std::string& why) {
    while (!data.empty()) {
      auto n = st.Write(data.data(), data.size());
      if (!n) {
        why = tazuerr::Text(n.error());
        return false;
      }
      data.remove_prefix(*n);
      if (*n == 0) {
        pollfd p{st.Fd(), POLLOUT | POLLIN, 0};
        if (::poll(&p, 1, Ms(deadline - Clock::now())) == 0) {
          why = "write timed out";
          return false;
        }
      }
    }
    return true;
  }

  enum class FrameRead { kFrame, kTimedOut, kFailed };
  // Reads into in_ until one whole frame is there and takes it into frame;
  // else why says what ended the wait.
  FrameRead ReadFrame(Stream& st, Clock::time_point deadline, std::string& frame, std::string& why) {
    while (true) {
      if (TakeFrame(frame, why)) return FrameRead::kFrame;
      if (!why.empty()) return FrameRead::kFailed;
      if (!ReadSome(st, why)) {
        if (!why.empty()) return FrameRead::kFailed;
        pollfd p{st.Fd(), POLLIN, 0};
        if (::poll(&p, 1, Ms(deadline - Clock::now())) == 0) {
          why = "no reply in time";
          return FrameRead::kTimedOut;
        }
      }
    }
  }

  // Reads what is available; false when nothing came (why set on failure).
  bool ReadSome(Stream& st, std::string& why) {
    bool got = false;
    char buf[16384];
    // No more than one whole frame ahead: a flood stays bounded, and a frame
    // header is checked before much of its body is held.
    while (in_.size() <= kMaxFrame + 4) {
      auto n = st.Read(buf, sizeof buf);
      if (!n) {
        why = tazuerr::Text(n.error());
        return false;
      }
      if (*n == 0) break;
      in_.append(buf, *n);
      got = true;
    }
    return got;
  }

  bool TakeFrame(std::string& frame, std::string& why) {
    if (in_.size() < 4) return false;
    Reader r(std::string_view(in_).substr(0, 4));
    const int32_t len = r.Int();
    if (len < 0 || static_cast<size_t>(len) > kMaxFrame) {
      why = "bad frame length";
      return false;
    }
    if (in_.size() < 4 + static_cast<size_t>(len)) return false;
    frame = in_.substr(4, static_cast<size_t>(len));
    in_.erase(0, 4 + static_cast<size_t>(len));
    return true;
  }

  int Handshake(Stream& st, const Server& s) {
    in_.clear();
    int64_t sid, zxid;
    std::string pw;
    {
      std::lock_guard<std::mutex> g(mu_);
      sid = session_id_;
      zxid = last_zxid_;
      pw = passwd_;
    }
    Writer w;
    w.Int(0);
    w.Long(zxid);
    w.Int(static_cast<int32_t>(opt_.session_timeout.count()));
    w.Long(sid);
    w.Buffer(pw);
    w.Bool(false);
    Writer f;
    f.Int(static_cast<int32_t>(w.bytes().size()));
    f.bytes().append(w.bytes());
    // A resume is timed against the time-out granted last, a new session
    // against the one asked for.
    const auto deadline = Clock::now() + opt_.dial_timeout + session_;
    std::string why, frame;
    if (!WriteAll(st, f.bytes(), deadline, why)) {
      Diag("zk: session handshake with " + Addr(s) + " failed: " + why);
      return kConnectionLoss;
    }
    if (const FrameRead got = ReadFrame(st, deadline, frame, why); got != FrameRead::kFrame) {
      Diag("zk: session handshake with " + Addr(s) + " failed: " + why);
      // Ended before one byte of an answer: the server closed it. A slow
      // server (no answer in time) is not counted.
      const bool resume = sid != 0 || zxid != 0;
      return got == FrameRead::kFailed && in_.empty() && resume ? kResumeClosed : kConnectionLoss;
    }
    Reader r(frame);
    r.Int();  // protocol version
    const int32_t timeout = r.Int();
    const int64_t new_sid = r.Long();
    std::string new_pw = r.Buffer();
    if (!r.ok()) {
      Diag("zk: bad session reply from " + Addr(s));
      return kProtocol;
    }
    // No time-out means no session: the one we asked to resume is gone, or
    // the server gives none at all.
    if (timeout <= 0) {
      if (sid != 0) return kSessionExpired;
      Diag("zk: " + Addr(s) + " refused the session (time-out " + std::to_string(timeout) + " ms)");
      return kConnectionLoss;
    }
    std::lock_guard<std::mutex> g(mu_);
    session_id_ = new_sid;
    passwd_ = std::move(new_pw);
    // The ensemble keeps the session for the time-out it granted (often
    // more than asked: at least two ticks), so silence and pings are timed
    // against that, as ZooKeeper's own clients do.
    const milliseconds granted(timeout);
    session_ = std::min(granted, kLongestSession);
    resume_span_ = granted;
    state_ = State::kConnected;
    ever_connected_ = true;
    char line[200];
    std::snprintf(line, sizeof line, "zk: connected to %s, session 0x%" PRIx64 ", timeout %d ms (requested %lld ms)",
                  Addr(s).c_str(), new_sid, timeout, static_cast<long long>(opt_.session_timeout.count()));
    Diag(line);
    return kOk;
  }

  // The next request id: positive, wrapping past the largest int32 to 1 (the
  // negative ids are the protocol's own), never one still in flight.
  int32_t NextXid() {
    int32_t xid;
    do {
      xid = next_xid_;
      next_xid_ = next_xid_ == INT32_MAX ? 1 : next_xid_ + 1;
    } while (in_flight_.contains(xid));
    return xid;
  }

  // The next time a request in flight needs the I/O thread: its caller's
  // deadline, or the end of its silence limit; max() when none.
  Clock::time_point NextDeadline(milliseconds silence) const {
    auto due = Clock::time_point::max();
    auto one = [&](const ReqPtr& r) {
      if (!r->taken) due = std::min(due, r->deadline);
      due = std::min(due, r->sent + silence);
    };
    for (const auto& [xid, r] : in_flight_) one(r);
    for (const auto& r : auth_in_flight_) {
      if (r) one(r);
    }
    return due;
  }

  // Fails the requests in flight whose deadline passed; they stay in
  // flight, so a late reply is still matched. True when one of them has
  // gone unanswered for the silence limit since it went out on this
  // connection: only that blames the connection, never a request's age
  // from before it was sent (queued while no server was connected).
  bool FailOverdue(Clock::time_point now, milliseconds silence) {
    bool dead = false;
    auto one = [&](const ReqPtr& r) {
      if (r->deadline <= now) Finish(r, kOperationTimeout);
      if (now - r->sent >= silence) dead = true;
    };
    for (const auto& [xid, r] : in_flight_) one(r);
    // Credentials stay in their queue: their replies come back in order.
    for (const auto& r : auth_in_flight_) {
      if (r) one(r);
    }
    return dead;
  }

  // Runs one connection until it ends; returns the code its requests in
  // flight fail with (kConnectionClosed, kProtocol, or kClosing).
  int32_t Serve(Stream& st, const Server& s) {
    const milliseconds recv_timeout = session_ * 2 / 3;
    const milliseconds ping_every = recv_timeout / 2;
    std::string out;
    // Credentials and watches first: the server handles requests in order.
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [scheme, auth] : auths_) {
        Writer w;
        w.Int(0);
        w.String(scheme);
        w.Buffer(auth);
        out += Frame(internal::kXidAuth, internal::kOpAuth, w.bytes());
        auth_in_flight_.push_back(nullptr);
      }
      if (!data_watches_.empty() || !exist_watches_.empty()) {
        Writer w;
        w.Long(last_zxid_);
        std::vector<std::string> data, exist;
        for (auto& [p, l] : data_watches_) data.push_back(p);
        for (auto& [p, l] : exist_watches_) exist.push_back(p);
        w.Strings(data);
        w.Strings(exist);
        w.Strings({});
        out += Frame(internal::kXidSetWatches, internal::kOpSetWatches, w.bytes());
      }
    }
    auto last_recv = Clock::now();
    auto last_send = Clock::now();
    std::string why;
    while (true) {
      std::deque<ReqPtr> batch;
      bool closing;
      {
        std::lock_guard<std::mutex> g(mu_);
        closing = closing_;
        if (!closing) batch.swap(queue_);
      }
      if (closing) {
        SendClose(st, out);
        return kClosing;
      }
      for (auto& r : batch) {
        if (r->taken) continue;  // its caller stopped waiting
        r->sent = Clock::now();
        if (r->op == internal::kOpAuth) {
          out += Frame(internal::kXidAuth, r->op, r->body);
          auth_in_flight_.push_back(r);
        } else {
          const int32_t xid = NextXid();
          out += Frame(xid, r->op, r->body);
          in_flight_[xid] = r;
        }
      }
      auto now = Clock::now();
      if (out.empty() && now - last_send >= ping_every) {
        out += Frame(internal::kXidPing, internal::kOpPing, {});
      }
      while (!out.empty()) {
        auto n = st.Write(out.data(), out.size());
        if (!n) {
          Diag("zk: connection to " + Addr(s) + " lost: " + tazuerr::Text(n.error()));
          return kConnectionClosed;
        }
        if (*n == 0) break;
        out.erase(0, *n);
        last_send = Clock::now();
      }
      now = Clock::now();
      // With bytes still to write, poll for writability; a ping is only due
      // on an idle connection.
      int wait = Ms(last_recv + recv_timeout - now);
      if (out.empty()) wait = std::min(wait, Ms(last_send + ping_every - now));
      const auto due = NextDeadline(recv_timeout);
      if (due != Clock::time_point::max()) wait = std::min(wait, Ms(due - now));
      if (st.Buffered()) wait = 0;
      pollfd p[2] = {{st.Fd(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}, {wake_fd_, POLLIN, 0}};
      ::poll(p, 2, wait);
      if (p[1].revents & POLLIN) DrainWake();
      if (ReadSome(st, why)) last_recv = Clock::now();
      if (!why.empty()) {
        Diag("zk: connection to " + Addr(s) + " lost: " + why);
        return kConnectionClosed;
      }
      std::string frame;
      while (TakeFrame(frame, why)) {
        if (!HandleFrame(frame, s)) return kProtocol;
      }
      if (!why.empty()) {
        Diag("zk: " + why + " from " + Addr(s) + "; dropping the connection");
        return kProtocol;
      }
      if (FailOverdue(Clock::now(), recv_timeout)) {
        Diag("zk: no reply from " + Addr(s) + " to a request in " + std::to_string(recv_timeout.count()) +
             " ms; dropping the connection");
        return kConnectionClosed;
      }
      if (Clock::now() - last_recv > recv_timeout) {
        Diag("zk: no reply from " + Addr(s) + " in " + std::to_string(recv_timeout.count()) + " ms; reconnecting");
        return kConnectionClosed;
      }
    }
  }

  // Best effort: tell the server the session ends, wait briefly for its reply.
  void SendClose(Stream& st, std::string& out) {
    const int32_t xid = NextXid();
    out += Frame(xid, internal::kOpClose, {});
    const auto deadline = Clock::now() + milliseconds(1000);
    std::string why, frame;
    if (!WriteAll(st, out, deadline, why)) return;
    while (ReadFrame(st, deadline, frame, why) == FrameRead::kFrame) {
      Reader r(frame);
      if (r.Int() == xid) return;
      (void)HandleFrame(frame, Server{});  // replies still arriving for requests in flight
    }
  }

  // Handles one reply or event; false (with the reason logged) on a protocol
  // error: a frame that does not parse, or a reply to no request sent.
  bool HandleFrame(const std::string& frame, const Server& s) {
    Reader r(frame);
    const int32_t xid = r.Int();
    const int64_t zxid = r.Long();
    const int32_t err = r.Int();
    if (!r.ok()) {
      Diag("zk: bad reply from " + Addr(s) + "; dropping the connection");
      return false;
    }
    if (zxid > 0) {
      std::lock_guard<std::mutex> g(mu_);
      last_zxid_ = zxid;
    }
    const std::string body = frame.substr(16);
    switch (xid) {
      case internal::kXidPing: return true;
      case internal::kXidSetWatches:
        if (err != kOk) Diag("zk: setting watches again failed: " + tazuerr::Text(MakeError(err)));
        return true;
      case internal::kXidAuth: {
        if (auth_in_flight_.empty()) return Unmatched(xid, s);
        ReqPtr req = auth_in_flight_.front();
        auth_in_flight_.pop_front();
        if (!req) {
          if (err != kOk) Diag("zk: authentication again failed: " + tazuerr::Text(MakeError(err)));
          return true;
        }
        if (!Take(req)) return true;  // its caller stopped waiting: not kept either
        if (err == kOk) {
          std::lock_guard<std::mutex> g(mu_);
          auths_.emplace_back(req->scheme, req->auth);
        }
        req->done.set_value(Reply{err, {}});
        return true;
      }
      case internal::kXidWatchEvent:
        if (HandleEvent(body)) return true;
        Diag("zk: bad reply from " + Addr(s) + "; dropping the connection");
        return false;
      default: break;
    }
    auto it = in_flight_.find(xid);
    if (it == in_flight_.end()) return Unmatched(xid, s);
    ReqPtr req = it->second;
    in_flight_.erase(it);
    if (!Take(req)) return true;  // its caller stopped waiting; no watch is set for it
    if (req->watch) {
      WatchKind k = WatchKind::kNone;
      if (err == kOk) k = WatchKind::kData;
      else if (err == kNoNode && req->watch_kind == WatchKind::kExists) k = WatchKind::kExists;
      if (k != WatchKind::kNone) {
        std::lock_guard<std::mutex> g(mu_);
        (k == WatchKind::kData ? data_watches_ : exist_watches_)[req->path].push_back(std::move(req->watch));
      }
    }
    req->done.set_value(Reply{err, body});
    return true;
  }

  bool Unmatched(int32_t xid, const Server& s) {
    Diag("zk: reply from " + Addr(s) + " to unknown request xid " + std::to_string(xid) + "; dropping the connection");
    return false;
  }

  bool HandleEvent(const std::string& body) {
    Reader r(body);
    const auto type = static_cast<EventType>(r.Int());
    r.Int();  // state
    std::string path = r.String();
    if (!r.ok()) return false;
    std::vector<Watcher> fire;
    auto take = [&](std::map<std::string, std::vector<Watcher>>& m) {
      auto it = m.find(path);
      if (it == m.end()) return;
      for (auto& w : it->second) fire.push_back(std::move(w));
      m.erase(it);
    };
    {
      std::lock_guard<std::mutex> g(mu_);
      switch (type) {
        case EventType::kNodeCreated: take(exist_watches_); break;
        case EventType::kNodeDataChanged:
        case EventType::kNodeDeleted:
          take(exist_watches_);
          take(data_watches_);
          break;
        default: break;
      }
    }
    for (auto& w : fire) Notify(w, Event{type, path, nullptr});
    return true;
  }

  const std::vector<Server> servers_;
  Options opt_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex close_mu_;  // one Close at a time

  mutable std::mutex mu_;
  bool closing_ = false;                  // guarded by mu_
  State state_ = State::kConnecting;      // guarded by mu_
  std::deque<ReqPtr> queue_;              // guarded by mu_
  int64_t session_id_ = 0;                // guarded by mu_
  std::string passwd_ = std::string(16, '\0');  // guarded by mu_
  int64_t last_zxid_ = 0;                 // guarded by mu_
  std::vector<std::pair<std::string, std::string>> auths_;       // guarded by mu_
  std::map<std::string, std::vector<Watcher>> data_watches_;     // guarded by mu_
  std::map<std::string, std::vector<Watcher>> exist_watches_;    // guarded by mu_

  milliseconds request_timeout_;  // set at construction
  milliseconds pass_bound_{0};    // set at construction
  bool ever_connected_ = false;   // guarded by mu_: a session was made once
  // Where a client opened after this one is to start: the server of the
  // current connection, else the one after the last failed attempt.
  // Written by the I/O thread.
  std::atomic<size_t> next_server_{0};
  std::mt19937_64 jitter_;        // I/O thread only

  // I/O thread only (before Start, the constructor).
  milliseconds session_{1000};  // granted last (asked for before the first session), at most kLongestSession
  // As granted: how long the server keeps the session once the client is
  // gone, and so how long closed resumes are borne before it is given up.
  milliseconds resume_span_{1000};
  std::string in_;
  int32_t next_xid_ = 1;
  std::map<int32_t, ReqPtr> in_flight_;
  std::deque<ReqPtr> auth_in_flight_;  // nullptr: a credential sent again
};

namespace {

ReqPtr NewRequest(int32_t op, std::string body) {
  auto r = std::make_shared<Request>();
  r->op = op;
  r->body = std::move(body);
  return r;
}

tazuerr::Err ProtocolError() { return MakeError(kProtocol); }

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }
void Client::Close() { impl_->Close(); }
State Client::state() const { return impl_->state(); }
int64_t Client::SessionId() const { return impl_->session_id(); }
size_t Client::NextServer() const { return impl_->next_server(); }

tazuerr::Result<std::shared_ptr<Client>> Client::Open(std::vector<Server> servers, Options options) {
  // Every name at once, all within one dial time-out. Only a list none of
  // whose names resolves is refused; the others all stay in the list (a name
  // service down now may answer later), the attempts wait on a lookup still
  // running, and a name that failed is asked again at its next attempt. The
  // answers are left for the first attempts to use; a failure is used up
  // here, so that the name service is asked again instead of the old answer.
  const auto deadline = Clock::now() + options.dial_timeout;
  std::vector<std::shared_ptr<internal::NameLookup>> lookups;
  for (const auto& s : servers) lookups.push_back(internal::NameLookup::Shared(s));
  bool any = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (lookups[i]->Wait(deadline) == internal::NameLookup::Outcome::kFailed) {
      lookups[i]->Use();
      continue;
    }
    any = true;
  }
  if (!any) return std::unexpected(MakeError(kBadServerList));
  auto impl = std::make_shared<Impl>(std::move(servers), std::move(options));
  impl->Start();
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

tazuerr::Err Client::AddAuth(std::string_view scheme, std::string_view auth) {
  Writer w;
  w.Int(0);
  w.String(scheme);
  w.Buffer(auth);
  auto req = NewRequest(internal::kOpAuth, std::move(w.bytes()));
  req->scheme = std::string(scheme);
  req->auth = std::string(auth);
  return MakeError(impl_->Call(req).err);
}

tazuerr::Result<std::string> Client::Create(std::string_view path, std::string_view data, int32_t flags,
                                            const std::vector<ACL>& acl) {
  Writer w;
  w.String(path);
  w.Buffer(data);
  w.Acls(acl);
  w.Int(flags);
  Reply rep = impl_->Call(NewRequest(internal::kOpCreate, std::move(w.bytes())));
  if (rep.err != kOk) return std::unexpected(MakeError(rep.err));
  Reader r(rep.body);
  std::string created = r.String();
  if (!r.ok()) return std::unexpected(ProtocolError());
  return created;
}

tazuerr::Result<ExistsResult> Client::Exists(std::string_view path, Watcher watch) {
  Writer w;
  w.String(path);
  w.Bool(watch != nullptr);
  auto req = NewRequest(internal::kOpExists, std::move(w.bytes()));
  if (watch) {
    req->watch = std::move(watch);
    req->watch_kind = WatchKind::kExists;
    req->path = std::string(path);
  }
  Reply rep = impl_->Call(req);
  if (rep.err == kNoNode) return ExistsResult{};
  if (rep.err != kOk) return std::unexpected(MakeError(rep.err));
  Reader r(rep.body);
  ExistsResult out{true, r.ReadStat()};
  if (!r.ok()) return std::unexpected(ProtocolError());
  return out;
}

tazuerr::Result<GetResult> Client::Get(std::string_view path, Watcher watch) {
  Writer w;
  w.String(path);
  w.Bool(watch != nullptr);
  auto req = NewRequest(internal::kOpGetData, std::move(w.bytes()));
  if (watch) {
    req->watch = std::move(watch);
    req->watch_kind = WatchKind::kData;
    req->path = std::string(path);
  }
  Reply rep = impl_->Call(req);
  if (rep.err != kOk) return std::unexpected(MakeError(rep.err));
  Reader r(rep.body);
  GetResult out;
  out.data = r.Buffer();
  out.stat = r.ReadStat();
  if (!r.ok()) return std::unexpected(ProtocolError());
  return out;
}

tazuerr::Result<Stat> Client::Set(std::string_view path, std::string_view data, int32_t version) {
  Writer w;
  w.String(path);
  w.Buffer(data);
  w.Int(version);
  Reply rep = impl_->Call(NewRequest(internal::kOpSetData, std::move(w.bytes())));
  if (rep.err != kOk) return std::unexpected(MakeError(rep.err));
  Reader r(rep.body);
  Stat st = r.ReadStat();
  if (!r.ok()) return std::unexpected(ProtocolError());
  return st;
}

tazuerr::Err Client::Delete(std::string_view path, int32_t version) {
  Writer w;
  w.String(path);
  w.Int(version);
  return MakeError(impl_->Call(NewRequest(internal::kOpDelete, std::move(w.bytes()))).err);
}

tazuerr::Result<std::vector<std::string>> Client::Children(std::string_view path) {
  Writer w;
  w.String(path);
  w.Bool(false);
  Reply rep = impl_->Call(NewRequest(internal::kOpGetChildren, std::move(w.bytes())));
  if (rep.err != kOk) return std::unexpected(MakeError(rep.err));
  Reader r(rep.body);
  auto out = r.Strings();
  if (!r.ok()) return std::unexpected(ProtocolError());
  return out;
}

tazuerr::Result<std::vector<ACL>> Client::GetACL(std::string_view path) {
  Writer w;
  w.String(path);
  Reply rep = impl_->Call(NewRequest(internal::kOpGetACL, std::move(w.bytes())));
  if (rep.err != kOk) return std::unexpected(MakeError(rep.err));
  Reader r(rep.body);
  auto out = r.Acls();
  if (!r.ok()) return std::unexpected(ProtocolError());
  return out;
}

}  // namespace zk
