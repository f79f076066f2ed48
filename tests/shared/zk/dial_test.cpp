/*
 * Dials servers through the zk dialers and checks which are accepted: the rig's server under both
 * loopback names, but not one signed by a foreign CA, one whose certificate names another host, or
 * a port without a listener. The TLS refusals are matched on the verifier's own words, so a
 * time-out or a refused connection cannot pass for them.
 */
#include <gtest/gtest.h>

#include "shared/zk/private_zk.h"
#include "shared/zk/zk.h"
#include "support/rig.h"

namespace {

using std::chrono::milliseconds;

TEST(DialTLS, ConnectsToTheRigWithTheTestCA) {
  TAZU_REQUIRE_RIG(rig);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto s = zktest::RigTlsDialer(*rig)(zk::Server{host, rig->Port("TAZU_ZK_TLS_PORT")}, milliseconds(5000));
    EXPECT_TRUE(s) << host << ": " << tazuerr::Text(s ? nullptr : s.error());
  }
}

TEST(DialTLS, RefusesAServerOfAnotherCA) {
  TAZU_REQUIRE_RIG(rig);
  // Our client trusts only ca.pem; this server presents a certificate of otherca.
  std::string why;
  auto z = zktest::PrivateZk::Start(*rig, "otherserver", &why);
  ASSERT_TRUE(z) << why;
  auto s = zktest::RigTlsDialer(*rig)(zk::Server{"127.0.0.1", z->tls_port()}, milliseconds(5000));
  // ASSERT, not EXPECT: the next line reads s.error(), which exists only after a failure.
  ASSERT_FALSE(s);
  EXPECT_NE(tazuerr::Text(s.error()).find("certificate verify failed"), std::string::npos) << tazuerr::Text(s.error());
}

TEST(DialTLS, RefusesACertificateForAnotherHost) {
  TAZU_REQUIRE_RIG(rig);
  std::string why;
  auto z = zktest::PrivateZk::Start(*rig, "wronghost", &why);
  ASSERT_TRUE(z) << why;
  // An address and a DNS name are matched against different certificate entries, so each must
  // fail.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto s = zktest::RigTlsDialer(*rig)(zk::Server{host, z->tls_port()}, milliseconds(5000));
    ASSERT_FALSE(s) << host;
    EXPECT_NE(tazuerr::Text(s.error()).find("mismatch"), std::string::npos) << tazuerr::Text(s.error());
  }
}

TEST(DialTCP, FailsOnAClosedPort) {
  // Port 1 on loopback: nothing listens there.
  auto s = zk::DialTCP(zk::Server{"127.0.0.1", 1}, milliseconds(1000));
  EXPECT_FALSE(s);
}

}  // namespace
