// The outcome of a write whose connection was lost after the write was sent:
// the server (or a cluster's other nodes) may hold it all the same, so the
// change's own rows are read back before the caller is answered.
#include <algorithm>
#include <chrono>
#include <thread>

#include "microservices/common/db/tazusql/internal/data_journals.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql {

namespace {

constexpr auto kOutcomePause = std::chrono::milliseconds(50);

// Marks a write whose outcome the store could not learn.
class OutcomeUnknownError final : public tazuerr::ErrorBase {
 public:
  explicit OutcomeUnknownError(tazuerr::Err lost) : lost_(std::move(lost)) {}
  std::string Error() const override {
    return "the outcome of the change is unknown: " + (lost_ ? lost_->Error() : std::string());
  }

 private:
  tazuerr::Err lost_;
};

const char* OutcomeText(detail::Outcome o) {
  switch (o) {
    case detail::Outcome::kApplied: return "applied";
    case detail::Outcome::kAbsent: return "not applied";
    case detail::Outcome::kUnknown: break;
  }
  return "unknown";
}

}  // namespace

bool IsOutcomeUnknown(const tazuerr::Err& e) {
  if (!e) return false;
  if (dynamic_cast<const OutcomeUnknownError*>(e.get()) != nullptr) return true;
  const auto* coded = dynamic_cast<const tazuerr::ErrorT*>(e.get());
  if (coded == nullptr) return false;
  for (const tazuerr::Err& cause : coded->Causes()) {
    if (IsOutcomeUnknown(cause)) return true;
  }
  return false;
}

namespace detail {

tazuerr::Result<int64_t> CountOf(sqldb::DB& db, const char* count, std::string_view id) {
  int64_t n = 0;
  if (tazuerr::Err e = db.QueryRow(count, sqldb::MakeArgs(id)).Scan(&n)) return std::unexpected(e);
  return n;
}

tazuerr::Err OutcomeUnknown(const tazuerr::Err& lost) { return std::make_shared<const OutcomeUnknownError>(lost); }

Outcome LookUpOutcome(sqldb::DB& db, std::string_view what, const std::function<tazuerr::Result<Outcome>()>& stored) {
  // Within the request's deadline, which leaves its answer the time to be
  // written; a read still running then is abandoned like any statement.
  const auto until = std::min(sqldb::Clock::now() + kOutcomeWait, sqldb::ThreadDeadline());
  Outcome o = Outcome::kUnknown;
  for (;;) {
    auto r = stored();
    if (r) {
      o = *r;
      break;
    }
    const auto now = sqldb::Clock::now();
    if (db.Closed() || now >= until) break;
    std::this_thread::sleep_for(std::min<sqldb::Clock::duration>(kOutcomePause, until - now));
  }
  clog::LogFields{"DATA", "MODIFY", nullptr}.Warnf("The connection of %s was lost; its outcome, looked up: %s", what,
                                                   OutcomeText(o));
  return o;
}

}  // namespace detail

}  // namespace tazusql
