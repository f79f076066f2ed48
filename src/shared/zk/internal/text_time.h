// Small pieces the client and the dialers share: a server's address text
// and the poll(2) time-out left until a point in time.
#pragma once

#include <chrono>
#include <string>

#include "shared/zk/zk.h"

namespace zk::internal {

using Clock = std::chrono::steady_clock;

// "host:port", as diagnostics and errors name a server.
inline std::string Addr(const Server& s) { return s.host + ":" + std::to_string(s.port); }

// Whole milliseconds of d for poll(2); 0 when d is negative.
inline int Ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace zk::internal
