// A name service the test controls, in place of the machine's resolver for
// every zk name lookup while the object lives (numeric addresses never reach
// it). One at a time; the machine's resolver is back once it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>

namespace zktest {

class NameService {
 public:
  enum class Kind {
    kSlow,            // every name is 127.0.0.1, after the delay
    kBlocked,         // no answer until Release, then "no such name"
    kAnswerThenFail,  // 127.0.0.1 for the first call, "no such name" after
    kNoSuchName,      // "no such name" for every name, at once
    kFailThenAnswer,  // "no such name" for the first `failures` calls, 127.0.0.1 after
  };
  explicit NameService(Kind kind, std::chrono::milliseconds delay = std::chrono::milliseconds(0), int failures = 1);
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Lookups asked of it so far.
  int calls() const { return state_->calls.load(); }
  // Lets the blocked lookups answer.
  void Release();

 private:
  struct State {
    Kind kind = Kind::kSlow;
    std::chrono::milliseconds delay{0};
    int failures = 1;
    std::atomic<int> calls{0};
    std::latch gate{1};
    std::once_flag released;
  };
  // Shared with the lookups, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace zktest
