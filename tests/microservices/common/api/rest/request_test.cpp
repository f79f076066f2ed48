/*
 * Checks how a request's raw target, headers and body turn into the values that handlers and logs
 * use. Each test fills in a rest::Request by hand, with no server or socket, and reads it back
 * through its accessors. The form and log tests run tables of cases, and a last test covers the
 * header container that the form lookup depends on for Content-Type.
 */
#include <gtest/gtest.h>

#include "microservices/common/api/rest/rest.h"

namespace {

TEST(RequestTest, FormValueSources) {
  struct Case {
    const char* name;
    std::string target;
    std::string content_type;
    std::string body;
    // nullopt means that no value was found at all, which differs from finding an empty one.
    std::optional<std::string> want;
    // Last and defaulted, so that only the cases about other methods need to name one.
    const char* method = "POST";
  };
  // The file part comes first and carries "timeout" as its filename, not its name. A lookup that
  // confused the two would return 9s instead of 3s.
  const std::string mp = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"timeout\"\r\n\r\n9s\r\n"
                         "--XyZ\r\nContent-Disposition: form-data; name=\"timeout\"\r\n\r\n3s\r\n--XyZ--\r\n";
  // Together the cases fix the order of sources: a urlencoded body beats the query, and the query
  // beats a multipart body. With 1s in the query, the first gives 2s and the second still gives
  // 1s.
  const std::vector<Case> cases = {
      {"query", "/p?timeout=1.5s", "", "", "1.5s"},
      {"query escaped", "/p?timeout=1%2E5s&x=a+b", "", "", "1.5s"},
      {"absent", "/p?x=1", "", "", std::nullopt},
      {"form before query", "/p?timeout=1s", "application/x-www-form-urlencoded", "timeout=2s", "2s"},
      {"form content type with charset", "/p", "application/x-www-form-urlencoded; charset=utf-8", "a=1&timeout=5ms",
       "5ms"},
      {"multipart field, file part ignored", "/p", "multipart/form-data; boundary=XyZ", mp, "3s"},
      {"query before multipart", "/p?timeout=1s", "multipart/form-data; boundary=XyZ", mp, "1s"},
      {"json body is no form", "/p", "application/json", "{\"timeout\":\"1s\"}", std::nullopt},
      {"bad escape skipped", "/p?timeout=%zz&timeout=4s", "", "", "4s"},
      {"escaped name", "/p?time%6Fut=6s", "", "", "6s"},
      {"longer and shorter names", "/p?timeoutx=1s&timeou=2s&timeout=7s", "", "", "7s"},
      {"first of many", "/p", "application/x-www-form-urlencoded", "timeout=8s&timeout=9s", "8s"},
      {"boundary beyond 70 characters", "/p", "multipart/form-data; boundary=" + std::string(71, 'X'),
       "--" + std::string(71, 'X') + "\r\nContent-Disposition: form-data; name=\"timeout\"\r\n\r\n3s\r\n--" +
           std::string(71, 'X') + "--\r\n",
       std::nullopt},
      // Only a POST's, PUT's or PATCH's body holds a form.
      {"a GET's form body is not read", "/p?timeout=1s", "application/x-www-form-urlencoded", "timeout=2s", "1s",
       "GET"},
      {"a DELETE's multipart body is not read", "/p", "multipart/form-data; boundary=XyZ", mp, std::nullopt, "DELETE"},
      {"a PUT's form body", "/p?timeout=1s", "application/x-www-form-urlencoded", "timeout=2s", "2s", "PUT"},
      {"a PATCH's multipart body", "/p", "multipart/form-data; boundary=XyZ", mp, "3s", "PATCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest::Request r;
    r.method = c.method;
    r.target = c.target;
    // A case with an empty content type sends no such header, rather than an empty one.
    if (!c.content_type.empty()) r.headers.Set("Content-Type", c.content_type);
    r.body = c.body;
    EXPECT_EQ(r.FormValue("timeout"), c.want);
    // Reading values never consumes the body.
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(RequestTest, UrlsForLogsLeaveTheTokenOut) {
  struct Case {
    std::string target;
    std::string url;
    std::string redacted;
  };
  // Parameter names are matched after decoding and without regard to case, so access%5Ftoken is
  // dropped too. When no parameter is left the question mark goes as well, giving "/a" and not
  // "/a?".
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", "/a/b"},
      {"/a?access_token=SECRET", "/a?access_token=SECRET", "/a"},
      {"/a?x=1&access_token=SECRET&y=2", "/a?x=1&access_token=SECRET&y=2", "/a?x=1&y=2"},
      {"/a?ACCESS_TOKEN=SECRET&access%5Ftoken=S2", "/a?ACCESS_TOKEN=SECRET&access%5Ftoken=S2", "/a"},
  };
  for (const Case& c : cases) {
    rest::Request r;
    r.method = "GET";
    r.target = c.target;
    EXPECT_EQ(r.URLText(), c.url);
    EXPECT_EQ(r.URLTextRedacted(), c.redacted);
    EXPECT_EQ(r.TargetRedacted(), c.redacted);
  }
}

TEST(RequestTest, PathIsDecoded) {
  rest::Request r;
  r.target = "/a%20b?q=1";
  EXPECT_EQ(r.Path(), "/a b");
  EXPECT_EQ(r.RawQuery(), "q=1");
}

TEST(HeadersTest, NamesIgnoreCase) {
  rest::Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  // Add keeps both values under one name, and Get returns the first.
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  h.Set("Content-TYPE", "c");
  // Set replaces every field of that name, whatever its case, so the two added above become one.
  EXPECT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Get("content-type"), "c");
  h.Del("Content-Type");
  EXPECT_FALSE(h.Has("content-type"));
}

}  // namespace
