/*
 * Checks where InitORVEXKeys finds the wrapped product key and what it leaves behind. With UUID
 * set it looks at that server's own node, otherwise at the orvexkey parameter, and in both cases
 * an empty value leads on to the key file. Tests fill the sources through Plant, czk and
 * WriteKeyFile, run the call and read the key back with ORVEXKey. The key and the outcome of the
 * unwrap are process-wide state, which the CzkEnv base resets around each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "czk_env.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "shared/czk/czk.h"
#include "support/crypto_fixtures.h"

namespace {

using testsupport::TestProductKey;
using testsupport::WrapProductKey;

const tazuerr::ErrorT* AsErrorT(const tazuerr::Err& e) { return dynamic_cast<const tazuerr::ErrorT*>(e.get()); }

class InitKeysTest : public crypttest::CzkEnv {
 protected:
  void SetUp() override {
    CzkEnv::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clog::SetSinkForTesting([this](std::string_view l) { out_ += l; });
  }
  void WriteKeyFile(const std::string& wrapped) {
    testsupport::WriteFile(work_->path() + "/.creds/.encORVEXKey", wrapped);
  }
  std::string ServerKeyNode(const std::string& id) { return Node("/orvex/config/vondra/serverkey/" + id); }
  // The failure of InitORVEXKeys must be the wrapper with this cause text.
  void ExpectInitFails(const std::string& cause) {
    // Every failure comes in the same wrapper, so the single cause tells the cases apart. The key
    // must also still be empty afterwards.
    auto err = tazucrypt::InitORVEXKeys();
    ASSERT_NE(err, nullptr);
    const auto* e = AsErrorT(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code().String(), tazuerr::ErrInternalError);
    EXPECT_EQ(e->Message(), "Failed to get the orvexKey");
    ASSERT_EQ(e->Causes().size(), 1u);
    EXPECT_EQ(tazuerr::Text(e->Causes()[0]), cause);
    EXPECT_EQ(tazucrypt::ORVEXKey(), "");
  }
  std::string out_;
};

// The parameter and the file hold text that can't be unwrapped, so success proves that the
// server's node was used.
TEST_F(InitKeysTest, ServerKeyNodeWhenUUIDIsSet) {
  const std::string id = testsupport::UniqueName("srv");
  SetEnv("UUID", id.c_str());
  Plant(ServerKeyNode(id), WrapProductKey());
  ASSERT_EQ(czk::SetConfigParam("orvexkey", "not a wrapped key"), nullptr);
  WriteKeyFile("not a wrapped key either");
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  EXPECT_EQ(tazucrypt::ORVEXKey(), TestProductKey());
  EXPECT_NE(out_.find("Initialized ORVEX keys successfully"), std::string::npos);
}

// The reverse of the test above: parameter and file are both good, yet the call fails, because an
// absent server node ends the search. Only a node that exists but is empty leads on to the file.
TEST_F(InitKeysTest, AbsentServerKeyNodeConsultsNothingElse) {
  const std::string id = testsupport::UniqueName("srv");
  SetEnv("UUID", id.c_str());
  ASSERT_EQ(czk::SetConfigParam("orvexkey", WrapProductKey()), nullptr);
  WriteKeyFile(WrapProductKey());
  ExpectInitFails("Failed to get orvexKey from zookeeper.");
  // "<nil>" shows that the store answered without an error and simply had no node.
  EXPECT_NE(out_.find("Failed to get orvexKey from zookeeper:<nil>"), std::string::npos) << out_;
  // The key subtree exists afterwards.
  for (const char* n : {"/orvex/config/vondra", "/orvex/config/vondra/dataservers", "/orvex/config/vondra/datagateways",
                        "/orvex/config/vondra/serverkey"}) {
    EXPECT_TRUE(Read(Node(n)).has_value()) << n;
  }
  // No unwrap was attempted: a stored credential is still taken as it is.
  auto cred = tazucrypt::DecryptWithORVEXEncKeyStr("plain");
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(*cred, "plain");
}

TEST_F(InitKeysTest, EmptyServerKeyNodeFallsBackToTheFile) {
  const std::string id = testsupport::UniqueName("srv");
  SetEnv("UUID", id.c_str());
  Plant(ServerKeyNode(id), "");
  ExpectInitFails("ErrConfigNotFound: Failed to get orvexKey from Zookeeper/file");
  EXPECT_NE(out_.find("Failed to get orvexKey from zookeeper, reading from file"), std::string::npos);

  WriteKeyFile(WrapProductKey());
  // The failure before is not remembered, so a key file that turns up later is picked up by the
  // next call.
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  EXPECT_EQ(tazucrypt::ORVEXKey(), TestProductKey());
}

// The file would fail to unwrap, so success means that the parameter was enough.
TEST_F(InitKeysTest, ParameterBeforeTheFile) {
  ASSERT_EQ(czk::SetConfigParam("orvexkey", WrapProductKey()), nullptr);
  WriteKeyFile("garbage that would fail to unwrap");
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  EXPECT_EQ(tazucrypt::ORVEXKey(), TestProductKey());
}

TEST_F(InitKeysTest, FileWhenTheParameterIsEmpty) {
  ExpectInitFails("ErrConfigNotFound: Failed to get orvexKey from Zookeeper/file");
  WriteKeyFile(WrapProductKey());
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  EXPECT_EQ(tazucrypt::ORVEXKey(), TestProductKey());
}

// A key file that is there but cannot be read is not "not found": the
// failure names the file and the reason.
TEST_F(InitKeysTest, UnreadableFileIsReportedWithItsPathAndReason) {
  const std::string path = work_->path() + "/.creds/.encORVEXKey";
  // A directory in the file's place opens but can't be read, whichever user runs the test.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ExpectInitFails("ErrConfigReadFailed: Failed to get orvexKey from Zookeeper/file, read " + path + ": is a directory");
  EXPECT_NE(out_.find("read " + path + ": is a directory"), std::string::npos) << out_;
  // The directory has to go before a file can be written under the same name.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  WriteKeyFile(WrapProductKey());
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  EXPECT_EQ(tazucrypt::ORVEXKey(), TestProductKey());
}

TEST_F(InitKeysTest, SecondRunKeepsTheKeyAndReadsNothing) {
  ASSERT_EQ(czk::SetConfigParam("orvexkey", WrapProductKey()), nullptr);
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  // The parameter now wraps a different key and the store is then cut off. A second run that read
  // the store would either fail or change the key, so an unchanged key shows that it did neither.
  // The write has to come before the cut.
  ASSERT_EQ(czk::SetConfigParam("orvexkey", WrapProductKey(std::string(32, 'z'))), nullptr);
  SetEnv("ZK_URI", "");
  czk::detail::ResetForTesting();
  ASSERT_EQ(tazucrypt::InitORVEXKeys(), nullptr);
  EXPECT_EQ(tazucrypt::ORVEXKey(), TestProductKey());
}

// A store that can't be read is reported as such, with its own code in the cause, instead of
// passing for a missing key.
TEST_F(InitKeysTest, UnreadableStoreIsReported) {
  SetEnv("ZK_URI", "");
  czk::detail::ResetForTesting();
  auto err = tazucrypt::InitORVEXKeys();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(AsErrorT(err)->Message(), "Failed to get the orvexKey");
  EXPECT_EQ(tazuerr::CodeOf(AsErrorT(err)->Causes()[0]).String(), tazuerr::ErrConfigReadFailed);
  EXPECT_NE(out_.find("Failed to get orvexKey from zookeeper:"), std::string::npos);
}

TEST_F(InitKeysTest, FailedUnwrapRefusesCredentials) {
  // Wrapped for the other key pair, so the private key on disk can't open it.
  ASSERT_EQ(czk::SetConfigParam("orvexkey", WrapProductKey(TestProductKey(), testsupport::OtherKeyPair())), nullptr);
  auto err = tazucrypt::InitORVEXKeys();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(tazuerr::AsError(AsErrorT(err)->Causes()[0])->Message(), "Failed to decrypt orvexKey");
  auto cred = tazucrypt::DecryptWithORVEXEncKeyStr(testsupport::MakeDBCred("pw"));
  ASSERT_FALSE(cred.has_value());
  // Once an unwrap has failed, credentials are refused outright, so that a sealed one is not
  // handed back as if it were plain text. The error has no cause, since decryption was not tried.
  EXPECT_EQ(tazuerr::AsError(cred.error())->Message(), "Failed to decrypt the cred, nocred");
  EXPECT_TRUE(AsErrorT(cred.error())->Causes().empty());
}

}  // namespace
