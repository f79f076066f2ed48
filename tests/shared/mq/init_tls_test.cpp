// The producer over TLS: a TLS front on the mock cluster with the test CA's
// certificates. Opening proves a broker answered through the TLS link.
#include <gtest/gtest.h>

#include <string>

#include "mq_helpers.h"
#include "shared/mq/internal/config.h"
#include "shared/mq/mq.h"
#include "support/kafka_mock.h"
#include "support/rig.h"
#include "tls_proxy.h"

namespace {

using mqtest::EnvScope;
using mqtest::LogCapture;

int FirstPort(const std::string& bootstrap) {
  const auto colon = bootstrap.find(':');
  return std::stoi(bootstrap.substr(colon + 1, bootstrap.find(',') - colon - 1));
}

struct TlsCase {
  const char* ca;           // the CA file the producer trusts
  const char* server_cert;  // what the broker shows
  const char* server_key;
  bool opens;
};

void RunTlsCase(const TlsCase& c) {
  TAZU_REQUIRE_RIG(rig);
  testsupport::KafkaMock mock;
  ASSERT_TRUE(mock.ok());
  mqtest::TlsProxy proxy(rig->Pki(c.server_cert), rig->Pki(c.server_key), FirstPort(mock.bootstrap()));
  ASSERT_GT(proxy.port(), 0);

  mqtest::TempCwd cwd;
  mq::detail::SetInstallDirForTesting((cwd.dir() / "none").string());
  mqtest::CopyTo(rig->Pki(c.ca), cwd.dir() / "certs/rootCAs/SSCert.pem");
  mqtest::CopyTo(rig->Pki("client.pem"), cwd.dir() / "certs/servercert.pem");
  mqtest::CopyTo(rig->Pki("client.key"), cwd.dir() / "certs/serverkey.pem");
  EnvScope zk("ZK_URI", std::nullopt);
  EnvScope uri("KAFKA_URI", "localhost:" + std::to_string(proxy.port()));
  EnvScope mode("KAFKA_SECURE_MODE", "yes");
  LogCapture log;
  auto p = mq::NewProducer();
  mq::detail::SetInstallDirForTesting("/etc/opt/zantor/orvex/certs");
  EXPECT_EQ(p.has_value(), c.opens) << (p ? std::string() : tazuerr::Text(p.error()));
  if (p) {
    EXPECT_EQ(p->Close(), nullptr);
  }
  EXPECT_EQ(log.All().find("PRIVATE KEY"), std::string::npos);
}

TEST(ProducerTlsTest, OpensWhenTheBrokerShowsACertOfTheConfiguredCA) {
  RunTlsCase({"ca.pem", "server.pem", "server.key", true});
}

TEST(ProducerTlsTest, RefusesABrokerCertOfAnotherCA) {
  RunTlsCase({"ca.pem", "otherserver.pem", "otherserver.key", false});
}

TEST(ProducerTlsTest, RefusesABrokerCertForAnotherHostName) {
  RunTlsCase({"ca.pem", "wronghost.pem", "wronghost.key", false});
}

}  // namespace
