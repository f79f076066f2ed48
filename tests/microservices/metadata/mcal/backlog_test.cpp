// The bound on the events waiting to be sent: a fixed cap, drops counted,
// one warning line a second at most, slots given back when an event ends.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mcal_fixture.h"
#include "microservices/metadata/mcal/internal/backlog.h"

namespace {

using namespace std::chrono_literals;

class NoopEvent final : public task::Task {
 public:
  void Execute(std::vector<std::any>) override {}
  std::string Describe(bool) const override { return "{noop}"; }
};

TEST(EventBacklogTest, FullBacklogDropsAndCountsNewEvents) {
  mcaltest::LogCapture logs;
  (void)clog::ClogInit(clog::Logger{nullptr, "info", ""});
  mcal::detail::EventBacklog b(3);
  std::vector<task::TaskRef> held;
  for (int i = 0; i < 3; ++i) {
    auto t = b.Admit(std::make_shared<NoopEvent>());
    ASSERT_TRUE(t.has_value());
    held.push_back(*t);
  }
  EXPECT_EQ(b.Waiting(), 3);
  const struct {
    const char* name;
    int refused_before;
  } cases[] = {{"first drop warns", 0}, {"second within the second is only counted", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(b.Admit(std::make_shared<NoopEvent>()).has_value());
    EXPECT_EQ(b.Dropped(), static_cast<uint64_t>(c.refused_before + 1));
  }
  EXPECT_EQ(logs.Find("warning", "Event backlog full (3 events waiting to be sent): 1 events dropped so far").size(),
            1u)
      << logs.All();
  EXPECT_EQ(logs.Find("warning", "Event backlog full").size(), 1u) << logs.All();
  // A second later the next drop is warned about again, with the count.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(b.Admit(std::make_shared<NoopEvent>()).has_value());
  EXPECT_EQ(logs.Find("warning", "3 events dropped so far").size(), 1u) << logs.All();

  // An event that ran gives its slot back; one dropped unrun is counted.
  held[0]->Execute({});
  held.erase(held.begin());
  held.erase(held.begin());
  EXPECT_EQ(b.Waiting(), 1);
  EXPECT_EQ(b.Unrun(), 1u);
  EXPECT_TRUE(b.Admit(std::make_shared<NoopEvent>()).has_value());  // released at once
  EXPECT_EQ(b.Unrun(), 2u);
}

TEST(EventBacklogTest, ConcurrentCallersNeverPassTheCap) {
  mcal::detail::EventBacklog b(100);
  std::mutex mu;
  std::vector<task::TaskRef> held;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        auto t = b.Admit(std::make_shared<NoopEvent>());
        if (!t) continue;
        std::lock_guard g(mu);
        held.push_back(*t);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(held.size(), 100u);
  EXPECT_EQ(b.Waiting(), 100);
  EXPECT_EQ(b.Dropped(), 8000u - 100u);
}

}  // namespace
