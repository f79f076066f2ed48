// The adapters of the request chain, the request context accessors and the
// error reply.
#include <utility>

#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "microservices/common/api/rest/internal/text.h"
#include "microservices/common/api/rest/rest.h"
#include "microservices/common/calmsg/calmsg.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

#ifdef TAZU_HAVE_CJWTCLIENT
#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#endif

namespace rest {

namespace {

// The key of the request's context in the per-request value store.
constexpr int kCtxKey = 2;

// The one key under which SetRestHandlerError leaves an error and ReplyStoredError looks for it.
// Built on first use and shared from then on.
const cal::ContextKey& RestErrorKey() {
  static const cal::ContextKey k{"rest.CtxKeyT", std::string("RestCtxKeyError")};
  return k;
}

clog::LogFields RestLog(tazuerr::Err status = nullptr) { return clog::LogFields{"REST", "HANDLER", std::move(status)}; }

// Recognised by its type, not its text: IsContextMissing casts to it, and setHTTPErrorResponse
// then aborts the connection instead of replying.
class ContextMissingError final : public tazuerr::ErrorBase {
 public:
  std::string Error() const override { return "Can't find ctx"; }
};

tazuerr::Err ContextMissing() {
  static const tazuerr::Err e = std::make_shared<const ContextMissingError>();
  return e;
}

// The error stored under "RestCtxKeyError": none, an error, or a failure.
tazuerr::Result<tazuerr::Err> getResponseValue(const cal::Context& ctx) {
  const std::any* v = ctx.Value(RestErrorKey());
  // No value and an empty value both read as "no error", as does the null Err that
  // ContextErrorAdapter puts in the slot.
  if (!v || !v->has_value()) return tazuerr::Err();
  if (const tazuerr::Err* e = std::any_cast<tazuerr::Err>(v)) return *e;
  return std::unexpected(tazuerr::Plain("response value not available"));
}

std::string ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  // Checked before the cast, which would turn a negative status into a large unsigned number. A
  // code without a known phrase gives an empty string.
  if (status < 0 || status > 999) return {};
  http::status s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return {};
  return std::string(http::obsolete_reason(s));
}

// Header fields that may carry a credential are left out of the access log.
bool SecretHeader(std::string_view name) {
  return internal::EqualFold(name, "Authorization") || internal::EqualFold(name, "Proxy-Authorization") ||
         internal::EqualFold(name, "Cookie");
}

// Builds the access log's one-line picture of a request. Credential fields are left out by name,
// and a value that mentions the token parameter is replaced whole. The version is kept as major *
// 10 + minor, so 11 prints as HTTP/1.1. ContentLength is the size of the body held in the request,
// not the header's claim.
std::string Describe(const Request& r) {
  std::string headers = "map[";
  bool first = true;
  for (const auto& [k, v] : r.headers.Fields()) {
    if (SecretHeader(k)) continue;
    if (!first) headers += " ";
    first = false;
    // A value that names the token parameter (a Referer, say) is not shown.
    bool secret = internal::Lower(v).find("access_token") != std::string::npos;
    headers += k + ":[" + (secret ? std::string("[redacted]") : v) + "]";
  }
  headers += "]";
  return gofmt::Sprintf("&{Method:%s URL:%s Proto:HTTP/%d.%d Header:%s ContentLength:%d Host:%s RemoteAddr:%s}",
                        r.method, r.URLTextRedacted(), r.version / 10, r.version % 10, headers, r.body.size(), r.Host(),
                        r.remote_addr);
}

// The access log's writer: logs the status when it is set explicitly.
class ResponseLogger final : public ResponseWriter {
 public:
  // Holds only a reference, so it must not outlive w. That is why Logger makes a second one for
  // work that runs later with another writer.
  explicit ResponseLogger(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (clog::detail::Enabled(clog::kDebug)) RestLog().Debugf("http status=%v(%s)\n", status, ReasonPhrase(status));
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override { w_.Write(data); }
  void WriteString(std::string data) override { w_.WriteString(std::move(data)); }
  void Abort() override { w_.Abort(); }

 private:
  ResponseWriter& w_;
};

}  // namespace

// ---------------------------------------------------------------- context

bool IsContextMissing(const tazuerr::Err& e) { return dynamic_cast<const ContextMissingError*>(e.get()) != nullptr; }

// Hands out a copy: a later SetContext on the request does not change it, so steps that need the
// newest values have to call this again.
tazuerr::Result<cal::Context> GetContext(const Request& r) {
  if (r.ctx_) return *r.ctx_;
  return std::unexpected(ContextMissing());
}

void SetContext(const Request& r, cal::Context ctx) { r.ctx_ = std::move(ctx); }

// Puts e into a new context derived from the present one and makes that the request's context. The
// returned error tells only that there was no context to store into; it is never e itself.
tazuerr::Err SetRestHandlerError(const Request& r, tazuerr::Err e) {
  auto ctx = GetContext(r);
  if (!ctx) return ctx.error();
  SetContext(r, cal::Context::WithValue(*ctx, RestErrorKey(), std::move(e)));
  return nullptr;
}

// ValidateAuthToken stores the token's "sub" claim under this key and its "roles" claim under
// RoleKey.
cal::ContextKey UserKey() { return {"rest.keystr", std::string("user")}; }
cal::ContextKey RoleKey() { return {"rest.keystr", std::string("role")}; }

// ---------------------------------------------------------------- chain

HandlerFunc Adapt(HandlerFunc h, const std::vector<Adapter>& adapters) {
  // Each adapter wraps what the ones before it built, so the last in the list is outermost and
  // runs first: {A, B} gives B(A(h)). WithContext therefore has to be listed after
  // ContextErrorAdapter and ValidateAuthToken, which need the context it sets.
  for (const Adapter& a : adapters) h = a(std::move(h));
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Drops the request's context on the way out, also when h throws. A null r disarms it.
    struct Clear {
      const Request* r;
      ~Clear() {
        if (r != nullptr) r->ctx_.reset();
      }
    } clear{&r};
    h(w, r);
    if (!internal::RequestAccess::Deferred(r)) return;
    // The request waits for its gate: its values stay until its work ends.
    clear.r = nullptr;
    // The adapters inside have registered their own wrappers by now, since their calls return
    // before h does; this one comes last.
    internal::RequestAccess::Around(r, [](ResponseWriter& later_w, Request& req, const HandlerFunc& work) {
      Clear later_clear{&req};
      work(later_w, req);
    });
  };
}

namespace internal {
void WriteFailure(ResponseWriter& w, const tazuerr::Err& e) { setHTTPErrorResponse(w, e); }
}  // namespace internal

HandlerFunc ErrorHandler(std::shared_ptr<RestHandler> h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // A null error means the handler has dealt with the reply itself, and nothing is added to it.
    if (tazuerr::Err err = h->ServeHTTP(w, r)) setHTTPErrorResponse(w, err);
  };
}

Adapter WithContext() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      std::optional<std::chrono::nanoseconds> timeout;
      if (auto v = r.FormValue("timeout")) {
        // A timeout that does not parse is ignored and the request runs without a deadline. A
        // negative one such as "-1s" parses and gives a deadline already past.
        if (auto d = ParseDuration(*v)) timeout = *d;
      }
      auto made = [&] {
        // Without a timeout the context can still be cancelled, so both branches return a context
        // and its cancel function.
        if (!timeout) return cal::Context::WithCancel(cal::Context::Background());
        using Clock = cal::Context::Clock;
        const auto now = Clock::now();
        const auto d = std::chrono::duration_cast<Clock::duration>(*timeout);
        // A far-off deadline saturates instead of wrapping into the past.
        const auto at = d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
        return cal::Context::WithDeadline(cal::Context::Background(), at);
      }();
      // Calls the cancel function when the handler returns or throws. An empty f makes the
      // destructor do nothing.
      struct Cancel {
        cal::CancelFunc f;
        ~Cancel() {
          if (f) f();
        }
      } cancel{std::move(made.second)};
      if (clog::detail::Enabled(clog::kDebug)) {
        RestLog().Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", static_cast<const void*>(&r), kCtxKey,
                         made.first.String());
      }
      // Has to come before next: the steps inside fail with the missing-context error when the
      // request carries none.
      SetContext(r, made.first);
      next(w, r);
      if (!internal::RequestAccess::Deferred(r)) return;
      // Cancelled once the work left for later has ended, or is dropped.
      auto later_cancel = std::make_shared<Cancel>(Cancel{std::exchange(cancel.f, nullptr)});
      internal::RequestAccess::Around(r,
                                      [later_cancel](ResponseWriter& later_w, Request& req, const HandlerFunc& work) {
                                        work(later_w, req);
                                        if (auto f = std::exchange(later_cancel->f, nullptr)) f();
                                      });
    };
  };
}

namespace {
// The access log's lines after the handler: the time taken, then End.
void LogEnd(const clog::LogFields& log, const std::string& label, const Request& r,
            std::chrono::steady_clock::time_point start) {
  // Measured on the steady clock, so setting the system clock does not distort it. A handler that
  // throws skips this function, and its Start line then has no End.
  auto took = std::chrono::steady_clock::now() - start;
  if (clog::detail::Enabled(clog::kDebug)) {
    log.Debugf("%s\t%s\t%v\n", r.method, r.TargetRedacted(),
               FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)));
    log.Debugf("%s End\n", label);
  }
}
}  // namespace

Adapter Logger() {
  return [](HandlerFunc next) -> HandlerFunc {
    const std::string label = "rest.HandlerFunc.ServeHTTP:";
    return [next = std::move(next), label](ResponseWriter& w, Request& r) {
      auto log = RestLog();
      // The lines' texts are built only when they are written.
      if (clog::detail::Enabled(clog::kDebug)) {
        log.Debugf("%s Start\n", label);
        log.Debugf("URL=%s URI=%s\n", r.Path(), r.TargetRedacted());
        log.Debugf("%v\n", Describe(r));
      }
      ResponseLogger lw(w);
      auto start = std::chrono::steady_clock::now();
      // The handler gets the wrapped writer, so that an explicit status it sets is logged on its
      // way to w.
      next(lw, r);
      if (!internal::RequestAccess::Deferred(r)) return LogEnd(log, label, r, start);
      // The time taken counts the wait for the gate. The label lives as long
      // as the route.
      internal::RequestAccess::Around(
          r, [log, &label, start](ResponseWriter& later_w, Request& req, const HandlerFunc& work) {
            // The first wrapper, lw, is gone by the time this runs, and the writer is a different
            // parameter.
            ResponseLogger later_lw(later_w);
            work(later_lw, req);
            LogEnd(log, label, req, start);
          });
    };
  };
}

namespace {
// The error reply of the error a step left in the request's context.
void ReplyStoredError(ResponseWriter& w, const Request& r) {
  // Read afresh from the request: SetRestHandlerError replaces the request's context, so a copy
  // taken before the handler ran would lack the error.
  auto ctx = GetContext(r);
  if (!ctx) return setHTTPErrorResponse(w, ctx.error());
  auto stored = getResponseValue(*ctx);
  if (!stored) {
    // Something other than an error sits under the key: the request's
    // outcome is unknown, so the caller gets the 500 error reply rather
    // than an empty 200.
    RestLog(stored.error()).Errorf("ContextErrorAdapter: %s\n", stored.error());
    return setHTTPErrorResponse(w, stored.error());
  }
  // With no error stored nothing is written, and the handler's own reply stands.
  if (*stored) setHTTPErrorResponse(w, *stored);
}
}  // namespace

Adapter ContextErrorAdapter() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      // Needs a context already set, so this adapter has to run inside WithContext. Without one
      // next is not called, and the error reply ends in an abort of the connection.
      auto ctx = GetContext(r);
      if (!ctx) return setHTTPErrorResponse(w, ctx.error());
      // The slot starts empty: an outer step's value is hidden. Without one
      // there is nothing to hide, and no value reads as empty.
      if (ctx->Value(RestErrorKey()) != nullptr) {
        SetContext(r, cal::Context::WithValue(*ctx, RestErrorKey(), tazuerr::Err()));
      }
      next(w, r);
      // For work put off, the error is not known yet; the look into the slot moves behind that
      // work.
      if (!internal::RequestAccess::Deferred(r)) return ReplyStoredError(w, r);
      internal::RequestAccess::Around(r, [](ResponseWriter& later_w, Request& req, const HandlerFunc& work) {
        work(later_w, req);
        ReplyStoredError(later_w, req);
      });
    };
  };
}

TokenValidator DefaultTokenValidator() {
  TokenValidator v;
#ifdef TAZU_HAVE_CJWTCLIENT
  // Passes both possible token sources on as they are. ValidateAuthToken fills access_token only
  // when the Authorization header is empty.
  v.validate_req_token = [](std::string_view authorization,
                            std::optional<std::string_view> access_token) -> tazuerr::Result<SharedClaims> {
    return cjwtclient::ValidateReqTokenShared(authorization, access_token);
  };
  v.validate_authorization = [](std::string_view url, const nlohmann::json& claims) {
    return cjwtclient::ValidateAuthorization(url, claims);
  };
#else
  // Without the admission package every token is refused.
  v.validate_req_token = [](std::string_view, std::optional<std::string_view>) -> tazuerr::Result<SharedClaims> {
    return std::unexpected(tazuerr::New(tazuerr::ErrTokenInvalidOrExpired, "User provided token invalid",
                                        tazuerr::Plain("token validation is not built in")));
  };
  v.validate_authorization = [](std::string_view, const nlohmann::json&) { return false; };
#endif
  return v;
}

Adapter ValidateAuthToken() { return ValidateAuthToken(DefaultTokenValidator()); }

Adapter ValidateAuthToken(TokenValidator v) {
  // One validator serves every request of every route built from this adapter. Handlers run on
  // several pool threads, so its two functions must bear concurrent calls.
  auto shared = std::make_shared<const TokenValidator>(std::move(v));
  return [shared](HandlerFunc next) -> HandlerFunc {
    return [shared, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (clog::detail::Enabled(clog::kDebug)) clog::LogFields{"AREST", "JWTTOKEN", nullptr}.Debug(r.URLTextRedacted());
      // Stays null until a check fails. The accepted path returns before the end, so whatever
      // reaches the log line below carries the reason for the refusal.
      tazuerr::Err result;
      // The request value is the token's source only without the header:
      // the form is read for it then alone.
      const std::string_view authorization = r.headers.Value("Authorization");
      const std::optional<std::string> access_token =
          authorization.empty() ? r.FormValue("access_token") : std::nullopt;
      // The views passed here point into r's headers and into the local access_token, both of
      // which outlive the call.
      auto claims = shared->validate_req_token(
          authorization, access_token ? std::optional<std::string_view>(*access_token) : std::nullopt);
      if (!claims) {
        result = tazuerr::New(tazuerr::ErrTokenInvalidOrExpired, "Token validataion failed", claims.error());
      } else {
        // No claims at all are no object: a token of no type.
        static const nlohmann::json kNoClaims;
        const nlohmann::json& c = *claims ? **claims : kNoClaims;
        // Reads a claim as text. A missing claim, one of another type, or claims that are no
        // object give nullopt, so odd tokens end in a refusal rather than in a JSON type
        // exception.
        auto text = [&](const char* name) -> std::optional<std::string> {
          if (!c.is_object()) return std::nullopt;
          auto it = c.find(name);
          if (it == c.end() || !it->is_string()) return std::nullopt;
          return it->get<std::string>();
        };
        auto type = text("type");
        // The type is checked before the URL's permission: a token of any other type is refused
        // without asking validate_authorization.
        if (!type || (*type != "uauth" && *type != "sauth")) {
          result = tazuerr::New(tazuerr::ErrTokenInvalidOrExpired, "Invalid token type");
        } else if (std::string url; !shared->validate_authorization(r.URLTextView(url), c)) {
          // The token itself was accepted but does not cover this URL, hence an error code
          // different from the token failures around it.
          result = tazuerr::New(tazuerr::ErrAccessDenied, "Permission denied");
        } else {
          auto sub = text("sub");
          auto roles = text("roles");
          // Both claims are required, though either may be an empty string: handlers further in
          // can count on finding user and role in the context.
          if (!sub || !roles) {
            result = tazuerr::New(tazuerr::ErrTokenInvalidOrExpired, "Token validataion failed");
          } else {
            auto ctx = GetContext(r);
            if (!ctx) return setHTTPErrorResponse(w, ctx.error());
            SetContext(r, cal::Context::WithValues(*ctx, UserKey(), std::move(*sub), RoleKey(), std::move(*roles)));
            // Nothing is left to do after the handler, so this adapter needs no look at Deferred,
            // unlike the others.
            next(w, r);
            return;
          }
        }
      }
      clog::LogFields{"AREST", "JWTTOKEN", result}.Error(r.URLTextRedacted());
      // The refusal is only stored here, and next is not called. The reply comes from
      // ContextErrorAdapter, which therefore has to wrap this adapter; without it the refusal
      // would write nothing. A direct reply happens only when there is no context to store into.
      if (tazuerr::Err e = SetRestHandlerError(r, result)) setHTTPErrorResponse(w, e);
    };
  };
}

// ---------------------------------------------------------------- replies

void setHTTPErrorResponse(ResponseWriter& w, const tazuerr::Err& e) {
  // Null writes nothing, neither headers nor status.
  if (!e) return;
  if (IsContextMissing(e)) {
    RestLog(e).Errorf("%s: dropping the connection\n", e);
    w.Abort();
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  int status = 500;
  std::string body;
  ErrResponse resp;
  bool record = true;
  // Tried in order: an error with its own code supplies status and record; a peer's error supplies
  // status and finished body; anything else becomes ErrInternalError with status 500.
  if (const tazuerr::IError* ie = tazuerr::AsError(e)) {
    status = ie->Code().GetHTTPError();
    ie->PopulateRestError(resp.Err);
  } else if (auto* pe = dynamic_cast<const tazuerr::PeerServiceError*>(e.get())) {
    status = pe->GetHTTPError();
    // The peer's text is sent on with a newline added, not wrapped in another error record. The
    // JSON content type set above applies to it as well.
    body = pe->PeerError() + "\n";
    record = false;
  } else {
    resp.Err.Code = "ErrInternalError";
    resp.Err.Message = e->Error();
    RestLog().Debugf("ErrorHandler: default - ErrUnknown: %s", e->Error());
  }
  if (record) body = ErrResponseText(resp);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Set explicitly even for 500, which also makes ResponseLogger write the status to the log.
  w.WriteHeader(status);
  w.Write(body);
}

std::string ErrResponseText(const ErrResponse& r) {
  // Put together by hand, so the members come in a fixed order and stay present when empty: code,
  // message, detail. The literals hold no quotes around the values; AppendString has to supply
  // them.
  std::string body = "{\"error\":{\"code\":";
  calmsg::AppendString(body, r.Err.Code);
  body += ",\"message\":";
  calmsg::AppendString(body, r.Err.Message);
  body += ",\"detail\":";
  calmsg::AppendString(body, r.Err.Detail);
  body += "}}\n";
  return body;
}

// ---------------------------------------------------------------- durations

tazuerr::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  // Quotes orig, because s is consumed from the front as parsing goes on.
  auto fail = [&] { return std::unexpected(tazuerr::Errorf("time: invalid duration %q", std::string(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "-0" and "+0"
  // pass too, while a lone sign fails on the next line.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail();
  // 2^63, one more than the largest int64: the magnitude is gathered unsigned so that the most
  // negative duration can be read. The positive case is narrowed at the end.
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail();
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so v * 10 + 9 cannot wrap. With v at 922337203685477580
      // a further 8 gives exactly 2^63 and passes; a 9 is caught by the check after it.
      if (v > (kLimit - 1) / 10) return fail();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return fail();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Digits beyond what f can hold are still consumed but no longer counted. scale stops
        // growing with f, so the two keep matching.
        if (f > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return fail();
    // The unit runs up to the next digit or point, which splits "1h30m" into "1h" and "30m". A
    // number with nothing behind it has an empty unit and fails.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000ull;
    else if (unit_text == "m") unit = 60ull * 1000000000ull;
    else if (unit_text == "h") unit = 3600ull * 1000000000ull;
    else return fail();
    // Dividing the limit instead of multiplying v finds the overflow before it happens.
    if (v > kLimit / unit) return fail();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10: 5 * (3600e9 / 10) adds 1800e9 ns to the 3600e9 already in
      // v. Parts below a nanosecond are cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail();
    }
    // Units may come in any order and repeat; they simply add up, so "30m1h" equals "1h30m".
    total += v;
    if (total > kLimit) return fail();
  }
  // Negated in two steps because 2^63 does not fit in an int64: total - 1 does, and the last -1
  // then reaches the minimum.
  if (neg && total > 0) return std::chrono::nanoseconds(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > kLimit - 1) return fail();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before the negation keeps the smallest int64 from overflowing; the 1 is given back in
  // unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  // Digits of v / 10^prec with trailing zeros of the fraction dropped.
  auto frac = [](std::uint64_t v, int prec) {
    std::string whole = std::to_string(v / static_cast<std::uint64_t>(std::pow(10, prec)));
    std::uint64_t rest = v % static_cast<std::uint64_t>(std::pow(10, prec));
    if (rest == 0) return whole;
    std::string digits = std::to_string(rest);
    // Restores the leading zeros that to_string lost: 1050000 with prec 6 has rest 50000, padded
    // to "050000" and trimmed to "05", giving "1.05".
    digits = std::string(static_cast<size_t>(prec) - digits.size(), '0') + digits;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return whole + "." + digits;
  };
  std::string out;
  if (u < 1000000000ull) {
    // Below a second the unit is the largest that leaves a whole part of at least 1: 999 is
    // "999ns", 1500 is "1.5us".
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = frac(u, 3) + "us";
    else out = frac(u, 6) + "ms";
  } else {
    std::uint64_t secs = u / 1000000000ull;
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60;
    // Seconds within the minute, fraction included: 90.5 s leaves 30.5 s here and one minute in m,
    // so the text is "1m30.5s".
    std::string s = frac(u % (60ull * 1000000000ull), 9) + "s";
    // Once hours are shown the minutes are too, even when zero: one hour prints as "1h0m0s".
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + s;
    else if (m > 0) out = std::to_string(m) + "m" + s;
    else out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace rest
