/*
 * Exercises tazucrypt::DecryptGCM on credentials sealed by the test support code. The tests cover
 * the accepted key sizes, what is logged on success, and each kind of refusal with its error code,
 * text and log line. No store or key file is involved, since the key is passed in; the only shared
 * state is the log sink, which tear-down removes.
 */
#include <gtest/gtest.h>

#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "support/crypto_fixtures.h"

namespace {

using testsupport::SealCredential;
using testsupport::TestProductKey;

class GCMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clog::SetSinkForTesting([this](std::string_view l) { out_ += l; });
  }
  void TearDown() override { clog::SetSinkForTesting(nullptr); }
  std::string out_;
};

// 16, 24 and 32 bytes are the key sizes AES defines, and the key's length alone selects the
// variant.
TEST_F(GCMTest, OpensEveryAESKeySize) {
  for (const std::string& key : {std::string(16, 'k'), std::string(24, 'k'), std::string(32, 'k')}) {
    SCOPED_TRACE(key.size());
    auto plain = tazucrypt::DecryptGCM(SealCredential("db-secret", key), key);
    ASSERT_TRUE(plain.has_value()) << tazuerr::Text(plain.error());
    EXPECT_EQ(*plain, "db-secret");
  }
}

// The sizes of input and key may be logged, their contents may not.
TEST_F(GCMTest, LogsOnlyLengths) {
  const std::string cred = SealCredential("db-secret");
  ASSERT_TRUE(tazucrypt::DecryptGCM(cred, TestProductKey()).has_value());
  EXPECT_NE(out_.find("Before Decrypt: " + std::to_string(cred.size())), std::string::npos);
  EXPECT_NE(out_.find("Key: 32"), std::string::npos);
  EXPECT_EQ(out_.find("db-secret"), std::string::npos);
  EXPECT_EQ(out_.find(TestProductKey()), std::string::npos);
}

TEST_F(GCMTest, Refusals) {
  const std::string good = SealCredential("db-secret");
  std::string tampered = good;
  // Flipping a single bit is enough for GCM's authentication to fail.
  tampered[0] ^= 1;
  struct Case {
    const char* name;
    std::string cred;
    std::string key;
    const char* code;  // "" for an uncoded error
    std::string text;
    bool logged;
  };
  const std::string auth = "cipher: message authentication failed";
  // The key size and the minimum length are checked before decryption, so those two cases have
  // their own texts. From 20 bytes on the input reaches the cipher, and every fault gives the same
  // authentication error, including a nonce placed in front.
  const std::vector<Case> cases = {
      {"key of 20 bytes", good, std::string(20, 'k'), "", "crypto/aes: invalid key size 20", false},
      {"15 bytes", std::string(15, 'x'), TestProductKey(), tazuerr::ErrInternalError,
       "Failed to decrypt, ciphertext too short", false},
      {"20 bytes", std::string(20, 'x'), TestProductKey(), "", auth, true},
      {"27 bytes", std::string(27, 'x'), TestProductKey(), "", auth, true},
      {"nonce first", SealCredential("db-secret", TestProductKey(), true), TestProductKey(), "", auth, true},
      {"wrong key", good, std::string(32, 'w'), "", auth, true},
      {"tampered", tampered, TestProductKey(), "", auth, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    auto plain = tazucrypt::DecryptGCM(c.cred, c.key);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(tazuerr::CodeOf(plain.error()).String(), c.code);
    // Coded errors keep their text in Message; an uncoded one has only Error.
    if (const auto* e = tazuerr::AsError(plain.error())) {
      EXPECT_EQ(e->Message(), c.text);
    } else {
      EXPECT_EQ(plain.error()->Error(), c.text);
    }
    // Checked in both directions: refusals that come before decryption must not write this line.
    EXPECT_EQ(out_.find("Failed to decrypt : " + auth) != std::string::npos, c.logged) << out_;
  }
}

}  // namespace
