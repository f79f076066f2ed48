#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/crypt/crypt.h"

namespace cjwtclient {
namespace {

std::atomic<ClockFn> clock_override{nullptr};

int64_t Now() {
  if (ClockFn f = clock_override.load(std::memory_order_acquire)) return f();
  return static_cast<int64_t>(std::time(nullptr));
}

// Deeper values are refused before parsing: copying a deeply nested value
// would exhaust the stack.
constexpr int kMaxJSONDepth = 64;

using Cause = std::string;  // a refusal's cause text

template <class T>
using Check = std::expected<T, Cause>;

int Base64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// One base64url segment; missing "=" padding is added first.
Check<std::string> DecodeSegment(std::string_view seg) {
  std::string s(seg);
  if (const size_t r = s.size() % 4; r != 0) s.append(4 - r, '=');
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t q = 0; q < s.size(); q += 4) {
    const bool last = q + 4 == s.size();
    int v[4];
    int pad = 0;
    for (size_t i = 0; i < 4; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[q + i]);
      if (c == '=' && last && i >= 2 && (i == 3 || s[q + 3] == '=')) {
        v[i] = 0;
        ++pad;
        continue;
      }
      v[i] = pad ? -1 : Base64URLValue(c);
      if (v[i] < 0) return std::unexpected(gofmt::Sprintf("illegal base64 data at input byte %d", q + i));
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Nesting depth of a JSON text, counting brackets outside strings.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A JSON object. The messages name positions only, never content.
Check<nlohmann::json> ParseObject(const std::string& text) {
  if (TooDeep(text)) return std::unexpected(Cause("json: exceeded max depth"));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(gofmt::Sprintf("json: syntax error at byte %d", e.byte));
  } catch (const std::exception&) {
    return std::unexpected(Cause("json: invalid input"));
  }
  if (!j.is_object()) {
    return std::unexpected(gofmt::Sprintf("json: cannot unmarshal %s into an object", j.type_name()));
  }
  return j;
}

// A time claim as whole seconds: 0 (not tested) when absent, not a number,
// or zero once the fraction is dropped. Values beyond the 64-bit range are
// clamped to its ends.
int64_t TimeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isnan(d)) return 0;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit) return std::numeric_limits<int64_t>::max();
    if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);  // drops the fraction
  }
  return 0;
}

const EVP_MD* HashOf(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

bool KnownAlg(const std::string& alg) {
  static constexpr const char* kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                           "PS384", "PS512", "ES256", "ES384", "ES512", "none"};
  for (const char* k : kKnown) {
    if (alg == k) return true;
  }
  return false;
}

// getTokenKey: the HMAC secret for the token's algorithm.
Check<std::string> GetTokenKey(const std::string& alg) {
  if (!HashOf(alg)) return std::unexpected(gofmt::Sprintf("Unexpected signing method: %v", alg));
  std::string key = tazucrypt::ORVEXKey();
  // An empty secret would let anyone sign: no key, no admission.
  if (key.empty()) return std::unexpected(Cause("key is invalid"));
  return key;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The time claims' verdict at this moment; the last failing check wins.
std::optional<Cause> TimeFailure(int64_t exp, int64_t iat, int64_t nbf) {
  std::optional<Cause> failed;
  const int64_t now = Now();
  if (exp != 0 && now > exp) failed = "Token is expired";
  if (iat != 0 && now < iat) failed = "Token used before issued";
  if (nbf != 0 && now < nbf) failed = "Token is not valid yet";
  return failed;
}

// Tokens whose signature this thread verified. A caller presents the same
// token request after request, and decoding it, parsing its two JSON parts
// and computing its HMAC were most of admission's cost. An entry holds while
// the product key is unchanged; its time claims are checked at every use.
struct VerifiedToken {
  std::string token;
  uint64_t key_gen = 0;
  SharedClaims claims;
  int64_t exp = 0, iat = 0, nbf = 0;
};

class VerifiedTokens {
 public:
  static constexpr size_t kEntries = 8;
  // Longer tokens are verified every time rather than kept.
  static constexpr size_t kMaxTokenBytes = 4096;

  const VerifiedToken* Find(std::string_view token, uint64_t key_gen) const {
    for (const VerifiedToken& e : entries_) {
      if (e.key_gen == key_gen && !e.token.empty() && e.token == token) return &e;
    }
    return nullptr;
  }
  void Keep(std::string_view token, uint64_t key_gen, SharedClaims claims, int64_t exp, int64_t iat, int64_t nbf) {
    if (token.empty() || token.size() > kMaxTokenBytes) return;
    VerifiedToken& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e.token.assign(token);
    e.key_gen = key_gen;
    e.claims = std::move(claims);
    e.exp = exp;
    e.iat = iat;
    e.nbf = nbf;
  }

 private:
  std::array<VerifiedToken, kEntries> entries_;
  size_t next_ = 0;  // the entry replaced next
};

thread_local VerifiedTokens verified_tokens;

Check<SharedClaims> Verify(std::string_view token) {
  // Read before the key: a key set in between leaves the entry stale, never
  // an entry of the new key verified with the old one.
  const uint64_t key_gen = tazucrypt::ORVEXKeyGeneration();
  if (const VerifiedToken* v = verified_tokens.Find(token, key_gen)) {
    if (auto failed = TimeFailure(v->exp, v->iat, v->nbf)) return std::unexpected(*failed);
    return v->claims;
  }

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::unexpected(Cause("token contains an invalid number of segments"));

  auto header_text = DecodeSegment(parts[0]);
  if (!header_text) {
    if (StartsWithFold(token, "bearer ")) {
      return std::unexpected(Cause("tokenstring should not contain 'bearer '"));
    }
    return std::unexpected(header_text.error());
  }
  auto header = ParseObject(*header_text);
  if (!header) return std::unexpected(header.error());

  auto claims_text = DecodeSegment(parts[1]);
  if (!claims_text) return std::unexpected(claims_text.error());
  auto claims = ParseObject(*claims_text);
  if (!claims) return std::unexpected(claims.error());

  auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string()) {
    return std::unexpected(Cause("signing method (alg) is unspecified."));
  }
  const std::string alg = alg_it->get<std::string>();
  if (!KnownAlg(alg)) return std::unexpected(Cause("signing method (alg) is unavailable."));
  auto key = GetTokenKey(alg);
  if (!key) return std::unexpected(key.error());

  const int64_t exp = TimeClaim(*claims, "exp");
  const int64_t iat = TimeClaim(*claims, "iat");
  const int64_t nbf = TimeClaim(*claims, "nbf");
  std::optional<Cause> failed = TimeFailure(exp, iat, nbf);

  // The signature's verdict replaces any time claim's.
  bool signed_ok = false;
  auto sig = DecodeSegment(parts[2]);
  if (!sig) {
    failed = sig.error();
  } else {
    const std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    const unsigned char* ok =
        HMAC(HashOf(alg), key->data(), static_cast<int>(key->size()),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &mac_len);
    OPENSSL_cleanse(key->data(), key->size());
    if (ok == nullptr || sig->size() != mac_len || CRYPTO_memcmp(sig->data(), mac, mac_len) != 0) {
      failed = "signature is invalid";
    } else {
      signed_ok = true;
    }
    OPENSSL_cleanse(mac, sizeof(mac));
  }
  if (!signed_ok) return std::unexpected(*failed);
  auto shared = std::make_shared<const Claims>(std::move(*claims));
  verified_tokens.Keep(token, key_gen, shared, exp, iat, nbf);
  if (failed) return std::unexpected(*failed);
  return shared;
}

tazuerr::Err Refusal(Cause cause) {
  return tazuerr::New(tazuerr::ErrTokenInvalidOrExpired, "User provided token invalid",
                      tazuerr::Plain(std::move(cause)));
}

}  // namespace

tazuerr::Result<SharedClaims> ValidateReqTokenShared(std::string_view authorization,
                                                     std::optional<std::string_view> access_token) {
  std::string_view token;
  if (!authorization.empty()) {
    token = authorization;
    if (token.size() > 6 && StartsWithFold(token, "bearer ")) token.remove_prefix(7);
  } else if (access_token && !access_token->empty()) {
    token = *access_token;
  } else {
    return std::unexpected(Refusal("no token present in request"));
  }
  auto claims = Verify(token);
  if (!claims) return std::unexpected(Refusal(std::move(claims.error())));
  return std::move(*claims);
}

tazuerr::Result<Claims> ValidateReqToken(const TokenSource& src) {
  auto claims = ValidateReqTokenShared(src.authorization, src.access_token);
  if (!claims) return std::unexpected(std::move(claims.error()));
  return **claims;
}

void SetClockForTesting(ClockFn now) { clock_override.store(now, std::memory_order_release); }

}  // namespace cjwtclient
