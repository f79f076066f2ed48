/*
 * Loads RSA keys and the wrapped product key from disk, and holds the process-wide state and
 * helpers the package shares. An RSA key passes through directory choice, whole-file read, PEM
 * decoding, a hand-written DER shape check and OpenSSL's decoder; the buffers holding its text and
 * DER are wiped once used. The wrapped key file is returned as raw bytes, with a missing file
 * reported as empty. The state mutex guards the directory override and is released before the file
 * system is touched.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/state.h"
#include "shared/clog/clog.h"

namespace tazucrypt {
namespace internal {

namespace {
constexpr const char kInstallKeyDir[] = "/etc/opt/zantor/orvex/certs";
constexpr const char kFallbackKeyDir[] = "/certs";

// Lower-cases the first letter so that the reason reads on after a colon: "Permission denied"
// becomes "permission denied".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

State& GetState() {
  // Never deleted, so the mutexes and the key stay usable while other static objects are destroyed
  // at exit. The first call creates it, and the language makes that thread-safe.
  static State* state = new State();  // lives for the process
  return *state;
}

std::string FinalPath(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  {
    State& st = GetState();
    std::lock_guard<std::mutex> g(st.mu);
    // The override replaces the default choice but not a directory given by the caller, which has
    // already returned above.
    if (!st.key_dir_override.empty()) return st.key_dir_override;
  }
  struct stat sb;
  if (::stat(kInstallKeyDir, &sb) == 0) return kInstallKeyDir;
  return kFallbackKeyDir;
}

std::string OpenSSLErrors(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 when the queue is empty, so texts come
  // out in the order they were raised.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

tazuerr::Result<std::string> ReadWholeFile(const std::string& path, int* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may change errno.
    const int e = errno;
    if (err) *err = e;
    return std::unexpected(tazuerr::Errorf("open %s: %s", path, ErrnoText(e)));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      const int e = errno;
      if (err) *err = e;
      ::close(fd);
      Wipe(data);
      return std::unexpected(tazuerr::Errorf("read %s: %s", path, ErrnoText(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // The stack buffer still holds the last chunks of the file, which may be private key text.
  OPENSSL_cleanse(buf, sizeof(buf));
  ::close(fd);
  return data;
}

void Wipe(std::string& s) {
  // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace internal

namespace {

struct KeyKind {
  const char* file;  // appended to the key directory
  const char* word;  // "private" / "public" in the messages
  int selection;     // what the DER must hold
};
constexpr KeyKind kPrivate{"/eprivatekey.pem", "private", EVP_PKEY_KEYPAIR};
constexpr KeyKind kPublic{"/epublickey.pem", "public", EVP_PKEY_PUBLIC_KEY};

// The bytes of the first PEM block, whatever its label; nullopt when none.
std::optional<std::string> FirstPEMBlock(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio_ex(bio, &name, &header, &data, &len, PEM_FLAG_SECURE);
  BIO_free(bio);
  // A text without a PEM block leaves entries in the thread's error queue; left there, they would
  // show up in a later OpenSSLErrors text.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  // This copy belongs to the caller, who wipes it. The label and headers are dropped, since
  // ParsePKCS1 judges the DER itself.
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
  return der;
}

// Reads one DER header at p; false when malformed. Sets the tag and the
// content's span.
bool DERElement(std::string_view der, size_t& p, unsigned char& tag, std::string_view& content) {
  if (p + 2 > der.size()) return false;
  tag = static_cast<unsigned char>(der[p++]);
  size_t len = static_cast<unsigned char>(der[p++]);
  // A first length byte below 0x80 is the length itself; otherwise its low seven bits count the
  // length bytes that follow. For 30 82 04 A4, n is 2 and len becomes 0x04A4, which is 1188. A
  // count of 0 (indefinite length, not allowed in DER) or above 4 is refused.
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || p + n > der.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[p++]);
  }
  // Compared by subtraction, as p + len could wrap where size_t has 32 bits.
  if (len > der.size() - p) return false;
  content = der.substr(p, len);
  p += len;
  return true;
}

// PKCS #1 keys are a SEQUENCE whose first two members are INTEGERs (version
// and modulus, or modulus and exponent). PKCS #8 and SubjectPublicKeyInfo
// have a SEQUENCE there, which OpenSSL's decoders would accept as well.
bool LooksPKCS1(std::string_view der) {
  size_t p = 0;
  unsigned char tag = 0;
  std::string_view seq;
  // The outer SEQUENCE must span the whole input; trailing bytes are refused.
  if (!DERElement(der, p, tag, seq) || tag != 0x30 || p != der.size()) return false;
  size_t q = 0;
  std::string_view member;
  for (int i = 0; i < 2; ++i) {
    // SubjectPublicKeyInfo fails here at i = 0, and PKCS #8 at i = 1, where its algorithm SEQUENCE
    // follows the version.
    if (!DERElement(seq, q, tag, member) || tag != 0x02) return false;
  }
  return true;
}

// Parses PKCS #1 DER only (RSAPrivateKey / RSAPublicKey); PKCS #8 and
// SubjectPublicKeyInfo are refused.
tazuerr::Result<PKey> ParsePKCS1(const std::string& der, int selection) {
  if (!LooksPKCS1(der)) {
    return std::unexpected(tazuerr::Plain("asn1: structure error: not a PKCS #1 RSA key"));
  }
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", selection, nullptr, nullptr);
  if (!dctx) {
    return std::unexpected(tazuerr::Plain(internal::OpenSSLErrors("no PKCS #1 RSA decoder")));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || !pkey) {
    // Until the shared pointer at the end takes over, pkey is a bare pointer, so every failing
    // exit has to free it.
    if (pkey) EVP_PKEY_free(pkey);
    return std::unexpected(tazuerr::Plain(internal::OpenSSLErrors("asn1: structure error: not a PKCS #1 RSA key")));
  }
  ERR_clear_error();
  if (selection == EVP_PKEY_KEYPAIR) {
    // A public-only structure would decode under the key-pair selection too.
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, "d", &d) != 1 || d == nullptr) {
      EVP_PKEY_free(pkey);
      ERR_clear_error();
      return std::unexpected(tazuerr::Plain("asn1: structure error: no private exponent"));
    }
    // The call above allocated a separate copy of the private exponent; it is cleared as well as
    // freed.
    BN_clear_free(d);
  }
  return PKey(pkey, EVP_PKEY_free);
}

tazuerr::Result<PKey> ReadKeyFile(std::string_view dir, const KeyKind& kind) {
  // The file part starts with a slash, so the directory is expected without one at its end.
  const std::string path = internal::FinalPath(dir) + kind.file;
  tazuerr::Err err;
  auto text = internal::ReadWholeFile(path);
  if (!text) {
    err = tazuerr::New(tazuerr::ErrConfigWriteFailed, gofmt::Sprintf("Failed to read %s key", kind.word), text.error());
  } else {
    auto der = FirstPEMBlock(*text);
    internal::Wipe(*text);
    if (!der) {
      err = tazuerr::New(tazuerr::ErrConfigWriteFailed, gofmt::Sprintf("Failed to decode %s key", kind.word));
    } else {
      auto key = ParsePKCS1(*der, kind.selection);
      // Wiped before the result is looked at, so success and failure both leave no DER behind in
      // this buffer.
      internal::Wipe(*der);
      if (key) return key;
      err =
          tazuerr::New(tazuerr::ErrConfigWriteFailed, gofmt::Sprintf("Failed to parse %s key", kind.word), key.error());
    }
  }
  clog::LogFields{"ENCRYPT", "CRYPT", nullptr}.Error(err);
  return std::unexpected(err);
}

}  // namespace

tazuerr::Result<PKey> ReadPublicFromKeyFiles(std::string_view dir) { return ReadKeyFile(dir, kPublic); }

tazuerr::Result<std::string> ReadWrappedKeyFile(std::string_view dir) {
  std::string path = ".creds/.encORVEXKey";
  if (!dir.empty()) {
    path = std::string(dir) + "/" + path;
  } else if (char* cwd = ::getcwd(nullptr, 0)) {
    path = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  int err = 0;
  auto data = internal::ReadWholeFile(path, &err);
  // ENOENT covers a missing file and a missing folder. InitORVEXKeys treats the empty result as
  // "not found", while other errors, such as a permission problem, keep their path and reason.
  if (!data && err == ENOENT) return std::string();
  return data;
}

tazuerr::Result<PKey> ReadPrivateFromKeyFiles(std::string_view dir) { return ReadKeyFile(dir, kPrivate); }

void SetDefaultKeyDirForTesting(std::string dir) {
  internal::State& st = internal::GetState();
  std::lock_guard<std::mutex> g(st.mu);
  st.key_dir_override = std::move(dir);
}

}  // namespace tazucrypt
