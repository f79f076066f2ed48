/*
 * Checks how tazucrypt gets the database settings: credentials, TLS details and the connection
 * parameter. Each test writes parameters through czk, calls the getter, and compares the result
 * with the log text gathered in out_ and with the nodes as the admin session sees them. The store
 * is used for credentials when it holds a database address, the environment otherwise. The last
 * test runs start-up, credentials and a token request together and searches the whole log for
 * secrets.
 */
#include <gtest/gtest.h>

#include "czk_env.h"
#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "shared/czk/czk.h"
#include "support/crypto_fixtures.h"

namespace {

class DBSettingsTest : public crypttest::CzkEnv {
 protected:
  void SetUp() override {
    CzkEnv::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // asked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // The sink holds this fixture's address; the base tear-down removes it before the fixture is
    // destroyed.
    clog::SetSinkForTesting([this](std::string_view l) { out_ += l; });
  }
  void Set(const char* param, const std::string& value) {
    ASSERT_EQ(czk::SetConfigParam(param, value), nullptr) << param;
  }
  // ZooKeeper raises a node's data version by one on every write, even when the data stays the
  // same, so comparing versions reveals a write that the content can't show. -1 means the node is
  // absent or could not be queried.
  int32_t Version(const char* param) {
    auto st = admin_->Exists(Node(std::string("/orvex/config/") + param));
    return st && st->exists ? st->stat.version : -1;
  }
  // Both steps are needed: the new address alone would not undo a connection that czk already
  // holds. Tests that need stored values must set them before this call.
  void BreakStore() {
    SetEnv("ZK_URI", "");
    czk::detail::ResetForTesting();
  }
  std::string out_;
};

// Both sources are filled with different values, so the result shows that the store goes before
// the environment.
TEST_F(DBSettingsTest, CredentialsFromTheStore) {
  tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey());
  Set("dburi", "127.0.0.1:13306");
  Set("dbuser", "tazu");
  Set("db_cred", testsupport::MakeDBCred("s3cret-db"));
  SetEnv("DB_USER", "env-user");
  SetEnv("DB_PASS", "env-pass");
  auto c = tazucrypt::GetDBCreds();
  ASSERT_TRUE(c.has_value()) << tazuerr::Text(c.error());
  EXPECT_EQ(c->uri, "127.0.0.1:13306");
  EXPECT_EQ(c->user, "tazu");
  EXPECT_EQ(c->password, "s3cret-db");
  EXPECT_NE(out_.find("Read DB info from ZK"), std::string::npos);
}

// With an address in the store but no credential, the call fails instead of turning to the
// environment. The error stands alone, without a cause.
TEST_F(DBSettingsTest, EmptyStoredCredentialFails) {
  tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey());
  Set("dburi", "sqlserver-host");
  Set("dbuser", "tazu");
  auto c = tazucrypt::GetDBCreds();
  ASSERT_FALSE(c.has_value());
  const auto* e = dynamic_cast<const tazuerr::ErrorT*>(c.error().get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code().String(), tazuerr::ErrInitDBFailed);
  EXPECT_EQ(e->Message(), "Failed to get DB details");
  EXPECT_TRUE(e->Causes().empty());
  EXPECT_NE(out_.find("Failed to get DB details"), std::string::npos);
}

// The store has a user and a credential but no dburi, and that is enough to take all three values
// from the environment; nothing is mixed, so zk-user does not appear.
TEST_F(DBSettingsTest, CredentialsFromTheEnvironment) {
  Set("dbuser", "zk-user");
  Set("db_cred", "zk-cred");
  SetEnv("DB_USER", "env-user");
  SetEnv("DB_URI", "127.0.0.1:3306");
  auto c = tazucrypt::GetDBCreds();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->uri, "127.0.0.1:3306");
  EXPECT_EQ(c->user, "env-user");
  EXPECT_EQ(c->password, "") << "an unset DB_PASS is an empty password";
  EXPECT_NE(out_.find("Read DB info from env"), std::string::npos);

  // An unreadable store also sends us to the environment, without error.
  BreakStore();
  SetEnv("DB_PASS", "env-pass");
  auto e = tazucrypt::GetDBCreds();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->password, "env-pass");
}

// Three cases of the path repair. The CA path loses "_prefixes/letc_orvex" and is stored again.
// The certificate path has "orvex_prefixes" without the rest, so its text stays the same but its
// version still rises by one. The key path has neither and is not written.
TEST_F(DBSettingsTest, SecureInfoAsStoredAndPathsRepaired) {
  Set("dbsecure", "YES");
  Set("dbclientca", "/opt/orvex_prefixes/letc_orvex/certs/ca.pem");
  Set("dbclientcert", "/opt/orvex_prefixes/client.pem");
  Set("dbclientkey", "/opt/orvex/client.key");
  const int32_t cert_version = Version("dbclientcert");
  const int32_t key_version = Version("dbclientkey");
  auto s = tazucrypt::GetDBSecureInfo();
  ASSERT_TRUE(s.has_value()) << tazuerr::Text(s.error());
  EXPECT_EQ(s->secure, "YES");
  EXPECT_EQ(s->ca, "/opt/orvex/certs/ca.pem");
  EXPECT_EQ(s->cert, "/opt/orvex_prefixes/client.pem");
  EXPECT_EQ(s->key, "/opt/orvex/client.key");
  EXPECT_EQ(Read(Node("/orvex/config/dbclientca")), "/opt/orvex/certs/ca.pem");
  EXPECT_EQ(Version("dbclientcert"), cert_version + 1) << "written back though unchanged";
  EXPECT_EQ(Version("dbclientkey"), key_version) << "no prefix text, no write";
}

// Parameters that were never set are no error: the secure flag becomes "no" and the paths stay
// empty.
TEST_F(DBSettingsTest, SecureInfoDefaults) {
  auto s = tazucrypt::GetDBSecureInfo();
  ASSERT_TRUE(s.has_value()) << tazuerr::Text(s.error());
  EXPECT_EQ(s->secure, "no");
  EXPECT_EQ(s->ca, "");
  EXPECT_EQ(s->cert, "");
  EXPECT_EQ(s->key, "");
}

TEST_F(DBSettingsTest, FailedWriteBackStillRepairsThePath) {
  // A node the service may read but not write.
  ASSERT_EQ(czk::InitCZK(), nullptr);
  // Only the admin session, as super user, gets past this read-only ACL. The write-back by the
  // code under test is therefore refused.
  Plant(Node("/orvex/config/dbclientkey"), "/a/orvex_prefixes/letc_orvex/k.pem",
        {zk::ACL{zk::kPermRead, "world", "anyone"}});
  auto s = tazucrypt::GetDBSecureInfo();
  ASSERT_TRUE(s.has_value()) << tazuerr::Text(s.error());
  EXPECT_EQ(s->key, "/a/orvex/k.pem");
  // The caller gets the repaired path although the node keeps the old one; the refused write is
  // only logged.
  EXPECT_EQ(Read(Node("/orvex/config/dbclientkey")), "/a/orvex_prefixes/letc_orvex/k.pem");
  EXPECT_NE(out_.find("Error setting dbclientkey in zk : "), std::string::npos) << out_;
}

// The same broken store that makes GetDBCreds turn quietly to the environment is an error for
// these two getters, which have no second source.
TEST_F(DBSettingsTest, SecureInfoAndConnParamReportTheStoreFailure) {
  BreakStore();
  auto s = tazucrypt::GetDBSecureInfo();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(tazuerr::CodeOf(s.error()).String(), tazuerr::ErrConfigReadFailed);
  EXPECT_NE(out_.find("Error obtaining Db secure flag: "), std::string::npos);
  auto p = tazucrypt::GetDBConnParam();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(tazuerr::CodeOf(p.error()).String(), tazuerr::ErrConfigReadFailed);
}

TEST_F(DBSettingsTest, ConnParam) {
  auto empty = tazucrypt::GetDBConnParam();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  Set("dbconnparam", "Encrypt=yes;TrustServerCertificate=no");
  auto p = tazucrypt::GetDBConnParam();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "Encrypt=yes;TrustServerCertificate=no");
}

// The whole start and a request at level debug: neither the product key,
// the database password nor the token shows up in any line.
TEST_F(DBSettingsTest, NoSecretInTheOutputAtDebug) {
  const std::string password = "Pa55-w0rd-n0t-in-l0gs";
  // The product key takes the real route here, wrapped in the store and unwrapped by
  // InitORVEXKeys, so that the lines logged on that route are searched too.
  Set("orvexkey", testsupport::WrapProductKey());
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  Set("dburi", "127.0.0.1:13306");
  Set("dbuser", "tazu");
  Set("db_cred", testsupport::MakeDBCred(password));
  auto c = tazucrypt::GetDBCreds();
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->password, password);
  // And the failure paths that log.
  Set("db_cred", testsupport::SealCredential(password, std::string(32, 'w')));
  // The credential was sealed with 32 'w' bytes instead of the product key, so decryption fails
  // and writes its error lines.
  EXPECT_FALSE(tazucrypt::GetDBCreds().has_value());

  const std::string token = testsupport::MintToken("HS256", {{"sub", "svc"}, {"roles", "server"}, {"exp", 4102444800}});
  auto claims = cjwtclient::ValidateReqToken({"", token});
  ASSERT_TRUE(claims.has_value()) << tazuerr::Text(claims.error());
  EXPECT_TRUE(cjwtclient::ValidateAuthorization("/api/v1/objects/get_metadata?access_token=" + token, *claims));
  // The same valid token and claims are accepted for get_metadata and refused for this path, which
  // brings the log lines of both outcomes into out_.
  EXPECT_FALSE(cjwtclient::ValidateAuthorization("/api/v1/objects/x/y?access_token=" + token, *claims));

  // Without this check the searches below would also pass on an empty log or one at a higher
  // level.
  EXPECT_NE(out_.find("level=\"debug\""), std::string::npos) << "debug lines were written";
  // The key as lower-case hex, two digits a byte (0x4b gives "4b"), in case a line prints it in
  // that form instead of as raw bytes.
  const std::string key_hex = [] {
    std::string h;
    for (unsigned char ch : testsupport::TestProductKey())
      h += "0123456789abcdef"[ch >> 4], h += "0123456789abcdef"[ch & 15];
    return h;
  }();
  // The last entry is the token's signature, the part after the final dot. It is searched alone so
  // that a line holding only a piece of the token is caught as well.
  for (const std::string& secret :
       {password, testsupport::TestProductKey(), key_hex, token, token.substr(token.rfind('.') + 1)}) {
    EXPECT_EQ(out_.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
