/*
 * Drives the configuration store against a live ZooKeeper and checks the outcome both through the
 * store's own calls and through the fixture's super client, which looks at the nodes directly. A
 * store call makes the connection and the base nodes itself when they are not there yet, so a test
 * may begin with a get, a set or InitCZK. Root, login and server list are settings of the whole
 * process and are put in place before the call that connects. The multi-process tests therefore
 * hand root and login to their children through the environment.
 */
#include "shared/czk/czk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "shared/czk/czk_fixture.h"
#include "shared/zk/name_service.h"

namespace {

using czktest::CzkTest;

TEST(IsValidParamName, FoldsCaseAndKnowsTheTable) {
  struct Case {
    const char* asked;
    const char* name;
    const char* def;
  };
  // The name comes back in lower case however it was asked. An empty default, as for rsa, still
  // counts as found, so callers must look at found and not at def.
  const Case cases[] = {
      {"loglevel", "loglevel", "error"},
      {"DB_CRED", "db_cred", ""},
      {"KafkaSecureMode", "kafkasecuremode", "yes"},
      {"throttleduration", "throttleduration", "60"},
      {"THROTTLEFILELIMIT", "throttlefilelimit", "100"},
      {"cbvprefix", "cbvprefix", "_CBV"},
      {"dbsecure", "dbsecure", "no"},
      {"clusterenabled", "clusterenabled", "no"},
      {"throttleenabled", "throttleenabled", "false"},
      {"rsa", "rsa", ""},
  };
  for (const Case& c : cases) {
    czk::ParamInfo p = czk::IsValidParamName(c.asked);
    EXPECT_TRUE(p.found) << c.asked;
    EXPECT_EQ(p.name, c.name) << c.asked;
    EXPECT_EQ(p.def, c.def) << c.asked;
  }
  // Only case is folded: the trailing space is not trimmed and a hyphen does not stand for the
  // underscore of db_cred.
  for (const char* bad : {"", "nosuch", "loglevel ", "db-cred"}) {
    czk::ParamInfo p = czk::IsValidParamName(bad);
    EXPECT_FALSE(p.found) << bad;
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.def, "");
  }
}

TEST_F(CzkTest, FreshEnsembleGetsTheBaseNodesWithOnlyTheDigestACL) {
  ASSERT_EQ(czk::InitCZK(), nullptr);
  const std::string c = Config();
  // Apart from loglevel, which starts with its default, the base nodes are created empty.
  const std::pair<std::string, std::string> nodes[] = {
      {root_, ""},
      {root_ + "/orvex", ""},
      {c, ""},
      {c + "/loglevel", "error"},
      {c + "/recovery", ""},
      {c + "/mediavolume", ""},
      {c + "/mediavolume/mediavolpath", ""},
      {c + "/mediavolume/servername", ""},
  };
  for (const auto& [path, data] : nodes) {
    auto got = super_->Get(path);
    ASSERT_TRUE(got) << path << ": " << tazuerr::Text(got.error());
    EXPECT_EQ(got->data, data) << path;
    auto acl = super_->GetACL(path);
    ASSERT_TRUE(acl) << path;
    // The whole list is compared, so an additional entry, such as one open to everybody, fails the
    // test as well.
    EXPECT_EQ(*acl, NodeACL()) << path;
  }
  // Without the login nothing can be read.
  auto anon = zktest::PlainClient(rig_->Port("TAZU_ZK_PORT"));
  EXPECT_EQ(zk::CodeOf(anon->Get(c + "/loglevel").error()), zk::kNoAuth);
}

// A parameter outside the base nodes gets its node at the first read, so a get can write to the
// tree.
TEST_F(CzkTest, FirstGetCreatesTheParameterWithItsDefault) {
  auto v = czk::GetConfigParam("throttleduration");
  ASSERT_TRUE(v) << tazuerr::Text(v.error());
  EXPECT_EQ(*v, "60");
  auto node = super_->Get(Config() + "/throttleduration");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->data, "60");
  EXPECT_EQ(*super_->GetACL(Config() + "/throttleduration"), NodeACL());

  // An empty default is a successful result holding an empty string, not an error.
  auto empty = czk::GetConfigParam("dburi");
  ASSERT_TRUE(empty) << tazuerr::Text(empty.error());
  EXPECT_EQ(*empty, "");
}

// ZooKeeper paths are case-sensitive, so the store has to use the table's lower-case spelling for
// reads and writes alike; otherwise KafkaURI and kafkauri would be two nodes with separate values.
TEST_F(CzkTest, NamesInAnyCaseReadTheTableNode) {
  ASSERT_EQ(czk::SetConfigParam("db_cred", "sealed"), nullptr);
  EXPECT_EQ(czk::GetConfigParam("DB_CRED").value_or("?"), "sealed");
  ASSERT_EQ(czk::SetConfigParam("KafkaURI", "k1:9093"), nullptr);
  EXPECT_EQ(super_->Get(Config() + "/kafkauri")->data, "k1:9093");
  EXPECT_EQ(czk::GetConfigParam("kafkauri").value_or("?"), "k1:9093");
}

TEST_F(CzkTest, UnknownNameIsAPlainError) {
  auto v = czk::GetConfigParam("nosuchparam");
  ASSERT_FALSE(v);
  EXPECT_EQ(tazuerr::Text(v.error()), "Invalid config parameter");
  // The error has no code, which sets it apart from the failures to connect or read that the other
  // tests expect.
  EXPECT_EQ(tazuerr::CodeOf(v.error()).String(), "");
  tazuerr::Err err = czk::SetConfigParam("nosuchparam", "x");
  EXPECT_EQ(tazuerr::Text(err), "Invalid config parameter");
}

TEST_F(CzkTest, ExistingDataIsKept) {
  // Another service made the tree earlier with its own level.
  ASSERT_EQ(super_->AddAuth("digest", user_ + ":" + password_), nullptr);
  // Parents come first, because ZooKeeper refuses to create a node below a missing one.
  for (const std::string& p : {root_, root_ + "/orvex", Config()}) {
    ASSERT_TRUE(super_->Create(p, "", zk::kFlagPersistent, NodeACL()));
  }
  // Both values differ from the defaults, error and no, so a set-up or first get that wrote its
  // default over them would show.
  ASSERT_TRUE(super_->Create(Config() + "/loglevel", "info", zk::kFlagPersistent, NodeACL()));
  ASSERT_TRUE(super_->Create(Config() + "/dbsecure", "yes", zk::kFlagPersistent, NodeACL()));
  auto w = czk::GetLogLevelW();
  ASSERT_TRUE(w) << tazuerr::Text(w.error());
  EXPECT_EQ(w->level, "info");
  EXPECT_EQ(czk::GetConfigParam("dbsecure").value_or("?"), "yes");
}

TEST_F(CzkTest, SetWritesAFreshNodeAndLaterGetsReadIt) {
  ASSERT_EQ(czk::SetConfigParam("dbclientca", "/etc/ssl/db-ca.pem"), nullptr);
  EXPECT_EQ(czk::GetConfigParam("dbclientca").value_or("?"), "/etc/ssl/db-ca.pem");
  auto st = super_->Exists(Config() + "/dbclientca");
  ASSERT_TRUE(st && st->exists);
  EXPECT_EQ(st->stat.version, 1);  // created with its default, then written once
  ASSERT_EQ(czk::SetConfigParam("dbclientca", "/other"), nullptr);
  // A node starts at version 0 and each write adds one. Deleting and creating it again would put
  // the count back to 0, so 2 shows that the second set wrote to the same node.
  EXPECT_EQ(super_->Exists(Config() + "/dbclientca")->stat.version, 2);
}

TEST_F(CzkTest, ZkUriUnsetFailsAtOnce) {
  ::unsetenv("ZK_URI");
  auto v = czk::GetConfigParam("loglevel");
  ASSERT_FALSE(v);
  EXPECT_EQ(tazuerr::CodeOf(v.error()).String(), tazuerr::ErrConfigReadFailed);
  EXPECT_EQ(tazuerr::AsError(v.error())->Message(), "Invalid ZK details");
  // Nothing was left open: with the variable back the next call connects.
  ::setenv("ZK_URI", ("127.0.0.1:" + rig_->Value("TAZU_ZK_TLS_PORT")).c_str(), 1);
  EXPECT_TRUE(czk::GetConfigParam("loglevel"));
}

TEST_F(CzkTest, MissingPasswordFailsTheSetUp) {
  ::unsetenv("ZK_PASSWORD");
  tazuerr::Err err = czk::InitCZK();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(tazuerr::CodeOf(err).String(), tazuerr::ErrConfigReadFailed);
  // The set-up gives up before it creates anything, so not even the root is there.
  EXPECT_EQ(super_->Exists(root_)->exists, false);
}

TEST_F(CzkTest, DeadPortFirstThenTheLiveServer) {
  ::setenv("ZK_URI", ("127.0.0.1:1,127.0.0.1:" + rig_->Value("TAZU_ZK_TLS_PORT")).c_str(), 1);
  // Nothing is expected to listen on port 1. Getting the default back shows that the set-up ran to
  // its end on the second entry.
  EXPECT_EQ(czk::GetConfigParam("loglevel").value_or("?"), "error");
}

TEST_F(CzkTest, NoReachableServerFailsAndLeavesNoConnection) {
  ::setenv("ZK_URI", "127.0.0.1:1", 1);
  tazuerr::Err err = czk::InitCZK();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zk::CodeOf(err), zk::kNoServer);
  auto v = czk::GetConfigParam("nosuchparam");  // the connection error, not the name's
  ASSERT_FALSE(v);
  EXPECT_EQ(zk::CodeOf(v.error()), zk::kNoServer);
  ::setenv("ZK_URI", ("127.0.0.1:" + rig_->Value("TAZU_ZK_TLS_PORT")).c_str(), 1);
  // A failed set-up is not remembered: once the list names a live server, the same process
  // connects.
  EXPECT_EQ(czk::InitCZK(), nullptr);
}

TEST_F(CzkTest, ServerListWithoutAResolvableNameFailsAfterThreeTries) {
  zktest::NameService ns(zktest::NameService::Kind::kNoSuchName);
  ::setenv("ZK_URI", "no-such-host.test,other.test:2182", 1);
  tazuerr::Err err = czk::InitCZK();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zk::CodeOf(err), zk::kBadServerList);
  // Two names at three tries make 6 lookups; keeping the first failed answers would leave the
  // count at 2.
  EXPECT_EQ(ns.calls(), 2 * 3) << "each name asked again at each try";
}

TEST_F(CzkTest, ConcurrentSetUpsAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The root is fresh, so all eight threads may meet in the first set-up. A thread counts only if
  // both its set-up and its read succeed.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (czk::InitCZK() == nullptr && czk::GetConfigParam("loglevel")) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(CzkTest, ServerKeyNodes) {
  // A key that is not there is a success with exists false. The call still creates the parent
  // nodes checked below, which the later Create of srv-1 needs.
  auto none = czk::GetServerKeyConfig("srv-1");
  ASSERT_TRUE(none) << tazuerr::Text(none.error());
  EXPECT_FALSE(none->exists);
  const std::string vondra = Config() + "/vondra";
  for (const std::string& p : {vondra, vondra + "/dataservers", vondra + "/datagateways", vondra + "/serverkey"}) {
    auto ex = super_->Exists(p);
    ASSERT_TRUE(ex && ex->exists) << p;
    EXPECT_EQ(*super_->GetACL(p), NodeACL()) << p;
  }
  // The length is 3 bytes plus 8 for " wrapped", so 11. Without it the string would stop at the
  // NUL after one byte, and the test could not show that key data comes back byte for byte.
  const std::string wrapped("\x01\x00\xfe wrapped", 11);
  ASSERT_EQ(super_->AddAuth("digest", user_ + ":" + password_), nullptr);
  ASSERT_TRUE(super_->Create(vondra + "/serverkey/srv-1", wrapped, zk::kFlagPersistent, NodeACL()));
  auto found = czk::GetServerKeyConfig("srv-1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->exists);
  EXPECT_EQ(found->data, wrapped);
}

TEST_F(CzkTest, ServerIdMustBeAPlainNodeName) {
  // The id becomes the last part of a node path, so an empty one, a dot name, a slash or a NUL
  // must be refused; "../../loglevel" would otherwise point out of the serverkey folder. The last
  // id passes its length to keep its NUL.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("../../loglevel"),
                                std::string("a/b"), std::string("a\0b", 3)}) {
    auto r = czk::GetServerKeyConfig(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(tazuerr::CodeOf(r.error()).String(), tazuerr::ErrConfigReadFailed) << id;
  }
}

// Run by the tests below in child processes of their own: reads
// throttleduration under the parent's root and login, expecting CZK_CHILD_WANT.
TEST_F(CzkTest, ChildReadsTheParentsValue) {
  const char* want = std::getenv("CZK_CHILD_WANT");
  if (want == nullptr) GTEST_SKIP() << "runs as a child of the multi-process tests";
  // SetUp has already given this process a root and login of its own, so the parent's must replace
  // them before the first store call. TearDown deletes just the child's own prefix and leaves the
  // parent's tree alone.
  czk::detail::SetRootForTesting(std::getenv("CZK_CHILD_ROOT"));
  ::setenv("ZK_USER", std::getenv("CZK_CHILD_USER"), 1);
  ::setenv("ZK_PASSWORD", std::getenv("CZK_CHILD_PASSWORD"), 1);
  auto v = czk::GetConfigParam("throttleduration");
  ASSERT_TRUE(v) << tazuerr::Text(v.error());
  EXPECT_EQ(*v, want);
}

class CzkProcessTest : public CzkTest {
 protected:
  // The shell command that runs ChildReadsTheParentsValue expecting want.
  std::string Child(const std::string& want) const {
    // readlink writes no terminator; the zeroed buffer and the one byte held back supply it. If it
    // fails, the command "false" makes the caller's check for exit status 0 fail.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "false";
    // The values go in without quotes, so want has to be a plain shell word.
    return "CZK_CHILD_WANT=" + want + " CZK_CHILD_ROOT=" + root_ + " CZK_CHILD_USER=" + user_ +
           " CZK_CHILD_PASSWORD=" + password_ + " " + self +
           " --gtest_filter=CzkTest.ChildReadsTheParentsValue >/dev/null 2>&1";
  }
};

TEST_F(CzkProcessTest, SecondProcessSeesTheNodes) {
  // 77 is not the default of 60, so a child that looked at another root or made its own node would
  // fail.
  ASSERT_EQ(czk::SetConfigParam("throttleduration", "77"), nullptr);
  EXPECT_EQ(std::system(Child("77").c_str()), 0);
}

TEST_F(CzkProcessTest, ServicesStartingTogetherOnAFreshTreeDoNotFailEachOther) {
  // Each creates the same nodes; whoever comes second finds them made.
  std::string cmd = "sh -c '";
  // Each child runs in the background and its process id is kept, the first in p0. The parent
  // makes no store call before this, so the children meet a tree without a root.
  for (int i = 0; i < 4; ++i) cmd += "(" + Child("60") + ") & p" + std::to_string(i) + "=$!; ";
  // Waiting for each id by name passes on that child's exit status, and && turns one failure into
  // a failure of the whole command. A bare wait would return 0 regardless.
  cmd += "wait $p0 && wait $p1 && wait $p2 && wait $p3'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(super_->Get(Config() + "/throttleduration")->data, "60");
}

}  // namespace
