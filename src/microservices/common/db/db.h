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
// holder would deadlock a nested shared one). Waits no longer than the
// thread's store deadline (sqldb::ThreadDeadline): a re-initialisation
// that holds the store past it leaves the hold untaken, and Err says so.
class SharedHold {
 public:
  SharedHold() : lk_(Instance()->Hold(), std::defer_lock) {
    const auto deadline = sqldb::ThreadDeadline();
    if (deadline == sqldb::Clock::time_point::max()) {
      lk_.lock();
    } else if (!lk_.try_lock_until(deadline)) {
      err_ =
          tazuerr::New(tazuerr::ErrDBAccessFailed, "The store was being re-initialised until the request's deadline");
    }
  }
  // nullptr when held; else the refusal of the store work (nothing ran).
  const tazuerr::Err& Err() const { return err_; }

 private:
  std::shared_lock<std::shared_timed_mutex> lk_;
  tazuerr::Err err_;
};

// Holds the store exclusively: from before Fini until Init has returned.
class ExclusiveHold {
 public:
  ExclusiveHold() : lk_(Instance()->Hold()) {}

 private:
  std::unique_lock<std::shared_timed_mutex> lk_;
};

}  // namespace db
