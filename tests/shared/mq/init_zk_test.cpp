// The producer's settings read from the configuration store (ZooKeeper over
// TLS), each test below a root node of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "mq_helpers.h"
#include "shared/czk/czk.h"
#include "shared/mq/internal/config.h"
#include "shared/mq/mq.h"
#include "shared/zk/zk.h"
#include "support/kafka_mock.h"
#include "support/rig.h"

namespace {

using mqtest::EnvScope;
using mqtest::LogCapture;

// Removes a subtree with the super digest over the plain port.
void RemoveTree(const testsupport::Rig* rig, const std::string& root) {
  auto servers = zk::ParseServers("127.0.0.1:" + rig->Value("TAZU_ZK_PORT"));
  ASSERT_TRUE(servers.has_value());
  // The test's own client is separate from the one czk keeps, so the cleanup works even after czk
  // has been reset.
  auto c = zk::Client::Open(std::move(*servers), zk::Options{});
  ASSERT_TRUE(c.has_value());
  // ZooKeeper's super user passes the access lists of nodes, so nodes that another identity
  // created can be deleted too.
  ASSERT_EQ((*c)->AddAuth("digest", rig->Value("TAZU_ZK_SUPER")), nullptr);
  // A std::function, because the lambda has to call itself by name. Children go before their
  // parent, since ZooKeeper refuses to delete a node that still has some.
  std::function<void(const std::string&)> rm = [&](const std::string& path) {
    auto kids = (*c)->Children(path);
    // A node that is missing or cannot be listed ends this branch quietly, so a test that failed
    // before creating its root can still be cleaned up.
    if (!kids) return;
    for (const std::string& k : *kids) rm(path + "/" + k);
    (void)(*c)->Delete(path, -1);  // best effort: a leftover node is only litter
  };
  rm(root);
  (*c)->Close();
}

// Gives each test a connected store below a new root. The certificate directories, the root and
// the two variables must all be in place before InitCZK, which connects with them. TearDown resets
// the client first and then deletes the root, so nothing of one test is visible to the next.
class StoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = testsupport::Rig::Get();
    if (rig_ == nullptr) {
      if (testsupport::InCI()) FAIL() << "test rig not running (run scripts/services)";
      GTEST_SKIP() << "test rig not running (run scripts/services)";
    }
    // The store's client files, in a directory of this test.
    const auto dir = cwd_.dir() / "zkcerts";
    mqtest::CopyTo(rig_->Pki("ca.pem"), dir / "rootCAs/SSCert.pem");
    mqtest::CopyTo(rig_->Pki("client.pem"), dir / "servercert.pem");
    mqtest::CopyTo(rig_->Pki("client.key"), dir / "serverkey.pem");
    czk::detail::SetCertDirsForTesting(dir.string(), (dir / "none").string());
    // The unique name keeps tests apart even when several runs share one ZooKeeper server.
    root_ = "/" + testsupport::UniqueName("mqtest");
    czk::detail::SetRootForTesting(root_);
    zk_uri_.emplace("ZK_URI", "localhost:" + rig_->Value("TAZU_ZK_TLS_PORT"));
    zk_pw_.emplace("ZK_PASSWORD", "mq-test-pw");
    ASSERT_EQ(czk::InitCZK(), nullptr);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed. A null rig means that nothing was set
    // up and there is no server to clean.
    if (rig_ == nullptr) return;
    czk::detail::ResetForTesting();
    czk::detail::SetRootForTesting("/brenvale");
    RemoveTree(rig_, root_);
  }

  const testsupport::Rig* rig_ = nullptr;
  mqtest::TempCwd cwd_;
  std::string root_;
  // Optional because the values come from the rig, which is known only in SetUp. They are
  // destroyed with the fixture, after TearDown, and then restore the variables.
  std::optional<EnvScope> zk_uri_, zk_pw_;
};

TEST_F(StoreConfigTest, StoreParametersWinOverTheEnvironment) {
  testsupport::KafkaMock mock;
  ASSERT_TRUE(mock.ok());
  ASSERT_EQ(czk::SetConfigParam("kafkauri", mock.bootstrap()), nullptr);
  ASSERT_EQ(czk::SetConfigParam("kafkasecuremode", "NO"), nullptr);
  // The environment holds a dead address and the opposite mode, so using either value from it
  // would fail the checks below.
  EnvScope uri("KAFKA_URI", "127.0.0.1:1");
  EnvScope mode("KAFKA_SECURE_MODE", "yes");

  auto cfg = mq::detail::getConfig();
  ASSERT_TRUE(cfg.has_value()) << tazuerr::Text(cfg.error());
  EXPECT_EQ(cfg->brokers, mock.bootstrap());
  EXPECT_FALSE(cfg->secure);

  auto p = mq::NewProducer();
  ASSERT_TRUE(p.has_value()) << tazuerr::Text(p.error());
  mq::Message m;
  m.Topic = "ReportingEvents";
  m.Value = std::string(R"({"event":"store"})");
  ASSERT_EQ(p->Send(m), nullptr);
  EXPECT_EQ(p->Close(), nullptr);
  // Reading the message back from the mock shows that the producer connected to the store's
  // address and not just that the settings were parsed.
  auto got = mqtest::ReadTopic(mock.bootstrap(), "ReportingEvents", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, R"({"event":"store"})");
}

TEST_F(StoreConfigTest, DefaultSecureModeOfTheStoreMeansTls) {
  ASSERT_EQ(czk::SetConfigParam("kafkauri", "127.0.0.1:1"), nullptr);
  auto cfg = mq::detail::getConfig();
  ASSERT_TRUE(cfg.has_value()) << tazuerr::Text(cfg.error());
  EXPECT_TRUE(cfg->secure);  // "kafkasecuremode" was created with "yes"
  // No Kafka TLS files in the working directory: no connection is tried.
  mq::detail::SetInstallDirForTesting((cwd_.dir() / "none").string());
  LogCapture log;
  auto p = mq::NewProducer();
  ASSERT_FALSE(p.has_value());
  // The missing CA file is reported by the loading step and then once more by the open that needed
  // it, each with a line of its own.
  EXPECT_EQ(log.Count("Error while reading CA cert file"), 1);
  EXPECT_EQ(log.Count("Error while initializing TLS"), 1);
  mq::detail::SetInstallDirForTesting("/etc/opt/zantor/orvex/certs");
}

TEST_F(StoreConfigTest, EmptyStoreUriSendsItToTheEnvironment) {
  testsupport::KafkaMock mock;
  ASSERT_TRUE(mock.ok());
  // "kafkasecuremode" says yes in the store but is not consulted.
  EnvScope uri("KAFKA_URI", mock.bootstrap());
  // The mock speaks plaintext only, so the open can succeed only if this "no" was used and not the
  // store's "yes".
  EnvScope mode("KAFKA_SECURE_MODE", "no");
  auto p = mq::NewProducer();
  ASSERT_TRUE(p.has_value()) << tazuerr::Text(p.error());
  EXPECT_EQ(p->Close(), nullptr);
}

TEST_F(StoreConfigTest, EmptyStoreUriWithoutSecureModeIsInvalid) {
  LogCapture log;
  EnvScope uri("KAFKA_URI", "127.0.0.1:1");
  // The store's "yes" must not fill this gap: address and mode are taken from the same source,
  // never one from each.
  EnvScope mode("KAFKA_SECURE_MODE", std::nullopt);
  auto p = mq::NewProducer();
  ASSERT_FALSE(p.has_value());
  const tazuerr::IError* e = tazuerr::AsError(p.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "Invalid Kafka details");
  EXPECT_EQ(log.Count("Error while initializing kafka sync producer"), 0);
}

}  // namespace
