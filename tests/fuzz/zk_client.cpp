// The ZooKeeper client fed a scripted server: the input is the byte stream
// the "server" sends, cut into chunks. A chunk is handed to the client after
// it has written once more (its session request, then each request frame),
// or after it has polled a while without writing. The client runs one
// request of each kind against the script, until the script ends, and closes. No script may crash
// the client or keep a request waiting once the script has ended.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "shared/zk/zk.h"

namespace {

class ScriptStream final : public zk::Stream {
 public:
  ScriptStream(std::deque<std::string> chunks, std::shared_ptr<std::atomic<bool>> ended)
      : chunks_(std::move(chunks)), ended_(std::move(ended)) {
    // A pipe with one byte in it that nobody reads: always readable, so the
    // client's poll never sleeps on a script.
    if (::pipe(fds_) == 0) {
      (void)!::write(fds_[1], "x", 1);
    }
  }
  // The client dropped the connection (or the script ended).
  ~ScriptStream() override {
    ended_->store(true);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Fd() const override { return fds_[0]; }
  tazuerr::Result<size_t> Read(char* buf, size_t n) override {
    if (chunks_.empty()) {
      ended_->store(true);
      return std::unexpected(tazuerr::Plain("EOF"));
    }
    if (writes_ <= released_ && idle_reads_++ < 64) return 0;
    idle_reads_ = 0;
    std::string& c = chunks_.front();
    const size_t k = std::min(n, c.size());
    c.copy(buf, k);
    c.erase(0, k);
    if (c.empty()) {
      chunks_.pop_front();
      ++released_;
    }
    return k;
  }
  tazuerr::Result<size_t> Write(const char*, size_t n) override {
    ++writes_;
    return n;
  }

 private:
  std::deque<std::string> chunks_;
  std::shared_ptr<std::atomic<bool>> ended_;
  int fds_[2] = {-1, -1};
  size_t writes_ = 0;
  size_t released_ = 0;
  int idle_reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::deque<std::string> chunks;
  while (in.remaining_bytes() > 0) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 1024);
    chunks.push_back(in.ConsumeBytesAsString(n));
  }
  auto script = std::make_shared<std::deque<std::string>>(std::move(chunks));
  auto dialed = std::make_shared<bool>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);

  zk::Options opt;
  opt.session_timeout = std::chrono::milliseconds(400);
  opt.dial_timeout = std::chrono::milliseconds(100);
  opt.retry_wait = std::chrono::milliseconds(5);
  // A script that leaves a request unanswered costs its request time-out.
  opt.request_timeout = std::chrono::milliseconds(50);
  opt.diag = [](std::string_view) {};
  opt.dialer = [script, dialed, ended](const zk::Server&, std::chrono::milliseconds)
      -> tazuerr::Result<std::unique_ptr<zk::Stream>> {
    if (*dialed) return std::unexpected(tazuerr::Plain("connection refused"));
    *dialed = true;
    return std::make_unique<ScriptStream>(std::move(*script), ended);
  };
  auto client = zk::Client::Open({zk::Server{"127.0.0.1", 2181}}, std::move(opt));
  if (!client) return 0;
  zk::Client& c = **client;
  auto ignore = [](const zk::Event&) {};
  // Once the script has ended or the client dropped it, further requests
  // only meet a refused dial.
  auto more = [&] { return !ended->load(); };
  if (more()) (void)c.AddAuth("digest", "user:password");
  if (more()) (void)c.Get("/a", ignore);
  if (more()) (void)c.Exists("/b", ignore);
  if (more()) (void)c.Children("/");
  if (more()) (void)c.GetACL("/a");
  if (more()) (void)c.Set("/a", "v", -1);
  if (more()) (void)c.Create("/c", "d", zk::kFlagEphemeral, zk::OpenACL());
  if (more()) (void)c.Delete("/c", 0);
  c.Close();
  return 0;
}
