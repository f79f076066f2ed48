// What one request costs the server and the adapter chain in heap
// allocations and mutex acquisitions, counted by interposing malloc and
// pthread_mutex_lock in this test program (no sanitizer build: they
// interpose these themselves). The client's own thread is not counted.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "microservices/common/api/rest/rest.h"
#include "shared/clog/clog.h"
#include "support/http_client.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

std::atomic<long> g_allocs{0};
std::atomic<long> g_locks{0};
thread_local bool tl_uncounted = false;

}  // namespace

extern "C" {
void* malloc(size_t n) {
  if (!tl_uncounted) g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  if (!tl_uncounted) g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  if (!tl_uncounted) g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (!tl_uncounted) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}
}

namespace {

using namespace std::chrono_literals;

// An API handler with a small JSON reply, as the store's reads answer: its
// reply is written once the request holds a slot of its gate.
class JsonHandler final : public rest::RestHandler {
 public:
  tazuerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override {
    auto ctx = rest::GetContext(r);
    if (!ctx) return ctx.error();
    return rest::AtGate(w, r, [](rest::ResponseWriter& w) -> tazuerr::Err {
      w.Header().Set("Content-Type", "application/json; charset=UTF-8");
      w.WriteHeader(200);
      w.Write("{\"entry\":{\"fileid\":\"f\",\"name\":\"n\"}}\n");
      return nullptr;
    });
  }
};

// As the chunk list is answered: a reply text made for the request and
// handed to the writer.
class ListHandler final : public rest::RestHandler {
 public:
  tazuerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override {
    return rest::AtGate(w, r, [](rest::ResponseWriter& w) -> tazuerr::Err {
      std::string text = "[{\"chunkid\":\"c0000000000000001\",\"offset\":1},{\"chunkid\":\"c0000000000000002\"}]";
      text += '\n';
      w.Header().Set("Content-Type", "application/json; charset=UTF-8");
      w.WriteString(std::move(text));
      return nullptr;
    });
  }
};

rest::TokenValidator AcceptingValidator() {
  rest::TokenValidator v;
  // As the admission package answers a token it verified before: with the
  // claims it keeps.
  auto claims =
      std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "uauth"}, {"sub", "user"}, {"roles", "admin"}});
  v.validate_req_token = [claims](std::string_view,
                                  std::optional<std::string_view>) -> tazuerr::Result<rest::SharedClaims> {
    return claims;
  };
  v.validate_authorization = [](std::string_view, const nlohmann::json&) { return true; };
  return v;
}

// The service's two adapter chains: with and without the token check.
rest::HandlerFunc Pipeline() {
  auto full = [](std::shared_ptr<rest::RestHandler> h) {
    return rest::Adapt(rest::ErrorHandler(std::move(h)),
                       {rest::ValidateAuthToken(AcceptingValidator()), rest::ContextErrorAdapter(), rest::Logger(),
                        rest::WithContext()});
  };
  rest::HandlerFunc no_token = rest::Adapt(rest::ErrorHandler(std::make_shared<JsonHandler>()),
                                           {rest::ContextErrorAdapter(), rest::Logger(), rest::WithContext()});
  return rest::NewRouter({{"Get", "POST", "/api/v1/objects/get_metadata", full(std::make_shared<JsonHandler>())},
                          {"Chunks", "POST", "/api/v1/objects/get_chunkinfo", full(std::make_shared<ListHandler>())},
                          {"Alive", "POST", "/api/v1/metadata/isalive", no_token}},
                         false, "")
      ->AsHandler();
}

struct Cost {
  double allocs;
  double locks;
};

// The counts per request over n requests in a row on one connection.
Cost Measure(int port, const std::string& path, int n) {
  tl_uncounted = true;
  testsupport::KeepAlive c(port);
  const std::string body = "{\"runid\":1,\"tierid\":1,\"entry\":{\"fileid\":\"f\"}}";
  // As the service's callers send it: a JSON body and a token of a JWT's
  // length (the validator here takes any).
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(160, 'x') + "." + std::string(43, 'y');
  const std::string fields = "Content-Type: application/json\r\n";
  for (int i = 0; i < 200; ++i) EXPECT_EQ(c.Post(path, body, token, fields).status, 200);
  const long a0 = g_allocs.load(), l0 = g_locks.load();
  for (int i = 0; i < n; ++i) EXPECT_EQ(c.Post(path, body, token, fields).status, 200);
  return {static_cast<double>(g_allocs.load() - a0) / n, static_cast<double>(g_locks.load() - l0) / n};
}

TEST(RequestCostTest, AllocationsAndLocksPerRequest) {
  // The service's level under load.
  clog::SetLevelSource([]() -> tazuerr::Result<clog::LevelWatch> { return clog::LevelWatch{"info", nullptr}; });
  rest::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.io_threads = 2;
  // The store routes' gate, as the service sets it.
  rest::Gate store(10);
  o.gate = [&store](const rest::Request& r) -> rest::Gate* {
    std::string decoded;
    return r.PathView(decoded).starts_with("/api/v1/objects/") ? &store : nullptr;
  };
  rest::Server server(o, Pipeline());
  ASSERT_EQ(server.Listen(), nullptr);
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  struct Case {
    const char* path;
    double max_allocs;
    double max_locks;
  } cases[] = {
      // Measured here: 3, 6 and 8 allocations, 6.0 to 7.3 locks (the
      // reactor's wake-ups vary). The chunk list's text is made by the
      // handler and grows once; the writer keeps it. One allocation more,
      // or the gate's lock on the way in and out, is over the bound.
      {"/api/v1/metadata/isalive", 3.5, 7.9},
      {"/api/v1/objects/get_metadata", 6.5, 7.9},
      {"/api/v1/objects/get_chunkinfo", 8.5, 7.9},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const Cost c = Measure(server.Port(), k.path, 2000);
    std::printf("%s: %.1f allocations, %.1f mutex locks per request\n", k.path, c.allocs, c.locks);
    EXPECT_LE(c.allocs, k.max_allocs);
    EXPECT_LE(c.locks, k.max_locks);
  }
  EXPECT_EQ(server.Shutdown(), nullptr);
  (void)serve.get();
}

}  // namespace
