// The ZooKeeper client fed scripted servers. One client lives for the whole
// run; its dialer hands each input a new connection whose "server" sends the
// input's script, cut into chunks. A chunk is handed to the client after it
// has written once more (its session request, a request frame, a ping), or
// after it has polled a while without writing. Meanwhile the input's
// requests go out from a few caller threads, each request once the script
// has reached its chosen chunk, so requests overlap each other and the
// replies. No script may crash the client, and once a script has ended every
// request made during it must end too: those in flight when the connection
// drops, and the queued ones with the failed attempt that follows. The
// request time-out is far longer than that bound, so the caller's own
// deadline cannot be what ends them.
//
// Input: from the back, the number of requests and three bytes each (the
// kind, watch flag and caller thread; the path; the chunk to wait for), then
// two-byte chunk lengths; from the front, the chunks' bytes.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "shared/zk/zk.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far beyond any bound below: a request that only its own deadline ends
// shows up as a request outliving its script.
constexpr milliseconds kRequestTimeout{30000};
// How long the client may take to let go of a script that has ended, and
// its requests to end after that (generous for a loaded sanitizer build).
constexpr milliseconds kEndBound{5000};
// Watches pile up in a long-lived client; past this many it is made anew.
constexpr long kMaxWatches = 512;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "zk_client: %s\n", what);
  std::abort();
}

// The state of the current input's script, shared by the harness, the
// dialer (on the client's I/O thread) and the stream.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chunks;  // guarded by mu until the stream takes them
  bool offered = false;            // guarded by mu: waiting for the dialer
  bool over = false;               // guarded by mu: the stream is gone
  size_t released = 0;             // guarded by mu: chunks handed to the client
};

// Reads a big-endian int32 at off of s.
int32_t Int32At(std::string_view s, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return static_cast<int32_t>(v);
}

// The server's side of one connection. The client numbers its requests on
// from the inputs before, so a reply's xid from 1 to 64 in the script names
// the client's n-th request on this connection and is rewritten to its
// real xid just before it is handed out; other xids go as they are.
class ScriptStream final : public zk::Stream {
 public:
  explicit ScriptStream(std::shared_ptr<Script> s) : s_(std::move(s)) {
    for (auto& c : s_->chunks) {
      script_ += c;
      ends_.push_back(script_.size());
    }
    s_->chunks.clear();
    // The xid of every frame after the session reply, as far as the
    // lengths hold together.
    size_t off = 0;
    for (bool first = true; off + 4 <= script_.size(); first = false) {
      const int32_t len = Int32At(script_, off);
      if (len < 0) break;
      if (!first && off + 8 <= script_.size()) xids_at_.push_back(off + 4);
      off += 4 + static_cast<size_t>(len);
    }
    // A pipe with one byte in it that nobody reads: always readable, so the
    // client's poll never sleeps on a script.
    if (::pipe2(fds_, O_CLOEXEC) == 0) {
      (void)!::write(fds_[1], "x", 1);
    }
  }
  ~ScriptStream() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
    std::lock_guard<std::mutex> g(s_->mu);
    s_->over = true;
    s_->cv.notify_all();
  }
  int Fd() const override { return fds_[0]; }
  tazuerr::Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == ends_.size()) return std::unexpected(tazuerr::Plain("EOF"));
    if (writes_ <= next_ && idle_reads_++ < 64) return 0;
    idle_reads_ = 0;
    const size_t k = std::min(n, ends_[next_] - pos_);
    while (!xids_at_.empty() && xids_at_.front() < pos_ + k) {
      Translate(xids_at_.front());
      xids_at_.pop_front();
    }
    script_.copy(buf, k, pos_);
    pos_ += k;
    if (pos_ == ends_[next_]) {
      ++next_;
      std::lock_guard<std::mutex> g(s_->mu);
      s_->released = next_;
      s_->cv.notify_all();
    }
    return k;
  }
  // Takes everything; notes the xids of the requests (the client writes
  // whole frames, the session request first).
  tazuerr::Result<size_t> Write(const char* buf, size_t n) override {
    const std::string_view out(buf, n);
    for (size_t off = 0; off + 12 <= n; off += 4 + static_cast<size_t>(Int32At(out, off))) {
      if (writes_ == 0 || Int32At(out, off) < 8) break;
      const int32_t xid = Int32At(out, off + 4);
      if (xid > 0) sent_.push_back(xid);
    }
    ++writes_;
    return n;
  }

 private:
  void Translate(size_t at) {
    if (at < pos_) return;  // already handed out
    const int32_t n = Int32At(script_, at);
    if (n < 1 || n > 64 || static_cast<size_t>(n) > sent_.size()) return;
    const uint32_t x = static_cast<uint32_t>(sent_[static_cast<size_t>(n) - 1]);
    for (size_t i = 0; i < 4; ++i) script_[at + i] = static_cast<char>(x >> (24 - 8 * i));
  }

  std::shared_ptr<Script> s_;
  // I/O thread only, once the dialer returned the stream.
  std::string script_;
  std::vector<size_t> ends_;    // where each chunk ends in script_
  std::deque<size_t> xids_at_;  // offsets of the reply xids not yet handed out
  std::vector<int32_t> sent_;   // the request xids written, in order
  size_t pos_ = 0;              // the next byte to hand out
  size_t next_ = 0;             // the chunk pos_ is in
  int fds_[2] = {-1, -1};
  size_t writes_ = 0;
  int idle_reads_ = 0;
};

// A few caller threads, each running its requests in order.
class Callers {
 public:
  static constexpr size_t kThreads = 4;
  Callers() {
    for (auto& w : workers_) w.thread = std::thread([&w] { w.Run(); });
  }
  void Add(size_t worker, std::function<void()> call) {
    Worker& w = workers_[worker % kThreads];
    std::lock_guard<std::mutex> g(w.mu);
    w.calls.push_back(std::move(call));
    w.busy = true;
    w.cv.notify_all();
  }
  // True when every thread has run out of requests by the deadline.
  bool WaitIdle(Clock::time_point deadline) {
    for (auto& w : workers_) {
      std::unique_lock<std::mutex> g(w.mu);
      if (!w.cv.wait_until(g, deadline, [&w] { return !w.busy; })) return false;
    }
    return true;
  }

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> calls;  // guarded by mu
    bool busy = false;                        // guarded by mu: a call queued or running
    std::thread thread;
    void Run() {
      std::unique_lock<std::mutex> g(mu);
      while (true) {
        cv.wait(g, [this] { return !calls.empty(); });
        auto call = std::move(calls.front());
        calls.pop_front();
        g.unlock();
        call();
        g.lock();
        if (calls.empty()) {
          busy = false;
          cv.notify_all();
        }
      }
    }
  };
  // The threads run for the whole process (libFuzzer ends it with exit()).
  std::array<Worker, kThreads> workers_;
};

// One request of an input.
struct Op {
  uint8_t kind;   // low 3 bits: the operation; bit 3: with a watch; bits 4-5: caller thread
  uint8_t path;   // index into kPaths
  uint8_t after;  // issued once this many chunks were handed out
};
constexpr const char* kPaths[] = {"/a", "/b", "/a/c", "/"};

// The client and the dialer's side of the scripts.
class Harness {
 public:
  Harness() { Open(); }

  void RunOne(std::vector<Op> ops, std::vector<std::string> chunks) {
    auto s = std::make_shared<Script>();
    s->chunks = std::move(chunks);
    s->offered = true;
    {
      std::lock_guard<std::mutex> g(mu_);
      current_ = s;
      cv_.notify_all();
    }
    for (const Op& op : ops) {
      {
        std::unique_lock<std::mutex> g(s->mu);
        s->cv.wait_for(g, milliseconds(50), [&] { return s->over || s->released >= op.after; });
      }
      Issue(op);
    }
    {
      std::unique_lock<std::mutex> g(s->mu);
      if (!s->cv.wait_for(g, kEndBound, [&] { return s->over; })) Fail("the client never let go of the script");
    }
    // The script has ended: what is in flight has failed with the
    // connection; the attempt after it fails what is queued. A request
    // queued after that waits for the next attempt, so every attempt is
    // refused at once until the callers are done.
    SetRefusing(true);
    if (!callers_.WaitIdle(Clock::now() + kEndBound)) Fail("a request outlived its script");
    SetRefusing(false);
    {
      std::lock_guard<std::mutex> g(mu_);
      current_.reset();
    }
    if (watches_.use_count() - 1 > kMaxWatches) {
      Close();
      Open();
    }
  }

 private:
  void Open() {
    zk::Options opt;
    opt.session_timeout = milliseconds(400);
    opt.dial_timeout = milliseconds(100);
    opt.retry_wait = milliseconds(0);
    opt.backoff_cap = milliseconds(0);  // the next input's connection at once
    opt.request_timeout = kRequestTimeout;
    opt.diag = [](std::string_view) {};
    opt.dialer = [this](const zk::Server&, milliseconds timeout) { return Dial(timeout); };
    auto c = zk::Client::Open({zk::Server{"127.0.0.1", 2181}}, std::move(opt));
    if (!c) Fail("the client did not open");
    client_ = *c;
    closing_ = false;
  }

  void SetRefusing(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    refusing_ = on;
    cv_.notify_all();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    client_->Close();
    client_.reset();
  }

  // On the client's I/O thread: the current script's connection once; while
  // the harness refuses, a refusal at once; else a wait for the next script.
  tazuerr::Result<std::unique_ptr<zk::Stream>> Dial(milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, timeout, [&] { return closing_ || refusing_ || OfferedLocked(); });
    if (!closing_ && !refusing_ && OfferedLocked()) {
      std::shared_ptr<Script> s = current_;
      std::lock_guard<std::mutex> sg(s->mu);
      s->offered = false;
      return std::unique_ptr<zk::Stream>(std::make_unique<ScriptStream>(s));
    }
    // Refusals are paced a little, so that the I/O thread does not starve
    // the callers of the locks they need.
    if (refusing_) cv_.wait_for(g, std::chrono::microseconds(200), [&] { return closing_ || !refusing_; });
    return std::unexpected(tazuerr::Plain("connection refused"));
  }
  bool OfferedLocked() {
    if (!current_) return false;
    std::lock_guard<std::mutex> g(current_->mu);
    return current_->offered;
  }

  void Issue(const Op& op) {
    std::shared_ptr<zk::Client> c = client_;
    const std::string path = kPaths[op.path % std::size(kPaths)];
    zk::Watcher watch;
    if (op.kind & 8) {
      watch = [token = watches_](const zk::Event&) {};
    }
    callers_.Add(op.kind >> 4, [c, path, watch, kind = op.kind & 7] {
      int32_t code = zk::kOk;
      auto note = [&code](const auto& r) {
        if (!r) code = zk::CodeOf(r.error());
      };
      switch (kind) {
        case 0: code = zk::CodeOf(c->AddAuth("digest", "user:password")); break;
        case 1: note(c->Get(path, watch)); break;
        case 2: note(c->Exists(path, watch)); break;
        case 3: note(c->Children(path)); break;
        case 4: note(c->GetACL(path)); break;
        case 5: note(c->Set(path, "v", -1)); break;
        case 6: note(c->Create(path, "d", zk::kFlagEphemeral, zk::OpenACL())); break;
        default: code = zk::CodeOf(c->Delete(path, 0)); break;
      }
      if (code == zk::kOperationTimeout) Fail("a request ended by its own deadline");
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Script> current_;  // guarded by mu_
  bool refusing_ = false;             // guarded by mu_: refuse every attempt at once
  bool closing_ = false;             // guarded by mu_
  std::shared_ptr<zk::Client> client_;
  std::shared_ptr<int> watches_ = std::make_shared<int>(0);  // one copy per watch held
  Callers callers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();  // lives for the whole run
  FuzzedDataProvider in(data, size);
  std::vector<Op> ops(in.ConsumeIntegralInRange<size_t>(0, 16));
  for (Op& op : ops) {
    op.kind = in.ConsumeIntegral<uint8_t>();
    op.path = in.ConsumeIntegral<uint8_t>();
    op.after = in.ConsumeIntegral<uint8_t>();
  }
  std::vector<std::string> chunks;
  while (in.remaining_bytes() > 0) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 1024);
    chunks.push_back(in.ConsumeBytesAsString(n));
  }
  harness->RunOne(std::move(ops), std::move(chunks));
  return 0;
}
