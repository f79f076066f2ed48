// Scan targets shared by the management readers (checked unsigned columns
// and nullable times) and the writers' time parameters.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "microservices/common/db/tazusql/tazusql.h"

namespace tazusql::detail {

// An unsigned column of at most T's range: NULL, negatives and values that
// do not fit fail the row instead of wrapping around.
template <class T>
struct UIntInto {
  T* p;
  tazuerr::Err Scan(const sqldb::Value& v) {
    uint64_t u = 0;
    if (auto* i = std::get_if<int64_t>(&v)) {
      if (*i < 0) return tazuerr::Errorf("converting driver.Value type int64 (%d) to unsigned: out of range", *i);
      u = static_cast<uint64_t>(*i);
    } else if (auto* x = std::get_if<uint64_t>(&v)) {
      u = *x;
    } else if (auto* b = std::get_if<bool>(&v)) {
      u = *b ? 1 : 0;
    } else if (std::holds_alternative<std::monostate>(v)) {
      return tazuerr::Plain("converting NULL to unsigned integer is unsupported");
    } else {
      const std::string* s = std::get_if<std::string>(&v);
      if (auto* by = std::get_if<sqldb::Bytes>(&v)) s = &by->data;
      if (!s || s->empty()) return tazuerr::Plain("unsupported column value for an unsigned integer");
      for (char c : *s) {
        if (c < '0' || c > '9' || u > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          return tazuerr::Errorf("converting driver.Value type string (%q) to unsigned: invalid syntax", *s);
        }
        u = u * 10 + static_cast<uint64_t>(c - '0');
      }
    }
    if (u > std::numeric_limits<T>::max()) return tazuerr::Errorf("value %d out of range", u);
    *p = static_cast<T>(u);
    return nullptr;
  }
};
template <class T>
UIntInto<T> U(T* p) {
  return UIntInto<T>{p};
}

// A nullable time column: the instant when valid, the zero time otherwise.
struct TimeInto {
  calmsg::RecordTime* p;
  tazuerr::Err Scan(const sqldb::Value& v) {
    NullTime nt;
    if (auto e = nt.Scan(v)) return e;
    *p = nt.Valid ? nt.Time : calmsg::kZeroTime;
    return nullptr;
  }
};

// The parameter that stores t in a time column. A real instant is bound as
// it is. The zero time is NULL where the column allows NULL; in a NOT NULL
// column the MySQL family stores 0001-01-01 00:00:00 (read back as the zero
// time), while SQL Server's DATETIME cannot hold year 1, so there the zero
// time is refused with ErrInvalidInput naming the column, before anything
// is sent.
[[nodiscard]] tazuerr::Result<sqldb::Value> TimeParam(DatastoreType dialect, calmsg::RecordTime t, bool nullable,
                                                      std::string_view column);

}  // namespace tazusql::detail
