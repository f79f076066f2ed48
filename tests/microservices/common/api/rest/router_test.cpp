/*
 * Checks how the router answers requests and how static files are looked up below a directory.
 * Requests are built by hand and passed straight to ServeHTTP, and a Recorder takes the reply, so
 * no socket is involved. The route tests also count passes through an adapter, which shows whether
 * a reply came from a handler or from the router itself. The file tests build a temporary tree
 * with a secret beside the served directory and try to reach it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "microservices/common/api/rest/internal/text.h"
#include "microservices/common/api/rest/rest.h"
#include "microservices/common/api/rest/recorder.h"
#include "support/crypto_fixtures.h"

namespace {

using resttest::Recorder;

struct Reply {
  int status;
  std::string location;
  std::string body;
  // True when the request went through the adapter chain; redirects, 404 and 405 are expected to
  // leave it false.
  bool reached;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Every route goes through an adapter that counts, so a reply that
    // bypasses the chain shows.
    auto counting = [this](rest::HandlerFunc next) -> rest::HandlerFunc {
      // The lambda captures the fixture by pointer, so the router must not be used after the
      // fixture is gone.
      return [this, next](rest::ResponseWriter& w, rest::Request& r) {
        ++through_adapter_;
        next(w, r);
      };
    };
    rest::HandlerFunc ok = [](rest::ResponseWriter& w, rest::Request&) { w.Write("served"); };
    // One route is registered without a trailing slash and one with it, so that redirects are
    // tested in both directions. The last two arguments keep static files off, so an unknown path
    // ends in a 404.
    router_ = rest::NewRouter({{"Alive", "POST", "/api/v1/metadata/isalive", rest::Adapt(ok, {counting})},
                               {"Slash", "GET", "/with/slash/", rest::Adapt(ok, {counting})}},
                              false, "");
  }

  Reply Do(const std::string& method, const std::string& target) {
    rest::Request r;
    r.method = method;
    r.target = target;
    Recorder w;
    // The counter runs over the fixture's whole life, so only its change during this call tells
    // whether the chain was entered.
    int before = through_adapter_;
    router_->ServeHTTP(w, r);
    return Reply{w.status, w.headers.Get("Location"), w.body, through_adapter_ > before};
  }

  std::shared_ptr<const rest::Router> router_;
  std::atomic<int> through_adapter_{0};
};

TEST_F(RouterTest, Replies) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
    std::string body;
    bool reached;
  };
  // A wrong method is settled before the slash is: GET on "/api/v1/metadata/isalive/" gets 405,
  // while POST on the same path gets 301. Cleaning needs no matching route, as "/a%20b//c" is
  // redirected although nothing is registered there. Redirects keep the query.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/metadata/isalive", 200, "", "served", true},
      {"POST", "/api/v1/metadata/isalive/", 301, "/api/v1/metadata/isalive", "", false},
      {"POST", "/api/v1/metadata/isalive/?a=1", 301, "/api/v1/metadata/isalive?a=1", "", false},
      {"GET", "/with/slash", 301, "/with/slash/", "", false},
      {"POST", "//api/v1//metadata/isalive", 301, "/api/v1/metadata/isalive", "", false},
      {"POST", "/api/v1/x/../metadata/./isalive", 301, "/api/v1/metadata/isalive", "", false},
      // The decoded path is cleaned; the new location is written encoded.
      {"POST", "/api/v1/x/%2e%2e/metadata/isalive", 301, "/api/v1/metadata/isalive", "", false},
      {"POST", "/api/v1/metadata%2F%2Fisalive", 301, "/api/v1/metadata/isalive", "", false},
      {"POST", "/a%20b//c?q=1", 301, "/a%20b/c?q=1", "", false},
      {"GET", "/api/v1/metadata/isalive", 405, "", "", false},
      {"GET", "/api/v1/metadata/isalive/", 405, "", "", false},
      {"POST", "/api/v1/nothing", 404, "", "404 page not found\n", false},
      {"POST", "/", 404, "", "404 page not found\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply got = Do(c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.location, c.location);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.reached, c.reached);
  }
}

// The router skips cleaning a path that cleaning would leave as it is.
TEST(CleanPathTest, CleanPathsAreRecognised) {
  for (const char* p : {"/", "/a", "/a/", "/api/v1/objects/get_metadata", "//", "/a//b", "/a/./b", "/a/../b", "/.",
                        "/..", "/a/.", "/a/..", "a", "", "/a//", "/.a/..b/", "/a./b.."}) {
    SCOPED_TRACE(p);
    const std::string path = p;
    std::string cleaned = rest::internal::CleanPath(path);
    // Puts back a trailing slash that cleaning drops, since the router treats it as part of the
    // path. For "/a//" the cleaned "/a" becomes "/a/", which still differs from the input, so the
    // path is not clean. The root is left out because it would turn into "//".
    if (!path.empty() && path.back() == '/' && cleaned != "/") cleaned.push_back('/');
    EXPECT_EQ(rest::internal::IsCleanPath(path), cleaned == path);
  }
}

TEST(DirTest, ConfinedToItsDirectory) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path() + "/www";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  testsupport::WriteFile(root + "/index.html", "index");
  testsupport::WriteFile(root + "/a.txt", "a");
  testsupport::WriteFile(tmp.path() + "/secret.txt", "secret");
  // One link is absolute and one relative, since both lead out of the directory while their own
  // names lie inside it.
  ASSERT_EQ(symlink((tmp.path() + "/secret.txt").c_str(), (root + "/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("../secret.txt", (root + "/rel.txt").c_str()), 0);
  rest::Dir dir(root);

  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // A name with no file falls back to index.html, but a link that leads outside is an error and
  // gets no fallback. The last name is built with an explicit length of 7 to keep its NUL byte;
  // cut at the NUL it would be "a.txt" and open.
  const std::vector<Case> cases = {
      {"a.txt", "a"},
      {"/a.txt", "a"},
      {"missing.txt", "index"},
      {"../secret.txt", "index"},  // cleaned to /secret.txt below the directory
      {"x/../../secret.txt", "index"},
      {"link.txt", std::nullopt},
      {"rel.txt", std::nullopt},
      {std::string("a.txt\0x", 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dir.Open(c.name);
    if (c.want) {
      // Stops here on failure, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error()->Error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(DirTest, RouterServesStaticFilesWhenOn) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() + "/page.html", "<p>");
  // With no routes registered, the reply can only come from the static directory.
  auto router = rest::NewRouter({}, true, tmp.path());
  rest::Request r;
  r.method = "GET";
  r.target = "/page.html";
  Recorder w;
  router->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "<p>");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");

  // The same directory and request with static files off: the path alone must not enable them. A
  // second Recorder is needed because the first keeps its 200.
  auto off = rest::NewRouter({}, false, tmp.path());
  Recorder w2;
  off->ServeHTTP(w2, r);
  EXPECT_EQ(w2.status, 404);
}

}  // namespace
