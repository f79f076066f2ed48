// Schema builders shared by the journals: the SQL Server triggers that keep
// the modify-time columns, the two views and the SQL Server indexes.
#include <cctype>
#include <span>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace detail {
namespace {

// The name is used for the lookup, the catalog check and the DROP, while create carries its own
// copy of it. Both must agree, or the drop would miss the trigger that create makes.
struct TriggerDef {
  const char* name;
  const char* create;
};

// Each trigger joins its table to INSERTED, so an update of many rows stamps every one of them and
// not just one. The first four match on id and set modifytime, and the two core journals match on
// chunkid or fileid and set time. Inserts do not fire them.
const TriggerDef kTriggers[] = {
    {"cloudaccounts_modifytime_trigger",
     "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS UPDATE t set "
     "modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on t.id = i.id"},
    {"agents_modifytime_trigger",
     "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS UPDATE t set modifytime=GETDATE() "
     "FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id"},
    {"policies_modifytime_trigger",
     "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS  UPDATE t set "
     "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id"},
    {"policytier_modifytime_trigger",
     "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS  UPDATE t set "
     "modifytime=GETDATE() FROM policy_tiers AS t INNER JOIN INSERTED AS i on t.id = i.id"},
    {"chunkjournal_time_trigger",
     "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set time=GETDATE() "
     "FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid"},
    {"metajournal_time_trigger",
     "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t set "
     "time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = i.fileid"},
};

// The inner joins mean that a tier shows up only when its agent, cloud account and policy rows all
// exist. For SQL Server this text is also what WantedView returns for the catalog comparison, so
// an edit here changes the wanted definition too.
const char kTiersViewBodyMSSQL[] =
    "CREATE VIEW policy_tiers_view AS SELECT policy_tiers.id, policy_agents.name AS agentname, "
    "policy_tiers.primaryvolume, policy_tiers.secondaryvolume, policy_tiers.shadowvolume, policy_cloudaccounts.name "
    "AS cloudaccountname, policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, policy_tiers.active, "
    "policy_policies.name as policyname, policy_tiers.isrecall, policy_tiers.schedule, policy_tiers.nextrun, "
    "policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime  FROM policy_tiers INNER JOIN "
    "policy_agents ON policy_tiers.agentid = policy_agents.id INNER JOIN policy_cloudaccounts ON "
    "policy_tiers.cloudaccountid = policy_cloudaccounts.id INNER JOIN policy_policies ON policy_tiers.policyid = "
    "policy_policies.id ";

// Carries the same columns and joins as the SQL Server text, and the two should be changed
// together because the tier queries use one column list for both. CREATE OR REPLACE makes a
// separate drop unnecessary.
const char kTiersViewMySQL[] =
    "CREATE OR REPLACE VIEW policy_tiers_view AS SELECT policy_tiers.id, policy_agents.name AS agentname, "
    "policy_tiers.primaryvolume, policy_tiers.secondaryvolume, policy_tiers.shadowvolume, policy_cloudaccounts.name "
    "AS cloudaccountname, policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, policy_tiers.active, "
    "policy_policies.name as policyname, policy_tiers.isrecall,policy_tiers.schedule, policy_tiers.nextrun, "
    "policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime FROM policy_tiers INNER JOIN "
    "policy_agents ON policy_tiers.agentid = policy_agents.id INNER JOIN policy_cloudaccounts ON "
    "policy_tiers.cloudaccountid = policy_cloudaccounts.id INNER JOIN policy_policies ON policy_tiers.policyid = "
    "policy_policies.id ";

// Keeps the newest run of each tier. ROW_NUMBER gives 1 to the highest id within a cloudtierid,
// and WITH TIES returns all rows that share that lowest number. With runs 4 and 7 for one tier and
// 5 for another, the view holds 7 and 5.
const char kRunViewMSSQL[] =
    "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, starttime, endtime, "
    "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted, estimatedspace, estimateforrecall from policy_runhistory order by ROW_NUMBER() "
    "OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)";

// Reaches the same rows through the highest id per cloudtierid. MySQL fixes the column list of
// SELECT * when the view is created, so a column added to policy_runhistory later appears only
// after the view is made again.
const char kRunViewMySQL[] =
    "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN (SELECT MAX(id) "
    "FROM policy_runhistory GROUP BY cloudtierid DESC)";

// The index name is placed once as a text literal and once as an identifier, both without quoting,
// so it has to be a plain name like those in the tables below. The existence test goes by name
// alone, which requires names that are unique across tables.
std::string IndexStatement(const char* name, const char* table, const char* column) {
  return gofmt::Sprintf(
      "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='%s') BEGIN CREATE INDEX %s ON %s (%s) END", name, name,
      table, column);
}

}  // namespace

const IndexDef kObjectIndexes[5] = {{"iu_object", "core_object_journal", "usecount"},
                                    {"ih_object", "core_object_journal", "hash"},
                                    {"it_object", "core_object_journal", "target"},
                                    {"ib_object", "core_object_journal", "bucket"},
                                    {"ie_object", "core_object_journal", "enckey"}};
const IndexDef kFileIndexes[2] = {{"ic_file", "core_file_journal", "chunkid"},
                                  {"if_file", "core_file_journal", "fileid"}};

// Returns the drop first and the create second, and Trigger relies on exactly that order. They are
// separate strings because SQL Server wants CREATE TRIGGER to be the first statement of its batch.
// An unknown name gives an empty list.
std::vector<std::string> TriggerStatements(std::string_view trigger) {
  for (const auto& t : kTriggers) {
    if (trigger == t.name) {
      return {gofmt::Sprintf("IF EXISTS (SELECT * FROM sys.triggers WHERE name='%s') BEGIN DROP TRIGGER %s END", t.name,
                             t.name),
              t.create};
    }
  }
  return {};
}

// The number of statements depends on the server: drop and create for SQL Server, a single replace
// for MySQL, none for another type or an unknown view. The create is last in each case, which
// WantedView uses through back().
std::vector<std::string> ViewStatements(std::string_view view, DatastoreType t) {
  const bool tiers = view == "policy_tiers_view";
  // After this line a false value of tiers can only mean the run view, so the choices below need
  // no third case.
  if (!tiers && view != "policy_runinfo_latest") return {};
  if (t == DatastoreMSSQL) {
    return {gofmt::Sprintf("IF EXISTS (SELECT * FROM sys.views WHERE name = '%s') BEGIN DROP VIEW %s END", view, view),
            tiers ? kTiersViewBodyMSSQL : kRunViewMSSQL};
  }
  if (t == DatastoreMySQL) return {tiers ? kTiersViewMySQL : kRunViewMySQL};
  return {};
}

std::vector<std::string> IndexStatements(std::span<const IndexDef> defs) {
  std::vector<std::string> out;
  for (const IndexDef& d : defs) out.push_back(IndexStatement(d.name, d.table, d.column));
  return out;
}

std::vector<std::string> ObjectIndexStatements() { return IndexStatements(kObjectIndexes); }

std::vector<std::string> FileIndexStatements() { return IndexStatements(kFileIndexes); }

}  // namespace detail

namespace {

// Runs the statements in order and stops at the first error, so a create is not attempted when the
// drop before it failed.
tazuerr::Err RunAll(SqlDB& s, const std::vector<std::string>& stmts) {
  for (const std::string& q : stmts) {
    if (auto r = s.Schema().Exec(q); !r) return r.error();
  }
  return nullptr;
}

}  // namespace

// Runs the migration only while the catalog count is below current. With current at 3, a count of
// 2 runs it, and a count of 3 or 4 returns at once. The count query must yield a single integer,
// and the result is not counted again after the migration.
tazuerr::Err migrateUnlessCurrent(SqlDB& s, std::string_view catalog_count, int64_t current,
                                  std::string_view migration) {
  int64_t n = 0;
  if (auto e = s.Schema().QueryRow(catalog_count).Scan(&n)) return e;
  if (n >= current) return nullptr;
  if (auto r = s.Schema().Exec(migration); !r) return r.error();
  return nullptr;
}

namespace {

// A trigger whose kept text is its creation statement's is left alone.
tazuerr::Err Trigger(SqlDB& s, std::string_view name) {
  // The trigger texts are written for SQL Server, so other servers report success with nothing
  // done.
  if (s.dbType != DatastoreMSSQL) return nullptr;
  const std::vector<std::string> stmts = detail::TriggerStatements(name);
  if (stmts.size() != 2) return nullptr;
  // The element at index 1 is the create text, the one bound for comparison. The drop at index 0
  // is run only if the catalog does not already hold that text.
  auto current = catalogHas(s, detail::getTriggerCurrentQuery(), sqldb::MakeArgs(std::string(name), stmts[1]));
  if (!current) return current.error();
  if (*current) return nullptr;
  return RunAll(s, stmts);
}

// The definition the server keeps for the view as its statement makes it
// now (the run view on the MySQL family lists the table's columns of now).
tazuerr::Result<std::string> WantedView(SqlDB& s, std::string_view name, const std::vector<std::string>& stmts) {
  // For SQL Server the wanted definition is the create statement itself, which is the last one
  // after the drop.
  if (s.dbType == DatastoreMSSQL) return stmts.back();
  std::string db;
  if (auto e = s.Schema().QueryRow("SELECT DATABASE()").Scan(&db)) return std::unexpected(e);
  // The tiers view names its columns itself, so the database name is enough. The run view is made
  // with SELECT * and needs the column list fetched below.
  if (name == "policy_tiers_view") return detail::TiersViewDefinitionMySQL(db);
  std::vector<std::string> columns;
  auto rows = s.Schema().Query(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'policy_runhistory' ORDER BY ORDINAL_POSITION");
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    std::string c;
    // A failed read ends the work here instead of leaving a gap: a list with a column missing
    // would give a definition that does not match, and the view would be remade without need.
    if (auto e = rows->Scan(&c)) return std::unexpected(e);
    columns.push_back(std::move(c));
  }
  if (auto e = rows->Err()) return std::unexpected(e);
  return detail::RunViewDefinitionMySQL(db, columns);
}

// A view the catalog holds as its statement would make it is left alone.
tazuerr::Err View(SqlDB& s, std::string_view name) {
  const std::vector<std::string> stmts = detail::ViewStatements(name, s.dbType);
  // An empty list stands for a server type or view name that ViewStatements does not know, and
  // counts as success.
  if (stmts.empty()) return nullptr;
  auto wanted = WantedView(s, name, stmts);
  if (!wanted) return wanted.error();
  auto current = catalogHas(s, detail::getViewCurrentQuery(s.dbType), sqldb::MakeArgs(std::string(name), *wanted));
  if (!current) return current.error();
  if (*current) return nullptr;
  return RunAll(s, stmts);
}

// Each index is created only when no index of its name exists (the same test
// as its statement makes).
tazuerr::Err Indexes(SqlDB& s, std::span<const detail::IndexDef> defs) {
  if (s.dbType != DatastoreMSSQL) return nullptr;
  for (const detail::IndexDef& d : defs) {
    auto has = catalogHas(s, detail::getIndexExistsQuery(), sqldb::MakeArgs(std::string(d.name)));
    if (!has) return has.error();
    if (*has) continue;
    // The span covers just this one definition. The generated statement tests for the name again,
    // which also covers an index that appeared after the check above.
    if (auto e = RunAll(s, detail::IndexStatements(std::span<const detail::IndexDef>(&d, 1)))) return e;
  }
  return nullptr;
}

}  // namespace

// The name here and in the functions below must match an entry of kTriggers letter for letter.
// Trigger answers an unknown name with success, so a misspelling would create nothing and report
// no error.
tazuerr::Err managePolicyCloudAccountTriggers(SqlDB& s) { return Trigger(s, "cloudaccounts_modifytime_trigger"); }
tazuerr::Err managePolicyAgentTriggers(SqlDB& s) { return Trigger(s, "agents_modifytime_trigger"); }
tazuerr::Err managePoliciesTriggers(SqlDB& s) { return Trigger(s, "policies_modifytime_trigger"); }
tazuerr::Err managePolicyTierTriggers(SqlDB& s) { return Trigger(s, "policytier_modifytime_trigger"); }
tazuerr::Err manageCoreChunkTriggers(SqlDB& s) { return Trigger(s, "chunkjournal_time_trigger"); }
tazuerr::Err manageCoreMetadataJournalTriggers(SqlDB& s) { return Trigger(s, "metajournal_time_trigger"); }

// The tables policy_tiers, policy_agents, policy_cloudaccounts and policy_policies have to exist
// first, since both servers refuse to create a view on a missing table.
tazuerr::Err managePolicyTierView(SqlDB& s) { return View(s, "policy_tiers_view"); }
// Needs policy_runhistory to exist. The tier status query in turn joins this view, so it cannot
// run until the view has been made.
tazuerr::Err managePolicyRunHistoryView(SqlDB& s) { return View(s, "policy_runinfo_latest"); }

tazuerr::Err manageObjectIndexes(SqlDB& s) { return Indexes(s, detail::kObjectIndexes); }

tazuerr::Err manageFileIndexes(SqlDB& s) { return Indexes(s, detail::kFileIndexes); }

// ---------------------------------------------------------------------------
// Table backups

bool ValidTableName(std::string_view name) {
  // Room for the "bkk_" prefix within the 64 characters both servers allow.
  if (name.empty() || name.size() > 60) return false;
  // Only letters, digits and the underscore pass, so an accepted name cannot end the text literal
  // into which getCreateBkTableQuery puts the backup name. The cast is needed because isalnum is
  // undefined for negative char values.
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Wraps a name as an identifier and doubles each closing quote character inside it, so that the
// name cannot end early. For SQL Server a]b becomes [a]]b]. An opening bracket needs no doubling
// there.
std::string QuoteIdent(DatastoreType t, std::string_view name) {
  const char open = t == DatastoreMSSQL ? '[' : '`';
  const char close = t == DatastoreMSSQL ? ']' : '`';
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(open);
  for (char c : name) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

// Creates the backup only if it is not there yet, and an existing one is left as it is. On SQL
// Server select into brings the rows along but not the indexes.
std::string getCreateBkTableQuery(DatastoreType t, std::string_view backup, std::string_view table) {
  if (t == DatastoreMSSQL) {
    return gofmt::Sprintf(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN select * into %s from %s END",
        backup, QuoteIdent(t, backup), QuoteIdent(t, table));
  }
  // LIKE copies the columns and indexes but no rows, so on MySQL a new backup starts empty until
  // updateOrDeleteBkTable fills it.
  return "CREATE TABLE IF NOT EXISTS " + QuoteIdent(t, backup) + " LIKE " + QuoteIdent(t, table);
}

// In contrast to the backup query, the MySQL form copies the rows and leaves the indexes behind.
// It has no existence test, so it fails if the copy is already there, whereas the SQL Server form
// does nothing in that case.
std::string getCreateTableFromStmt(DatastoreType t, std::string_view copy, std::string_view table) {
  if (t == DatastoreMSSQL) return getCreateBkTableQuery(t, copy, table);
  return "create table " + QuoteIdent(t, copy) + " select * from " + QuoteIdent(t, table);
}

tazuerr::Err updateOrDeleteBkTable(SqlDB& s, std::string_view backup, std::string_view table) {
  const DatastoreType t = s.dbType;
  if (t == DatastoreMSSQL) {
    // The drop has to come first, because the create that follows is skipped while a table of that
    // name exists and the old rows would stay. The backup must already exist, or this statement
    // fails and its error is returned.
    if (auto r = s.db->Exec("drop table " + QuoteIdent(t, backup)); !r) return r.error();
    if (auto r = s.db->Exec(getCreateBkTableQuery(t, backup, table)); !r) return r.error();
    return nullptr;
  }
  // The backup becomes a copy: its rows are replaced by the table's in one
  // transaction (an "insert ignore" would duplicate rows of keyless tables
  // and keep stale versions of changed ones).
  auto tx = s.db->Begin();
  if (!tx) return tx.error();
  // DELETE takes part in the transaction, while TRUNCATE would commit implicitly on MySQL and the
  // old rows could not be brought back if the insert failed.
  if (auto r = tx->Exec("DELETE FROM " + QuoteIdent(t, backup)); !r) return r.error();
  // SELECT * fills the columns by position, so the backup needs the same columns in the same order
  // as the table. A backup made with LIKE meets this until the table is altered.
  if (auto r = tx->Exec("INSERT INTO " + QuoteIdent(t, backup) + " SELECT * FROM " + QuoteIdent(t, table)); !r) {
    return r.error();
  }
  // Reached only when both the delete and the insert succeeded. A failed commit is returned as the
  // result of the whole function.
  return tx->Commit();
}

}  // namespace tazusql
