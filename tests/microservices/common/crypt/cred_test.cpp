/*
 * Tests how tazucrypt decrypts stored credentials, both with a product key set directly and with a
 * wrapped key read from the configuration. The fixture builds on CzkEnv and gathers log output in
 * out_, so that a test can check what was logged as well as what was returned.
 */
#include <gtest/gtest.h>

#include "czk_env.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "shared/czk/czk.h"
#include "support/crypto_fixtures.h"

namespace {

// Gives null if the error is empty or of another type. The pointer is borrowed and is valid only
// while the error object lives.
const tazuerr::ErrorT* AsErrorT(const tazuerr::Err& e) { return dynamic_cast<const tazuerr::ErrorT*>(e.get()); }

class CredTest : public crypttest::CzkEnv {
 protected:
  void SetUp() override {
    CzkEnv::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    clog::SetSinkForTesting([this](std::string_view l) { out_ += l; });
  }
  std::string out_;
};

TEST_F(CredTest, DecryptsWithTheHeldKey) {
  tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey());
  auto plain = tazucrypt::DecryptWithORVEXEncKeyStr(testsupport::MakeDBCred("db-pass-1"));
  ASSERT_TRUE(plain.has_value()) << tazuerr::Text(plain.error());
  EXPECT_EQ(*plain, "db-pass-1");
}

TEST_F(CredTest, DamagedCredentialsFail) {
  tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey());
  struct Case {
    const char* name;
    std::string cred;
    std::string cause;
  };
  // Lengths 0 and 15 stop at the length check, while 20 bytes pass it and fail authentication. The
  // third case uses the right key but puts the nonce in front, which shows that the layout matters
  // too.
  const std::vector<Case> cases = {
      {"15 bytes", std::string(15, 'c'), "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {"20 bytes", std::string(20, 'c'), "cipher: message authentication failed"},
      {"nonce first", testsupport::SealCredential("pw", testsupport::TestProductKey(), true),
       "cipher: message authentication failed"},
      {"empty", "", "ErrInternalError: Failed to decrypt, ciphertext too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = tazucrypt::DecryptWithORVEXEncKeyStr(c.cred);
    ASSERT_FALSE(plain.has_value());
    const auto* e = AsErrorT(plain.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code().String(), tazuerr::ErrInternalError);
    // The outer message is the same for all cases; the cause text alone tells them apart.
    EXPECT_EQ(e->Message(), "Failed to decrypt the cred");
    EXPECT_EQ(e->CausesText(), c.cause);
  }
}

TEST_F(CredTest, BeforeAnyUnwrapTheCredentialIsTakenAsIs) {
  // No wrapped key anywhere: the late start-up fails before an unwrap.
  auto first = tazucrypt::DecryptWithORVEXEncKeyStr("plain-pw");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "plain-pw");
  EXPECT_NE(out_.find("Init ORVEX Key not called for the module"), std::string::npos);
  EXPECT_NE(out_.find("Failed to get the orvexKey"), std::string::npos);

  // The log is emptied so that the check below sees just what the second call writes.
  out_.clear();
  auto second = tazucrypt::DecryptWithORVEXEncKeyStr("plain-pw");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "plain-pw");
  EXPECT_EQ(out_, "") << "the start-up runs only once";
}

TEST_F(CredTest, LateStartUpUnwrapsTheKey) {
  // The wrapped key has to be stored before the first decrypt call, because that call triggers the
  // start-up, which runs once.
  ASSERT_EQ(czk::SetConfigParam("orvexkey", testsupport::WrapProductKey()), nullptr);
  const std::string cred = testsupport::MakeDBCred("pw");
  auto first = tazucrypt::DecryptWithORVEXEncKeyStr(cred);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, cred) << "this call still takes the text as it is";
  auto second = tazucrypt::DecryptWithORVEXEncKeyStr(cred);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "pw");
}

TEST_F(CredTest, EncryptedParameter) {
  tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey());
  ASSERT_EQ(czk::SetConfigParam("db_cred", testsupport::MakeDBCred("zk-pass")), nullptr);
  // The parameter was stored as db_cred and is asked for as DB_CRED, so the lookup ignores case.
  // The value found is then decrypted with the held key.
  auto plain = tazucrypt::GetEncryptedFromZK("DB_CRED");
  ASSERT_TRUE(plain.has_value()) << tazuerr::Text(plain.error());
  EXPECT_EQ(*plain, "zk-pass");

  auto unknown = tazucrypt::GetEncryptedFromZK("no_such_param");
  ASSERT_FALSE(unknown.has_value());
  // An unknown name gives the error about the parameter, not the one about decrypting.
  EXPECT_EQ(tazuerr::Text(unknown.error()), "Invalid config parameter");
}

}  // namespace
