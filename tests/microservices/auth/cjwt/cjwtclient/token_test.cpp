/*
 * Drives token admission from the raw header or parameter to the claims, and pins the exact cause
 * of each refusal. Tokens are minted by the test support with a chosen algorithm, claims and key,
 * then passed to the validator under a fixed clock and a test product key. The order of the checks
 * shows in the causes: form, algorithm, signature, then time claims. The clock, key and log sink
 * are process-wide, so the fixture sets them before each test and clears them after it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "support/crypto_fixtures.h"

namespace {

using cjwtclient::TokenSource;
using nlohmann::json;
using testsupport::MintRawToken;
using testsupport::MintToken;

// The moment the fixture's clock shows. Time claims in the cases are written relative to it, so
// results do not depend on the day the tests run.
constexpr int64_t kNow = 1700000000;
int64_t FixedNow() { return kNow; }

// Tests may swap the clock or the key midway, since TearDown clears both whatever they were set
// to. The sink must go as well, because it writes into this object.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey());
    cjwtclient::SetClockForTesting(&FixedNow);
    clog::SetSinkForTesting([this](std::string_view l) { out_ += l; });
  }
  void TearDown() override {
    clog::SetSinkForTesting(nullptr);
    cjwtclient::SetClockForTesting(nullptr);
    tazucrypt::ResetForTesting();
  }
  std::string out_;
};

// Valid for 60 seconds past kNow, which the moving-clock test relies on: one second more and the
// token has expired.
const json kClaims = {{"sub", "svc"}, {"roles", "server"}, {"type", "sauth"}, {"exp", kNow + 60}};

// The cause of a refusal, or "" when the token was admitted.
std::string CauseOf(const tazuerr::Result<cjwtclient::Claims>& r) {
  // Admission maps to the empty string, so a table of cases can use one column for both outcomes.
  if (r) return "";
  const auto* e = dynamic_cast<const tazuerr::ErrorT*>(r.error().get());
  if (e == nullptr) return "<not an ErrorT>";
  // The outer error is the same for each refusal, whatever went wrong; only the single plain cause
  // inside differs. Checking that here lets the tests compare just the cause.
  EXPECT_EQ(e->Code().String(), tazuerr::ErrTokenInvalidOrExpired);
  EXPECT_EQ(e->Message(), "User provided token invalid");
  EXPECT_EQ(e->Causes().size(), 1u);
  EXPECT_EQ(tazuerr::AsError(e->Causes()[0]), nullptr) << "the cause is a plain error";
  return e->CausesText();
}

TEST_F(TokenTest, FindsTheToken) {
  const std::string good = MintToken("HS256", kClaims);
  const std::string bad = MintToken("HS256", kClaims, "another key");
  struct Case {
    const char* name;
    TokenSource src;
    std::string cause;
  };
  // A header that is present is judged alone, with no falling back to the parameter: "Bearer "
  // with nothing behind it is an empty token and fails on its segments, though the parameter is
  // good. With two blanks only the first goes with the prefix; the second stays as byte 0 of the
  // token, which is where the base64 error points. An empty parameter counts as none.
  const std::vector<Case> cases = {
      {"Bearer", {"Bearer " + good, std::nullopt}, ""},
      {"bearer", {"bearer " + good, std::nullopt}, ""},
      {"BEARER", {"BEARER " + good, std::nullopt}, ""},
      {"bare", {good, std::nullopt}, ""},
      {"parameter", {"", good}, ""},
      {"header wins over parameter", {"Bearer " + good, bad}, ""},
      {"header judged alone", {"Bearer " + bad, good}, "signature is invalid"},
      {"only Bearer", {"Bearer ", good}, "token contains an invalid number of segments"},
      {"two blanks", {"Bearer  " + good, std::nullopt}, "illegal base64 data at input byte 0"},
      {"empty parameter", {"", std::string()}, "no token present in request"},
      {"nothing", {"", std::nullopt}, "no token present in request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cjwtclient::ValidateReqToken(c.src);
    EXPECT_EQ(CauseOf(r), c.cause);
    // EXPECT does not stop the test, so a wrongly refused token gets this far; testing r keeps it
    // from being dereferenced.
    if (c.cause.empty() && r) {
      EXPECT_EQ(*r, kClaims);
    }
  }
  // The text is never cleared between cases, so this covers the whole loop.
  EXPECT_EQ(out_, "") << "token checks write no log line";
}

struct VerifyCase {
  const char* name;
  std::string token;
  std::string cause;  // "" admitted
  // For messages whose tail is not pinned, such as the detail of a JSON syntax error.
  bool prefix = false;  // cause is a prefix of the actual text
};

void RunCases(const std::vector<VerifyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as the parameter with an empty header, so a leading "bearer " in a case is not stripped
    // as a header prefix but reaches the parser.
    auto cause = CauseOf(cjwtclient::ValidateReqToken({"", c.token}));
    if (c.prefix) {
      EXPECT_EQ(cause.substr(0, c.cause.size()), c.cause) << cause;
    } else {
      EXPECT_EQ(cause, c.cause);
    }
  }
}

TEST_F(TokenTest, ChecksTheCompactForm) {
  const std::string good = MintToken("HS256", kClaims);
  // Everything after the first dot, so claims and signature together. Putting another header in
  // front gives a token that is broken in its header alone.
  const std::string payload = good.substr(good.find('.') + 1);
  const std::string body = testsupport::Base64URL(kClaims.dump());
  std::string deep;
  // 100 arrays inside one object. The token built from it is properly signed, so the nesting depth
  // is the only reason left to refuse it.
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  // Each token breaks one rule of the form, and the cause tells which step stopped it. "bearer "
  // in front of a good token still leaves three segments, so the count passes and the prefix
  // itself is refused, in either letter case. In "a*b" the star is at index 1, hence input byte 1.
  RunCases({
      {"HS256", good, ""},
      {"HS384", MintToken("HS384", kClaims), ""},
      {"HS512", MintToken("HS512", kClaims), ""},
      {"two segments", "abc.def", "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"empty", ".", "token contains an invalid number of segments"},
      {"bearer inside", "bearer " + good, "tokenstring should not contain 'bearer '"},
      {"BEARER inside", "BEARER x.y.z", "tokenstring should not contain 'bearer '"},
      {"header not base64", "a*b." + payload, "illegal base64 data at input byte 1"},
      {"header one char too many", "abcde." + payload, "illegal base64 data at input byte", true},
      {"header not json", testsupport::Base64URL("{nope") + "." + payload, "json: syntax error", true},
      {"header an array", testsupport::Base64URL("[1]") + "." + payload, "json: cannot unmarshal array into an object"},
      {"claims not base64", testsupport::Base64URL("{\"alg\":\"HS256\"}") + ".$$.sig",
       "illegal base64 data at input byte 0"},
      {"claims a number", MintRawToken("{\"alg\":\"HS256\"}", "42", "HS256"),
       "json: cannot unmarshal number into an object"},
      {"claims too deep", MintRawToken("{\"alg\":\"HS256\"}", "{\"a\":" + deep + "}", "HS256"),
       "json: exceeded max depth"},
      {"signature not base64", good.substr(0, good.rfind('.')) + ".!!", "illegal base64 data at input byte 0"},
  });
}

TEST_F(TokenTest, ChecksTheAlgorithm) {
  // Three different refusals: a missing or non-text alg is unspecified; a name that is not known,
  // compared with its letter case, is unavailable; a known method outside the HS family is
  // unexpected and is named in the cause. The last group matters most, as "none" must not pass for
  // lack of a signature to check.
  RunCases({
      {"no alg", MintRawToken("{\"typ\":\"JWT\"}", kClaims.dump(), "HS256"), "signing method (alg) is unspecified."},
      {"alg a number", MintRawToken("{\"alg\":256}", kClaims.dump(), "HS256"), "signing method (alg) is unspecified."},
      {"lower case", MintToken("hs256", kClaims), "signing method (alg) is unavailable."},
      {"unknown", MintToken("HS1024", kClaims), "signing method (alg) is unavailable."},
      {"RS256", MintToken("RS256", kClaims), "Unexpected signing method: RS256"},
      {"ES512", MintToken("ES512", kClaims), "Unexpected signing method: ES512"},
      {"none", MintToken("none", kClaims), "Unexpected signing method: none"},
      // The unexpected method ends the check before the time claims.
      {"RS256 expired", MintToken("RS256", {{"exp", kNow - 10}}), "Unexpected signing method: RS256"},
  });
}

TEST_F(TokenTest, ChecksTheTimeClaims) {
  auto tok = [](json claims) { return MintToken("HS256", claims); };
  // Signed with a wrong key, to show that a bad signature is reported ahead of bad time claims.
  auto forged = [](json claims) { return MintToken("HS256", claims, "not the product key"); };
  // Each limit admits its own second: exp, iat and nbf equal to now pass. Fractions are dropped,
  // so kNow - 0.5 counts as kNow - 1 and is expired, while 0.5 counts as 0, which like text or
  // null sets no limit. Values beyond 64 bits must not wrap: the largest uint64 would become -1
  // and look expired, yet it has to be far in the future. When several claims fail, nbf is
  // reported before iat, and iat before exp.
  RunCases({
      {"exp now", tok({{"exp", kNow}}), ""},
      {"exp a second ago", tok({{"exp", kNow - 1}}), "Token is expired"},
      {"exp as float", tok({{"exp", double(kNow) - 0.5}}), "Token is expired"},
      {"exp zero", tok({{"exp", 0}}), ""},
      {"exp half", tok({{"exp", 0.5}}), ""},
      {"exp text", tok({{"exp", "1"}}), ""},
      {"exp null", tok({{"exp", nullptr}}), ""},
      {"exp far beyond 64 bits", tok({{"exp", 1e300}}), ""},
      {"exp far below 64 bits", tok({{"exp", -1e300}}), "Token is expired"},
      {"exp max uint64", MintRawToken("{\"alg\":\"HS256\"}", "{\"exp\":18446744073709551615}", "HS256"), ""},
      {"exp 2^63 as float", tok({{"exp", 9223372036854775808.0}}), ""},
      {"iat now", tok({{"iat", kNow}}), ""},
      {"iat ahead", tok({{"iat", kNow + 1}}), "Token used before issued"},
      {"nbf now", tok({{"nbf", kNow}}), ""},
      {"nbf ahead", tok({{"nbf", kNow + 1}}), "Token is not valid yet"},
      {"nbf beyond 64 bits", tok({{"nbf", 1e300}}), "Token is not valid yet"},
      {"expired and early", tok({{"exp", kNow - 1}, {"iat", kNow + 5}}), "Token used before issued"},
      {"all three", tok({{"exp", kNow - 1}, {"iat", kNow + 5}, {"nbf", kNow + 5}}), "Token is not valid yet"},
      {"expired and forged", forged({{"exp", kNow - 1}}), "signature is invalid"},
      {"early and forged", forged({{"nbf", kNow + 9}}), "signature is invalid"},
  });
}

TEST_F(TokenTest, ChecksTheSignature) {
  const std::string good = MintToken("HS256", kClaims);
  // Another payload under the signature of the first.
  const std::string other = MintToken("HS256", {{"roles", "rootadmin"}});
  // The first part is cut before its last dot and the second starts with its own, so the result
  // has exactly three segments.
  const std::string spliced = other.substr(0, other.rfind('.')) + good.substr(good.rfind('.'));
  // An HS384 signature is 48 bytes, or 64 base64 characters. Dropping 4 leaves 60, which still
  // decode cleanly to 45 bytes, so the refusal must come from comparing the signature and not from
  // decoding it.
  const std::string h384 = MintToken("HS384", kClaims);
  RunCases({
      {"other key", MintToken("HS256", kClaims, "other"), "signature is invalid"},
      {"payload changed", spliced, "signature is invalid"},
      {"no signature", good.substr(0, good.rfind('.') + 1), "signature is invalid"},
      {"signature of another algorithm", MintRawToken("{\"alg\":\"HS256\"}", kClaims.dump(), "HS512"),
       "signature is invalid"},
      {"signature cut short", h384.substr(0, h384.size() - 4), "signature is invalid"},
      {"signature with padding", good + "=", ""},
  });
}

// An admitted token is not admitted for good: every use checks it against
// the clock and the product key of that moment.
int64_t moving_now = kNow;
// Reads a variable, so a step can shift the time without installing another clock.
int64_t MovingNow() { return moving_now; }

TEST_F(TokenTest, AnAdmittedTokenIsCheckedAgainAtEveryUse) {
  // The variable outlives the test, so it is set back in case the test is run repeatedly in one
  // process.
  moving_now = kNow;
  cjwtclient::SetClockForTesting(&MovingNow);
  const std::string token = MintToken("HS256", kClaims);
  const TokenSource src{"Bearer " + token, std::nullopt};
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string cause;
  };
  // The steps build on each other and must stay in this order. The token expires at kNow + 60, so
  // kNow + 61 refuses it and going back admits it again; the key is changed only after that, so
  // the clock cannot be the cause. A wrong key and an absent one give different causes. The last
  // step restores the key, which the forged check below needs.
  const std::vector<Step> steps = {
      {"first use", [] {}, ""},
      {"second use", [] {}, ""},
      {"past its exp", [] { moving_now = kNow + 61; }, "Token is expired"},
      {"back in time", [] { moving_now = kNow; }, ""},
      {"another product key", [] { tazucrypt::SetORVEXKeyForTesting("another product key"); }, "signature is invalid"},
      {"no product key", [] { tazucrypt::ResetForTesting(); }, "key is invalid"},
      {"the key again", [] { tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey()); }, ""},
  };
  for (const Step& s : steps) {
    s.change();
    auto r = cjwtclient::ValidateReqToken(src);
    EXPECT_EQ(CauseOf(r), s.cause) << s.name;
    if (r) {
      EXPECT_EQ(*r, kClaims) << s.name;
    }
  }
  // The same claims under a forged signature are refused after the genuine
  // token was admitted.
  const std::string forged = token.substr(0, token.rfind('.') + 1) + "AAAA";
  // "AAAA" is valid base64, so the token passes decoding and fails on its signature.
  EXPECT_EQ(CauseOf(cjwtclient::ValidateReqToken({forged, std::nullopt})), "signature is invalid");
}

// A refused token stays refused, with the same cause, however often it is
// presented: admission keeps verified tokens, and a refusal must not become
// one (nor may a kept one skip its time claims).
TEST_F(TokenTest, ARefusedTokenIsRefusedAgainWhenPresentedAgain) {
  const std::string good = MintToken("HS256", kClaims);
  struct Case {
    const char* name;
    std::string token;
    std::string cause;
  };
  // The two forged entries with bad claims or a swapped signature must keep naming the signature,
  // while the two signed ones must keep naming their time claim, even on a repeat.
  const std::vector<Case> cases = {
      {"forged", MintToken("HS256", kClaims, "not the product key"), "signature is invalid"},
      {"forged and expired", MintToken("HS256", {{"roles", "server"}, {"exp", kNow - 1}}, "not the product key"),
       "signature is invalid"},
      {"genuine claims, forged signature", good.substr(0, good.rfind('.') + 1) + "AAAA", "signature is invalid"},
      {"signed but expired", MintToken("HS256", {{"roles", "server"}, {"exp", kNow - 1}}), "Token is expired"},
      {"signed but not yet valid", MintToken("HS256", {{"roles", "server"}, {"nbf", kNow + 5}}),
       "Token is not valid yet"},
  };
  for (const auto& c : cases) {
    for (const char* use : {"first", "second"}) {
      // Each token is presented four times, by header and by parameter in both rounds, so a
      // refusal met by one route cannot turn into an admission by the other.
      for (const TokenSource& src : {TokenSource{"Bearer " + c.token, std::nullopt}, TokenSource{"", c.token}}) {
        EXPECT_EQ(CauseOf(cjwtclient::ValidateReqToken(src)), c.cause) << c.name << ", " << use << " use";
      }
    }
  }
}

TEST_F(TokenTest, RefusesEveryTokenWithoutAProductKey) {
  // Takes away the key that SetUp installed.
  tazucrypt::ResetForTesting();
  // The HMAC of an empty secret is easy to forge: it must not admit.
  const std::string forged = MintToken("HS256", kClaims, "");
  // The cause matters: "key is invalid" shows that the absent key itself was refused, and not that
  // an empty one was tried and happened not to match.
  EXPECT_EQ(CauseOf(cjwtclient::ValidateReqToken({forged, std::nullopt})), "key is invalid");
}

TEST_F(TokenTest, NoSecretInTheOutputAtDebug) {
  // The searches below would pass on an empty log, so debug output is turned on first, and a later
  // check makes sure that some was written.
  ASSERT_TRUE(clog::SetLogLevel("debug") == nullptr);
  const std::string token = MintToken("HS256", kClaims);
  auto claims = cjwtclient::ValidateReqToken({"", token});
  ASSERT_TRUE(claims.has_value());
  // One admitted and one refused path, each with the token in its query, so the log lines of both
  // outcomes are searched.
  EXPECT_TRUE(cjwtclient::ValidateAuthorization("/api/v1/objects/get_metadata?access_token=" + token, *claims));
  EXPECT_FALSE(cjwtclient::ValidateAuthorization("/api/v1/unknown/x?access_token=" + token, *claims));
  // The extra character spoils the signature, which gives an error text to search as well.
  auto refused = cjwtclient::ValidateReqToken({"Bearer " + token + "x", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(out_.find("The claims is"), std::string::npos) << "debug lines were written";
  // Only the signature is looked for: the claims are logged by design, but the signature is the
  // part that cannot be made without the key.
  const std::string sig = token.substr(token.rfind('.') + 1);
  EXPECT_EQ(out_.find(sig), std::string::npos) << out_;
  EXPECT_EQ(out_.find(testsupport::TestProductKey()), std::string::npos) << out_;
  EXPECT_EQ(refused.error()->Error().find(sig), std::string::npos);
}

}  // namespace
