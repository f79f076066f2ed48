// The administrative routes over real HTTP: tier purge, re-initialisation,
// rename or move, and the path lookup.
#include "api_fixture.h"

namespace mresttest {
namespace {

// Paths of the routes under test, shared by the tests below.
constexpr char kInitDB[] = "/api/v1/metadata/initdb";
constexpr char kMox[] = "/api/v1/metadata/updatemetadatamox";
constexpr char kPath[] = "/api/v1/metadata/getfilepath";
constexpr char kForce[] = "/api/v1/metadata/forcedelete";

// Adds a helper for building directory trees through the API, so the tests see entries stored the
// same way a client would store them.
class AdminTest : public ApiTest {
 protected:
  // Stores an entry through the API; returns its id. A directory is sent
  // without id and gets a new one.
  std::string PutEntry(const std::string& id, const std::string& parent, const std::string& name, bool isfile) {
    // The id argument is used for files only. For a directory it is dropped, so callers have to
    // keep the returned id and use it as the parent of later entries.
    const std::string idm = isfile ? "\"fileid\":\"" + id + "\"," : "";
    // The JSON is joined by hand without escaping, so ids and names must not contain quotes or
    // backslashes.
    Reply r = Post("/api/v1/objects/put_metadata", "{\"runid\":" + std::to_string(R().run) +
                                                       ",\"tierid\":" + std::to_string(R().tier) + ",\"entry\":{" +
                                                       idm + "\"parentid\":\"" + parent + "\",\"name\":\"" + name +
                                                       "\",\"isfile\":" + (isfile ? "true" : "false") + "}}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("fileid", "");
  }
};

// The topmost directory under root is not part of the path. The file f3 lies in top/d1/d2 and
// gives "d1", "d2", "", "f3"; a file directly in top gives the same shape as one in root, just ""
// and the name.
TEST_F(AdminTest, FilePathListsDirectoriesThenAnEmptyElementThenTheName) {
  const std::string top = PutEntry(mcaltest::NewID(), "root", "top", false);
  const std::string d1 = PutEntry(mcaltest::NewID(), top, "d1", false);
  const std::string d2 = PutEntry(mcaltest::NewID(), d1, "d2", false);
  const std::string in_root = PutEntry(mcaltest::NewID(), "root", "f0", true);
  const std::string in_top = PutEntry(mcaltest::NewID(), top, "f1", true);
  const std::string deep = PutEntry(mcaltest::NewID(), d2, "f3", true);
  struct Case {
    std::string id;
    std::string filepath;
  };
  for (const Case& c :
       {Case{in_root, "[\"\",\"f0\"]"}, Case{in_top, "[\"\",\"f1\"]"}, Case{deep, "[\"d1\",\"d2\",\"\",\"f3\"]"}}) {
    Reply r = Post(kPath, "{\"fileid\":\"" + c.id + "\",\"onlyvol\":false}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"fileid\":\"" + c.id + "\",\"filepath\":" + c.filepath + ",\"volume\":\"\"}");
  }
  // With onlyvol set, the reply carries the volume alone: the id is empty and the path is null,
  // even though the file was found.
  Reply vol = Post(kPath, "{\"fileid\":\"" + deep + "\",\"onlyvol\":true}");
  ASSERT_EQ(vol.status, 200) << vol.body;
  EXPECT_EQ(vol.body, "{\"fileid\":\"\",\"filepath\":null,\"volume\":\"vol-p\"}");
}

TEST_F(AdminTest, FilePathOfUnknownFileFails) {
  // A missing id, an unknown id and an unknown id with onlyvol all end in the same error, so a
  // client cannot tell them apart by code.
  for (const std::string& body : {std::string("{}"), "{\"fileid\":\"" + mcaltest::NewID() + "\"}",
                                  "{\"fileid\":\"" + mcaltest::NewID() + "\",\"onlyvol\":true}"}) {
    Reply r = Post(kPath, body);
    EXPECT_EQ(r.status, 429) << body << ": " << r.body;
    auto [code, message] = ErrorOf(r);
    EXPECT_EQ(code, "ErrDBUpdateFailed");
    EXPECT_EQ(message, "Error gettng filepah from  db for metadata ");
  }
  // A string where a boolean belongs fails while decoding, giving 400 in place of the lookup's
  // 429.
  Reply bad = Post(kPath, "{\"onlyvol\":\"yes\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad).second, "Error decoding the input json");
}

TEST_F(AdminTest, RenameAndMoveShowInThePath) {
  const std::string top = PutEntry(mcaltest::NewID(), "root", "top", false);
  const std::string d1 = PutEntry(mcaltest::NewID(), top, "d1", false);
  const std::string f = PutEntry(mcaltest::NewID(), top, "old", true);
  // One call does both changes: "type" carries the new name and "parentid" the new directory. The
  // file goes from top/old to top/d1/new, so its path becomes "d1", "", "new".
  Reply mox = Post(kMox, "{\"fileid\":\"" + f + "\",\"parentid\":\"" + d1 + "\",\"type\":\"new\",\"isfile\":true}");
  ASSERT_EQ(mox.status, 200) << mox.body;
  EXPECT_EQ(mox.body, "");
  Reply r = Post(kPath, "{\"fileid\":\"" + f + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"fileid\":\"" + f + "\",\"filepath\":[\"d1\",\"\",\"new\"],\"volume\":\"\"}");

  // An unknown id changes nothing and is no error.
  EXPECT_EQ(Post(kMox, "{\"fileid\":\"" + mcaltest::NewID() + "\",\"parentid\":\"root\",\"type\":\"x\"}").status, 200);
  // Valid JSON, but an array and not an object, so it is rejected in decoding.
  EXPECT_EQ(Post(kMox, "[1]").status, 400);
}

// An entry that is its own parent would keep a walk towards the root going forever. The test
// passes only if the request returns at all.
TEST_F(AdminTest, SelfParentEndsThePathWalk) {
  const std::string f = PutEntry(mcaltest::NewID(), "root", "loop", true);
  ASSERT_EQ(Post(kMox, "{\"fileid\":\"" + f + "\",\"parentid\":\"" + f + "\",\"type\":\"loop\"}").status, 200);
  Reply r = Post(kPath, "{\"fileid\":\"" + f + "\"}");
  // The walk ends; the lookup fails as any failed lookup does.
  EXPECT_EQ(r.status, 429) << r.body;
}

TEST_F(AdminTest, InitDBReopensTheStore) {
  // An empty role makes Post send no token, so the route must refuse before it touches the store.
  EXPECT_EQ(Post(kInitDB, "", "").status, 401);
  Reply r = Post(kInitDB, "ignored", "server");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(tazusql::Instance()->IsOpen());
  // IsOpen alone does not show that queries work, so an entry is written and read back through the
  // reopened store.
  const std::string f = PutEntry(mcaltest::NewID(), "root", "after-init", true);
  EXPECT_EQ(Post("/api/v1/objects/get_metadata", "{\"fileid\":\"" + f + "\"}").status, 200);
}

TEST_F(AdminTest, FailedInitDBLeavesTheStoreClosedUntilAGoodOne) {
  auto bad = std::make_shared<mrest::InitializeDBConnectionHandler>(cal_.get());
  tazusql::SettingsSource s = Settings();
  // Loopback port 1 with made-up credentials, so that opening the store fails.
  s.creds = [] { return tazuerr::Result<tazucrypt::DBCredsT>(tazucrypt::DBCredsT{"127.0.0.1:1", "u", "p"}); };
  bad->Settings = s;
  // The route table was built from the handler fields when Do started, so
  // drive the failing handler through its own route table.
  rest::Routes routes = {
      rest::Route{"InitializeDBConnection", "POST", kInitDB,
                  rest::Adapt(rest::ErrorHandler(bad), {rest::ContextErrorAdapter(), rest::WithContext()})}};
  auto router = rest::NewRouter(routes, false, "");
  // A second server in the same process. It shares the global store with the fixture's server,
  // which is why the failure here is visible through both.
  rest::Server srv(rest::ServerOptions{.address = "127.0.0.1:0"}, router->AsHandler());
  ASSERT_EQ(srv.Listen(), nullptr);
  std::thread t([&] { (void)srv.Serve(); });
  // No token is sent: this route table has only the context adapters, without the authentication
  // that gives 401 on the real route.
  Reply r = Send(srv.Port(), "POST", kInitDB, "");
  // The failure's code and status with the code table's message; what the
  // driver said (account, host, port) stays in the log.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"An internal error occurred\",\"detail\":\"\"}}\n");
  // Shutdown has to come before the join, because Serve blocks its thread until then.
  EXPECT_EQ(srv.Shutdown(), nullptr);
  t.join();
  EXPECT_FALSE(tazusql::Instance()->IsOpen());

  // The liveness route answers without a token and without an open store, while the routes that
  // need the store fail with 429.
  EXPECT_EQ(Send(port_, "POST", "/api/v1/metadata/isalive", "").status, 200);
  Reply get = Post("/api/v1/objects/get_metadata", "{\"fileid\":\"" + mcaltest::NewID() + "\"}");
  EXPECT_EQ(get.status, 429) << get.body;
  EXPECT_EQ(Post(kPath, "{\"fileid\":\"x\"}").status, 429);

  // Sent to the fixture's server, whose handler still has working settings. A good initialisation
  // recovers the store without a restart.
  EXPECT_EQ(Post(kInitDB, "").status, 200);
  EXPECT_TRUE(tazusql::Instance()->IsOpen());
}

TEST_F(AdminTest, ForceDeleteOfAnEmptyTier) {
  // No tier id, id 0 and an id far above those in use all have nothing to delete, and that counts
  // as success with an empty body. Only the negative id below is refused, in decoding.
  for (const std::string body : {"{}", "{\"tierid\":0}", "{\"tierid\":4000000}"}) {
    Reply r = Post(kForce, body, "executeadmin");
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    EXPECT_EQ(r.body, "");
  }
  Reply bad = Post(kForce, "{\"tierid\":-1}", "executeadmin");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad).second, "Error decoding the input json");
}

TEST_F(AdminTest, InitDBWaitsForStoreCallsInFlight) {
  // A shared hold taken here stands for a task in progress; the
  // re-initialisation may not run until it is released.
  auto hold = std::make_unique<db::SharedHold>();
  // Written by the request thread and read here while that thread still runs, hence atomic.
  std::atomic<bool> done{false};
  std::thread t([&] {
    Reply r = Post(kInitDB, "");
    EXPECT_EQ(r.status, 200) << r.body;
    done = true;
  });
  // Gives the request time to arrive and finish if it did not wait. Afterwards it must be still
  // pending, and the store still open, so the wait comes before the store is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(tazusql::Instance()->IsOpen());
  // Must be released before the join. The request waits for this hold, so joining first would
  // block both threads forever.
  hold.reset();
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(tazusql::Instance()->IsOpen());
}

}  // namespace
}  // namespace mresttest
