// A scripted ZooKeeper server for client tests: a plain TCP listener on
// 127.0.0.1 (a port found free at run time) that speaks enough of the wire
// protocol to serve the client, and misbehaves as the test's script says.
// The script can change while clients are connected; each connection reads it
// afresh for every frame it answers.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zktest {

struct FakeScript {
  // The answer to the session request.
  enum class Handshake {
    kReply,   // a session with the time-out below
    kSilent,  // read it, answer nothing
    kClose,   // close the connection at once
  };
  // What happens to requests once the session is up.
  enum class Requests {
    kAnswer,     // answer every request and ping
    kSilent,     // answer nothing, pings included
    kPingsOnly,  // answer pings and credentials, never a request
    kUnmatched,  // answer each request with an xid nobody sent
    kOversized,  // answer each request with a frame longer than any limit
    kNegative,   // answer each request with a negative frame length
    kClose,      // close the connection at the first request
  };
  Handshake handshake = Handshake::kReply;
  int32_t timeout_ms = 4000;  // the session time-out the server hands out
  // As ZooKeeper does with a client that has seen later transactions than
  // its own last: a handshake whose last zxid seen is above this is closed
  // unanswered (at most close_limit of them; then they are answered). Below
  // 0, every handshake is closed, as a server does while it loads its data
  // or elects a leader.
  int64_t close_above_zxid = INT64_MAX;
  int close_limit = INT_MAX;
  int64_t zxid = 1;  // the zxid of every reply
  Requests requests = Requests::kAnswer;
  size_t data_size = 1;       // bytes of data a read returns
  uint32_t frame_length = 0;  // kOversized: the length written; 0: the client's limit + 1
};

class FakeZk {
 public:
  // Null with why set when no port can be bound.
  static std::unique_ptr<FakeZk> Start(FakeScript script, std::string* why);
  ~FakeZk();  // closes every connection and joins the threads
  FakeZk(const FakeZk&) = delete;
  FakeZk& operator=(const FakeZk&) = delete;

  int port() const { return port_; }
  void SetScript(FakeScript script);
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // The xids of the requests seen (neither pings nor credentials), in order.
  std::vector<int32_t> xids() const;
  // Every session handshake seen, in order. A non-zero session id asks to
  // resume that session, and the server grants it under the same id.
  struct Hello {
    int64_t session = 0;
    int64_t last_zxid = 0;
    bool closed = false;  // closed unanswered for its last zxid
    std::chrono::steady_clock::time_point at;  // when it was read
  };
  std::vector<Hello> handshakes() const;
  // Closes every connection open now; the script stays.
  void Drop() { drops_.fetch_add(1); }

 private:
  FakeZk() = default;
  FakeScript Script() const;
  // Records the handshake; true when the script closes it unanswered.
  bool CloseHandshake(const FakeScript& s, const Hello& h);
  void Accept();
  void Serve(int fd, int64_t session);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> drops_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  FakeScript script_;                  // guarded by mu_
  int closed_ = 0;                     // handshakes closed under script_; guarded by mu_
  std::vector<int32_t> xids_;          // guarded by mu_
  std::vector<Hello> hellos_;          // guarded by mu_
  std::vector<std::thread> handlers_;  // guarded by mu_
};

}  // namespace zktest
