// The diagnostics handler in process: its pages, the process figures, and a
// CPU profile cut short by CutProfiles (as the stop sequence does).
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "microservices/metadata/profiling.h"

namespace {

class Recorder : public rest::ResponseWriter {
 public:
  rest::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status wins, and a body written without one implies 200, as on a real HTTP
    // response.
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
  }
  void Abort() override {}
  rest::Headers headers;
  int status = 0;
  std::string body;
};

// The handler runs on the calling thread and Get returns once it is done, so a long profile has to
// be requested from another thread.
Recorder Get(const std::string& target) {
  rest::Request r;
  r.method = "GET";
  r.target = target;
  Recorder w;
  metadata::ProfilingHandler()(w, r);
  return w;
}

TEST(Profiling, PagesAndStatuses) {
  // 0 and 301 lie just outside the accepted seconds; 300 is used as a valid length further down.
  const std::map<std::string, int> want = {
      {"/debug/pprof/", 200},
      {"/debug/pprof/cmdline", 200},
      {"/debug/vars", 200},
      {"/debug/pprof/profile?seconds=0", 400},
      {"/debug/pprof/profile?seconds=301", 400},
      {"/nothing", 404},
  };
  for (const auto& [target, status] : want) EXPECT_EQ(Get(target).status, status) << target;
}

TEST(Profiling, FiguresAreThisProcess) {
  // With exceptions turned off, bad JSON yields a discarded value, which the is_object check then
  // catches.
  nlohmann::json j = nlohmann::json::parse(metadata::ProcessFiguresJSON(), nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.value("pid", 0), getpid());
  EXPECT_GE(j.value("threads", 0), 1);
  EXPECT_GT(j.value("rss_bytes", 0LL), 0);
  // Standard input, output and error already make three; the default of -1 fails when the field is
  // absent.
  EXPECT_GE(j.value("open_fds", -1), 3);
}

#ifdef TAZU_HAVE_PROFILER
TEST(Profiling, CutEndsAProfileInProgress) {
  auto f = std::async(std::launch::async, [] { return Get("/debug/pprof/profile?seconds=300"); });
  // Polls for up to 10 seconds, since the profile starts on the other thread.
  for (int i = 0; i < 1000 && !metadata::ProfileRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(metadata::ProfileRunning());
  // A second one is refused while the first runs.
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=1").status, 409);
  metadata::CutProfiles();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Recorder w = f.get();
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.body.empty());
  // The cut outlasts the profile it ended: a new request now gets 503, not the 409 of a busy
  // profiler.
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=1").status, 503);
}
#endif

}  // namespace
