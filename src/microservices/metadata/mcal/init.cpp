// Start and stop of the CAL: its two pools and the process-wide event
// producer slot.
#include <utility>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "microservices/metadata/mcal/internal/backlog.h"
#include "microservices/metadata/mcal/internal/tasks.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/clog/clog.h"
#include "shared/sqldb/sqldb.h"

namespace mcal {

namespace detail {
namespace {
std::mutex producer_mu;
mq::Producer producer;  // guarded by producer_mu; absent or connected
}  // namespace

tazuerr::Result<mq::Producer> TakeProducer() {
  std::lock_guard lock(producer_mu);
  if (producer.Connected()) return producer;
  auto p = mq::NewProducer();
  if (!p) return std::unexpected(p.error());
  if (!p->Connected()) return std::unexpected(tazuerr::Plain("Kafka producer is nil"));
  producer = *p;
  return producer;
}

void StoreProducer(mq::Producer p) {
  std::lock_guard lock(producer_mu);
  if (producer.Connected()) {
    (void)p.Close();  // a second producer is never kept; its close result does not matter
    return;
  }
  producer = std::move(p);
}

mq::Producer ReleaseProducer() {
  std::lock_guard lock(producer_mu);
  return std::exchange(producer, mq::Producer());
}

bool HasProducer() {
  std::lock_guard lock(producer_mu);
  return producer.Connected();
}
}  // namespace detail

namespace {
// The settings read at start that fall back or are held: one warning line
// each, naming the value read and the one used.
void WarnAboutSettings(int workers) {
  clog::LogFields log{"MCAL", "INIT", nullptr};
  const char* threads = std::getenv("METADATA_THREADS");
  if (detail::WorkerCountFallsBack(threads)) {
    log.Warnf("METADATA_THREADS %q is not a positive integer, using %d workers\n", std::string(threads), workers);
  }
  const char* move = std::getenv("MOVE_ON_MODIFY_DURATION");
  bool held = false;
  const long long days = detail::MoveOnModifyDays(move, &held);
  if (held) {
    log.Warnf("MOVE_ON_MODIFY_DURATION %q is beyond a century, using %d days\n", std::string(move), days);
  }
}
}  // namespace

tazuerr::Result<std::unique_ptr<CAL>> NewCAL() {
  const int workers = detail::ParseWorkerCount(std::getenv("METADATA_THREADS"));
  WarnAboutSettings(workers);
  // Up to one connection per store place and one per event worker (an
  // event's reads) is in use at once: keep that many idle, or every release
  // beyond the store's cap closes one and the next task opens another. Held
  // across a re-initialisation's new pool.
  sqldb::KeepIdleConnsAtLeast(workers + kEventWorkers);
  auto store = pool::NewWorkerPool(workers);
  if (!store) return std::unexpected(store.error());
  auto events = pool::NewWorkerPool(kEventWorkers);
  if (!events) return std::unexpected(events.error());

  std::unique_ptr<CAL> c(new CAL());
  c->storeWorkers_ = workers;
  c->CloudBrokers = std::move(*store);
  c->EventWorkers = std::move(*events);
  if (tazuerr::Err e = c->CloudBrokers->Do("metadata")) return std::unexpected(e);
  if (tazuerr::Err e = c->EventWorkers->Do("Metadata Event")) return std::unexpected(e);  // ~CAL stops the first

  auto p = mq::NewProducer();
  if (!p || !p->Connected()) {
    tazuerr::Err e = p ? tazuerr::Plain("Kafka producer is nil") : p.error();
    clog::LogFields{"MCAL", "INIT", e}.Errorf("Error: %v while initializing sync event producer \n", e);
  } else {
    detail::StoreProducer(std::move(*p));
  }
  clog::LogFields{"MCAL", "INIT", nullptr}.Debugf("cloudBrokers Pool Inited with workers=%v\n", workers);
  return c;
}

CAL::CAL() : backlog_(std::make_shared<detail::EventBacklog>(kEventBacklogCap)) {}

CAL::~CAL() { Stop(); }

namespace {
// Stops the event pool; events still being sent (or a producer still being
// opened) after the grace are cancelled, so that an unreachable or frozen
// Kafka cannot hold up the stop.
void StopEventsWithin(pool::WorkerPool& events, std::chrono::milliseconds grace) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, grace, [&] { return done; })) mq::Cancel();
    });
  } catch (const std::system_error&) {
    mq::Cancel();  // no thread to wait with: no grace
  }
  events.Stop();
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
}
}  // namespace

void CancelEvents() { mq::Cancel(); }

void CAL::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (CloudBrokers) CloudBrokers->Stop();
  clog::LogFields{"MCAL", "STOP", nullptr}.Debug("cloudBrokers Pool stopped");
  if (EventWorkers) StopEventsWithin(*EventWorkers, kEventStopGrace);
  mq::Producer p = detail::ReleaseProducer();
  if (p.Connected()) (void)p.Close();  // nothing to do about a failed close at shutdown
  if (const uint64_t unrun = backlog_->Unrun(); unrun > 0) {
    clog::LogFields{"MCAL", "STOP", nullptr}.Errorf("%d events not sent at stop: dropped\n", unrun);
  }
}

}  // namespace mcal
