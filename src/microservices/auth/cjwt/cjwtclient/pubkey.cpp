/*
 * Holds one process-wide public key under a mutex. Loading it from the key files goes through the
 * plain setter, so a failed read clears the earlier key, while callers already holding that key
 * keep it alive.
 */
#include <mutex>

#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/crypt/crypt.h"

namespace cjwtclient {
namespace {
std::mutex key_mu;
std::shared_ptr<EVP_PKEY> verify_key;  // guarded by key_mu
}  // namespace

void InitPublicKey(std::shared_ptr<EVP_PKEY> key) {
  std::lock_guard<std::mutex> g(key_mu);
  verify_key = std::move(key);
}

tazuerr::Err InitPublicKey() {
  auto key = tazucrypt::ReadPublicFromKeyFiles("");
  InitPublicKey(key ? *key : nullptr);
  return key ? nullptr : key.error();
}

std::shared_ptr<EVP_PKEY> PublicKey() {
  std::lock_guard<std::mutex> g(key_mu);
  return verify_key;
}

}  // namespace cjwtclient
