// Admission: the token parser and validator, then the permission check of the
// path. Input: the token text, a line feed, the request URL (path and query).
// The first byte picks where the token comes from (the Authorization header or
// the access_token value). No input may crash the check, and an accepted
// token must be refused once its signature is changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/crypt/crypt.h"

namespace {

// The key the seed tokens are signed with (tests/fuzz/corpus/token/README).
constexpr char kKey[] = "fuzz-token-key-0123456789abcdef";
// Inside the validity window of the seed tokens' time claims.
int64_t FixedNow() { return 1700000000; }

bool Setup() {
  tazucrypt::SetORVEXKeyForTesting(kKey);
  cjwtclient::SetClockForTesting(&FixedNow);
  return true;
}

constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size < 1) return 0;
  const bool from_header = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = rest.find('\n');
  const std::string token(rest.substr(0, nl));
  const std::string url(nl == std::string_view::npos ? std::string_view("/api/v1/objects/get_metadata")
                                                     : rest.substr(nl + 1));

  cjwtclient::TokenSource src;
  if (from_header) {
    src.authorization = token;
  } else {
    src.access_token = token;
  }
  auto claims = cjwtclient::ValidateReqToken(src);
  if (!claims) {
    (void)tazuerr::Text(claims.error());
    return 0;
  }
  (void)cjwtclient::ValidateAuthorization(url, *claims);

  // The same token with the first signature character replaced must fail.
  const size_t last_dot = token.rfind('.');
  if (last_dot != std::string::npos && last_dot + 1 < token.size()) {
    std::string forged = token;
    char& c = forged[last_dot + 1];
    const size_t at = kB64Url.find(c);
    if (at != std::string_view::npos) {
      c = kB64Url[(at + 1) % kB64Url.size()];
      cjwtclient::TokenSource bad = src;
      if (from_header) {
        bad.authorization = forged;
      } else {
        bad.access_token = forged;
      }
      if (cjwtclient::ValidateReqToken(bad)) std::abort();
    }
  }
  return 0;
}
