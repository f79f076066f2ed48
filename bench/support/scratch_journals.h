// The benchmarks' store: a scratch database on the rig's MariaDB (dropped
// when the value goes) with the rows the data journals reference (cloud
// account 1, tier 1) and the four data journals started on a store handle.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "microservices/common/db/tazusql/tazusql.h"
#include "support/db_fixture.h"

namespace benchsupport {

struct ScratchJournals {
  std::unique_ptr<testsupport::TestDatabase> db;
  std::shared_ptr<sqldb::DB> pool;
  tazusql::SqlDB store;
};

// Null, with the reason on stderr, when the rig is not running or a step fails.
inline std::unique_ptr<ScratchJournals> OpenScratchJournals(const std::string& prefix, int max_open) {
  const testsupport::Rig* rig = testsupport::Rig::Get();
  if (rig == nullptr) {
    std::fprintf(stderr, "test rig not running (run scripts/services)\n");
    return nullptr;
  }
  auto s = std::make_unique<ScratchJournals>();
  std::string err;
  s->db = testsupport::TestDatabase::Create(*rig, prefix, &err);
  if (!s->db) {
    std::fprintf(stderr, "cannot create a database: %s\n", err.c_str());
    return nullptr;
  }
  s->pool = s->db->Open(max_open);
  s->store.db = s->pool;
  for (const char* q : {"CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL PRIMARY KEY)",
                        "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL PRIMARY KEY, primaryvolume VARCHAR(255))",
                        "INSERT INTO policy_cloudaccounts VALUES (1)", "INSERT INTO policy_tiers VALUES (1, 'v')"}) {
    if (!s->pool->Exec(q)) {
      std::fprintf(stderr, "%s failed\n", q);
      return nullptr;
    }
  }
  for (auto step : {&tazusql::SqlDB::initObjectJournal, &tazusql::SqlDB::initChunkJournal,
                    &tazusql::SqlDB::initFileJournal, &tazusql::SqlDB::initMetadataJournal}) {
    if (tazuerr::Err e = (s->store.*step)()) {
      std::fprintf(stderr, "start failed: %s\n", e->Error().c_str());
      return nullptr;
    }
  }
  return s;
}

}  // namespace benchsupport
