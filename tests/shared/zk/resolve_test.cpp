#include "shared/zk/internal/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zk::internal::NameLookup;

// A name service that answers only after a while (a dead DNS server does not
// answer for seconds): "slow.test" is 127.0.0.1, every other name is unknown.
// The machine's own name service is never asked.
zk::internal::LookupFn Slow(milliseconds delay, std::atomic<int>* calls) {
  return [delay, calls](const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** out) {
    ++*calls;
    std::this_thread::sleep_for(delay);
    if (host != "slow.test") return EAI_NONAME;
    addrinfo h = hints;
    h.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo("127.0.0.1", port.c_str(), &h, out);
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
      {"numeric IPv6 address", "::1", milliseconds(5000), milliseconds(100), NameLookup::Outcome::kResolved, 0},
      {"quick name service", "slow.test", milliseconds(0), milliseconds(2000), NameLookup::Outcome::kResolved, 1},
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
  auto gate = std::make_shared<std::latch>(1);
  std::atomic<int> calls{0};
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto slow = Slow(milliseconds(0), &calls);
  std::weak_ptr<NameLookup> left;
  {
    auto l = NameLookup::Start(zk::Server{"slow.test", 2181},
                               [slow, gate, answered](const std::string& host, const std::string& port,
                                                      const addrinfo& hints, addrinfo** out) {
                                 gate->wait();
                                 const int rc = slow(host, port, hints, out);
                                 *answered = true;
                                 return rc;
                               });
    EXPECT_EQ(l->Wait(Clock::now() + milliseconds(10)), NameLookup::Outcome::kTimedOut);
    left = l;
  }  // the caller's reference is gone; the lookup thread holds the last one
  EXPECT_FALSE(left.expired());
  gate->count_down();  // the name service answers now, with nobody waiting
  // The thread hands its answer to the lookup and frees it (under ASan a
  // use after free here is a failure).
  const auto until = Clock::now() + milliseconds(2000);
  while (!left.expired() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(answered->load());
  EXPECT_TRUE(left.expired());
  EXPECT_EQ(calls.load(), 1);
}

// Connection attempts share one lookup per name and port: a second attempt
// waits on the running one, an answer nobody used serves the next attempt,
// and once used the next attempt asks again.
TEST(NameLookupTest, SharedLookupsOnePerNameInFlight) {
  auto gate = std::make_shared<std::latch>(1);
  std::atomic<int> calls{0};
  auto slow = Slow(milliseconds(0), &calls);
  zk::internal::SetNameServiceForTesting(
      [gate, slow](const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** out) {
        gate->wait();
        return slow(host, port, hints, out);
      });
  const zk::Server name{"slow.test", 2281};
  auto first = NameLookup::Shared(name);
  EXPECT_EQ(first->Wait(Clock::now() + milliseconds(20)), NameLookup::Outcome::kTimedOut);
  EXPECT_EQ(NameLookup::Shared(name), first) << "a second lookup while one runs";
  EXPECT_NE(NameLookup::Shared(zk::Server{"slow.test", 2282}), first) << "another port is another lookup";
  gate->count_down();
  // Answered after its callers gave up: the next attempt gets that answer.
  std::this_thread::sleep_for(milliseconds(50));
  auto next = NameLookup::Shared(name);
  EXPECT_EQ(next, first);
  EXPECT_EQ(next->Wait(Clock::now()), NameLookup::Outcome::kResolved);
  next->Use();
  auto fresh = NameLookup::Shared(name);
  EXPECT_NE(fresh, first) << "a used answer is asked for again";
  EXPECT_EQ(fresh->Wait(Clock::now() + milliseconds(2000)), NameLookup::Outcome::kResolved);
  EXPECT_EQ(calls.load(), 3);  // the first, the other port, the fresh one
  zk::internal::SetNameServiceForTesting(nullptr);
}

}  // namespace
