/*
 * Pins the schema SQL as text, without a database: the statements that create triggers, views and
 * indexes, and the quoting of identifiers. The statement builders return lists of strings, and the
 * manage functions send such statements through a store according to its dbType. A store with a
 * closed pool is used to tell whether a manage function sends anything, since sending would give
 * an error. A change to any pinned statement, even in its blanks, has to be made here too.
 */
#include <gtest/gtest.h>

#include "microservices/common/db/tazusql/tazusql.h"

namespace {

using namespace tazusql;

// SQL Server wants CREATE TRIGGER to be the first statement of its batch, so the drop and the
// create are separate strings and must be sent in this order. The comparison is exact: some texts
// have two blanks after AS and others one.
TEST(SchemaTexts, SqlServerTriggers) {
  // Each trigger is dropped when present and made again; both texts whole.
  struct Case {
    const char* name;
    const char* create;
  } cases[] = {
      {"cloudaccounts_modifytime_trigger",
       "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS UPDATE t set "
       "modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on t.id = i.id"},
      {"agents_modifytime_trigger",
       "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS UPDATE t set "
       "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id"},
      {"policies_modifytime_trigger",
       "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS  UPDATE t set "
       "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id"},
      {"policytier_modifytime_trigger",
       "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS  UPDATE t set "
       "modifytime=GETDATE() FROM policy_tiers AS t INNER JOIN INSERTED AS i on t.id = i.id"},
      {"chunkjournal_time_trigger",
       "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set "
       "time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid"},
      {"metajournal_time_trigger",
       "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t set "
       "time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = i.fileid"},
  };
  for (const auto& c : cases) {
    auto v = detail::TriggerStatements(c.name);
    // Fatal on purpose, because the next lines index both elements.
    ASSERT_EQ(v.size(), 2u) << c.name;
    EXPECT_EQ(v[0], std::string("IF EXISTS (SELECT * FROM sys.triggers WHERE name='") + c.name +
                        "') BEGIN DROP TRIGGER " + c.name + " END");
    EXPECT_EQ(v[1], c.create);
  }
}

// The second argument picks the dialect: 1 gives SQL Server, 0 gives MySQL, and 2 gives no
// statements.
TEST(SchemaTexts, ViewsByDialect) {
  auto ms = detail::ViewStatements("policy_runinfo_latest", 1);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0], "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') BEGIN DROP VIEW "
                   "policy_runinfo_latest END");
  // rfind with position 0 can match only at the start of the string, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(ms[1].rfind("CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance,", 0), 0u);
  auto tv = detail::ViewStatements("policy_tiers_view", 1);
  ASSERT_EQ(tv.size(), 2u);
  EXPECT_EQ(tv[1].back(), ' ');
  EXPECT_NE(tv[1].find("policy_tiers.modifytime  FROM"), std::string::npos);
  auto my = detail::ViewStatements("policy_runinfo_latest", 0);
  // One statement is enough here, since CREATE OR REPLACE covers both a missing and an existing
  // view.
  ASSERT_EQ(my.size(), 1u);
  EXPECT_EQ(my[0],
            "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN (SELECT "
            "MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)");
  EXPECT_TRUE(detail::ViewStatements("policy_tiers_view", 2).empty());
}

// The existence test is inside each statement, so running them again leaves an index that is
// already there untouched.
TEST(SchemaTexts, SqlServerIndexes) {
  auto o = detail::ObjectIndexStatements();
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[0],
            "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='iu_object') BEGIN CREATE INDEX iu_object ON "
            "core_object_journal (usecount) END");
  EXPECT_NE(o[4].find("ie_object ON core_object_journal (enckey)"), std::string::npos);
  auto f = detail::FileIndexStatements();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1], "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='if_file') BEGIN CREATE INDEX if_file ON "
                  "core_file_journal (fileid) END");
}

// Each dialect's closing quote inside a name is doubled, so a name is one
// identifier whatever it holds.
TEST(SchemaTexts, IdentifiersAreQuotedAndEscapedPerDialect) {
  // Only the closing quote of the chosen dialect is doubled. For SQL Server "]]" becomes four
  // brackets plus the surrounding pair, giving "[]]]]]", while an opening bracket or a backtick
  // passes through unchanged. An empty name still gets its quotes.
  struct Case {
    DatastoreType dialect;
    const char* name;
    const char* quoted;
  } cases[] = {
      {DatastoreMySQL, "core_file_journal", "`core_file_journal`"},
      {DatastoreMySQL, "a`b", "`a``b`"},
      {DatastoreMySQL, "``", "``````"},
      {DatastoreMySQL, "x]y[z", "`x]y[z`"},
      {DatastoreMySQL, "", "``"},
      {DatastoreMSSQL, "core_file_journal", "[core_file_journal]"},
      {DatastoreMSSQL, "a]b", "[a]]b]"},
      {DatastoreMSSQL, "]]", "[]]]]]"},
      {DatastoreMSSQL, "x`y[z", "[x`y[z]"},
      {DatastoreMSSQL, "", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteIdent(c.dialect, c.name), c.quoted) << c.dialect << " " << c.name;
  }
}

TEST(SchemaTexts, MySQLTriggerAndIndexFunctionsSendNothing) {
  SqlDB s;  // closed pool: any statement would fail
  s.dbType = DatastoreMySQL;
  EXPECT_EQ(managePoliciesTriggers(s), nullptr);
  EXPECT_EQ(manageCoreChunkTriggers(s), nullptr);
  EXPECT_EQ(manageObjectIndexes(s), nullptr);
  EXPECT_EQ(manageFileIndexes(s), nullptr);
  // The view function does send a statement for MySQL and therefore fails on the closed pool. This
  // gives the null results above their meaning: nothing was sent there.
  EXPECT_NE(managePolicyTierView(s), nullptr);
  s.dbType = 5;
  EXPECT_EQ(managePolicyTierView(s), nullptr);  // views only for exactly 0 or 1
}

}  // namespace
