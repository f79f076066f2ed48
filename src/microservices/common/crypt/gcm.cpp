/*
 * Decrypts one AES-GCM credential in memory. The key's length picks the AES variant, the
 * credential is cut from its end into nonce, tag and ciphertext, and OpenSSL then decrypts and
 * checks the tag. Plaintext reaches the caller after the tag has matched; a failure in the cipher
 * steps gives the same authentication error whatever its cause.
 */
#include <openssl/evp.h>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/state.h"
#include "shared/clog/clog.h"

namespace tazucrypt {
namespace {
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const EVP_CIPHER* CipherFor(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}
}  // namespace

// Layout: sealed text (ciphertext, then the 16-byte tag), then the 12-byte
// nonce. No additional data.
tazuerr::Result<std::string> DecryptGCM(std::string_view cred, std::string_view key) {
  const clog::LogFields log{"DATA", "CRYPT", nullptr};
  log.Debugf("Before Decrypt: %d\n", cred.size());
  log.Debugf("Key: %d\n", key.size());
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return std::unexpected(tazuerr::Errorf("crypto/aes: invalid key size %d", key.size()));
  // Keeps the subtraction of the nonce size below from wrapping around. Lengths 16 to 27 get past
  // this check but leave fewer than 16 sealed bytes, so they fail as an authentication error; 28
  // bytes is the shortest input that can succeed, with an empty plaintext.
  if (cred.size() < 16) {
    return std::unexpected(tazuerr::New(tazuerr::ErrInternalError, "Failed to decrypt, ciphertext too short"));
  }
  const tazuerr::Err auth_failed = tazuerr::Plain("cipher: message authentication failed");
  auto fail = [&] {
    log.Errorf("Failed to decrypt : %v\n", auth_failed);
    return std::unexpected(auth_failed);
  };
  const std::string_view nonce = cred.substr(cred.size() - kNonceSize);
  const std::string_view sealed = cred.substr(0, cred.size() - kNonceSize);
  if (sealed.size() < kTagSize) return fail();
  // A 33-byte credential splits into 5 bytes of ciphertext, 16 of tag and 12 of nonce.
  const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  std::string out(body.size(), '\0');
  int len = 0;
  int fin = 0;
  // The order matters: the cipher is set first without a key, so that the nonce length is fixed
  // before key and nonce are loaded, and the tag must be in place before the final call, which
  // verifies it.
  const bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex2(ctx.get(), nullptr, k, iv, nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (!ok) {
    // The buffer may already hold decrypted bytes that failed the tag check.
    internal::Wipe(out);
    internal::OpenSSLErrors("");  // drop the queue; the text above is the error
    return fail();
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace tazucrypt
