// The bound on the events waiting to be sent (internal to mcal).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "shared/task/task.h"
#include "shared/tazuerr/tazuerr.h"

namespace mcal::detail {

// The events waiting to be sent, queued or running on "Metadata Event". Kafka
// can be slower than the commits for as long as it likes: beyond the cap, a
// new event is dropped and counted, and a warning line (at most one a second)
// gives the count. Any thread may call every method.
class EventBacklog {
 public:
  explicit EventBacklog(int cap);

  // The event wrapped so that it counts in the backlog until it ends (run or
  // dropped by the pool), or the refusal when the backlog is full (the event
  // is then released and counted as dropped). Never waits.
  [[nodiscard]] tazuerr::Result<task::TaskRef> Admit(task::TaskRef event);

  int Cap() const { return cap_; }
  // Events admitted and not yet ended.
  int Waiting() const;
  // Events refused because the backlog was full.
  uint64_t Dropped() const;
  // Admitted events that ended without running (dropped by the pool's stop).
  uint64_t Unrun() const;

  // Shared with the admitted events, which may outlive the backlog's owner.
  struct State {
    std::atomic<int> waiting{0};
    std::atomic<uint64_t> unrun{0};
  };

 private:
  void WarnDropped(uint64_t dropped);

  const int cap_;
  std::shared_ptr<State> state_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> last_warn_ms_{0};  // steady clock, ms; 0 before the first line
};

}  // namespace mcal::detail
