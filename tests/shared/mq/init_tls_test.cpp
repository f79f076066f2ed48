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

// The lines of text that mention part.
std::string Grep(const std::string& text, const std::string& part) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(part) != std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

int FirstPort(const std::string& bootstrap) {
  const auto colon = bootstrap.find(':');
  return std::stoi(bootstrap.substr(colon + 1, bootstrap.find(',') - colon - 1));
}

struct TlsCase {
  const char* ca;           // the CA file the producer trusts
  const char* server_cert;  // what the broker shows
  const char* server_key;
  bool opens;
  const char* why = nullptr;  // what the client's log must say when refused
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
  if (c.why) {
    EXPECT_NE(log.All().find(c.why), std::string::npos) << c.why << "\n" << Grep(log.All(), "SSL");
  }
  EXPECT_EQ(log.All().find("PRIVATE KEY"), std::string::npos);
}

TEST(ProducerTlsTest, OpensWhenTheBrokerShowsACertOfTheConfiguredCA) {
  RunTlsCase({"ca.pem", "server.pem", "server.key", true});
}

TEST(ProducerTlsTest, RefusesABrokerCertOfAnotherCA) {
  RunTlsCase({"ca.pem", "otherserver.pem", "otherserver.key", false, "certificate verify failed"});
}

TEST(ProducerTlsTest, RefusesABrokerCertForAnotherHostName) {
  // Signed by the trusted CA, so only the name check can refuse it.
  RunTlsCase({"ca.pem", "wronghost.pem", "wronghost.key", false, "certificate verify failed"});
}

TEST(ProducerTlsTest, CAFileWithoutCertificatesTrustsNoBroker) {
  // Never the system's authorities instead: no attempt connects at all.
  RunTlsCase({"client.key", "server.pem", "server.key", false, "the CA file holds no certificate"});
}

}  // namespace
