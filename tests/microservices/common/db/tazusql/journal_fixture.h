// The data journals' test fixture: a store handle on a database of its own
// with the four data journals started, the tables they reference, and a
// capture of the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "microservices/common/db/tazusql/internal/data_journals.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "support/db_fixture.h"

namespace tazusql::testing {

// Log lines written while alive.
class LogCapture {
 public:
  // The sink keeps a pointer to this object until the destructor sets it to null. The destructor
  // does not put back an earlier sink, so two captures should not overlap.
  LogCapture() {
    clog::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { clog::SetSinkForTesting(nullptr); }
  // Returns a copy made under the lock, so callers can walk it while other threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Lines of the level whose text contains what.
  std::vector<std::string> Find(std::string_view level, std::string_view what) {
    std::vector<std::string> out;
    // Lines() takes and releases mu_ itself. Holding mu_ here as well would deadlock, because
    // std::mutex is not recursive.
    for (const auto& l : Lines()) {
      if (l.find("level=\"" + std::string(level) + "\"") != std::string::npos && l.find(what) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

inline UUID NewUUID() {
  // The generator must not be shared between threads without a lock; one per thread avoids that
  // and seeds it once per thread.
  thread_local boost::uuids::random_generator gen;
  return gen();
}
inline std::string Text(const UUID& u) { return boost::uuids::to_string(u); }

// The parts of the management tables the data journals reference.
inline const char* kParentTables[] = {
    "CREATE TABLE IF NOT EXISTS policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, primaryvolume "
    "VARCHAR(255) NOT NULL DEFAULT '')",
};

class JournalTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(pool_, nullptr);
    s_.db = pool_;
    s_.dbType = DatastoreMySQL;
    for (const char* q : kParentTables) ASSERT_TRUE(pool_->Exec(q).has_value()) << q;
    // The ids are given explicitly because AddObjectAndChunk refers to account 1 and, by default,
    // tier 1.
    ASSERT_TRUE(pool_->Exec("INSERT INTO policy_cloudaccounts (id) VALUES (1), (2)").has_value());
    ASSERT_TRUE(pool_->Exec("INSERT INTO policy_tiers (id, primaryvolume) VALUES (1, 'vol1'), (2, 'vol2'), (3, 'vol3')")
                    .has_value());
    // The parent tables have to exist by now, since the journals have foreign keys to them.
    ASSERT_EQ(StartJournals(), nullptr);
  }
  void TearDown() override {
    StopJournals();
    testsupport::DbTest::TearDown();
  }

  // Object, chunk and file journals start in this order because chunks reference objects and files
  // reference chunks. The first error ends the sequence.
  tazuerr::Err StartJournals() {
    TAZU_RETURN_IF_ERROR(s_.initObjectJournal());
    TAZU_RETURN_IF_ERROR(s_.initChunkJournal());
    TAZU_RETURN_IF_ERROR(s_.initFileJournal());
    return s_.initMetadataJournal();
  }
  // TearDown runs even when SetUp returned early, so this can be reached with journals that were
  // not started.
  void StopJournals() {
    s_.finiObjectJournal();
    s_.finiChunkJournal();
    s_.finiFileJournal();
    s_.finiMetadataJournal();
  }

  // One object (tier, account 1) with one chunk, committed.
  void AddObjectAndChunk(const UUID& object, const UUID& chunk, uint32_t tier = 1, std::string hash = "h",
                         int64_t size = 100) {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_EQ(s_.AddtoObjectJournalwithTx(*tx, object, tier, 1, "bucket", size, hash, 7), nullptr);
    // The chunk row references the object row, so the object goes first.
    ASSERT_EQ(s_.AddtoChunkJournalwithTx(*tx, chunk, object), nullptr);
    ASSERT_EQ(tx->Commit(), nullptr);
  }
  // A new object and chunk; returns the chunk id.
  UUID NewChunk(uint32_t tier = 1, std::string hash = "h") {
    UUID o = NewUUID(), c = NewUUID();
    // A failed assertion in the helper returns from the helper alone; the id is still returned,
    // with the test already marked as failed.
    AddObjectAndChunk(o, c, tier, std::move(hash));
    return c;
  }

  int64_t Count(const std::string& sql, const sqldb::Args& args = {}) {
    // Starts at -1 so that a failed query cannot look like a count of zero. EXPECT is used below
    // because ASSERT needs a void function.
    int64_t n = -1;
    EXPECT_EQ(pool_->QueryRow(sql, args).Scan(&n), nullptr) << sql;
    return n;
  }

  SqlDB s_;
};

inline std::string CodeText(const tazuerr::Err& e) { return tazuerr::CodeOf(e).String(); }
inline std::string Message(const tazuerr::Err& e) {
  const tazuerr::IError* x = tazuerr::AsError(e);
  return x ? x->Message() : std::string();
}
// Points into the error itself, so the result is valid no longer than e. Null means that the error
// is not an ErrorT.
inline const std::vector<tazuerr::Err>* Causes(const tazuerr::Err& e) {
  auto* t = dynamic_cast<const tazuerr::ErrorT*>(e.get());
  return t ? &t->Causes() : nullptr;
}

}  // namespace tazusql::testing
