// The SQL Server texts of the management and key tables (no server here).
#include <gtest/gtest.h>

#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/tazusql.h"

namespace {

using namespace tazusql;

// Pins the SQL texts and the lock-result rule that the store uses for its schema work, by calling
// the text builders directly and comparing strings. Where a builder takes a dialect number, 1
// gives the SQL Server form and 0 the MySQL form. Some texts are compared whole, so even a changed
// space fails; others are searched for the fragment that matters. The tests share no state and
// need no order.
TEST(SqlServerTexts, ManagementTableCreation) {
  EXPECT_EQ(detail::CreateCloudAccounts(1),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_cloudaccounts' AND xtype='U') BEGIN CREATE "
            "TABLE policy_cloudaccounts (id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, type NVARCHAR(32) "
            "NOT NULL, uri NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey "
            "VARBINARY(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL "
            "DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)) END");
  EXPECT_NE(detail::CreateAgents(1).find("capabilities VARCHAR(512) DEFAULT '' NOT NULL"), std::string::npos);
  EXPECT_NE(detail::CreatePolicies(1).find("rules NVARCHAR(3996) NOT NULL, masterid int NULL, status tinyint NULL"),
            std::string::npos);
  EXPECT_NE(detail::CreateTiers(1).find("FOREIGN KEY (policyid) REFERENCES policy_policies(id)) END"),
            std::string::npos);
  // The run history text is also checked for what it must lack: UNSIGNED is a MySQL attribute that
  // SQL Server does not accept in a column type.
  const std::string run = detail::CreateRunHistory(1);
  EXPECT_NE(run.find("id BIGINT NOT NULL IDENTITY(1,1)"), std::string::npos);
  EXPECT_EQ(run.find("ic_cloudtierid"), std::string::npos) << "no index on SQL Server";
  EXPECT_EQ(run.find("UNSIGNED"), std::string::npos);
}

// The column migrations carry their own catalog test, so sending one again after the column exists
// changes nothing.
TEST(SqlServerTexts, Migrations) {
  EXPECT_EQ(
      detail::MigrateAgents(1),
      "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_agents' AND COLUMN_NAME "
      "= 'capabilities') BEGIN ALTER TABLE policy_agents ADD capabilities NVARCHAR(512) DEFAULT '' NOT NULL END");
  EXPECT_EQ(
      detail::MigrateTiers(1),
      "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' AND COLUMN_NAME = "
      "'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END");
  EXPECT_NE(detail::MigratePolicies(1).find("DROP CONSTRAINT u_policy_name END"), std::string::npos);
  const std::string run = detail::MigrateRunHistory(1);
  EXPECT_NE(run.find("ADD policyid int foreign key references policy_policies(id) END"), std::string::npos);
  // The text ends in a space, so trimming the builder's output would fail here.
  EXPECT_EQ(run.back(), ' ');
}

// The catalog reads that decide whether a schema statement is sent read the
// dialect's own catalog, with the same tests as the statements they guard.
TEST(SqlServerTexts, CatalogChecksReadTheDialectsCatalog) {
  // Pairs a query with a fragment it must contain. The trigger and index queries take no dialect
  // number and read SQL Server's sys catalog.
  struct Case {
    std::string query;
    const char* has;
  } cases[] = {
      {detail::getDatabaseExistsQuery(1), "FROM sys.databases WHERE name = ?"},
      {detail::getDatabaseExistsQuery(0), "FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?"},
      {detail::getTableExistsQuery(1), "FROM sysobjects WHERE name = ? AND xtype = 'U'"},
      {detail::getTableExistsQuery(0), "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?"},
      {detail::getColumnExistsQuery(1), "TABLE_CATALOG = DB_NAME() AND TABLE_NAME = ? AND COLUMN_NAME = ?"},
      {detail::getColumnExistsQuery(0), "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?"},
      {detail::getPoliciesCurrentQuery(1), "CONSTRAINT_TYPE = 'UNIQUE' AND TABLE_NAME = 'policy_policies'"},
      {detail::getPoliciesCurrentQuery(0), "INDEX_NAME = 'u_policy_name') = 0"},
      {detail::getTriggerCurrentQuery(), "sys.triggers AS t INNER JOIN sys.sql_modules AS m"},
      {detail::getViewCurrentQuery(1), "sys.views AS v INNER JOIN sys.sql_modules AS m"},
      {detail::getViewCurrentQuery(0), "information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()"},
      {detail::getIndexExistsQuery(), "FROM sys.indexes WHERE name = ?"},
  };
  for (const Case& c : cases) EXPECT_NE(c.query.find(c.has), std::string::npos) << c.query;
  // The table check is the creation statement's own test.
  EXPECT_NE(detail::CreateCloudAccounts(1).find("sysobjects WHERE name='policy_cloudaccounts' AND xtype='U'"),
            std::string::npos);
  // A view is left alone only when its kept text is the creation text.
  EXPECT_EQ(detail::ViewStatements("policy_tiers_view", 1).size(), 2u);
}

// The two dialects count time differently. The SQL Server lock text multiplies its bound seconds
// by 1000, because sp_getapplock waits in milliseconds, while GET_LOCK takes seconds as they are.
// Likewise LOCK_TIMEOUT 10000 and lock_wait_timeout = 10 are both ten seconds.
TEST(SqlServerTexts, SchemaLock) {
  EXPECT_EQ(SchemaLockName("ORVEXCore"), "ORVEXCore.schema");
  // The procedure's return code is selected so that it arrives as an ordinary row, and NOCOUNT
  // keeps row-count messages out of the way. A lock owned by the session outlives transactions,
  // and it must be released on the connection that took it.
  EXPECT_EQ(getSchemaLockQuery(1),
            "SET NOCOUNT ON; DECLARE @name nvarchar(255) = ?, @ms int = ? * 1000, @result int; EXEC @result = "
            "sp_getapplock @Resource = @name, @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = @ms; "
            "SELECT @result");
  // The owner has to be named again on release, since sp_releaseapplock otherwise looks for a lock
  // owned by the transaction.
  EXPECT_EQ(getSchemaUnlockQuery(1), "EXEC sp_releaseapplock @Resource = ?, @LockOwner = 'Session'");
  EXPECT_EQ(getSchemaLockTimeoutQuery(1), "SET LOCK_TIMEOUT 10000");
  // sp_getapplock: 0 granted, 1 granted after a wait; -1 time-out, -2
  // cancelled, -3 deadlock victim, -999 a call error.
  struct {
    std::optional<int64_t> result;
    bool held;
  } cases[] = {{0, true}, {1, true}, {-1, false}, {-2, false}, {-3, false}, {-999, false}, {std::nullopt, false}};
  // An empty result counts as not held. The 12345 merely labels that case in a failure message.
  for (const auto& c : cases) EXPECT_EQ(SchemaLockHeld(1, c.result), c.held) << c.result.value_or(12345);
  EXPECT_EQ(getSchemaLockQuery(0), "SELECT GET_LOCK(?, ?)");
  EXPECT_EQ(getSchemaUnlockQuery(0), "SELECT RELEASE_LOCK(?)");
  EXPECT_EQ(getSchemaLockTimeoutQuery(0), "SET SESSION lock_wait_timeout = 10");
  // Zero has opposite meanings: GET_LOCK returns 1 when granted, 0 on time-out and NULL on error,
  // whereas sp_getapplock returns 0 for an immediate grant. The result therefore has to be judged
  // together with its dialect.
  EXPECT_TRUE(SchemaLockHeld(0, 1));
  EXPECT_FALSE(SchemaLockHeld(0, 0));
  EXPECT_FALSE(SchemaLockHeld(0, std::nullopt));
}

TEST(SqlServerTexts, RunHistoryMigrationRunsOnlyOnTheOlderForm) {
  EXPECT_EQ(detail::RunHistoryCurrentQuery(1),
            "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_CATALOG = DB_NAME() AND TABLE_NAME = "
            "'policy_runhistory' AND (COLUMN_NAME IN ('estimatedspace', 'estimateforrecall', 'policyid') OR "
            "(COLUMN_NAME = 'errordetails' AND DATA_TYPE = 'nvarchar' AND CHARACTER_MAXIMUM_LENGTH = 200 AND "
            "IS_NULLABLE = 'YES'))");
  EXPECT_EQ(detail::RunHistoryCurrentQuery(0),
            "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
            "'policy_runhistory' AND (COLUMN_NAME IN ('estimatedspace', 'estimateforrecall', 'policyid') OR "
            "(COLUMN_NAME = 'errordetails' AND DATA_TYPE = 'varchar' AND CHARACTER_MAXIMUM_LENGTH = 200 AND "
            "IS_NULLABLE = 'YES'))");
  // Three columns count by being present, and errordetails counts only in its newer shape:
  // nullable, 200 characters long. A table with the three columns but an errordetails of another
  // length gives 3, not 4, and so is not current.
  EXPECT_EQ(detail::kRunHistoryCurrentColumns, 4);
  // InnoDB generates names of this form for unnamed foreign keys, so the name is an argument
  // rather than part of a fixed text.
  EXPECT_EQ(detail::getRunHistoryPolicyFkDropQuery("policy_runhistory_ibfk_3"),
            "ALTER TABLE policy_runhistory DROP FOREIGN KEY `policy_runhistory_ibfk_3`");
}

TEST(SqlServerTexts, BackupStatementsQuoteTheirNames) {
  // The new table's name appears twice in the SQL Server text, as a string literal in the
  // existence test and as a bracketed identifier in the copy, so it must suit both kinds of
  // quoting.
  EXPECT_EQ(getCreateBkTableQuery(1, "bk_t", "t"),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='bk_t' AND xtype='U') BEGIN select * into [bk_t] from "
            "[t] END");
  // On SQL Server both builders give one text. On MySQL they differ: LIKE copies the definition
  // with its indexes but no rows, while the select form copies the rows without the indexes and
  // fails if the table already exists.
  EXPECT_EQ(getCreateTableFromStmt(1, "bkk_t", "t"), getCreateBkTableQuery(1, "bkk_t", "t"));
  EXPECT_EQ(getCreateBkTableQuery(0, "bk_t", "t"), "CREATE TABLE IF NOT EXISTS `bk_t` LIKE `t`");
  EXPECT_EQ(getCreateTableFromStmt(0, "bkk_t", "t"), "create table `bkk_t` select * from `t`");
  for (const char* ok : {"core_encrypt_journal", "a", "T9_x"}) EXPECT_TRUE(ValidTableName(ok)) << ok;
  // The quote, backtick and closing bracket would each end one of the quoted forms above. The
  // empty name and the non-ASCII letter are refused too.
  for (const char* bad : {"", "a b", "a;b", "a'b", "a`b", "a]b", "é"}) EXPECT_FALSE(ValidTableName(bad)) << bad;
  // Sixty characters is the longest accepted name; with the four characters of "bkk_" in front it
  // reaches 64, MySQL's limit for a table name.
  EXPECT_TRUE(ValidTableName(std::string(60, 'x')));
  EXPECT_FALSE(ValidTableName(std::string(61, 'x')));
}

}  // namespace
