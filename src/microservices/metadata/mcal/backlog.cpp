// The bound on the events waiting to be sent: a count of the event tasks
// handed to the pool "Metadata Event" and not yet finished, with a fixed cap.
// Kafka slower than the commits (or frozen) then costs dropped events, never
// memory without end, and no reply waits for it.
#include <utility>

#include <atomic>
#include <chrono>

#include "microservices/metadata/mcal/internal/backlog.h"
#include "shared/clog/clog.h"

namespace mcal::detail {

namespace {

// An event task that counts itself in the backlog until it ends, whether it
// ran or was dropped unrun by the pool's stop.
class CountedEvent final : public task::Task {
 public:
  CountedEvent(task::TaskRef inner, std::shared_ptr<EventBacklog::State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  ~CountedEvent() override {
    state_->waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (!ran_) state_->unrun.fetch_add(1, std::memory_order_relaxed);
  }
  void Execute(std::vector<std::any> args) override {
    ran_ = true;
    inner_->Execute(std::move(args));
  }
  std::string Describe(bool plus) const override { return inner_->Describe(plus); }

 private:
  task::TaskRef inner_;
  std::shared_ptr<EventBacklog::State> state_;
  bool ran_ = false;  // written by the one worker that runs the task
};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EventBacklog::EventBacklog(int cap) : cap_(cap), state_(std::make_shared<State>()) {}

tazuerr::Result<task::TaskRef> EventBacklog::Admit(task::TaskRef event) {
  // A slot is taken before the check, so concurrent callers never pass the
  // cap together.
  if (state_->waiting.fetch_add(1, std::memory_order_acq_rel) >= cap_) {
    state_->waiting.fetch_sub(1, std::memory_order_acq_rel);
    const uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    WarnDropped(dropped);
    return std::unexpected(tazuerr::Plain("event backlog full"));
  }
  return task::TaskRef(std::make_shared<CountedEvent>(std::move(event), state_));
}

void EventBacklog::WarnDropped(uint64_t dropped) {
  const int64_t now = NowMillis();
  int64_t last = last_warn_ms_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < 1000) return;
  if (!last_warn_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  clog::LogFields{"MCAL", "CREATEEVENT", nullptr}.Warnf(
      "Event backlog full (%d events waiting to be sent): %d events dropped so far\n", cap_, dropped);
}

int EventBacklog::Waiting() const { return state_->waiting.load(std::memory_order_acquire); }
uint64_t EventBacklog::Dropped() const { return dropped_.load(std::memory_order_relaxed); }
uint64_t EventBacklog::Unrun() const { return state_->unrun.load(std::memory_order_relaxed); }

}  // namespace mcal::detail
