// NullTime: the reader of nullable date-time columns.
#include <cctype>
#include <chrono>

#include "microservices/common/db/tazusql/internal/scan_targets.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

// Reads n digits at s[*i].
bool Digits(std::string_view s, size_t* i, int n, int* out) {
  // Both outputs are written only once all n digits have passed, so a refusal leaves *i and *out
  // as they were.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[*i + k];
    // The cast is needed because isdigit is undefined for a negative char, which a byte above 127
    // is where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool Lit(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// "YYYY-MM-DD hh:mm:ss[.f{1,9}]" as UTC.
tazuerr::Result<sqldb::Time> ParseDbTime(std::string_view s) {
  auto bad = [&] {
    return std::unexpected(tazuerr::Errorf("parsing time %q as \"2006-01-02 15:04:05.999999999\": cannot parse", s));
  };
  size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!Digits(s, &i, 4, &y) || !Lit(s, &i, '-') || !Digits(s, &i, 2, &mo) || !Lit(s, &i, '-') ||
      !Digits(s, &i, 2, &d) || !Lit(s, &i, ' ') || !Digits(s, &i, 2, &h) || !Lit(s, &i, ':') ||
      !Digits(s, &i, 2, &mi) || !Lit(s, &i, ':') || !Digits(s, &i, 2, &se)) {
    return bad();
  }
  int64_t ns = 0;
  if (i < s.size()) {
    if (s[i] != '.') return bad();
    ++i;
    int n = 0;
    while (i < s.size() && n < 9 && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ns = ns * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    // A bare "." is refused by n == 0, and a tenth digit or trailing text by i falling short of
    // the end.
    if (n == 0 || i != s.size()) return bad();
    // Scales the fraction to nanoseconds: ".5" leaves ns = 5 and n = 1, and eight more factors of
    // ten make 500000000.
    for (; n < 9; ++n) ns *= 10;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Digits accepts any two figures, so ranges are checked here: 2023-02-29 fails ok(), and so does
  // "0000-00-00", whose month is 0.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) {
    return std::unexpected(tazuerr::Errorf("parsing time %q: value out of range", s));
  }
  return sqldb::Time(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se) +
         duration_cast<sqldb::Time::duration>(nanoseconds(ns));  // digits past microseconds are cut
}

}  // namespace

namespace detail {

// A zero time becomes NULL in a nullable column. In a NOT NULL column SQL Server gets an
// ErrInvalidInput naming the column, while other dialects are handed the zero time unchanged.
tazuerr::Result<sqldb::Value> TimeParam(DatastoreType dialect, calmsg::RecordTime t, bool nullable,
                                        std::string_view column) {
  if (!calmsg::IsZeroTime(t)) return sqldb::Value(t);
  if (nullable) return sqldb::Value(std::monostate{});
  if (dialect == DatastoreMSSQL) {
    return std::unexpected(
        tazuerr::New(tazuerr::ErrInvalidInput, gofmt::Sprintf("The zero time cannot be stored in column %s", column)));
  }
  return sqldb::Value(t);
}

}  // namespace detail

tazuerr::Err NullTime::Scan(const sqldb::Value& v) {
  // Cleared first so that a parse failure or an unsupported type cannot leave an earlier row's
  // Valid standing; Time keeps its old value on those paths.
  Valid = false;
  if (std::holds_alternative<std::monostate>(v)) {
    Time = calmsg::kZeroTime;
    return nullptr;
  }
  if (auto* b = std::get_if<sqldb::Bytes>(&v)) {
    auto t = ParseDbTime(b->data);
    if (!t) return t.error();
    Time = *t;
    Valid = true;
    return nullptr;
  }
  if (auto* t = std::get_if<sqldb::Time>(&v)) {
    Time = *t;
    Valid = true;
    return nullptr;
  }
  return tazuerr::Plain("Unsupported datatime format from DB");
}

}  // namespace tazusql
