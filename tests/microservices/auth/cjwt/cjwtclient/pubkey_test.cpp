/*
 * Loads the public key from the default key directory, first without key files, which must fail
 * and leave no key, then with them.
 */
#include <gtest/gtest.h>

#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/crypt/crypt.h"
#include "support/crypto_fixtures.h"

namespace {

TEST(PublicKeyTest, KeepsTheKeyOfTheDefaultDirectory) {
  testsupport::TempDir dir;
  tazucrypt::SetDefaultKeyDirForTesting(dir.path());
  auto err = cjwtclient::InitPublicKey();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(tazuerr::AsError(err)->Message(), "Failed to read public key");
  EXPECT_EQ(cjwtclient::PublicKey(), nullptr);

  testsupport::WriteKeyFiles(dir.path());
  EXPECT_EQ(cjwtclient::InitPublicKey(), nullptr);
  ASSERT_NE(cjwtclient::PublicKey(), nullptr);
  // EVP_PKEY_eq returns 1 only for equal keys and can be negative on errors, so 1 is compared
  // explicitly.
  EXPECT_EQ(EVP_PKEY_eq(cjwtclient::PublicKey().get(), testsupport::TestKeyPair().key.get()), 1);
  tazucrypt::SetDefaultKeyDirForTesting("");
  cjwtclient::InitPublicKey(nullptr);
}

}  // namespace
