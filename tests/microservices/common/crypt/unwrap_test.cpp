/*
 * Tests tazucrypt::UnwrapORVEXKey, which opens an RSA-OAEP ciphertext with the private key from
 * the default key directory. Each test gets a fresh directory holding a key pair, and wraps
 * product keys with the matching public key or with one parameter changed. The private key is
 * cached in the process after its first load, so the state is reset before and after every test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "support/crypto_fixtures.h"

namespace {

using testsupport::TestProductKey;
using testsupport::WrapOptions;
using testsupport::WrapProductKey;

class UnwrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a private key cached by an earlier test, which would otherwise hide what this
    // directory holds.
    tazucrypt::ResetForTesting();
    testsupport::WriteKeyFiles(dir_.path());
    tazucrypt::SetDefaultKeyDirForTesting(dir_.path());
  }
  void TearDown() override {
    tazucrypt::ResetForTesting();
    tazucrypt::SetDefaultKeyDirForTesting("");
  }
  testsupport::TempDir dir_;
};

TEST_F(UnwrapTest, UnwrapsOAEPSHA256WithEmptyLabel) {
  auto key = tazucrypt::UnwrapORVEXKey(WrapProductKey());
  ASSERT_TRUE(key.has_value()) << tazuerr::Text(key.error());
  EXPECT_EQ(*key, TestProductKey());
}

// OAEP works only if both sides agree on the hash, the MGF1 hash and the label. Each of the first
// three rows changes one of them and keeps the right key pair. All rows give the same code and
// message, so the caller can't tell from these what was wrong.
TEST_F(UnwrapTest, RefusesOtherOAEPParametersAndKeys) {
  struct Case {
    const char* name;
    std::string wrapped;
  };
  WrapOptions sha1;
  sha1.md = "SHA1";
  WrapOptions mgf1_sha1;
  mgf1_sha1.mgf1_md = "SHA1";
  WrapOptions label;
  label.label = "orvex";
  const std::vector<Case> cases = {
      {"sha1", WrapProductKey(TestProductKey(), testsupport::TestKeyPair(), sha1)},
      {"mgf1 sha1", WrapProductKey(TestProductKey(), testsupport::TestKeyPair(), mgf1_sha1)},
      {"label", WrapProductKey(TestProductKey(), testsupport::TestKeyPair(), label)},
      {"other key pair", WrapProductKey(TestProductKey(), testsupport::OtherKeyPair())},
      {"not a ciphertext", "garbage"},
      {"empty", ""},
      // Zero bytes unwrapped are no key.
      {"wraps nothing", WrapProductKey("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = tazucrypt::UnwrapORVEXKey(c.wrapped);
    ASSERT_FALSE(key.has_value());
    const auto* e = tazuerr::AsError(key.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code().String(), tazuerr::ErrInternalError);
    EXPECT_EQ(e->Message(), "Failed to decrypt orvexKey");
  }
}

// Only a successful load is cached: the first call fails without the file, and the second finds it
// once it is written.
TEST_F(UnwrapTest, MissingPrivateKeyIsRetriedAndThenCached) {
  std::filesystem::remove(dir_.path() + "/eprivatekey.pem");
  auto first = tazucrypt::UnwrapORVEXKey(WrapProductKey());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(tazuerr::AsError(first.error())->Message(), "Failed to read private key");

  testsupport::WriteKeyFiles(dir_.path());
  ASSERT_TRUE(tazucrypt::UnwrapORVEXKey(WrapProductKey()).has_value());

  // Loaded once: the file is not needed any more.
  std::filesystem::remove(dir_.path() + "/eprivatekey.pem");
  auto again = tazucrypt::UnwrapORVEXKey(WrapProductKey());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, TestProductKey());
}

TEST_F(UnwrapTest, FailureLogsNoKeyMaterial) {
  std::string out;
  clog::SetSinkForTesting([&](std::string_view l) { out += l; });
  WrapOptions label;
  label.label = "x";
  auto key = tazucrypt::UnwrapORVEXKey(WrapProductKey(TestProductKey(), testsupport::TestKeyPair(), label));
  // The sink refers to a local variable, so it is removed before the assertions, which may leave
  // the function early.
  clog::SetSinkForTesting(nullptr);
  ASSERT_FALSE(key.has_value());
  // Shows that the failure was logged at all; without it the search for the key would prove
  // nothing.
  EXPECT_NE(out.find("Failed to decrypt orvexKey"), std::string::npos);
  EXPECT_EQ(out.find(TestProductKey()), std::string::npos);
}

}  // namespace
