/*
 * Calls chains of request adapters directly and checks the reply, the context values and the log
 * lines they leave behind. A pipeline test wraps a handler, fills a rest::Request by hand, calls
 * the chain with a Recorder as the writer and then reads the Recorder's status, body, headers or
 * abort flag. Handlers are lambdas that pass what they saw to the test through captured locals,
 * which are read once the chain has returned. The pipeline tests share a fixture that sets the key
 * needed for tokens; the duration tests need no fixture and check the parser and the formatter,
 * also against each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "microservices/common/api/rest/rest.h"
#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/api/rest/recorder.h"
#include "support/crypto_fixtures.h"

namespace {

using resttest::LogCapture;
using resttest::Recorder;

// A RestHandler from a function.
class FnHandler final : public rest::RestHandler {
 public:
  // The tests' lambdas mostly capture locals by reference, so the handler must not be called after
  // the test body that made it has ended.
  explicit FnHandler(std::function<tazuerr::Err(rest::ResponseWriter&, rest::Request&)> f) : f_(std::move(f)) {}
  // The function's error is returned as it is; turning it into a reply is left to
  // rest::ErrorHandler around this handler.
  tazuerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override { return f_(w, r); }

 private:
  std::function<tazuerr::Err(rest::ResponseWriter&, rest::Request&)> f_;
};

// The chain of an API route with a token check, as the route table builds it.
rest::HandlerFunc TokenChain(std::shared_ptr<rest::RestHandler> h) {
  // Adapters run from the last to the first, so a request meets WithContext, Logger,
  // ContextErrorAdapter, ValidateAuthToken and then the handler. WithContext has to come last in
  // the list because the others work on the context it puts on the request.
  return rest::Adapt(rest::ErrorHandler(std::move(h)),
                     {rest::ValidateAuthToken(), rest::ContextErrorAdapter(), rest::Logger(), rest::WithContext()});
}

// Only fills in the request; nothing is sent. Tests add their own headers and body afterwards, and
// the query is given as part of the target.
void Post(rest::Request& r, const std::string& target) {
  r.method = "POST";
  r.target = target;
  r.headers.Set("Host", "127.0.0.1:8080");
}

// The key is set before each test and reset after it, so a token can be minted and checked inside
// a test without the key staying set for the next one. The two static helpers build tokens: Claims
// makes a set that is good for an hour, and a test spoils just the part it is about.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey()); }
  void TearDown() override { tazucrypt::ResetForTesting(); }

  static std::string Token(const nlohmann::json& claims) { return testsupport::MintToken("HS256", claims); }
  static nlohmann::json Claims(const std::string& type, const std::string& role) {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json c = {{"sub", "agent-7"}, {"roles", role}, {"exp", now + 3600}};
    // An empty type leaves the claim out altogether instead of storing an empty string, which is
    // how the "no type" refusal is produced.
    if (!type.empty()) c["type"] = type;
    return c;
  }
};

// Covers a refusal at each stage: the signature, the type claim, the sub claim and last the role.
// The bodies are compared whole, including the closing newline, so any change to the wording or
// field order of the JSON shows up here.
TEST_F(PipelineTest, RefusalsGiveTheFixedBodies) {
  struct Case {
    const char* name;
    std::string path;
    std::string authorization;
    int status;
    std::string body;
  };
  nlohmann::json no_sub = Claims("uauth", "server");
  no_sub.erase("sub");
  // Signed with a key of 32 'x' characters instead of the fixture's, while the claims are good, so
  // the signature is the only reason to refuse it.
  const std::string bad_sig = testsupport::MintToken("HS256", Claims("uauth", "server"), std::string(32, 'x'));
  // The reply's detail contains the validator's own error text. It is taken from a direct call
  // here, so the expected body follows that text, and only its beginning is fixed by the check
  // below.
  auto bad = cjwtclient::ValidateReqToken({"Bearer " + bad_sig, std::nullopt});
  ASSERT_FALSE(bad.has_value());
  const std::string bad_text = bad.error()->Error();
  ASSERT_EQ(bad_text.rfind("ErrTokenInvalidOrExpired: User provided token invalid", 0), 0u) << bad_text;
  const std::vector<Case> cases = {
      {"wrongly signed", "/api/v1/objects/get_metadata", "Bearer " + bad_sig, 401,
       "{\"error\":{\"code\":\"ErrTokenInvalidOrExpired\",\"message\":\"Unknown internal error "
       "occurred\",\"detail\":\"Token validataion failed, " +
           bad_text + "\"}}\n"},
      {"no type", "/api/v1/objects/get_metadata", "Bearer " + Token(Claims("", "server")), 401,
       "{\"error\":{\"code\":\"ErrTokenInvalidOrExpired\",\"message\":\"Unknown internal error "
       "occurred\",\"detail\":\"Invalid token type\"}}\n"},
      {"other type", "/api/v1/objects/get_metadata", "Bearer " + Token(Claims("refresh", "server")), 401,
       "{\"error\":{\"code\":\"ErrTokenInvalidOrExpired\",\"message\":\"Unknown internal error "
       "occurred\",\"detail\":\"Invalid token type\"}}\n"},
      {"no sub", "/api/v1/objects/get_metadata", "Bearer " + Token(no_sub), 401,
       "{\"error\":{\"code\":\"ErrTokenInvalidOrExpired\",\"message\":\"Unknown internal error "
       "occurred\",\"detail\":\"Token validataion failed\"}}\n"},
      {"role not allowed", "/api/v1/metadata/delete", "Bearer " + Token(Claims("sauth", "server")), 401,
       "{\"error\":{\"code\":\"ErrAccessDenied\",\"message\":\"Access denied\",\"detail\":"
       "\"Permission denied\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> called{0};
    // Counts its calls: a refused request must end in the adapters and not reach the handler,
    // which the zero below confirms.
    auto chain = TokenChain(std::make_shared<FnHandler>([&](rest::ResponseWriter&, rest::Request&) {
      ++called;
      return tazuerr::Err();
    }));
    rest::Request r;
    Post(r, c.path);
    r.headers.Set("Authorization", c.authorization);
    Recorder w;
    chain(w, r);
    EXPECT_EQ(called.load(), 0);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(PipelineTest, ValidTokenPutsUserAndRoleInTheContext) {
  std::string user, role;
  // Copies the values out while the request is running, since they are gone from the request once
  // the chain has returned.
  auto chain = TokenChain(std::make_shared<FnHandler>([&](rest::ResponseWriter& w, rest::Request& r) {
    auto ctx = rest::GetContext(r);
    if (!ctx) return ctx.error();
    // The any_cast by value throws std::bad_any_cast if the stored type is not exactly
    // std::string, so this also pins the type in which the user is kept.
    if (auto* u = ctx->Value(rest::UserKey())) user = std::any_cast<std::string>(*u);
    if (auto* g = ctx->Value(rest::RoleKey())) role = std::any_cast<std::string>(*g);
    w.Write("ok");
    return tazuerr::Err();
  }));
  rest::Request r;
  // The token may also come as the "access_token" request value.
  Post(r, "/api/v1/objects/get_metadata?access_token=" + Token(Claims("uauth", "server")));
  Recorder w;
  chain(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok");
  EXPECT_EQ(user, "agent-7");
  EXPECT_EQ(role, "server");
}

TEST_F(PipelineTest, HandlerErrorsBecomeReplies) {
  struct Case {
    const char* name;
    tazuerr::Err err;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"coded", tazuerr::New(tazuerr::ErrDBAccessFailed, "select failed"), 429,
       "{\"error\":{\"code\":\"ErrDBAccessFailed\",\"message\":\"An unknown error occurred while "
       "accessing the database\",\"detail\":\"select failed\"}}\n"},
      {"plain, escaped", tazuerr::Plain("a <b> & c"), 500,
       "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"a \\u003cb\\u003e \\u0026 "
       "c\",\"detail\":\"\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = rest::Adapt(
        rest::ErrorHandler(std::make_shared<FnHandler>([&](rest::ResponseWriter&, rest::Request&) { return c.err; })),
        {rest::ContextErrorAdapter(), rest::WithContext()});
    rest::Request r;
    Post(r, "/x");
    Recorder w;
    h(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=UTF-8");
  }
}

// An error that carries a ready reply: its status and its JSON text are sent on instead of the
// usual error object, with a newline added. The text of Error() does not appear in the body.
class Peer final : public tazuerr::PeerServiceError {
 public:
  std::string Error() const override { return "peer"; }
  int GetHTTPError() const override { return 502; }
  std::string PeerError() const override { return "{\"peer\":1}"; }
};

TEST_F(PipelineTest, PeerErrorIsRelayed) {
  Recorder w;
  rest::setHTTPErrorResponse(w, std::make_shared<const Peer>());
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"peer\":1}\n");
}

TEST_F(PipelineTest, AdaptersRunFromTheLastToTheFirst) {
  std::vector<std::string> order;
  // Makes an adapter that notes its name and then calls the next handler. The note is made when a
  // request passes through, not when the chain is built, and before the call to next, so the list
  // shows the order of entry. The name is copied because the returned functions outlive the call
  // to mark.
  auto mark = [&](std::string name) -> rest::Adapter {
    return [&order, name](rest::HandlerFunc next) -> rest::HandlerFunc {
      return [&order, name, next](rest::ResponseWriter& w, rest::Request& r) {
        order.push_back(name);
        next(w, r);
      };
    };
  };
  auto h = rest::Adapt([&](rest::ResponseWriter&, rest::Request&) { order.push_back("handler"); },
                       {mark("inner"), mark("middle"), mark("outer")});
  rest::Request r;
  Post(r, "/x");
  Recorder w;
  h(w, r);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "middle", "inner", "handler"}));
}

TEST_F(PipelineTest, ValuesAreClearedWhenTheRequestEnds) {
  bool had = false;
  auto h = rest::Adapt([&](rest::ResponseWriter&, rest::Request& r) { had = rest::GetContext(r).has_value(); },
                       {rest::WithContext()});
  rest::Request r;
  Post(r, "/x");
  Recorder w;
  h(w, r);
  EXPECT_TRUE(had);
  // The request object outlives the chain, so a context left on it would still be found here.
  EXPECT_FALSE(rest::GetContext(r).has_value());
}

TEST_F(PipelineTest, TimeoutValueSetsTheDeadline) {
  struct Case {
    std::string target;
    std::optional<std::chrono::milliseconds> want;
  };
  // "1.5s" gives 1500 ms. "90" has no unit and is not a duration: it is ignored like a missing
  // value, and the request still reaches the handler, without a deadline.
  for (const Case& c : std::vector<Case>{{"/x?timeout=1.5s", std::chrono::milliseconds(1500)},
                                         {"/x?timeout=90", std::nullopt},
                                         {"/x", std::nullopt}}) {
    SCOPED_TRACE(c.target);
    // A copy of the context, kept so that its deadline and its cancelled state can be looked at
    // after the request has ended.
    std::optional<cal::Context> seen;
    // Taken before the chain runs, so the deadline, counted from a later moment, lies at least the
    // full timeout after it. For "1.5s" the offset must be from 1500 ms up to, but not including,
    // 2000 ms.
    auto start = cal::Context::Clock::now();
    auto h = rest::Adapt(
        [&](rest::ResponseWriter& w, rest::Request& r) {
          auto ctx = rest::GetContext(r);
          if (ctx) seen = *ctx;
          w.Write("reached");
        },
        {rest::WithContext()});
    rest::Request r;
    Post(r, c.target);
    Recorder w;
    h(w, r);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(w.body, "reached");
    auto dl = seen->Deadline();
    if (c.want) {
      ASSERT_TRUE(dl.has_value());
      auto off = *dl - start;
      EXPECT_GE(off, *c.want);
      EXPECT_LT(off, *c.want + std::chrono::milliseconds(500));
    } else {
      EXPECT_FALSE(dl.has_value());
    }
    // The context is cancelled once the handler has returned.
    EXPECT_TRUE(seen->Done());
  }
}

// A timeout beyond the clock's range gives the farthest deadline, not one in
// the past.
TEST_F(PipelineTest, HugeTimeoutSaturates) {
  std::optional<cal::Context> seen;
  // Starts as true so that the check below fails if the handler did not run or found no context.
  bool done_inside = true;
  auto h = rest::Adapt(
      [&](rest::ResponseWriter&, rest::Request& r) {
        if (auto ctx = rest::GetContext(r)) {
          seen = *ctx;
          done_inside = ctx->Done();
        }
      },
      {rest::WithContext()});
  rest::Request r;
  // 2500000 hours are 9.0e18 ns, just below the 64-bit limit of about 9.22e18, so the text still
  // parses; it is the sum with the current time that can pass the limit.
  Post(r, "/x?timeout=2500000h");
  Recorder w;
  h(w, r);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(done_inside);
  auto dl = seen->Deadline();
  ASSERT_TRUE(dl.has_value());
  // A million hours is well below the saturated value but far above anything a wrapped sum would
  // give, so the test need not know the exact deadline.
  EXPECT_GT(*dl, cal::Context::Clock::now() + std::chrono::hours(1000000));
}

TEST_F(PipelineTest, TimeoutFromAFormBody) {
  std::optional<cal::Context> seen;
  auto h = rest::Adapt(
      [&](rest::ResponseWriter&, rest::Request& r) {
        if (auto ctx = rest::GetContext(r)) seen = *ctx;
      },
      {rest::WithContext()});
  rest::Request r;
  // The target has no timeout, so a deadline can come only from the form body.
  Post(r, "/x");
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = "timeout=2m";
  Recorder w;
  h(w, r);
  ASSERT_TRUE(seen && seen->Deadline());
  // Reading the form must leave the body in place for the handler.
  EXPECT_EQ(r.body, "timeout=2m");
}

// The "access_token" request value is looked for (and a form body read for
// it) only when the request has no Authorization header.
TEST_F(PipelineTest, TheTokenValueIsReadOnlyWithoutTheHeader) {
  struct Case {
    const char* name;
    std::string authorization;
    std::string seen;  // "-": none
  };
  const Case cases[] = {
      {"header", "Bearer h", "-"},
      {"no header", "", "from-body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    rest::TokenValidator v;
    v.validate_req_token = [&](std::string_view,
                               std::optional<std::string_view> access_token) -> tazuerr::Result<rest::SharedClaims> {
      // The "-" tells a value that was not passed from one that was passed empty.
      seen = access_token ? std::string(*access_token) : "-";
      // Refusing both cases is enough, as the test looks only at what the validator was given.
      return std::unexpected(tazuerr::New(tazuerr::ErrTokenInvalidOrExpired, "User provided token invalid"));
    };
    v.validate_authorization = [](std::string_view, const nlohmann::json&) { return false; };
    auto chain = rest::Adapt([](rest::ResponseWriter&, rest::Request&) {},
                             {rest::ValidateAuthToken(std::move(v)), rest::ContextErrorAdapter(), rest::WithContext()});
    rest::Request r;
    Post(r, "/api/v1/objects/get_metadata");
    // An empty entry means that the header is left out, not that it is sent empty.
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = "access_token=from-body";
    Recorder w;
    chain(w, r);
    EXPECT_EQ(seen, c.seen);
  }
}

// Checks both places that need the context: a handler that returns GetContext's error, and
// ContextErrorAdapter on its own. In each case the writer is aborted; for the handler it is also
// checked that no status was written.
TEST_F(PipelineTest, NoContextDropsTheConnection) {
  // A handler used without WithContext: its GetContext fails, and the reply
  // of that failure is a dropped connection.
  auto h = rest::Adapt(
      rest::ErrorHandler(std::make_shared<FnHandler>([](rest::ResponseWriter&, rest::Request& r) -> tazuerr::Err {
        auto ctx = rest::GetContext(r);
        if (!ctx) return ctx.error();
        return nullptr;
      })),
      {});
  rest::Request r;
  Post(r, "/x");
  Recorder w;
  h(w, r);
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(rest::GetContext(r).error()->Error(), "Can't find ctx");

  Recorder w2;
  rest::ContextErrorAdapter()([](rest::ResponseWriter&, rest::Request&) {})(w2, r);
  EXPECT_TRUE(w2.aborted);
}

// The handler writes nothing and only stores its error on the request. ContextErrorAdapter finds
// it after the handler has returned and writes the reply, here a 400 with the error's text as the
// detail.
TEST_F(PipelineTest, StoredErrorIsReplied) {
  auto h = rest::Adapt(
      [](rest::ResponseWriter&, rest::Request& r) {
        (void)rest::SetRestHandlerError(r, tazuerr::New(tazuerr::ErrInvalidInput, "bad body"));
      },
      {rest::ContextErrorAdapter(), rest::WithContext()});
  rest::Request r;
  Post(r, "/x");
  Recorder w;
  h(w, r);
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("\"detail\":\"bad body\""), std::string::npos);
}

TEST_F(PipelineTest, StoredValueThatIsNoErrorGets500) {
  auto h = rest::Adapt(
      [](rest::ResponseWriter&, rest::Request& r) {
        auto ctx = rest::GetContext(r);
        ASSERT_TRUE(ctx.has_value());
        // Builds by hand the key under which a handler's error is stored, so that an int can be
        // put where an error is expected. Both parts must match the key used by the rest code, or
        // the 42 would go unnoticed and no 500 would follow.
        const cal::ContextKey key{"rest.CtxKeyT", std::string("RestCtxKeyError")};
        rest::SetContext(r, cal::Context::WithValue(*ctx, key, 42));
      },
      {rest::ContextErrorAdapter(), rest::WithContext()});
  rest::Request r;
  Post(r, "/x");
  Recorder w;
  h(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(
      w.body,
      "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"response value not available\",\"detail\":\"\"}}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=UTF-8");
}

TEST_F(PipelineTest, AccessLogLinesInOrderWithoutToken) {
  LogCapture logs;
  const std::string token = Token(Claims("uauth", "server"));
  auto chain = TokenChain(std::make_shared<FnHandler>([](rest::ResponseWriter& w, rest::Request&) {
    w.WriteHeader(201);
    w.Write("{}");
    return tazuerr::Err();
  }));
  rest::Request r;
  // The token is put in four places, the query and three headers, and must be missing from the log
  // for all of them. The x=1 beside it must stay, which shows that only the token's parameter is
  // taken out.
  Post(r, "/api/v1/objects/get_metadata?x=1&access_token=" + token);
  r.headers.Set("Authorization", "Bearer " + token);
  r.headers.Set("Cookie", "session=" + token);
  r.headers.Set("Referer", "http://h/p?access_token=" + token);
  Recorder w;
  chain(w, r);
  ASSERT_EQ(w.status, 201);

  const std::vector<std::string> lines = logs.Lines();
  std::vector<std::string> want = {"rest.HandlerFunc.ServeHTTP: Start",
                                   "URL=/api/v1/objects/get_metadata URI=/api/v1/objects/get_metadata?x=1",
                                   "&{Method:POST URL:/api/v1/objects/get_metadata?x=1",
                                   "http status=201(Created)",
                                   "POST\\t/api/v1/objects/get_metadata?x=1\\t",
                                   "rest.HandlerFunc.ServeHTTP: End"};
  // Index of the next wanted piece. Each log line can move it on by one at most, so the pieces
  // must turn up in this order on separate lines, with other lines allowed between them. On a
  // failure it points at the first piece not found.
  size_t at = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    // The last 20 characters are looked for as well, to catch a token that was logged only in
    // part.
    EXPECT_EQ(line.find(token.substr(token.size() - 20)), std::string::npos) << line;
    if (at < want.size() && line.find(want[at]) != std::string::npos) ++at;
  }
  EXPECT_EQ(at, want.size()) << "missing: " << (at < want.size() ? want[at] : "");
  EXPECT_TRUE(logs.Any("level=\"debug\" msg=\"[/api/v1/objects/get_metadata?x=1]\""))
      << ::testing::PrintToString(lines);
}

TEST_F(PipelineTest, RefusalLogLineCarriesNoToken) {
  LogCapture logs;
  // Without a type claim the token is refused, so the chain logs an error line; the token travels
  // in the query, where a logged URL would show it.
  const std::string token = Token(Claims("", "server"));
  auto chain =
      TokenChain(std::make_shared<FnHandler>([](rest::ResponseWriter&, rest::Request&) { return tazuerr::Err(); }));
  rest::Request r;
  Post(r, "/api/v1/objects/get_metadata?access_token=" + token);
  Recorder w;
  chain(w, r);
  EXPECT_EQ(w.status, 401);
  EXPECT_TRUE(logs.Any("level=\"error\" msg=\"[/api/v1/objects/get_metadata]\""))
      << ::testing::PrintToString(logs.Lines());
  for (const std::string& line : logs.Lines()) EXPECT_EQ(line.find(token), std::string::npos);
}

TEST_F(PipelineTest, StatusLineOnlyWhenSetExplicitly) {
  LogCapture logs;
  // A Write without WriteHeader still gives status 200, but the Logger's status line belongs to an
  // explicit WriteHeader call, as in the access log test with its 201.
  auto h =
      rest::Adapt([](rest::ResponseWriter& w, rest::Request&) { w.Write("x"); }, {rest::Logger(), rest::WithContext()});
  rest::Request r;
  Post(r, "/x");
  Recorder w;
  h(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(logs.Any("http status="));
}

TEST(DurationTest, Parse) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;
  };
  // A number needs a unit, except a bare "0". Parts add up: "1h2m3.25s" is 3600 + 120 + 3.25 s, or
  // 3723250000000 ns, and a leading minus covers the whole sum. The largest 64-bit count is
  // accepted and one more is refused, as is "3000000h" at 1.08e19 ns. An unknown unit, a missing
  // digit or a trailing space also refuses the text.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1.5s", 1500000000},
      {"-2m3us", -(120000000000LL + 3000)},
      {"+1h", 3600000000000LL},
      {"10ms", 10000000},
      {".5us", 500},
      {"1h2m3.25s", 3723250000000LL},
      {"7ns", 7},
      {"9223372036854775807ns", 9223372036854775807LL},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"1d", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"3000000h", std::nullopt},
      {"1s ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = rest::ParseDuration(c.text);
    if (c.ns) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->count(), *c.ns);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(DurationTest, FormatIsParsedBack) {
  using std::chrono::nanoseconds;
  // Below a second the largest unit that fits is used with a decimal fraction, so 1234567 ns is
  // "1.234567ms". From a minute up, the seconds are written even when they are zero, as in
  // "-1m0s".
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"},
      {7, "7ns"},
      {1500, "1.5us"},
      {2000000, "2ms"},
      {1234567, "1.234567ms"},
      {1500000000, "1.5s"},
      {3723250000000LL, "1h2m3.25s"},
      {-60000000000LL, "-1m0s"},
  };
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(rest::FormatDuration(nanoseconds(ns)), text);
    // The text must parse back to exactly the same count, so no digit may be lost in formatting.
    auto back = rest::ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
