// Cross-journal transactions: the operations that change the object, chunk,
// file and metadata journals as one unit of work, and the tier-wide deletes
// that clear a tier file by file. Each transaction here is owned by a TxGuard
// scoped to its unit (one file in the tier-wide walks), so a failed unit is
// rolled back before the call returns and no connection is held beyond it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "microservices/common/db/tazusql/internal/data_journals.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"

namespace tazusql {

namespace {

clog::LogFields Log(const char* op, tazuerr::Err e = nullptr) { return clog::LogFields{"DATA", op, std::move(e)}; }

// A transaction of a single-unit operation: the access layer's own error on
// failure, logged.
tazuerr::Result<detail::TxGuard> BeginUnit(sqldb::DB& db) {
  auto tx = db.Begin();
  if (!tx) {
    Log("INIT", tx.error()).Errorf("Creating a transaction failed, %v\n", tx.error());
    return std::unexpected(tx.error());
  }
  return tazuerr::Result<detail::TxGuard>(std::in_place, std::move(*tx));
}

// A transaction of a tier-wide walk: ErrDBAccessFailed around Begin's error.
tazuerr::Result<detail::TxGuard> BeginTierUnit(SqlDB& s) {
  auto tx = s.Begin();
  if (!tx) {
    Log("INIT", tx.error()).Errorf("Creating a transaction failed, %v\n", tx.error());
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to create transaction.", tx.error()));
  }
  return tazuerr::Result<detail::TxGuard>(std::in_place, std::move(*tx));
}

// Closes a result set on every way out of a walk.
struct RowsCloser {
  sqldb::Rows& rows;
  ~RowsCloser() { detail::IgnoreErr(rows.Close()); }
};

// One page of a tier walk: the readable rows (Row: an std::array of the
// columns as texts), how many rows came, and the key column of the last
// readable row. Read whole and closed before the caller works on it, so no
// result set stays open beside the walk's transactions.
template <class Row>
struct Page {
  std::vector<Row> rows;
  size_t count = 0;
  std::string last;
};

template <class Row>
tazuerr::Result<Page<Row>> ReadPage(SqlDB& s, std::string (*text)(DatastoreType, bool), uint32_t tierID,
                                    const std::optional<std::string>& after, size_t key, const char* unreadable) {
  auto rows = after ? s.db->Query(text(s.dbType, false), sqldb::MakeArgs(tierID, *after))
                    : s.db->Query(text(s.dbType, true), sqldb::MakeArgs(tierID));
  if (!rows) return std::unexpected(rows.error());
  RowsCloser closer{*rows};
  Page<Row> page;
  while (rows->Next()) {
    ++page.count;
    Row row;
    tazuerr::Err se = std::apply([&](auto&... column) { return rows->Scan(&column...); }, row);
    if (se) {
      if (unreadable) Log("INIT", se).Errorf(unreadable, se);
      continue;
    }
    page.last = row[key];
    page.rows.push_back(std::move(row));
  }
  if (tazuerr::Err e = rows->Err()) return std::unexpected(e);
  // A page of unreadable rows gives no key to go on from.
  if (page.count > 0 && page.rows.empty())
    return std::unexpected(tazuerr::Plain("no readable row in a page of the tier"));
  return page;
}

// A page of the walk over every row of a tier (all: the query of them, its
// condition last), in order of key.
std::string PageOfTier(DatastoreType t, const std::string& all, const std::string& key, bool first) {
  std::string q = all;
  if (!first) q += " AND " + key + " > ?";
  q += " ORDER BY " + key;
  const std::string limit = std::to_string(detail::kTierWalkPage);
  if (detail::IsMSSQL(t)) return "SELECT TOP (" + limit + ") " + q.substr(std::string_view("SELECT ").size());
  return q + " LIMIT " + limit;
}

}  // namespace

namespace detail {

std::string getFileIDsOfTierQuery() { return "SELECT fileid FROM core_metadata_journal WHERE source = ?"; }

std::string getChunksAndObjectsOfTierQuery() {
  return "SELECT core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
         "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
         "core_object_journal.source = ?";
}

std::string getFileIDPageOfTierQuery(DatastoreType t, bool first) {
  return PageOfTier(t, getFileIDsOfTierQuery(), "fileid", first);
}

std::string getChunkObjectPageOfTierQuery(DatastoreType t, bool first) {
  return PageOfTier(t, getChunksAndObjectsOfTierQuery(), "core_object_journal.objectid", first);
}

}  // namespace detail

tazuerr::Err SqlDB::AddtoObjectandChunkJournal(const UUID& chunkID, const UUID& objectID, uint32_t source,
                                               uint32_t target, std::string_view bucket, int64_t size,
                                               std::string_view hash, int64_t keyID) {
  return sqldb::RetryRolledBack([&]() -> tazuerr::Err {
    auto tx = BeginUnit(*db);
    if (!tx) return tx.error();
    if (tazuerr::Err e = AddtoObjectJournalwithTx(**tx, objectID, source, target, bucket, size, hash, keyID)) {
      Log("INIT", e).Errorf("Adding an entry with objectid: %v to object journal failed, Err: %v\n",
                            detail::UUIDText(objectID), e);
      return e;
    }
    if (tazuerr::Err e = AddtoChunkJournalwithTx(**tx, chunkID, objectID)) {
      Log("INIT", e).Errorf("Adding an entry with chunkid: %v to chunk journal failed, Err: %v\n",
                            detail::UUIDText(chunkID), e);
      return e;
    }
    if (tazuerr::Err e = (*tx)->Commit()) {
      Log("INIT", e).Errorf("Commiting a transaction for adding into object and chunk journal failed, Err: %v\n", e);
      return e;
    }
    return nullptr;
  });
}

tazuerr::Err SqlDB::UpdateObjectAndChunkJournalOnDeDup(const UUID& objectID, const UUID& chunkID, int64_t useCount) {
  return sqldb::RetryRolledBack([&]() -> tazuerr::Err {
    auto tx = BeginUnit(*db);
    if (!tx) return tx.error();
    if (tazuerr::Err e = UpdateUsageCountOnObjectWithTx(**tx, objectID, useCount)) {
      Log("INIT", e).Errorf("Updating use count of objectid: %v failed, Err: %v\n", detail::UUIDText(objectID), e);
      return e;
    }
    if (tazuerr::Err e = AddtoChunkJournalwithTx(**tx, chunkID, objectID)) {
      Log("INIT", e).Errorf("Adding an entry with chunkid: %v to chunk journal failed, Err: %v\n",
                            detail::UUIDText(chunkID), e);
      return e;
    }
    if (tazuerr::Err e = (*tx)->Commit()) {
      Log("INIT", e).Errorf("Commiting a transaction for adding into object and chunk journal failed, Err: %v\n", e);
      return e;
    }
    return nullptr;
  });
}

tazuerr::Err SqlDB::UpdateUsageCountOnObject(const UUID& objectID, int64_t useCount) {
  return sqldb::RetryRolledBack([&]() -> tazuerr::Err {
    auto tx = BeginUnit(*db);
    if (!tx) return tx.error();
    if (tazuerr::Err e = UpdateUsageCountOnObjectWithTx(**tx, objectID, useCount)) {
      Log("INIT", e).Errorf("Updating use count of objectid: %v failed, Err: %v\n", detail::UUIDText(objectID), e);
      return e;
    }
    if (tazuerr::Err e = (*tx)->Commit()) {
      Log("INIT", e).Errorf("Commiting a transaction for updating use count of objectid: %v failed, Err: %v\n",
                            detail::UUIDText(objectID), e);
      return e;
    }
    return nullptr;
  });
}

tazuerr::Err SqlDB::UpdateUsageCountOnObjectWithTx(sqldb::Tx& tx, const UUID& objectID, int64_t useCount) {
  auto r = tx.Exec("UPDATE core_object_journal SET usecount = ? WHERE objectid = ?",
                   sqldb::MakeArgs(useCount, detail::UUIDText(objectID)));
  return r ? nullptr : r.error();
}

tazuerr::Err SqlDB::DeletefromObjectandChunkJournal(const UUID& chunkID, const UUID& objectID) {
  return sqldb::RetryRolledBack([&]() -> tazuerr::Err {
    auto tx = BeginUnit(*db);
    if (!tx) return tx.error();
    if (tazuerr::Err e = DeletefromObjectJournalwithTx(**tx, objectID)) {
      Log("INIT", e).Errorf("Deleting an entry with objectid: %v from object journal and %v from chunk journal failed, "
                            "Err: %v\n",
                            detail::UUIDText(objectID), detail::UUIDText(chunkID), e);
      return e;
    }
    if (tazuerr::Err e = (*tx)->Commit()) {
      Log("INIT", e).Errorf("Commiting a transaction for deleting objectid: %v failed, Err: %v\n",
                            detail::UUIDText(objectID), e);
      return e;
    }
    return nullptr;
  });
}

// The steps of DeletefromAllJournals after its begin, up to its commit.
tazuerr::Err SqlDB::deleteFileWithTx(std::string_view fileID, bool chunks, bool metadata, sqldb::Tx& tx) {
  if (metadata) {
    Log("INIT").Debugf("Deleting from meta data journal for file id %s\n", fileID);
    if (tazuerr::Err e = DeletefromMetadataJournalwithTx(fileID, tx)) {
      Log("INIT", e).Errorf("Deleting from metadata journal for fileid: %v failed, Err: %v\n", fileID, e);
      return e;
    }
    // On a connection of its own, committed now whatever the transaction's
    // outcome; a failure here does not stop the delete.
    if (tazuerr::Err e = UnWatchFileForModify(fileID)) {
      Log("INIT", e).Errorf("Deleting from file status monitor journal for fileid: %v failed, Err: %v\n", fileID, e);
    }
  }
  if (chunks) {
    Log("INIT").Debugf("Deleting from file journal for file id %s\n", fileID);
    if (tazuerr::Err e = DeletefromFileJournalwithTx(fileID, tx)) {
      Log("INIT", e).Errorf("Deleting from file journal for fileid: %v failed, Err: %v\n", fileID, e);
      return e;
    }
  }
  if (tazuerr::Err e = tx.Commit()) {
    Log("INIT", e).Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", fileID, e);
    return e;
  }
  return nullptr;
}

tazuerr::Err SqlDB::DeletefromAllJournals(std::string_view fileID, const std::vector<calmsg::FileChunkInfo>& chunks,
                                          bool metadata) {
  return sqldb::RetryRolledBack([&]() -> tazuerr::Err {
    Log("INIT").Debugf("Deleting from all journals for file id %s\n", fileID);
    auto tx = BeginUnit(*db);
    if (!tx) return tx.error();
    return deleteFileWithTx(fileID, !chunks.empty(), metadata, **tx);
  });
}

FileDelete SqlDB::DeletefromAllJournalsOfFile(std::string_view fileID, bool metadata) {
  FileDelete out;
  out.del = sqldb::RetryRolledBack([&]() -> tazuerr::Err {
    out.list = nullptr;
    auto tx = db->Begin();
    if (!tx) {
      auto list = RetrievefromFileJournal(fileID);
      if (!list) return out.list = list.error();
      return DeletefromAllJournals(fileID, *list, metadata);
    }
    detail::TxGuard guard(std::move(*tx));
    auto list = RetrievefromFileJournal(fileID, &*guard);
    if (!list) return out.list = list.error();
    Log("INIT").Debugf("Deleting from all journals for file id %s\n", fileID);
    return deleteFileWithTx(fileID, !list->empty(), metadata, *guard);
  });
  if (out.list) out.del = nullptr;
  // A delete lost at or after its commit may have been applied: its rows
  // are gone together when it was (one transaction), and the file's rows
  // are what a caller asked to be gone.
  if (out.del && sqldb::IsConnectionLost(out.del)) {
    const detail::Outcome o = detail::LookUpOutcome(
        *db, "the delete of file " + std::string(fileID), [&]() -> tazuerr::Result<detail::Outcome> {
          auto rows = detail::CountOf(*db, "SELECT COUNT(*) FROM core_file_journal WHERE fileid = ?", fileID);
          if (rows && *rows == 0 && metadata) {
            rows = detail::CountOf(*db, "SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", fileID);
          }
          if (!rows) return std::unexpected(rows.error());
          return *rows == 0 ? detail::Outcome::kApplied : detail::Outcome::kAbsent;
        });
    if (o == detail::Outcome::kApplied) out.del = nullptr;
    if (o == detail::Outcome::kUnknown) out.del = detail::OutcomeUnknown(out.del);
  }
  return out;
}

tazuerr::Err SqlDB::ForceDeleteFromAllJournals(uint32_t tierID) {
  tazuerr::Err first = ForceDeleteFromMetaDataAndFileJournals(tierID);
  if (first) {
    Log("READ", first)
        .Errorf("%s", gofmt::Sprintf("Force delete from meta data and file journal failed with error %v", first));
  }
  tazuerr::Err second = DeleteDanglingFiles(tierID);
  if (second) {
    Log("READ", second)
        .Errorf("%s", gofmt::Sprintf("Delete dangling files failed for tierid %d failed, Err: %v", tierID, second));
    return second;
  }
  // A failed first phase leaves metadata rows of the tier behind: the purge
  // did not succeed, whatever the second phase did.
  return first;
}

tazuerr::Err SqlDB::ForceDeleteFromMetaDataAndFileJournals(uint32_t tierID) {
  auto failed = [&](const tazuerr::Err& e) {
    auto text = gofmt::Sprintf("Getting file details from meta data journal with tierid %d failed, Err: %v", tierID, e);
    Log("READ", e).Errorf("%s", text);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, text, e);
  };
  // In pages by file id: a walk cut short by a failed page is not a cleared
  // tier.
  std::optional<std::string> after;
  for (;;) {
    auto page = ReadPage<std::array<std::string, 1>>(*this, detail::getFileIDPageOfTierQuery, tierID, after, 0,
                                                     "No fileid retrieved from database, Err: %v\n");
    if (!page) return failed(page.error());
    for (const auto& row : page->rows) {
      const std::string& fileID = row[0];
      Log("INIT").Debugf("Scanning for fileid %s\n", fileID);
      auto tx = BeginTierUnit(*this);
      if (!tx) return tx.error();
      if (tazuerr::Err e = DeletefromMetadataJournalwithTx(fileID, **tx)) {
        auto text = gofmt::Sprintf("Deleting from metadata journal failed for file id %s, err: %v", fileID, e);
        Log("READ", e).Warnf("%s", text);
        return tazuerr::New(tazuerr::ErrDBAccessFailed, text, e);
      }
      Log("INIT").Debugf("Deleted from meta data %v\n", fileID);
      // Outside the transaction; the removal logs its own failure.
      detail::IgnoreErr(UnWatchFileForModify(fileID));
      Log("INIT").Debugf("Deleted from file monitor if existed %v\n", fileID);
      if (tazuerr::Err e = DeletefromFileJournalwithTx(fileID, **tx)) {
        auto text = gofmt::Sprintf("Deleting from file journal failed, err: %v", e);
        Log("READ", e).Warnf("%s", text);
        return tazuerr::New(tazuerr::ErrDBAccessFailed, text, e);
      }
      Log("INIT").Debugf("Deleted from file journal %v\n", fileID);
      if (tazuerr::Err e = (*tx)->Commit()) {
        Log("INIT", e).Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", fileID, e);
        return tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to commit transaction.", e);
      }
    }
    if (page->count < static_cast<size_t>(detail::kTierWalkPage)) return nullptr;
    after = page->last;
  }
}

tazuerr::Err SqlDB::DeleteDanglingFiles(uint32_t tierID) {
  // In pages by object id; each chunk's object goes as its row is worked on.
  std::optional<std::string> after;
  for (;;) {
    auto chunks =
        ReadPage<std::array<std::string, 2>>(*this, detail::getChunkObjectPageOfTierQuery, tierID, after, 1, nullptr);
    if (!chunks) {
      Log("INIT", chunks.error())
          .Errorf("Error getting chunks with use count 1 from database, Err: %v\n", chunks.error());
      return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error deleting chunks with use count 1 from database",
                          chunks.error());
    }
    for (const auto& row : chunks->rows) {
      const std::string& chunkText = row[0];
      const std::string& objectText = row[1];
      {
        auto files = GetDanglingFilesFromFileJournal(chunkText);
        if (!files) {
          Log("INIT", files.error())
              .Errorf("Error getting files with no metadata from database, Err: %v\n", files.error());
          return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error getting files with no metadata from database",
                              files.error());
        }
        RowsCloser closeFiles{*files};
        while (files->Next()) {
          std::string fileID;
          if (files->Scan(&fileID)) continue;
          auto tx = BeginTierUnit(*this);
          if (!tx) return tx.error();
          if (tazuerr::Err e = DeletefromFileJournalwithTx(fileID, **tx)) {
            Log("READ", e).Warnf("%s",
                                 gofmt::Sprintf("Deleting from file journal failed for fileid %s, err: %v", fileID, e));
            return e;
          }
          Log("INIT").Debugf("Commiting a transaction for deleting fileid: %v suceeded\n", fileID);
          if (tazuerr::Err e = (*tx)->Commit()) {
            Log("INIT", e).Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", fileID, e);
            return tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to commit transaction.", e);
          }
        }
      }  // the file rows' connection goes back before the object's transaction
      const UUID chunk = detail::ParseUUID(chunkText).value_or(UUID{});
      const UUID object = detail::ParseUUID(objectText).value_or(UUID{});
      // Logged by the operation itself; the walk goes on.
      detail::IgnoreErr(DeletefromObjectandChunkJournal(chunk, object));
    }
    if (chunks->count < static_cast<size_t>(detail::kTierWalkPage)) return nullptr;
    after = chunks->last;
  }
}

}  // namespace tazusql
