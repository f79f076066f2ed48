// db: the service's way to the SQL store. Instance returns the process-wide
// store handle of tazusql; the two guards take the re-initialisation hold:
// shared once per task or direct store call, exclusive around the
// re-initialisation's Fini and Init.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "microservices/common/db/tazusql/tazusql.h"

namespace db {

// The same handle as tazusql::Instance(); created on first call.
tazusql::SqlDB* Instance();

// Holds the shared side for its lifetime. Take it once at the top of a task
// or direct store call, never inside store methods (a waiting exclusive
// holder would deadlock a nested shared one).
class SharedHold {
 public:
  SharedHold() : lk_(Instance()->Hold()) {}

 private:
  std::shared_lock<std::shared_mutex> lk_;
};

// Holds the store exclusively: from before Fini until Init has returned.
class ExclusiveHold {
 public:
  ExclusiveHold() : lk_(Instance()->Hold()) {}

 private:
  std::unique_lock<std::shared_mutex> lk_;
};

}  // namespace db
