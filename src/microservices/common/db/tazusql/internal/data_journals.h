// Helpers and statement texts shared by the data journal files (object.cpp,
// chunk.cpp, file.cpp, metadata.cpp, common.cpp). The text functions pick the
// dialect's SQL; tests read them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "microservices/common/db/tazusql/tazusql.h"

namespace tazusql::detail {

inline bool IsMSSQL(DatastoreType t) { return t == DatastoreMSSQL; }

// 36-character lower-case canonical text.
std::string UUIDText(const UUID& id);
// nullopt when the text is no UUID.
std::optional<UUID> ParseUUID(std::string_view text);

// Drops an error deliberately (closing a statement or result set whose
// outcome does not change the operation's result).
inline void IgnoreErr(const tazuerr::Err&) {}

// The deepest parent walk GetFileInfo makes before giving up.
inline constexpr int kMaxPathDepth = 4096;
// The batch size of ForceDeleteFromObjectJournal.
inline constexpr int64_t kObjectForceDeleteBatch = 20000;

// The rollback guard of an operation's own transaction: owns the Tx and
// rolls it back when the scope is left, by a return or by unwinding, unless
// it was committed. The rollback's result is ignored; it never commits, so
// every operation commits explicitly as its last step.
class TxGuard {
 public:
  explicit TxGuard(sqldb::Tx tx) : tx_(std::move(tx)) {}
  ~TxGuard() {
    if (!tx_.Done()) IgnoreErr(tx_.Rollback());
  }
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
  sqldb::Tx& operator*() { return tx_; }
  sqldb::Tx* operator->() { return &tx_; }

 private:
  sqldb::Tx tx_;
};

// A write whose connection was lost once it was sent may have been applied
// all the same. Its outcome is read back from its own rows (the id it made
// or was given), on a connection the pool has checked, for as long as its
// request may wait for its answer (the thread's deadline, sqldb): an outage
// as long as a node's restart is ridden out. Without a deadline (work that
// answers nobody) for at most kOutcomeWait. A read on a cluster node waits
// for every change acknowledged before it.
inline constexpr auto kOutcomeWait = std::chrono::seconds(60);
enum class Outcome { kApplied, kAbsent, kUnknown };
// Runs `stored` (the read of the change's rows: applied, absent, or unknown
// when they show neither) until it answers, pausing between failed reads,
// until the thread's deadline (at most kOutcomeWait) or until the pool is
// closed; kUnknown when it never answered. Logs the outcome at warning,
// naming `what`. Any thread; blocks.
Outcome LookUpOutcome(sqldb::DB& db, std::string_view what, const std::function<tazuerr::Result<Outcome>()>& stored);
// The error of a write whose outcome stayed unknown, around the loss (see
// IsOutcomeUnknown).
tazuerr::Err OutcomeUnknown(const tazuerr::Err& lost);
// Settles r, a write's result, when it failed on a lost connection: its
// outcome is looked up with `stored` (LookUpOutcome, naming the write as
// "<what> <id>"). Applied: true, the write succeeded. Unknown: r's error is
// made an unknown outcome's. Otherwise r stays as it is and false is
// returned.
// (A template on `stored`, so a write that did not fail pays for nothing.)
template <class R, class Stored>
bool SettleLoss(sqldb::DB& db, R& r, std::string_view what, std::string_view id, Stored&& stored) {
  if (r || !sqldb::IsConnectionLost(r.error())) return false;
  const Outcome o = LookUpOutcome(db, std::string(what) + " " + std::string(id), stored);
  if (o == Outcome::kApplied) return true;
  if (o == Outcome::kUnknown) r = R(std::unexpected(OutcomeUnknown(r.error())));
  return false;
}
// The rows `count` (a SELECT COUNT(*) with one parameter) finds for id.
tazuerr::Result<int64_t> CountOf(sqldb::DB& db, const char* count, std::string_view id);

// The error of a batch size below 1.
tazuerr::Err BadBatchSize(int64_t n);

// Object journal.
std::string getCreateCoreObjectJournalQuery(DatastoreType t);
inline constexpr char kAlterObjectUseCount[] = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
// 1 when usecount already has the form kAlterObjectUseCount leaves.
inline constexpr char kObjectUseCountCurrent[] =
    "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
    "'core_object_journal' AND COLUMN_NAME = 'usecount' AND DATA_TYPE = 'int' AND COLUMN_TYPE NOT LIKE '%unsigned%' "
    "AND IS_NULLABLE = 'YES' AND (COLUMN_DEFAULT IS NULL OR COLUMN_DEFAULT = 'NULL')";
std::string getForceDeleteObjectsQuery(DatastoreType t);

// Chunk journal.
std::string getCreateCoreChunkJournalQuery(DatastoreType t);
std::string getSelectChunkObjectTimeQuery(DatastoreType t);
std::string getDecreaseUseCountQuery(DatastoreType t);

// File journal.
std::string getCreateCoreFileJournalQuery(DatastoreType t);
std::string getCreateCoreFileMonitorQuery(DatastoreType t);
std::string getTimeFromFileJournal(DatastoreType t);
// The cascading-constraint lookup, limited to the current database.
std::string getFileJournalCascadeLookupQuery(DatastoreType t);
// How many keys of core_file_journal reference core_chunk_journal, in the
// current database.
std::string getFileJournalChunkKeyCountQuery(DatastoreType t);
// The drop of a found constraint, its name quoted for the dialect.
std::string getAlterCoreFileJournalDropQuery(DatastoreType t, std::string_view constraint);
std::string getAlterCoreFileJournalOffsetQuery(DatastoreType t);

// Pages of the tier-wide walks (purge, dangling rows), in key order from
// after the given key (from the start when there is none), at most
// kTierWalkPage rows each: a walk holds one page, never the tier, and the
// driver never buffers more than a page. The key is the file id, and for the
// chunk walk the object id (each object has one chunk).
inline constexpr int kTierWalkPage = 1000;
std::string getFileIDPageOfTierQuery(DatastoreType t, bool first);
std::string getChunkObjectPageOfTierQuery(DatastoreType t, bool first);
// The whole of a tier at once, which the pages above are cut from: its file
// ids, and its chunks with their objects (the tier's id is the parameter).
std::string getFileIDsOfTierQuery();
std::string getChunksAndObjectsOfTierQuery();

// Metadata journal and file status monitor.
std::string getCreateCoreMetadataJournalQuery(DatastoreType t);
std::string getFirstSourceFromMetadata(DatastoreType t);
std::string getDeleteMetadataByTierQuery(DatastoreType t);
std::string getDeleteFileMonitorByTierQuery(DatastoreType t);
std::string getSelectTopFromFileMonitorQuery(DatastoreType t);

// Args of a batched delete: (batch, tier) on SQL Server, (tier, batch) else.
sqldb::Args BatchArgs(DatastoreType t, int64_t batch, uint32_t tier);

}  // namespace tazusql::detail
