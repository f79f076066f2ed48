// crypt: the product key and stored credentials. Reads the RSA key files,
// unwraps the product key at start (RSA-OAEP, SHA-256), holds it in memory,
// decrypts AES-GCM credentials with it, and reads the database settings from
// the configuration store or the environment. Never logs key material or
// plaintext, only lengths. The C++ namespace is tazucrypt because <unistd.h>
// declares a global function named crypt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "shared/tazuerr/tazuerr.h"

namespace tazucrypt {

using PKey = std::shared_ptr<EVP_PKEY>;  // frees with EVP_PKEY_free

// Key directory: "/etc/opt/zantor/orvex/certs" when it exists, else "/certs"
// (an empty dir argument means that choice).
[[nodiscard]] tazuerr::Result<PKey> ReadPublicFromKeyFiles(std::string_view dir);
[[nodiscard]] tazuerr::Result<PKey> ReadPrivateFromKeyFiles(std::string_view dir);
// The wrapped product key file ".creds/.encORVEXKey" below dir (empty: the
// working directory). A missing file (or folder) reads as "": there is no
// key there. Any other failure names the file, made absolute, and the
// system's reason ("open /var/.../.creds/.encORVEXKey: permission denied").
[[nodiscard]] tazuerr::Result<std::string> ReadWrappedKeyFile(std::string_view dir = "");

[[nodiscard]] tazuerr::Result<std::string> UnwrapORVEXKey(std::string_view wrapped);
// Obtains and unwraps the product key once; later calls do nothing.
[[nodiscard]] tazuerr::Err InitORVEXKeys();
// The product key bytes; empty until InitORVEXKeys succeeded. Read-only after.
std::string ORVEXKey();
// Changes whenever the product key is set or cleared: what was derived from
// the key under one value holds while the value is unchanged. Any thread.
uint64_t ORVEXKeyGeneration();

[[nodiscard]] tazuerr::Result<std::string> DecryptGCM(std::string_view cred, std::string_view key);
[[nodiscard]] tazuerr::Result<std::string> DecryptWithORVEXEncKeyStr(std::string_view cred);
[[nodiscard]] tazuerr::Result<std::string> GetEncryptedFromZK(std::string_view param);

struct DBCredsT {
  std::string uri;
  std::string user;
  std::string password;
};
[[nodiscard]] tazuerr::Result<DBCredsT> GetDBCreds();

struct DBSecureInfoT {
  std::string secure;  // "yes"/"no" as stored
  std::string ca;
  std::string cert;
  std::string key;
};
[[nodiscard]] tazuerr::Result<DBSecureInfoT> GetDBSecureInfo();
[[nodiscard]] tazuerr::Result<std::string> GetDBConnParam();

// Test hooks; not for production code. Call them from one thread while no
// other thread uses this package.
// Overrides the default key directory choice ("" restores it).
void SetDefaultKeyDirForTesting(std::string dir);
// Forgets the product key, the start-up flags and the cached private key.
void ResetForTesting();
// Holds the given bytes as the product key, as a successful start would.
void SetORVEXKeyForTesting(std::string key);

}  // namespace tazucrypt
