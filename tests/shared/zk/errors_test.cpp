/*
 * Checks the zk helpers that need no server: splitting a server list, hashing a digest identity,
 * and mapping errors to ZooKeeper codes and text.
 */
#include <gtest/gtest.h>

#include "shared/zk/zk.h"

namespace {

TEST(ParseServers, SplitsEntriesAndDefaultsThePort) {
  struct Case {
    const char* list;
    std::vector<std::pair<std::string, int>> want;
  };
  // In the last case only b survives: a: has an empty port, c:12x a port that is not a number,
  // :2181 no host, and [::1 no closing bracket.
  const Case cases[] = {
      {"zk1,zk2:2182", {{"zk1", 2181}, {"zk2", 2182}}},
      {"127.0.0.1:12182", {{"127.0.0.1", 12182}}},
      {"[::1]:3000,[::1]", {{"::1", 3000}, {"::1", 2181}}},
      // Entries that name no address are left out.
      {"zk1:2182,", {{"zk1", 2182}}},
      {"a:,b,c:12x,:2181,[::1", {{"b", 2181}}},
  };
  for (const Case& c : cases) {
    auto got = zk::ParseServers(c.list);
    // Both assertions end the test when they fail, so the loop never reads a failed result or
    // indexes past its end.
    ASSERT_TRUE(got) << c.list;
    ASSERT_EQ(got->size(), c.want.size()) << c.list;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].host, c.want[i].first) << c.list;
      EXPECT_EQ((*got)[i].port, c.want[i].second) << c.list;
    }
  }
}

TEST(ParseServers, RefusesAListWithoutAUsableEntry) {
  for (const char* list : {"", ",", "a:", "a:0", "a:70000", "a:12x", ":2181", "a:,:1"}) {
    EXPECT_FALSE(zk::ParseServers(list)) << list;
  }
}

TEST(DigestId, IsUserColonBase64OfSha1) {
  // printf 'orvexuser:secret' | openssl dgst -binary -sha1 | openssl base64
  EXPECT_EQ(zk::DigestId("orvexuser", "secret"), "orvexuser:sT8FZGIOakO9EQvTTn3lY/nvsCk=");
}

TEST(CodeOf, KeepsTheZooKeeperCode) {
  // A null error counts as success, and an error made outside zk falls back to kSystemError.
  EXPECT_EQ(zk::CodeOf(zk::MakeError(zk::kBadVersion)), zk::kBadVersion);
  EXPECT_EQ(zk::CodeOf(nullptr), zk::kOk);
  EXPECT_EQ(zk::CodeOf(tazuerr::Plain("x")), zk::kSystemError);
  EXPECT_EQ(zk::MakeError(zk::kNodeExists)->Error(), "zk: node already exists");
}

}  // namespace
