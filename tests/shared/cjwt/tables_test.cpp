/*
 * Pins the contents of the permission table, the role table and the signing method. The permission
 * table is checked twice: by totals and a few chosen rows, then row by row against a table rebuilt
 * from the lists in expected_rows.h. Since the totals are written out separately, a mistake in the
 * lists does not go unnoticed. The tests only read the tables, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shared/cjwt/cjwt.h"
#include "shared/cjwt/expected_rows.h"

namespace {

TEST(CjwtTablesTest, PermissionTableRows) {
  const auto& t = cjwt::ApiPermissionRules();
  EXPECT_EQ(t.size(), 223u);
  std::map<std::string, int> by_role;
  for (const auto& [path, rule] : t) {
    ASSERT_EQ(rule.size(), 2u) << path;
    EXPECT_EQ(rule[0], "f") << path;
    ++by_role[rule[1]];
  }
  // 38 + 92 + 74 + 19 = 223, so a row moved from one role to another fails here although the total
  // stays right.
  EXPECT_EQ(by_role,
            (std::map<std::string, int>{{"server", 38}, {"readadmin", 92}, {"executeadmin", 74}, {"rootadmin", 19}}));
  EXPECT_FALSE(t.contains("/api/v1/metadata/delete"));
  EXPECT_FALSE(t.contains("/api/v1/data/delete_chunk"));
  EXPECT_FALSE(t.contains("/api/v1/mgmt/insights/allhotcold"));
  EXPECT_EQ(t.at("/api/v1/metadata/forcedelete"), (cjwt::Rule{"f", "executeadmin"}));
  EXPECT_EQ(t.at("/api/v1/config/updateprefixpathinzk"), (cjwt::Rule{"f", "executeadmin"}));
  EXPECT_EQ(t.at("/api/v1/config/user/setvondraconfig"), (cjwt::Rule{"f", "rootadmin"}));
  EXPECT_EQ(t.at("/api/v1/config/setvondraconfig"), (cjwt::Rule{"f", "executeadmin"}));
}

TEST(CjwtTablesTest, EveryRowHasItsPathAndRole) {
  // The admission's rows less three, plus the configuration rows.
  cjwttest::Expected want = cjwttest::Expand(cjwttest::AdmissionRows());
  for (const char* gone :
       {"/api/v1/data/delete_chunk", "/api/v1/metadata/delete", "/api/v1/mgmt/insights/allhotcold"}) {
    // Erasing 0 rows would mean the admission list no longer has this path. The sum checked below
    // is 194 - 3 + 32 = 223.
    ASSERT_EQ(want.erase(gone), 1u) << gone;
  }
  for (const char* seg : cjwttest::ConfigOnlySegments()) {
    ASSERT_TRUE(want.emplace(std::string("/api/v1/config/") + seg, cjwt::Rule{"f", "executeadmin"}).second) << seg;
  }
  ASSERT_EQ(want.size(), 223u);
  cjwttest::ExpectSameRows(want, cjwt::ApiPermissionRules());
}

TEST(CjwtTablesTest, RoleTable) {
  const auto& r = cjwt::RoleSatisfiers();
  using Set = std::unordered_set<std::string>;
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r.at("readadmin"), (Set{"readadmin", "executeadmin", "rootadmin"}));
  EXPECT_EQ(r.at("executeadmin"), (Set{"executeadmin", "rootadmin"}));
  EXPECT_EQ(r.at("rootadmin"), (Set{"rootadmin"}));
  EXPECT_EQ(r.at("server"), (Set{"server"}));
}

TEST(CjwtTablesTest, SigningMethod) { EXPECT_EQ(cjwt::SigningMethod(), "RS256"); }

}  // namespace
