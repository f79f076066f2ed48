#include "microservices/common/db/tazusql/internal/data_journals.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tazusql::detail {

std::string UUIDText(const UUID& id) { return boost::uuids::to_string(id); }

std::optional<UUID> ParseUUID(std::string_view text) {
  try {
    return boost::uuids::string_generator()(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

tazuerr::Err BadBatchSize(int64_t n) {
  return tazuerr::New(tazuerr::ErrInvalidInput, gofmt::Sprintf("Batch size must be at least 1, got %d", n));
}

sqldb::Args BatchArgs(DatastoreType t, int64_t batch, uint32_t tier) {
  if (IsMSSQL(t)) return sqldb::MakeArgs(batch, tier);
  return sqldb::MakeArgs(tier, batch);
}

std::string QuoteIdent(DatastoreType t, std::string_view name) {
  std::string out;
  const char close = IsMSSQL(t) ? ']' : '`';
  out += IsMSSQL(t) ? '[' : '`';
  for (char c : name) {
    out += c;
    if (c == close) out += c;
  }
  out += close;
  return out;
}

}  // namespace tazusql::detail
