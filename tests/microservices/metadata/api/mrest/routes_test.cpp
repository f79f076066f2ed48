// The route table, the adapter chains and the server start and stop, over
// real HTTP on loopback.
#include "api_fixture.h"
#include "microservices/metadata/api/mrest/internal/state.h"

namespace mresttest {
namespace {

// The table is compared by index, so a moved route fails as well as a renamed one. The reset
// before and after keeps the process-wide default of one test from reaching the next.
TEST(RoutesTable, ThirteenPostRoutesInOrder) {
  mrest::ResetForTesting();
  auto api = mrest::NewHTTPRest(nullptr);
  rest::Routes routes = mrest::RoutesForTesting();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GetMetaDataObject", "/api/v1/objects/get_metadata"},
      {"PutMetaDataObject", "/api/v1/objects/put_metadata"},
      {"UploadObjectFinish", "/api/v1/objects/upload_chunk/commit"},
      {"UploadObjectFinishForDB", "/api/v1/objects/upload_chunk/commit_db"},
      {"UploadObjectFinishForES", "/api/v1/objects/upload_chunk/commit_es"},
      {"GetFileChunkInfo", "/api/v1/objects/get_chunkinfo"},
      {"ObjectDelete", "/api/v1/objects/delete"},
      {"ObjectMoveOnModifyDelete", "/api/v1/metadata/delete"},
      {"ObjectForceDelete", "/api/v1/metadata/forcedelete"},
      {"IsMetadataAlive", "/api/v1/metadata/isalive"},
      {"InitializeDBConnection", "/api/v1/metadata/initdb"},
      {"UpdateMetadataMOX", "/api/v1/metadata/updatemetadatamox"},
      {"GetFilePath", "/api/v1/metadata/getfilepath"},
  };
  // ASSERT, since the loop below indexes routes by the size of want.
  ASSERT_EQ(routes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(routes[i].Name, want[i].first);
    EXPECT_EQ(routes[i].Pattern, want[i].second);
    EXPECT_EQ(routes[i].Method, "POST");
  }
  mrest::ResetForTesting();
}

// Every route that runs store tasks passes the store's gate; isalive and
// initdb never wait behind them, nor does a path with no route.
TEST(RoutesTable, StoreRoutesAndOnlyThemPassTheGate) {
  mrest::ResetForTesting();
  auto api = mrest::NewHTTPRest(nullptr);
  for (const rest::Route& r : mrest::RoutesForTesting()) {
    const bool ungated = r.Pattern == "/api/v1/metadata/isalive" || r.Pattern == "/api/v1/metadata/initdb";
    EXPECT_EQ(mrest::internal::RunsStoreTasks(r.Pattern), !ungated) << r.Pattern;
  }
  // Near misses: a known path with a slash added and a bare prefix of one must not count as store
  // routes, so the match has to be exact.
  for (const char* other : {"/", "/api/v1/objects/get_metadata/", "/api/v1/objects", "/nope"}) {
    EXPECT_FALSE(mrest::internal::RunsStoreTasks(other)) << other;
  }
  mrest::ResetForTesting();
}

// The first HTTPRest made after a reset is the one the route table serves. The second gets a
// handler answering 418, and a 200 from isalive over a real server proves that the table still
// reaches the first.
TEST(RoutesTable, SecondHTTPRestKeepsTheDefault) {
  mrest::ResetForTesting();
  auto first = mrest::NewHTTPRest(nullptr);
  auto second = mrest::NewHTTPRest(nullptr);
  // Replacing a handler of the second must not reach the route table.
  struct Teapot : rest::RestHandler {
    tazuerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request&) override {
      w.WriteHeader(418);
      return nullptr;
    }
  };
  second->IsMetadataAlive = std::make_shared<Teapot>();
  rest::Routes routes = mrest::RoutesForTesting();
  auto router = rest::NewRouter(routes, false, "");
  rest::Server srv(rest::ServerOptions{.address = "127.0.0.1:0"}, router->AsHandler());
  // Listening before the thread starts means the port is known and connections can queue, so the
  // request needs no wait for Serve.
  ASSERT_EQ(srv.Listen(), nullptr);
  std::thread t([&] { (void)srv.Serve(); });
  Reply r = Send(srv.Port(), "POST", "/api/v1/metadata/isalive", "");
  EXPECT_EQ(r.status, 200);
  // Shutdown has to come before the join: it is what makes Serve return and lets the thread end.
  EXPECT_EQ(srv.Shutdown(), nullptr);
  t.join();
  mrest::ResetForTesting();
}

// A stop that comes before Do must not be lost: Do returns the normal closed error without ever
// calling the listening callback.
TEST(ServerStart, StopBeforeServingEndsDoAtOnce) {
  mrest::ResetForTesting();
  auto api = mrest::NewHTTPRest(nullptr);
  ASSERT_EQ(mrest::Shutdown(), nullptr);
  bool listened = false;
  mrest::HTTPRest::ServeOptions o;
  o.address = "127.0.0.1:0";
  o.listening = [&](int) { listened = true; };
  EXPECT_EQ(tazuerr::Text(api->Do(o)), rest::kErrServerClosed);
  EXPECT_FALSE(listened);
  mrest::ResetForTesting();
}

TEST(ServerStart, PortInUseIsReturned) {
  mrest::ResetForTesting();
  auto api = mrest::NewHTTPRest(nullptr);
  // Listening is enough to keep the port taken; the holder never serves, so its handler is empty.
  rest::Server holder(rest::ServerOptions{.address = "127.0.0.1:0"}, [](rest::ResponseWriter&, rest::Request&) {});
  ASSERT_EQ(holder.Listen(), nullptr);
  mrest::HTTPRest::ServeOptions o;
  o.address = "127.0.0.1:" + std::to_string(holder.Port());
  tazuerr::Err e = api->Do(o);
  ASSERT_NE(e, nullptr);
  // A failed start must be distinguishable from an ordinary stop, which returns kErrServerClosed.
  EXPECT_NE(tazuerr::Text(e), rest::kErrServerClosed);
  mrest::ResetForTesting();
}

TEST_F(ApiTest, HealthCheckTakesNoTokenAndOnlyPost) {
  // Send is used without a token. The last body is not JSON and still gets 200, so the health
  // check does not depend on what is sent.
  for (const char* body : {"", "{\"x\":1}", "not json"}) {
    Reply r = Send(port_, "POST", "/api/v1/metadata/isalive", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "") << body;
  }
  EXPECT_EQ(Send(port_, "GET", "/api/v1/metadata/isalive", "").status, 405);
}

TEST_F(ApiTest, RoutesWithoutTokenAreRefused) {
  for (const char* path : {"/api/v1/metadata/forcedelete", "/api/v1/metadata/delete", "/api/v1/metadata/initdb",
                           "/api/v1/metadata/getfilepath", "/api/v1/metadata/updatemetadatamox",
                           "/api/v1/objects/get_metadata", "/api/v1/objects/upload_chunk/commit"}) {
    // With a valid token "{}" would get 400 for its missing fileid on get_metadata, so a 401 shows
    // that the token is checked before the body.
    Reply r = Send(port_, "POST", path, "{}");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(ErrorOf(r).first, "ErrTokenInvalidOrExpired") << path << " " << r.body;
  }
}

TEST_F(ApiTest, QuietRoutesWriteNoAccessLog) {
  const std::string id = mcaltest::NewID();
  struct Case {
    const char* path;
    bool logged;
  };
  for (const Case c : {Case{"/api/v1/metadata/getfilepath", false}, Case{"/api/v1/objects/get_chunkinfo", true}}) {
    mcaltest::LogCapture capture;
    Reply r = Post(c.path, "{\"fileid\":\"" + id + "\"}");
    // The id is unknown to the store, so the status is left open; 0 would mean that no reply came
    // at all.
    EXPECT_NE(r.status, 0);
    const std::string all = capture.All();
    // "URL=" is what marks an access log line here.
    EXPECT_EQ(all.find("URL=") != std::string::npos, c.logged) << c.path << "\n" << all;
    // The token check's own line names the path either way.
    EXPECT_NE(all.find(c.path), std::string::npos) << all;
  }
}

TEST_F(ApiTest, ShutdownAnswersTheRequestsInFlight) {
  // The re-initialisation waits for this shared hold, so it is in flight
  // until the hold is released.
  auto hold = std::make_unique<db::SharedHold>();
  std::promise<Reply> reply;
  auto reply_f = reply.get_future();
  std::thread client([&] { reply.set_value(Post("/api/v1/metadata/initdb", "")); });
  // Gives the request time to reach the server and block on the hold before the stop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<bool> shut{false};
  // Shutdown blocks until the request in flight is answered, so it runs in a thread of its own
  // while the test checks that it has not returned.
  std::thread stopper([&] {
    EXPECT_EQ(mrest::Shutdown(), nullptr);
    shut = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(shut.load());
  // No new connection is taken once the stop has begun.
  EXPECT_EQ(Send(port_, "POST", "/api/v1/metadata/isalive", "").status, 0);
  // Releasing the hold sets off the rest in order: the re-initialisation finishes, the client gets
  // its 200, and then Shutdown can return.
  hold.reset();
  Reply r = reply_f.get();
  EXPECT_EQ(r.status, 200) << r.body;
  stopper.join();
  client.join();
  EXPECT_TRUE(shut.load());
  // Joined first so that served_, the result of serving, is read after the server's thread has
  // ended.
  server_.join();
  EXPECT_EQ(tazuerr::Text(served_), rest::kErrServerClosed);
}

}  // namespace
}  // namespace mresttest
