#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "shared/czk/czk.h"
#include "shared/czk/czk_fixture.h"

namespace {

using czktest::CzkTest;
namespace fs = std::filesystem;

TEST_F(CzkTest, CAFileOnlyInTheInstallFolderIsUsed) {
  // Each file is chosen by itself: the CA from the install folder, the pair
  // from the working one.
  fs::create_directories(dir_ + "/install/rootCAs");
  fs::rename(dir_ + "/certs/rootCAs/SSCert.pem", dir_ + "/install/rootCAs/SSCert.pem");
  EXPECT_EQ(czk::InitCZK(), nullptr);
}

TEST_F(CzkTest, CAFileInNeitherFolderFailsTheConnection) {
  fs::remove(dir_ + "/certs/rootCAs/SSCert.pem");
  tazuerr::Err err = czk::InitCZK();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zk::CodeOf(err), zk::kNoServer);
}

TEST_F(CzkTest, FilesAreReadAgainForEveryAttempt) {
  // The first set-up fails without a CA; once the file is back the next
  // attempt, in the same process, succeeds.
  fs::rename(dir_ + "/certs/rootCAs/SSCert.pem", dir_ + "/ca.pem");
  ASSERT_NE(czk::InitCZK(), nullptr);
  fs::rename(dir_ + "/ca.pem", dir_ + "/certs/rootCAs/SSCert.pem");
  EXPECT_EQ(czk::InitCZK(), nullptr);
}

TEST_F(CzkTest, AnotherCAInTheCAFileIsRefused) {
  czktest::MakeCertsDir(*rig_, dir_, "otherca.pem");
  tazuerr::Err err = czk::InitCZK();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zk::CodeOf(err), zk::kNoServer);
}

// Servers with bad certificates are private ones of the test.
struct BadServerCase {
  const char* cert;
  const char* host;
};
class BadServerTest : public CzkTest, public ::testing::WithParamInterface<BadServerCase> {};

TEST_P(BadServerTest, HandshakeIsRefused) {
  std::string why;
  auto z = zktest::PrivateZk::Start(*rig_, GetParam().cert, &why);
  ASSERT_TRUE(z) << why;
  ::setenv("ZK_URI", (std::string(GetParam().host) + ":" + std::to_string(z->tls_port())).c_str(), 1);
  tazuerr::Err err = czk::InitCZK();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(zk::CodeOf(err), zk::kNoServer);
}

INSTANTIATE_TEST_SUITE_P(Certificates, BadServerTest,
                         ::testing::Values(BadServerCase{"otherserver", "localhost"},
                                           BadServerCase{"wronghost", "localhost"},
                                           BadServerCase{"wronghost", "127.0.0.1"}));

TEST_F(CzkTest, PrivateServerWithTheRightCertificateIsAccepted) {
  // The control case of the refusals above.
  std::string why;
  auto z = zktest::PrivateZk::Start(*rig_, "server", &why);
  ASSERT_TRUE(z) << why;
  ::setenv("ZK_URI", ("localhost:" + std::to_string(z->tls_port())).c_str(), 1);
  czk::detail::SetRootForTesting("/brenvale");
  EXPECT_EQ(czk::InitCZK(), nullptr);
}

}  // namespace
