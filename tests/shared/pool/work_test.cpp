/*
 * Holds FormatDuration to Go's way of writing durations: under one second a single smaller unit,
 * above that zero units are kept (2m0s), fractions lose trailing zeros and the sign leads.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shared/pool/internal/channels.h"

namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, WritesGoDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {2ms, "2ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool::detail::FormatDuration(c.d), c.want) << c.d.count();
  }
}

}  // namespace
