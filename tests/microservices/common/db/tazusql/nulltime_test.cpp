/*
 * Checks how NullTime::Scan turns a database value into a time and a Valid flag: null is accepted
 * as not valid, byte text and time values are converted, and other kinds are refused.
 */
#include <gtest/gtest.h>

#include "microservices/common/db/tazusql/tazusql.h"

namespace {

using namespace std::chrono;
using tazusql::NullTime;

// Builds the expected time from its parts. The cast drops digits finer than sqldb::Time can hold.
sqldb::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds ns = {}) {
  return sqldb::Time(sys_days(year{y} / month{mo} / day{d})) + hours(h) + minutes(mi) + seconds(s) +
         duration_cast<sqldb::Time::duration>(ns);
}

// The text format is strict: a space between date and time, at most nine fraction digits, nothing
// after them. Year one equals kZeroTime yet is valid, so Valid alone marks a null.
TEST(NullTime, ScanByKindOfValue) {
  struct Case {
    const char* name;
    sqldb::Value in;
    bool ok;
    bool valid;
    sqldb::Time want;
  } cases[] = {
      {"null", sqldb::Value{}, true, false, calmsg::kZeroTime},
      {"year one", sqldb::Bytes{"0001-01-01 00:00:00"}, true, true, calmsg::kZeroTime},
      {"epoch", sqldb::Bytes{"1970-01-01 00:00:00"}, true, true, At(1970, 1, 1, 0, 0, 0)},
      {"text", sqldb::Bytes{"2020-05-01 10:20:30"}, true, true, At(2020, 5, 1, 10, 20, 30)},
      {"text with fraction", sqldb::Bytes{"2020-05-01 10:20:30.123456789"}, true, true,
       At(2020, 5, 1, 10, 20, 30, nanoseconds(123456789))},
      {"text with short fraction", sqldb::Bytes{"2020-05-01 10:20:30.5"}, true, true,
       At(2020, 5, 1, 10, 20, 30, milliseconds(500))},
      {"T separator", sqldb::Bytes{"2020-05-01T10:20:30"}, false, false, {}},
      {"date only", sqldb::Bytes{"2020-05-01"}, false, false, {}},
      {"trailing text", sqldb::Bytes{"2020-05-01 10:20:30Z"}, false, false, {}},
      {"ten fraction digits", sqldb::Bytes{"2020-05-01 10:20:30.1234567891"}, false, false, {}},
      {"zero date", sqldb::Bytes{"0000-00-00 00:00:00"}, false, false, {}},
      {"time value", At(2021, 1, 2, 3, 4, 5), true, true, At(2021, 1, 2, 3, 4, 5)},
  };
  for (const auto& c : cases) {
    NullTime t;
    // Set beforehand, so that a null or a failed scan has to clear it.
    t.Valid = true;
    tazuerr::Err e = t.Scan(c.in);
    EXPECT_EQ(e == nullptr, c.ok) << c.name << ": " << tazuerr::Text(e);
    EXPECT_EQ(t.Valid, c.valid) << c.name;
    if (c.ok) {
      EXPECT_EQ(t.Time, c.want) << c.name;
    }
  }
}

TEST(NullTime, OtherKindsAreRefused) {
  // The string holds a well-formed time and is still refused, because text is accepted as Bytes,
  // not as std::string.
  for (const sqldb::Value& v : {sqldb::Value(int64_t{5}), sqldb::Value(std::string("2020-05-01 10:20:30")),
                                sqldb::Value(1.5), sqldb::Value(true)}) {
    NullTime t;
    tazuerr::Err e = t.Scan(v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), "Unsupported datatime format from DB");
    EXPECT_FALSE(t.Valid);
  }
}

}  // namespace
