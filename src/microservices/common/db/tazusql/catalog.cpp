// What the catalog already holds, read before a schema statement is sent: a
// start on the current schema sends no schema statement at all. On a Galera
// cluster every such statement runs in total order on every node and aborts
// the transactions in flight on its table there, however little it changes.
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace detail {

namespace {
const char* CurrentDatabase(DatastoreType t) {
  return t == DatastoreMSSQL ? "TABLE_CATALOG = DB_NAME()" : "TABLE_SCHEMA = DATABASE()";
}
}  // namespace

std::string getDatabaseExistsQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) return "SELECT COUNT(*) FROM sys.databases WHERE name = ?";
  return "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?";
}

std::string getTableExistsQuery(DatastoreType t) {
  // The same test as the dialect's creation statement makes.
  if (t == DatastoreMSSQL) return "SELECT COUNT(*) FROM sysobjects WHERE name = ? AND xtype = 'U'";
  return "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";
}

std::string getColumnExistsQuery(DatastoreType t) {
  return std::string("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE ") + CurrentDatabase(t) +
         " AND TABLE_NAME = ? AND COLUMN_NAME = ?";
}

std::string getPoliciesCurrentQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    // The migration adds both columns when masterid is missing and drops
    // u_policy_name while the table has any unique constraint.
    return "SELECT CASE WHEN EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_CATALOG = DB_NAME() AND "
           "TABLE_NAME = 'policy_policies' AND COLUMN_NAME = 'masterid') AND NOT EXISTS (SELECT * FROM "
           "INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE CONSTRAINT_TYPE = 'UNIQUE' AND TABLE_NAME = 'policy_policies') "
           "THEN 1 ELSE 0 END";
  }
  return "SELECT (SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
         "'policy_policies' AND COLUMN_NAME IN ('masterid', 'status')) = 2 AND (SELECT COUNT(*) FROM "
         "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'policy_policies' AND "
         "INDEX_NAME = 'u_policy_name') = 0";
}

std::string getTriggerCurrentQuery() {
  return "SELECT COUNT(*) FROM sys.triggers AS t INNER JOIN sys.sql_modules AS m ON m.object_id = t.object_id WHERE "
         "t.name = ? AND m.definition = ?";
}

std::string getViewCurrentQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    // SQL Server keeps the creation text as it was sent.
    return "SELECT COUNT(*) FROM sys.views AS v INNER JOIN sys.sql_modules AS m ON m.object_id = v.object_id WHERE "
           "v.name = ? AND m.definition = ?";
  }
  return "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND "
         "VIEW_DEFINITION = ?";
}

std::string getIndexExistsQuery() { return "SELECT COUNT(*) FROM sys.indexes WHERE name = ?"; }

// The MySQL family's definition of policy_tiers_view as the server keeps it
// (every name qualified with the database, aliases and joins written out);
// %[1]s is the database.
std::string TiersViewDefinitionMySQL(std::string_view db) {
  const std::string d = "`" + std::string(db) + "`.";
  const std::string t = d + "`policy_tiers`.", a = d + "`policy_agents`.", c = d + "`policy_cloudaccounts`.",
                    p = d + "`policy_policies`.";
  auto col = [](const std::string& table, const char* name, const char* alias) {
    return table + "`" + name + "` AS `" + alias + "`";
  };
  return "select " + col(t, "id", "id") + "," + col(a, "name", "agentname") + "," +
         col(t, "primaryvolume", "primaryvolume") + "," + col(t, "secondaryvolume", "secondaryvolume") + "," +
         col(t, "shadowvolume", "shadowvolume") + "," + col(c, "name", "cloudaccountname") + "," +
         col(t, "bucketname", "bucketname") + "," + col(t, "region", "region") + "," +
         col(t, "encryption", "encryption") + "," + col(t, "active", "active") + "," + col(p, "name", "policyname") +
         "," + col(t, "isrecall", "isrecall") + "," + col(t, "schedule", "schedule") + "," +
         col(t, "nextrun", "nextrun") + "," + col(t, "nextstoprun", "nextstoprun") + "," +
         col(t, "createtime", "createtime") + "," + col(t, "modifytime", "modifytime") + " from (((" + d +
         "`policy_tiers` join " + d + "`policy_agents` on(" + t + "`agentid` = " + a + "`id`)) join " + d +
         "`policy_cloudaccounts` on(" + t + "`cloudaccountid` = " + c + "`id`)) join " + d + "`policy_policies` on(" +
         t + "`policyid` = " + p + "`id`))";
}

// policy_runinfo_latest selects every column policy_runhistory has when the
// view is made: columns are the table's, in order.
std::string RunViewDefinitionMySQL(std::string_view db, const std::vector<std::string>& columns) {
  const std::string r = "`" + std::string(db) + "`.`policy_runhistory`";
  std::string list;
  for (const std::string& c : columns) {
    if (!list.empty()) list += ",";
    list += r + ".`" + c + "` AS `" + c + "`";
  }
  return "select " + list + " from " + r + " where " + r + ".`id` in (select max(" + r + ".`id`) from " + r +
         " group by " + r + ".`cloudtierid` desc)";
}

}  // namespace detail

tazuerr::Result<bool> catalogHas(SqlDB& s, std::string_view query, const sqldb::Args& args) {
  int64_t n = 0;
  if (auto e = s.Schema().QueryRow(query, args).Scan(&n)) return std::unexpected(e);
  return n > 0;
}

tazuerr::Err execUnlessTable(SqlDB& s, std::string_view table, std::string_view create) {
  auto has = catalogHas(s, detail::getTableExistsQuery(s.dbType), sqldb::MakeArgs(std::string(table)));
  if (!has) return has.error();
  if (*has) return nullptr;
  if (auto r = s.Schema().Exec(create); !r) return r.error();
  return nullptr;
}

tazuerr::Err execUnlessColumn(SqlDB& s, std::string_view table, std::string_view column, std::string_view migration) {
  auto has =
      catalogHas(s, detail::getColumnExistsQuery(s.dbType), sqldb::MakeArgs(std::string(table), std::string(column)));
  if (!has) return has.error();
  if (*has) return nullptr;
  if (auto r = s.Schema().Exec(migration); !r) return r.error();
  return nullptr;
}

}  // namespace tazusql
