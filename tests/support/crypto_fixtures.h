// Crypto fixtures shared by the tests: an RSA key pair in PKCS #1 PEM (and
// the refused PKCS #8 / SubjectPublicKeyInfo forms), a product key wrapped
// with it, credentials sealed with the product key, and a token minter.
// Everything is made with OpenSSL; nothing here talks to a server.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace testsupport {

struct RsaKeyPair {
  std::string private_pem;        // "RSA PRIVATE KEY" (PKCS #1)
  std::string public_pem;         // "RSA PUBLIC KEY" (PKCS #1)
  std::string private_pkcs8_pem;  // "PRIVATE KEY" (PKCS #8)
  std::string public_spki_pem;    // "PUBLIC KEY" (SubjectPublicKeyInfo)
  std::shared_ptr<EVP_PKEY> key;
};

// A 2048-bit pair made once per process; OtherKeyPair is a different one.
const RsaKeyPair& TestKeyPair();
const RsaKeyPair& OtherKeyPair();

// Writes "eprivatekey.pem" and "epublickey.pem" of the pair into dir, which
// must exist.
void WriteKeyFiles(const std::string& dir, const RsaKeyPair& pair = TestKeyPair());
void WriteFile(const std::string& path, std::string_view data);

// The fixtures' product key: 32 fixed bytes (AES-256, HMAC secret).
const std::string& TestProductKey();

// The product key wrapped as the product stores it: RSA-OAEP, SHA-256 as hash
// and mask hash, empty label. The knobs make wrong variants for tests.
struct WrapOptions {
  const char* md = "SHA256";
  const char* mgf1_md = "SHA256";
  std::string label;
};
std::string WrapProductKey(std::string_view key = TestProductKey(), const RsaKeyPair& pair = TestKeyPair(),
                           const WrapOptions& opt = {});

// AES-GCM (12-byte nonce, 16-byte tag, no additional data) as the product
// stores a credential: ciphertext, tag, nonce. nonce_first puts the nonce in
// front instead (a wrong layout).
std::string SealCredential(std::string_view plaintext, std::string_view key = TestProductKey(),
                           bool nonce_first = false);
// A db_cred value for the password under TestProductKey().
inline std::string MakeDBCred(std::string_view password) { return SealCredential(password); }

// base64url without padding.
std::string Base64URL(std::string_view data);

// A compact JWS: header {"alg":alg,"typ":"JWT"}, the claims, and an HMAC
// signature (SHA-256/384/512 by "HS256"/"HS384"/"HS512"; any other alg gets
// an HS256 signature so that refusals of the alg itself can be tested).
std::string MintToken(std::string_view alg, const nlohmann::json& claims, std::string_view key = TestProductKey());
// The same with any header (raw header and claims texts are signed as given).
std::string MintRawToken(std::string_view header_json, std::string_view claims_json, std::string_view hmac_alg,
                         std::string_view key = TestProductKey());

// A fresh directory below $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
