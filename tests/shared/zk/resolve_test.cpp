#include "shared/zk/internal/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zk::internal::NameLookup;

// A name service that answers only after a while (a dead DNS server does not
// answer for seconds); the answer itself is the system's.
zk::internal::LookupFn Slow(milliseconds delay, std::atomic<int>* calls) {
  return [delay, calls](const std::string& host, const std::string& port, const addrinfo& hints,
                        addrinfo** out) {
    ++*calls;
    std::this_thread::sleep_for(delay);
    return ::getaddrinfo(host == "slow.test" ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, out);
  };
}

TEST(NameLookupTest, EndsByTheDeadlineWhateverTheNameService) {
  struct Case {
    const char* name;
    const char* host;
    milliseconds delay;     // of the name service
    milliseconds deadline;  // of the caller
    NameLookup::Outcome want;
    int calls;  // of the name service
  };
  const std::vector<Case> cases = {
      {"numeric address: no name service", "127.0.0.1", milliseconds(5000), milliseconds(100),
       NameLookup::Outcome::kResolved, 0},
      {"numeric IPv6 address", "::1", milliseconds(5000), milliseconds(100), NameLookup::Outcome::kResolved,
       0},
      {"quick name service", "slow.test", milliseconds(0), milliseconds(2000),
       NameLookup::Outcome::kResolved, 1},
      {"name service slower than the deadline", "slow.test", milliseconds(1500), milliseconds(200),
       NameLookup::Outcome::kTimedOut, 1},
      {"name that does not resolve", "no-such-host.invalid", milliseconds(0), milliseconds(2000),
       NameLookup::Outcome::kFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    const auto start = Clock::now();
    auto l = NameLookup::Start(zk::Server{c.host, 2181}, Slow(c.delay, &calls));
    EXPECT_EQ(l->Wait(start + c.deadline), c.want) << l->ErrorText();
    EXPECT_LE(Clock::now() - start, c.deadline + milliseconds(500));
    if (c.want == NameLookup::Outcome::kResolved) {
      ASSERT_NE(l->addresses(), nullptr);
    } else {
      EXPECT_EQ(l->ErrorText().rfind(std::string("zk: resolve ") + c.host + ": ", 0), 0u) << l->ErrorText();
    }
    // A lookup left behind still ends, and a later wait sees its answer.
    EXPECT_NE(l->Wait(Clock::now() + c.delay + milliseconds(5000)), NameLookup::Outcome::kTimedOut);
    EXPECT_EQ(calls.load(), c.calls);
  }
}

TEST(NameLookupTest, AbandonedLookupOutlivesItsCaller) {
  std::atomic<int> calls{0};
  {
    auto l = NameLookup::Start(zk::Server{"slow.test", 2181}, Slow(milliseconds(300), &calls));
    EXPECT_EQ(l->Wait(Clock::now() + milliseconds(10)), NameLookup::Outcome::kTimedOut);
  }  // the caller's reference is gone; the lookup thread holds the last one
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
