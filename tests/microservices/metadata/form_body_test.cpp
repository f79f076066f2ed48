// Form bodies over real HTTP, without a token: every route reads the
// request value "timeout" (and, with no Authorization header, the
// "access_token") from a url-encoded or multipart body before any check.
// What that costs the process must stay in proportion to the body.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "microservices/metadata/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using servicetest::ProcStatus;
using servicetest::Service;
using servicetest::ServiceTest;

constexpr char kGet[] = "/api/v1/objects/get_metadata";

std::string Post(const std::string& content_type, const std::string& body) {
  return std::string("POST ") + kGet +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A url-encoded body of 16 MiB: the peak resident size of the process grows
// by about the body (it is read into memory), not by a multiple of it (seen
// before: 33 times the body, whole pairs held as strings). The same body
// typed as JSON is the control.
TEST_F(ServiceTest, AUrlEncodedBodyCostsAboutItsSize) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  constexpr size_t kBody = size_t{16} << 20;
  std::string body;
  body.reserve(kBody);
  while (body.size() + 4 <= kBody) body += "a=1&";
  body += "x=1";
  struct Case {
    const char* content_type;
  };
  const Case cases[] = {{"application/json"}, {"application/x-www-form-urlencoded"}};
  for (const Case& c : cases) {
    const long before = ProcStatus(s.Pid(), "VmHWM");
    const auto start = std::chrono::steady_clock::now();
    const auto r = testsupport::SendRaw(8080, Post(c.content_type, body), 120000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = ProcStatus(s.Pid(), "VmHWM");
    const double ratio = static_cast<double>(after - before) * 1024.0 / static_cast<double>(body.size());
    std::printf("figures: %s body of %zu bytes: status %d in %.2f s, peak RSS %ld -> %ld KiB (%.2fx the body)\n",
                c.content_type, body.size(), r.status, took, before, after, ratio);
    EXPECT_EQ(r.status, 401) << c.content_type;
    EXPECT_LT(ratio, 3.0) << c.content_type;
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

// Multipart bodies of 4 MiB whose boundary is made of dashes, in runs of
// dashes one shorter than the delimiter, each ended by an "x": a search
// that compares the delimiter anew at each dash costs half the run's length
// squared per run. A boundary longer than the 70 characters allowed is refused
// (seen before: a 60,000-byte one held an I/O thread for seconds); one of
// 70 is searched in linear time. Health checks are answered meanwhile.
TEST_F(ServiceTest, MultipartBoundariesAreBoundedAndSearchedInLinearTime) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  constexpr size_t kBody = size_t{4} << 20;
  struct Case {
    const char* name;
    size_t boundary;
    int status;
  };
  const Case cases[] = {
      {"60000-byte boundary", 60000, 400},
      {"71-byte boundary", 71, 400},
      {"empty boundary", 0, 400},
      {"70-byte boundary", 70, 401},
  };
  for (const Case& c : cases) {
    const std::string boundary(c.boundary, '-');
    const std::string run = std::string(c.boundary + 1, '-') + "x";
    std::string body;
    body.reserve(kBody + run.size());
    while (body.size() < kBody) body += run;
    std::atomic<bool> done{false};
    int alive = 0, checks = 0;
    std::thread health([&] {
      while (!done.load()) {
        ++checks;
        if (testsupport::Send(8080, "POST", "/api/v1/metadata/isalive", "", "").status == 200) ++alive;
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = testsupport::SendRaw(8080, Post("multipart/form-data; boundary=" + boundary, body), 120000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    health.join();
    std::printf("figures: %s, body of %zu bytes: status %d in %.2f s; %d of %d health checks answered meanwhile\n",
                c.name, body.size(), r.status, took, alive, checks);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 400);
    EXPECT_EQ(alive, checks) << c.name;
    // Seen before: 2.9 s for the 60000-byte boundary; after, 10 ms or less
    // for each.
    EXPECT_LT(took, 1.0) << c.name;
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log().substr(0, 4000);
}

}  // namespace
