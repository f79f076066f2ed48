/*
 * Checks which callers are admitted to which API path. The table tests hold the permission rows to
 * fixed counts, to an expected row list and to a second table; the decision tests then feed URLs
 * and claims to the check and compare both its answer and the debug lines it writes. A row is a
 * sub-path flag followed by the roles it names. The decision tests share a fixture whose log sink
 * gathers the lines they read.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "shared/cjwt/cjwt.h"
#include "shared/cjwt/expected_rows.h"
#include "shared/clog/clog.h"

namespace {

using nlohmann::json;

// The counts are a tripwire: adding, dropping or re-roling a row fails here until the numbers are
// changed too. The four role counts, 38 + 93 + 44 + 19, make the 194 ordinary rows; the one extra
// is initdb, left out of the tally because it names two roles.
TEST(PermissionTableTest, HoldsTheRowsOfEveryService) {
  const auto& t = cjwtclient::ApiPermissionRules();
  EXPECT_EQ(t.size(), 194u + 1u);
  std::map<std::string, int> by_role;
  for (const auto& [path, rule] : t) {
    // Has to be an ASSERT: the lines below index rule[0] and rule[1], which a shorter row does not
    // have.
    ASSERT_GE(rule.size(), 2u) << path;
    EXPECT_EQ(rule[0], "f") << path;
    // The empty test comes first because back() on an empty string is undefined. The decision
    // cases below show a URL matching its row after its query and one trailing slash are dropped,
    // so a key holding either could not be matched that way.
    EXPECT_TRUE(path.empty() || path.back() != '/') << path;
    EXPECT_EQ(path.find('?'), std::string::npos) << path;
    if (path != "/api/v1/metadata/initdb") {
      EXPECT_EQ(rule.size(), 2u) << path;
      ++by_role[rule[1]];
    }
  }
  EXPECT_EQ(by_role,
            (std::map<std::string, int>{{"server", 38}, {"readadmin", 93}, {"executeadmin", 44}, {"rootadmin", 19}}));
  // Stops the test before at() would throw on a missing row.
  ASSERT_TRUE(t.contains("/api/v1/metadata/initdb"));
  EXPECT_EQ(t.at("/api/v1/metadata/initdb"), (cjwt::Rule{"f", "server", "executeadmin"}));
  // The health probe is left out of the table on purpose of this check; a case below shows that
  // its path is then refused even to the server role.
  EXPECT_FALSE(t.contains("/api/v1/metadata/isalive"));
  EXPECT_EQ(t.at("/api/v1/objects/upload_chunk/commit_db"), (cjwt::Rule{"f", "server"}));
  EXPECT_EQ(t.at("/api/v1/metadata/delete"), (cjwt::Rule{"f", "executeadmin"}));
  EXPECT_EQ(t.at("/report/isaggregatoralive"), (cjwt::Rule{"f", "readadmin"}));
}

TEST(PermissionTableTest, EveryRowHasItsPathAndRoles) {
  cjwttest::Expected want = cjwttest::Expand(cjwttest::AdmissionRows());
  // Counted before initdb is added by hand, so the shared list must give 194 rows by itself; with
  // initdb the comparison covers the 195 rows of the first test.
  ASSERT_EQ(want.size(), 194u);
  // The service's own re-initialisation route, open to either caller.
  want["/api/v1/metadata/initdb"] = cjwt::Rule{"f", "server", "executeadmin"};
  cjwttest::ExpectSameRows(want, cjwtclient::ApiPermissionRules());
}

// Compares the two tables in both directions: a path in both must carry the same rule, and paths
// in just one must be the known exceptions. With 195 rows here and 4 of them missing from the
// other table, 191 are shared; the other table's 32 extras bring it to 223.
TEST(PermissionTableTest, SharedRowsAgreeWithTheSecondTable) {
  const auto& mine = cjwtclient::ApiPermissionRules();
  const auto& other = cjwt::ApiPermissionRules();
  std::vector<std::string> only_mine;
  for (const auto& [path, rule] : mine) {
    auto it = other.find(path);
    if (it == other.end()) {
      only_mine.push_back(path);
    } else {
      EXPECT_EQ(it->second, rule) << path;
    }
  }
  // Sorted so that the comparison does not hang on the table's iteration order; the expected list
  // is in the same order.
  std::sort(only_mine.begin(), only_mine.end());
  EXPECT_EQ(only_mine, (std::vector<std::string>{"/api/v1/data/delete_chunk", "/api/v1/metadata/delete",
                                                 "/api/v1/metadata/initdb", "/api/v1/mgmt/insights/allhotcold"}));
  size_t only_other = 0;
  for (const auto& [path, rule] : other) {
    if (!mine.contains(path)) {
      ++only_other;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(path.rfind("/api/v1/config/", 0), 0u) << path;
    }
  }
  EXPECT_EQ(only_other, 32u);
}

// One URL and claims pair with its expected outcome. A refusal may also have an empty last_line:
// some are made without a "Failed at" line, such as the one for roles given as a list.
struct AuthCase {
  const char* name;
  std::string url;
  json claims;
  bool admitted;
  const char* last_line;  // the refusal's "Failed at" line, "" for none
};

class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds this fixture's address, so TearDown has to remove it before the fixture is
    // destroyed. Each line is copied, since the view is only lent for the call.
    clog::SetSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { clog::SetSinkForTesting(nullptr); }
  std::vector<std::string> lines_;
};

// Takes JSON rather than a string so that cases can pass a list, a number or null as the roles
// value.
json Role(json r) { return {{"sub", "u"}, {"type", "uauth"}, {"roles", r}}; }

TEST_F(AuthorizationTest, DecidesByPathAndRole) {
  const std::string meta = "/api/v1/objects/get_metadata";
  // The admin roles are nested: rootadmin passes executeadmin and readadmin rows, and executeadmin
  // passes readadmin rows, but none of them passes a server row, nor does server pass theirs. For
  // paths, one trailing slash is forgiven, while two end like a path below a row. A slash inside
  // the query does not count: "nothing?x=/a" is judged as "nothing", which has no slash.
  const std::vector<AuthCase> cases = {
      {"own row", meta, Role("server"), true, ""},
      {"one trailing slash", meta + "/", Role("server"), true, ""},
      {"two trailing slashes", meta + "//", Role("server"), false, "Failed at val"},
      {"query", meta + "?access_token=abc&x=1", Role("server"), true, ""},
      {"query and slash", meta + "?x=1/", Role("server"), true, ""},
      {"below a row", meta + "/x", Role("server"), false, "Failed at val"},
      {"no row, no parent", "/api/v1/nothing/here", Role("server"), false, "Failed at api Perm"},
      {"health probe has no row", "/api/v1/metadata/isalive", Role("server"), false, "Failed at api Perm"},
      {"no slash after cut", "nothing?x=/a", Role("server"), false, ""},
      {"root", "/", Role("server"), false, ""},
      {"empty", "", Role("server"), false, ""},
      {"readadmin row, rootadmin", "/api/v1/mgmt/getalltiers", Role("rootadmin"), true, ""},
      {"readadmin row, executeadmin", "/api/v1/mgmt/getalltiers", Role("executeadmin"), true, ""},
      {"readadmin row, readadmin", "/api/v1/mgmt/getalltiers", Role("readadmin"), true, ""},
      {"readadmin row, server", "/api/v1/mgmt/getalltiers", Role("server"), false, "Failed at end "},
      {"server row, rootadmin", meta, Role("rootadmin"), false, "Failed at end "},
      {"executeadmin row, readadmin", "/api/v1/metadata/delete", Role("readadmin"), false, "Failed at end "},
      {"executeadmin row, executeadmin", "/api/v1/metadata/forcedelete", Role("executeadmin"), true, ""},
      {"rootadmin row, executeadmin", "/api/v1/mgmt/createrole", Role("executeadmin"), false, "Failed at end "},
      {"rootadmin row, rootadmin", "/api/v1/mgmt/createrole", Role("rootadmin"), true, ""},
      {"initdb, server", "/api/v1/metadata/initdb", Role("server"), true, ""},
      {"initdb, executeadmin", "/api/v1/metadata/initdb", Role("executeadmin"), true, ""},
      {"initdb, rootadmin", "/api/v1/metadata/initdb", Role("rootadmin"), true, ""},
      {"initdb, readadmin", "/api/v1/metadata/initdb", Role("readadmin"), false, "Failed at end "},
      {"unknown role", meta, Role("superuser"), false, "Failed at end "},
      {"roles a list", meta, Role(json::array({"server"})), false, ""},
      {"roles a number", meta, Role(1), false, ""},
      {"roles null", meta, Role(nullptr), false, ""},
      {"roles absent", meta, json{{"sub", "u"}}, false, "Failed at api roles"},
      {"roles of other case", meta, Role("Server"), false, "Failed at end "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives across the whole loop; without this a refusal line of an earlier case
    // would be taken for this one's.
    lines_.clear();
    EXPECT_EQ(cjwtclient::ValidateAuthorization(c.url, c.claims), c.admitted);
    std::string failed;
    for (const auto& l : lines_) {
      EXPECT_NE(l.find("level=\"debug\""), std::string::npos) << l;
      // Overwritten on each match, so the last "Failed at" line is the one compared.
      if (l.find("msg=\"Failed at") != std::string::npos) failed = l;
    }
    if (*c.last_line == '\0') {
      EXPECT_EQ(failed, "");
    } else {
      // The closing quote makes this a match of the whole message, including the trailing blank in
      // "Failed at end ".
      EXPECT_NE(failed.find(std::string("msg=\"") + c.last_line + "\""), std::string::npos) << failed;
    }
  }
}

TEST_F(AuthorizationTest, ARowWithTheSubPathFlagGovernsOneSegmentBelow) {
  // A table of its own is needed because the real rows all carry "f", as the first test checks.
  // For /api/v9/tree/child the row of its parent decides, since that is flagged "t"; the
  // grandchild's parent, /api/v9/tree/child, has no row, so it is refused. The flag does not stop
  // a row from matching its own path.
  const cjwt::PermissionTable table = {
      {"/api/v9/tree", {"t", "readadmin"}},
      {"/api/v9/leaf", {"f", "readadmin"}},
      {"/api/v9/exact", {"t", "server"}},
  };
  struct Case {
    const char* url;
    const char* role;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"/api/v9/tree/child", "executeadmin", true},
      {"/api/v9/tree/child?x=1", "readadmin", true},
      {"/api/v9/tree/child/", "readadmin", true},
      {"/api/v9/tree/child", "server", false},
      {"/api/v9/tree/child/grandchild", "readadmin", false},
      {"/api/v9/leaf/child", "readadmin", false},
      {"/api/v9/exact", "server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(cjwtclient::detail::ValidateAuthorizationIn(table, c.url, Role(c.role)), c.admitted);
  }
}

// The URL's last slash belongs to the query, so a cut that looked at slashes first could go wrong
// here. The comma right after the path in the expected text shows that the query was gone before
// logging.
TEST_F(AuthorizationTest, LogsThePathWithoutItsQuery) {
  EXPECT_TRUE(
      cjwtclient::ValidateAuthorization("/api/v1/objects/get_metadata?access_token=s3cr3t.tok.en/", Role("server")));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_[0].find("The claims is /api/v1/objects/get_metadata, "), std::string::npos) << lines_[0];
  for (const auto& l : lines_) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

// The claims are shown as a decoded JSON object prints in Go: sorted keys,
// every number a float.
TEST_F(AuthorizationTest, LogsTheClaimsAsAMap) {
  // The keys arrive unsorted and the values cover each JSON kind, nested ones included. 1700000000
  // must print as 1.7e+09, while the small 1 in the list stays a plain 1.
  const auto claims = nlohmann::json::parse(
      R"({"sub":"u1","roles":"server","exp":1700000000,"ok":true,"a":[1,"x"],"n":null,"m":{"z":0.5}})");
  EXPECT_TRUE(cjwtclient::ValidateAuthorization("/api/v1/objects/get_metadata", claims));
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_[0].find("The claims is /api/v1/objects/get_metadata, map[a:[1 x] exp:1.7e+09 m:map[z:0.5] "
                           "n:<nil> ok:true roles:server sub:u1]"),
            std::string::npos)
      << lines_[0];
}

}  // namespace
