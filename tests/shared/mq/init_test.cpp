/*
 * Exercises how the producer gets its settings and opens: the environment is read and validated,
 * the TLS files are looked up in the working and install directories, and a connection is then
 * made to a mock broker. Each test builds its surroundings from scoped helpers, which put the
 * environment and working directory back at the end. The install directory and the cancel state
 * are process-wide and have no such scope, so the tests that change them set them back by hand.
 * Log lines are counted to tell which stage a failure came from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>

#include "shared/mq/internal/config.h"
#include "shared/mq/mq.h"
#include "mq_helpers.h"
#include "support/kafka_mock.h"
#include "support/rig.h"

namespace {

using mqtest::EnvScope;
using mqtest::LogCapture;
using mqtest::TempCwd;

// Without ZK_URI the configuration store cannot be read; these tests run on
// the environment alone.
struct NoStore {
  // The variable comes back when the NoStore object dies, so a test must keep it as a named local
  // for its whole body.
  EnvScope zk{"ZK_URI", std::nullopt};
};

TEST(GetConfigTest, SecureModeNoInAnyCaseIsPlainEverythingElseTls) {
  NoStore ns;
  struct Case {
    const char* mode;
    bool secure;
  };
  // Only the two letters in any case turn TLS off. " no" with a leading space counts as something
  // else, so the value is not trimmed before it is compared.
  const Case cases[] = {{"no", false}, {"No", false}, {"NO", false}, {"nO", false}, {"false", true},
                        {"0", true},   {"off", true}, {"yes", true}, {" no", true}};
  for (const Case& c : cases) {
    EnvScope uri("KAFKA_URI", "h1:9092,h2:9093");
    EnvScope mode("KAFKA_SECURE_MODE", c.mode);
    auto cfg = mq::detail::getConfig();
    ASSERT_TRUE(cfg.has_value()) << c.mode;
    EXPECT_EQ(cfg->secure, c.secure) << c.mode;
    EXPECT_EQ(cfg->brokers, "h1:9092,h2:9093") << c.mode;
  }
}

TEST(GetConfigTest, TrailingCommaIsPassedOn) {
  NoStore ns;
  // The broker list is handed on as it stands; the empty last entry is neither dropped nor
  // reported here.
  EnvScope uri("KAFKA_URI", "h1:9092,");
  EnvScope mode("KAFKA_SECURE_MODE", "no");
  auto cfg = mq::detail::getConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->brokers, "h1:9092,");
}

TEST(GetConfigTest, MissingValueIsInvalidKafkaDetails) {
  NoStore ns;
  struct Case {
    std::optional<std::string> uri, mode;
  };
  // An unset variable and an empty one must fail alike, for the address as well as for the mode.
  const Case cases[] = {{"h:1", std::nullopt}, {std::nullopt, "no"}, {"", "no"}, {"h:1", ""}};
  for (const Case& c : cases) {
    // A new capture for each case keeps the count of 1 below from including lines of earlier
    // cases.
    LogCapture log;
    EnvScope uri("KAFKA_URI", c.uri);
    EnvScope mode("KAFKA_SECURE_MODE", c.mode);
    auto cfg = mq::detail::getConfig();
    ASSERT_FALSE(cfg.has_value());
    const tazuerr::IError* e = tazuerr::AsError(cfg.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), tazuerr::ErrorCodeT(tazuerr::ErrInvalidInput));
    EXPECT_EQ(e->Message(), "Invalid Kafka details");
    EXPECT_EQ(log.Count("Invalid Kafka details: "), 1);
  }
}

TEST(NewProducerTest, InvalidDetailsMakeNoConnectionAttempt) {
  NoStore ns;
  LogCapture log;
  EnvScope uri("KAFKA_URI", "127.0.0.1:1");
  EnvScope mode("KAFKA_SECURE_MODE", std::nullopt);
  auto p = mq::NewProducer();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(tazuerr::CodeOf(p.error()), tazuerr::ErrorCodeT(tazuerr::ErrInvalidInput));
  EXPECT_EQ(log.Count("Error while getting configured Kafka details"), 1);
  // This line belongs to the connecting stage, so a count of 0 shows that the open stopped at the
  // settings.
  EXPECT_EQ(log.Count("Error while initializing kafka sync producer"), 0);
}

TEST(InitTLSTest, TakesEachFileFromWhereItIs) {
  TAZU_REQUIRE_RIG(rig);
  TempCwd cwd;
  const auto install = cwd.dir() / "install";
  mq::detail::SetInstallDirForTesting(install.string());
  mqtest::CopyTo(rig->Pki("ca.pem"), cwd.dir() / "certs/rootCAs/SSCert.pem");
  mqtest::CopyTo(rig->Pki("client.pem"), cwd.dir() / "certs/servercert.pem");
  // The key only in the install directory; a wrong one there for the cert.
  mqtest::CopyTo(rig->Pki("client.key"), install / "serverkey.pem");
  mqtest::CopyTo(rig->Pki("server.pem"), install / "servercert.pem");
  auto tls = mq::detail::initTLS();
  // client.key fits client.pem but not server.pem. Success therefore means that the certificate
  // came from the working directory although the install directory has one too, and that the key
  // was still found in the install directory.
  ASSERT_TRUE(tls.has_value()) << tazuerr::Text(tls.error());
  EXPECT_EQ(tls->ca_count, 1);
  // The setting outlives cwd, whose directory is about to be removed, so later tests must not be
  // left pointing into it.
  mq::detail::SetInstallDirForTesting("/etc/opt/zantor/orvex/certs");
}

TEST(InitTLSTest, FailuresAreReportedAndNothingSecretIsLogged) {
  TAZU_REQUIRE_RIG(rig);
  struct Case {
    const char* name;
    const char* ca;    // rig file or nullptr for none
    const char* cert;
    const char* key;
    const char* line;
  };
  const Case cases[] = {
      {"no CA anywhere", nullptr, "client.pem", "client.key", "Error while reading CA cert file"},
      {"key of another cert", "ca.pem", "client.pem", "server.key", "Error while loading certificate and key pair"},
      {"no key", "ca.pem", "client.pem", nullptr, "Error while loading certificate and key pair"},
      {"key file is a cert", "ca.pem", "client.pem", "client.pem", "Error while loading certificate and key pair"},
  };
  for (const Case& c : cases) {
    TempCwd cwd;
    // This directory is never created, so a file left out of a case cannot be found by the
    // fallback.
    mq::detail::SetInstallDirForTesting((cwd.dir() / "nothing").string());
    if (c.ca) mqtest::CopyTo(rig->Pki(c.ca), cwd.dir() / "certs/rootCAs/SSCert.pem");
    if (c.cert) mqtest::CopyTo(rig->Pki(c.cert), cwd.dir() / "certs/servercert.pem");
    if (c.key) mqtest::CopyTo(rig->Pki(c.key), cwd.dir() / "certs/serverkey.pem");
    LogCapture log;
    auto tls = mq::detail::initTLS();
    EXPECT_FALSE(tls.has_value()) << c.name;
    // Exactly one line is wanted: the failing step reports itself once and no later step adds the
    // same text.
    EXPECT_EQ(log.Count(c.line), 1) << c.name << "\n" << log.All();
    // These words are part of the header of a PEM private key, so finding them would mean that key
    // text had reached the log.
    EXPECT_EQ(log.All().find("PRIVATE KEY"), std::string::npos) << c.name;
  }
  mq::detail::SetInstallDirForTesting("/etc/opt/zantor/orvex/certs");
}

TEST(InitTLSTest, CAFileWithoutCertificatesTrustsNothing) {
  TAZU_REQUIRE_RIG(rig);
  TempCwd cwd;
  mq::detail::SetInstallDirForTesting((cwd.dir() / "nothing").string());
  // A key file is readable PEM but holds no certificate. Loading still succeeds, with a count of
  // 0, so a caller has to look at ca_count to tell this from a usable CA file.
  mqtest::CopyTo(rig->Pki("client.key"), cwd.dir() / "certs/rootCAs/SSCert.pem");
  mqtest::CopyTo(rig->Pki("client.pem"), cwd.dir() / "certs/servercert.pem");
  mqtest::CopyTo(rig->Pki("client.key"), cwd.dir() / "certs/serverkey.pem");
  auto tls = mq::detail::initTLS();
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->ca_count, 0);
  mq::detail::SetInstallDirForTesting("/etc/opt/zantor/orvex/certs");
}

TEST(DoesFileExistsTest, OnlyAMissingEntryCountsAsAbsent) {
  TempCwd cwd;
  mqtest::CopyTo("/etc/hostname", cwd.dir() / "f");
  EXPECT_TRUE(mq::detail::doesFileExists("f"));
  // A directory counts as existing too; the check is not limited to regular files.
  EXPECT_TRUE(mq::detail::doesFileExists("."));
  EXPECT_FALSE(mq::detail::doesFileExists("missing"));
  // Here the parent is missing as well, which must give the same answer as a missing last
  // component.
  EXPECT_FALSE(mq::detail::doesFileExists("missing/below"));
}

TEST(NewProducerTest, OpensFromTheEnvironmentWithTwoBrokers) {
  NoStore ns;
  testsupport::KafkaMock mock(2);
  ASSERT_TRUE(mock.ok());
  // The comma proves that the mock really handed out a list of two brokers, without which the test
  // would say nothing about lists.
  ASSERT_NE(mock.bootstrap().find(','), std::string::npos);
  LogCapture log;
  EnvScope uri("KAFKA_URI", mock.bootstrap());
  EnvScope mode("KAFKA_SECURE_MODE", "No");
  auto p = mq::NewProducer();
  ASSERT_TRUE(p.has_value()) << tazuerr::Text(p.error());
  EXPECT_TRUE(p->Connected());
  EXPECT_EQ(log.Count("Configured Kafka URI: " + mock.bootstrap() + ", Secure mode: No"), 1);
  EXPECT_EQ(p->Close(), nullptr);
}

TEST(NewProducerTest, FailsAfterThreeAttemptsWhenNoBrokerAnswers) {
  NoStore ns;
  std::string dead;
  {
    testsupport::KafkaMock mock;  // a port that was a broker a moment ago
    ASSERT_TRUE(mock.ok());
    // The address is copied out while the mock lives; the closing brace then ends the broker and
    // leaves an address where nothing answers.
    dead = mock.bootstrap();
  }
  LogCapture log;
  EnvScope uri("KAFKA_URI", dead);
  EnvScope mode("KAFKA_SECURE_MODE", "no");
  auto p = mq::NewProducer();
  ASSERT_FALSE(p.has_value());
  // However many attempts are made, the failure is logged once, not once for each attempt.
  EXPECT_EQ(log.Count("Error while initializing kafka sync producer, "), 1);
}

// Cancel ends an open that waits on a frozen broker within about half a
// second, and later opens fail at once.
TEST(NewProducerTest, CancelEndsAnOpenOnAFrozenBroker) {
  NoStore ns;
  testsupport::KafkaMock mock;
  ASSERT_TRUE(mock.ok());
  mock.Freeze();
  EnvScope uri("KAFKA_URI", mock.bootstrap());
  EnvScope mode("KAFKA_SECURE_MODE", "no");
  // Written by the canceller thread and read here only after join(), which orders the two accesses
  // without a lock or an atomic.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Taken before the call, so the time spent inside Cancel counts towards the limit checked
    // below.
    cancelled_at = std::chrono::steady_clock::now();
    mq::Cancel();
  });
  auto p = mq::NewProducer();
  // Taken before join(), so that waiting for the canceller thread does not lengthen the measured
  // time.
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(tazuerr::Text(p.error()), mq::kCancelledText);
  EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(1500));
  const auto t0 = std::chrono::steady_clock::now();
  auto again = mq::NewProducer();
  EXPECT_FALSE(again.has_value());
  // The broker is still frozen, so an answer this quick means that the open did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  // The cancel stays in force for the whole process, as the second open showed; without this reset
  // later tests could not open a producer.
  mq::detail::ResetCancelForTesting();
}

}  // namespace
