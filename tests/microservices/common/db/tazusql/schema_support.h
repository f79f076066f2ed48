// Shared by the schema tests: a store started on a test database and
// readers of the MySQL catalog.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "microservices/common/db/tazusql/tazusql.h"
#include "support/db_fixture.h"

namespace schematest {

// Supplies the settings a store needs to connect to a test database, and turns information_schema
// result sets into plain text lines that a test can compare. A test passes one of the query
// constants and a schema name to Catalog, which binds the name to the query's single placeholder
// and returns one line per row. OfTables then narrows those lines by their first column, so a
// query used with it must select TABLE_NAME first. The credentials callback holds copies of the
// rig's values and can run after RigSource has returned.
inline tazusql::SettingsSource RigSource(const testsupport::Rig& rig, const std::string& database) {
  tazusql::SettingsSource s;
  std::string uri = "127.0.0.1:" + rig.Value("TAZU_DB_PORT");
  std::string user = rig.Value("TAZU_DB_USER"), pw = rig.Value("TAZU_DB_PASS");
  s.creds = [=] { return tazuerr::Result<tazucrypt::DBCredsT>(tazucrypt::DBCredsT{uri, user, pw}); };
  s.secure = [] { return tazuerr::Result<tazucrypt::DBSecureInfoT>(tazucrypt::DBSecureInfoT{"no", "", "", ""}); };
  s.conn_param = [] { return tazuerr::Result<std::string>(std::string()); };
  s.database = database;
  return s;
}

// Rows of a catalog query, each row's columns joined by "|".
inline std::vector<std::string> Catalog(sqldb::DB& db, const std::string& q, const std::string& schema) {
  std::vector<std::string> out;
  auto rows = db.Query(q, sqldb::MakeArgs(schema));
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : tazuerr::Text(rows.error()));
  if (!rows) return out;
  const int n = rows->ColumnCount();
  while (rows->Next()) {
    // Scan takes one pointer per column, so the switch has a call for each supported width, and
    // six slots fit the widest query, kColumns. The slots are optional because catalog columns
    // such as COLUMN_DEFAULT can be NULL.
    std::optional<std::string> v[6];
    tazuerr::Err e;
    switch (n) {
      case 2: e = rows->Scan(&v[0], &v[1]); break;
      case 3: e = rows->Scan(&v[0], &v[1], &v[2]); break;
      case 4: e = rows->Scan(&v[0], &v[1], &v[2], &v[3]); break;
      case 5: e = rows->Scan(&v[0], &v[1], &v[2], &v[3], &v[4]); break;
      case 6: e = rows->Scan(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]); break;
      default: ADD_FAILURE() << "catalog query with " << n << " columns"; return out;
    }
    EXPECT_EQ(e, nullptr) << tazuerr::Text(e);
    std::string line;
    for (int i = 0; i < n; ++i) {
      if (i) line += "|";
      // NULL gets its own mark, so a column without a default differs from one whose default is
      // the empty string.
      line += v[i].has_value() ? *v[i] : "<null>";
    }
    out.push_back(line);
  }
  return out;
}

inline constexpr char kColumns[] =
    "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION";
// KEY_COLUMN_USAGE also lists primary and unique keys; the inner join drops them, since
// REFERENTIAL_CONSTRAINTS holds foreign keys alone.
inline constexpr char kForeignKeys[] =
    "SELECT k.TABLE_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, r.DELETE_RULE FROM "
    "information_schema.KEY_COLUMN_USAGE k JOIN information_schema.REFERENTIAL_CONSTRAINTS r ON "
    "r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = "
    "k.TABLE_NAME WHERE k.TABLE_SCHEMA = ? ORDER BY 1, 2, 3";
// A multi-column index becomes one row with its columns in key order, joined by commas. NON_UNIQUE
// is "0" for a unique index.
inline constexpr char kIndexes[] =
    "SELECT TABLE_NAME, INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), CAST(NON_UNIQUE AS CHAR) FROM "
    "information_schema.STATISTICS WHERE TABLE_SCHEMA = ? GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE ORDER BY 1, 2";
inline constexpr char kTables[] =
    "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY 1";

// Keeps the lines of the named tables only.
inline std::vector<std::string> OfTables(const std::vector<std::string>& lines, const std::set<std::string>& tables) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // The name is compared whole: "policy_tiers_view|VIEW" is dropped when the set holds just
    // "policy_tiers".
    if (tables.count(l.substr(0, l.find('|')))) out.push_back(l);
  }
  return out;
}

}  // namespace schematest
