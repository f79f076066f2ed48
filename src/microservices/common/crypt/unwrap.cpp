/*
 * Decrypts a wrapped ORVEX key with an RSA private key and gives out the ORVEX key currently in
 * force. UnwrapORVEXKey gets the private key from the cache in internal::State, or from the key
 * files on first use, runs the OAEP decryption and hands the plain key back without storing it.
 * The state's mutex guards the stored key and the cached private key, while the key generation is
 * an atomic read without the lock. The two testing functions change the key and the generation
 * together under that mutex.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/state.h"
#include "shared/clog/clog.h"

namespace tazucrypt {
namespace {

// InitPriKey: loads the private key once; a failure is retried next time.
tazuerr::Result<PKey> InitPriKey() {
  internal::State& st = internal::GetState();
  {
    std::lock_guard<std::mutex> g(st.mu);
    if (st.cached_private_key) return st.cached_private_key;
  }
  // The files are read with the lock released, so ORVEXKey callers do not wait for the disk. Two
  // first callers may both read them; the second check under the lock keeps whichever key was
  // stored first, and both return that one.
  auto key = ReadPrivateFromKeyFiles("");
  if (!key) return key;
  std::lock_guard<std::mutex> g(st.mu);
  if (!st.cached_private_key) st.cached_private_key = *key;
  return st.cached_private_key;
}

// RSA-OAEP with SHA-256 as hash and mask hash and an empty label.
tazuerr::Result<std::string> OAEPDecrypt(EVP_PKEY* key, std::string_view wrapped) {
  auto fail = [](std::string_view what) { return std::unexpected(tazuerr::Plain(internal::OpenSSLErrors(what))); };
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return fail("crypto/rsa: decryption set-up failed");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  size_t out_len = 0;
  // With a null output this call only reports the largest possible size, which is the modulus
  // size. With a 2048-bit key it gives 256; the second call then sets out_len to the real length,
  // say 32, and the resize cuts off the rest.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, wrapped.size()) != 1) {
    return fail("crypto/rsa: decryption error");
  }
  std::string out(out_len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in, wrapped.size()) != 1) {
    internal::Wipe(out);
    // OpenSSL's own reason would tell a padding oracle apart; keep one text.
    ERR_clear_error();
    return std::unexpected(tazuerr::Plain("crypto/rsa: decryption error"));
  }
  out.resize(out_len);
  return out;
}

}  // namespace

tazuerr::Result<std::string> UnwrapORVEXKey(std::string_view wrapped) {
  auto key = InitPriKey();
  if (!key) return std::unexpected(key.error());
  auto plain = OAEPDecrypt(key->get(), wrapped);
  tazuerr::Err cause;
  if (!plain) {
    cause = plain.error();
  } else if (plain->empty()) {
    // Zero bytes are no key: an empty HMAC secret would admit forged tokens.
    cause = tazuerr::Plain("crypto/rsa: unwrapped key is empty");
  } else {
    return plain;
  }
  auto err = tazuerr::New(tazuerr::ErrInternalError, "Failed to decrypt orvexKey", cause);
  clog::LogFields{"AUTH", "CRYPT", nullptr}.Error(err);
  return std::unexpected(err);
}

std::string ORVEXKey() {
  internal::State& st = internal::GetState();
  std::lock_guard<std::mutex> g(st.mu);
  return st.orvex_key;
}

uint64_t ORVEXKeyGeneration() { return internal::GetState().key_gen.load(std::memory_order_acquire); }

void ResetForTesting() {
  internal::State& st = internal::GetState();
  std::lock_guard<std::mutex> g(st.mu);
  internal::Wipe(st.orvex_key);
  // Raised while the lock is still held: a reader that sees the new generation and then calls
  // ORVEXKey waits for the lock and gets this key or a later one.
  st.key_gen.fetch_add(1, std::memory_order_acq_rel);
  st.init_called = false;
  st.no_key_yet = true;
  st.cached_private_key.reset();
}

void SetORVEXKeyForTesting(std::string key) {
  internal::State& st = internal::GetState();
  std::lock_guard<std::mutex> g(st.mu);
  st.orvex_key = std::move(key);
  st.key_gen.fetch_add(1, std::memory_order_acq_rel);
  st.init_called = true;
  st.no_key_yet = false;
}

}  // namespace tazucrypt
