/*
 * Turns stored credentials into plain text with the product key held in process memory. The
 * decrypting function copies the key and two flags under the state mutex, then decides from the
 * copies: a key means AES-GCM decryption, no unwrap attempt so far means the text is returned
 * unchanged, and an attempt that left no key means an error. The configuration reader passes the
 * value it fetches through that function.
 */
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/state.h"
#include "shared/clog/clog.h"
#include "shared/czk/czk.h"

namespace tazucrypt {

tazuerr::Result<std::string> DecryptWithORVEXEncKeyStr(std::string_view cred) {
  internal::State& st = internal::GetState();
  std::string key;
  bool no_key_yet = false;
  bool init_called = false;
  {
    // The lock must end with this block: InitORVEXKeys, called further down, locks the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> g(st.mu);
    key = st.orvex_key;
    no_key_yet = st.no_key_yet;
    init_called = st.init_called;
  }
  const clog::LogFields log{"ENCRYPT", "CRYPT", nullptr};
  if (!key.empty()) {
    auto plain = DecryptGCM(cred, key);
    internal::Wipe(key);
    if (!plain) {
      auto err = tazuerr::New(tazuerr::ErrInternalError, "Failed to decrypt the cred", plain.error());
      log.Debug(err);
      return std::unexpected(err);
    }
    return plain;
  }
  if (no_key_yet) {
    // No unwrap attempted yet: the credential is taken to be plain text.
    if (!init_called) {
      // Its outcome shows in the key state; the credential is returned as is.
      [[maybe_unused]] auto ignored = InitORVEXKeys();
      log.Debugf("Init ORVEX Key not called for the module");
    }
    return std::string(cred);
  }
  return std::unexpected(tazuerr::New(tazuerr::ErrInternalError, "Failed to decrypt the cred, nocred"));
}

tazuerr::Result<std::string> GetEncryptedFromZK(std::string_view param) {
  auto value = czk::GetConfigParam(param);
  if (!value) return std::unexpected(value.error());
  auto plain = DecryptWithORVEXEncKeyStr(*value);
  // The fetched value is wiped on success and failure alike, since it may itself be the plain
  // credential.
  internal::Wipe(*value);
  return plain;
}

}  // namespace tazucrypt
