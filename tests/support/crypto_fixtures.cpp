/*
 * Makes keys and ciphertexts for tests through OpenSSL, with RSA pairs built on first use and kept
 * for the process, and the other values built anew on each call. MintToken serialises its JSON and
 * hands it to MintRawToken, which encodes both parts with Base64URL and signs them with the digest
 * HmacMD picks. WrapProductKey encrypts with a pair's EVP_PKEY, while WriteKeyFiles writes the PEM
 * texts that Encode made from that same key. Die turns an OpenSSL error into the exception a test
 * sees.
 */
#include "support/crypto_fixtures.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

// ERR_get_error removes the oldest entry from this thread's error queue, so the message names the
// first recorded cause. Longer texts are cut to fit buf.
[[noreturn]] void Die(const char* what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  throw std::runtime_error(std::string(what) + ": " + buf);
}

std::string Encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  if (!ctx) Die("encoder");
  // A null data pointer makes OSSL_ENCODER_to_data allocate the buffer, which is why it is
  // released with OPENSSL_free after the copy.
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx, &data, &len) != 1) Die("encode");
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

RsaKeyPair MakePair() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) Die("EVP_RSA_gen");
  RsaKeyPair p;
  // The shared_ptr takes the key over before the encodings, so a throw from Encode still frees it;
  // k is only borrowed from here on.
  p.key.reset(k, EVP_PKEY_free);
  p.private_pem = Encode(k, EVP_PKEY_KEYPAIR, "type-specific");
  p.public_pem = Encode(k, EVP_PKEY_PUBLIC_KEY, "type-specific");
  p.private_pkcs8_pem = Encode(k, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  p.public_spki_pem = Encode(k, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  return p;
}

const EVP_MD* HmacMD(std::string_view alg) {
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return EVP_sha256();
}

}  // namespace

const RsaKeyPair& TestKeyPair() {
  // Initialised once even when threads race here. OtherKeyPair has a static of its own, which is
  // what makes its key a different one.
  static const RsaKeyPair pair = MakePair();
  return pair;
}

const RsaKeyPair& OtherKeyPair() {
  static const RsaKeyPair pair = MakePair();
  return pair;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream in a failed state too, so this check also reports a missing
  // folder.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteKeyFiles(const std::string& dir, const RsaKeyPair& pair) {
  WriteFile(dir + "/eprivatekey.pem", pair.private_pem);
  WriteFile(dir + "/epublickey.pem", pair.public_pem);
}

const std::string& TestProductKey() {
  static const std::string key = "0123456789abcdef0123456789ABCDEF";
  return key;
}

std::string WrapProductKey(std::string_view key, const RsaKeyPair& pair, const WrapOptions& opt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pair.key.get(), nullptr);
  if (!ctx || EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, opt.md, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, opt.mgf1_md, nullptr) != 1) {
    Die("oaep set-up");
  }
  if (!opt.label.empty()) {
    // On success the context takes ownership of the label and frees it with OpenSSL's allocator,
    // so it needs a heap copy and not the string's own buffer.
    void* l = OPENSSL_memdup(opt.label.data(), opt.label.size());
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, static_cast<int>(opt.label.size())) != 1) Die("label");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(key.data());
  size_t len = 0;
  // With a null output this only asks for the size: 256 bytes for a 2048-bit key. OAEP with
  // SHA-256 leaves room for 256 - 2*32 - 2 = 190 bytes of input, so the 32-byte product key fits.
  if (EVP_PKEY_encrypt(ctx, nullptr, &len, in, key.size()) != 1) Die("oaep size");
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, key.size()) != 1) {
    Die("oaep");
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

std::string SealCredential(std::string_view plaintext, std::string_view key, bool nonce_first) {
  // The key length picks the cipher. Any length but 16 or 24 selects AES-256, which reads 32 bytes
  // from key, so the caller must supply that many.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof(nonce));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM adds no padding, so the ciphertext is exactly as long as the plaintext. The tag can be
  // fetched only after EncryptFinal.
  std::string body(plaintext.size(), '\0');
  int len = 0;
  int fin = 0;
  unsigned char tag[16];
  if (EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(body.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(body.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
    Die("gcm seal");
  }
  EVP_CIPHER_CTX_free(ctx);
  const std::string n(reinterpret_cast<char*>(nonce), 12);
  const std::string sealed = body + std::string(reinterpret_cast<char*>(tag), 16);
  // A 10-byte plaintext gives 38 bytes: ciphertext at 0, tag at 10, nonce at 26. With nonce_first
  // the nonce is at 0 and the ciphertext at 12.
  return nonce_first ? n + sealed : sealed + n;
}

std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for short input. The casts to
  // uint8_t stop bytes above 127 from being sign-extended. "Man" is 0x4D616E, split into 19, 22,
  // 5, 46, hence "TWFu".
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two characters and two bytes give three, the missing low bits being zero:
  // "M" becomes "TQ" and "Ma" becomes "TWE".
  if (i + 1 == data.size()) {
    const uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == data.size()) {
    const uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string MintRawToken(std::string_view header_json, std::string_view claims_json, std::string_view hmac_alg,
                         std::string_view key) {
  const std::string signing = Base64URL(header_json) + "." + Base64URL(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(HmacMD(hmac_alg), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &mac_len)) {
    Die("hmac");
  }
  // The raw MAC bytes are encoded, not their hex form: 32 bytes of SHA-256 become 43 characters.
  return signing + "." + Base64URL(std::string_view(reinterpret_cast<char*>(mac), mac_len));
}

std::string MintToken(std::string_view alg, const nlohmann::json& claims, std::string_view key) {
  const nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
  return MintRawToken(header.dump(), claims.dump(), alg, key);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the X's in place, so the template must be a writable string. An empty
  // TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tazu-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
