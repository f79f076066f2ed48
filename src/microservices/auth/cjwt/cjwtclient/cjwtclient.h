// cjwtclient: admission of API requests. Validates the bearer token (a JWT
// with an HMAC signature under the product key) and decides by the
// path-to-role permission table whether its role may use a path. Safe from
// any thread; never logs a token.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "shared/cjwt/cjwt.h"
#include "shared/tazuerr/tazuerr.h"

namespace cjwtclient {

// The token's claims: a JSON object.
using Claims = nlohmann::json;
// Claims shared with the thread's cache of verified tokens: never changed.
using SharedClaims = std::shared_ptr<const Claims>;

// Where a request's token may come from.
struct TokenSource {
  std::string authorization;                // the "Authorization" header, "" if absent
  std::optional<std::string> access_token;  // the "access_token" query or form value
};

// Parses and verifies the token. Failure: ErrTokenInvalidOrExpired,
// "User provided token invalid", with the cause.
[[nodiscard]] tazuerr::Result<Claims> ValidateReqToken(const TokenSource& src);
// As ValidateReqToken, without copying the request's texts or the claims of
// a token verified before.
[[nodiscard]] tazuerr::Result<SharedClaims> ValidateReqTokenShared(std::string_view authorization,
                                                                   std::optional<std::string_view> access_token);

// True when the token's role may use the path (query included or not).
bool ValidateAuthorization(std::string_view url, const Claims& claims);

// Keeps the RSA public key as the verification key (unused by checks).
void InitPublicKey(std::shared_ptr<EVP_PKEY> key);
// Reads the public key from the default key directory and keeps it (none on
// failure); returns the reader's error unchanged.
[[nodiscard]] tazuerr::Err InitPublicKey();
// The verification key kept by InitPublicKey; nullptr when none.
std::shared_ptr<EVP_PKEY> PublicKey();

// The admission table (path to rule), built on first use, read-only after.
const cjwt::PermissionTable& ApiPermissionRules();

namespace detail {
// ValidateAuthorization against the given table (tests use tables with rows
// that govern their sub-paths).
bool ValidateAuthorizationIn(const cjwt::PermissionTable& table, std::string_view url, const Claims& claims);
}  // namespace detail

// Test hook: the clock of the time claims, in seconds since the Unix epoch;
// nullptr restores the system clock. Not for production code.
using ClockFn = int64_t (*)();
void SetClockForTesting(ClockFn now);

}  // namespace cjwtclient
