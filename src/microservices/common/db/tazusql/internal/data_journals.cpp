/*
 * Converts UUIDs to and from text for the journals, and builds the error and the argument list
 * that batched deletes use.
 */
#include "microservices/common/db/tazusql/internal/data_journals.h"

#include <boost/uuid/uuid_io.hpp>

#include <cctype>

namespace tazusql {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<UUID> ParseUUID(std::string_view s) {
  static constexpr std::string_view kUrn = "urn:uuid:";
  bool hyphens = true;
  // The length alone picks the form, and braces or prefix are cut off (38 - 2 and 45 - 9 both
  // leave 36), so the loop below can index s without bounds checks.
  switch (s.size()) {
    case 36: break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return std::nullopt;
      s = s.substr(1, 36);
      break;
    case 45:
      for (size_t i = 0; i < kUrn.size(); ++i) {
        // The cast matters: tolower is undefined for a negative char.
        if (std::tolower(static_cast<unsigned char>(s[i])) != kUrn[i]) return std::nullopt;
      }
      s.remove_prefix(kUrn.size());
      break;
    case 32: hyphens = false; break;
    default: return std::nullopt;
  }
  UUID out{};
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // at runs over the text, i over the bytes: four bytes bring at to 8, the hyphen moves it to 9,
    // two more bytes bring it to 13. A hyphen anywhere else fails in HexDigit.
    if (hyphens && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (s[at] != '-') return std::nullopt;
      ++at;
    }
    const int hi = HexDigit(s[at]), lo = HexDigit(s[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "af" gives 10 << 4 | 15 = 175.
    out.data[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return out;
}

}  // namespace tazusql

namespace tazusql::detail {

std::string UUIDText(const UUID& id) { return boost::uuids::to_string(id); }

std::optional<UUID> ParseUUID(std::string_view text) { return tazusql::ParseUUID(text); }

tazuerr::Err BadBatchSize(int64_t n) {
  return tazuerr::New(tazuerr::ErrInvalidInput, gofmt::Sprintf("Batch size must be at least 1, got %d", n));
}

// Arguments bind by position, so the order must follow the statement's placeholders: batch 500 and
// tier 3 give (500, 3) on SQL Server, (3, 500) otherwise.
sqldb::Args BatchArgs(DatastoreType t, int64_t batch, uint32_t tier) {
  if (IsMSSQL(t)) return sqldb::MakeArgs(batch, tier);
  return sqldb::MakeArgs(tier, batch);
}

}  // namespace tazusql::detail
