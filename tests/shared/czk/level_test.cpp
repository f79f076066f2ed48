#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "shared/clog/clog.h"
#include "shared/czk/czk.h"
#include "shared/czk/czk_fixture.h"

namespace {

using czktest::CzkTest;
using std::chrono::seconds;

// Takes texts off a channel on a thread of its own, so a test can wait for
// one with a limit and see whether any came.
class Reader {
 public:
  explicit Reader(std::shared_ptr<czk::LevelChannel> ch) : ch_(std::move(ch)) {
    thread_ = std::thread([this] {
      std::string level;
      while (ch_->Next(level)) {
        std::lock_guard<std::mutex> g(mu_);
        got_.push_back(level);
        cv_.notify_all();
      }
    });
  }
  ~Reader() {
    czk::detail::ResetForTesting();  // stops the channel, so the thread ends
    thread_.join();
  }
  // Waits until the text has arrived (true) or a generous while passed.
  bool WaitFor(const std::string& level) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, seconds(30), [&] { return std::find(got_.begin(), got_.end(), level) != got_.end(); });
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  std::shared_ptr<czk::LevelChannel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::thread thread_;
};

TEST_F(CzkTest, LevelChangeArrivesOnTheChannel) {
  auto w = czk::GetLogLevelW();
  ASSERT_TRUE(w) << tazuerr::Text(w.error());
  EXPECT_EQ(w->level, "error");
  Reader r(w->ch);
  ASSERT_EQ(czk::SetConfigParam("loglevel", "debug"), nullptr);
  EXPECT_TRUE(r.WaitFor("debug"));
  ASSERT_EQ(czk::SetConfigParam("loglevel", "Info"), nullptr);  // texts as stored
  EXPECT_TRUE(r.WaitFor("Info"));
  czk::detail::ResetForTesting();  // stops the channel: the reader ends
}

TEST_F(CzkTest, NothingArrivesOnceTheLevelNodeIsDeleted) {
  auto w = czk::GetLogLevelW();
  ASSERT_TRUE(w);
  Reader r(w->ch);
  ASSERT_EQ(super_->Delete(Config() + "/loglevel", -1), nullptr);
  // Let the task's re-read meet the missing node before it comes back.
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(super_->AddAuth("digest", user_ + ":" + password_), nullptr);
  ASSERT_TRUE(super_->Create(Config() + "/loglevel", "info", zk::kFlagPersistent, NodeACL()));
  ASSERT_EQ(czk::SetConfigParam("loglevel", "trace"), nullptr);
  // The watch task ended at the failed re-read; give a late text the chance
  // to show before looking.
  std::this_thread::sleep_for(seconds(2));
  czk::detail::ResetForTesting();
  EXPECT_TRUE(r.Got().empty()) << r.Got().front();
}

TEST_F(CzkTest, LevelWatchSurvivesAServerRestart) {
  std::string why;
  auto z = zktest::PrivateZk::Start(*rig_, "server", &why);
  ASSERT_TRUE(z) << why;
  ::setenv("ZK_URI", ("localhost:" + std::to_string(z->tls_port())).c_str(), 1);
  czk::detail::SetRootForTesting("/brenvale");
  auto w = czk::GetLogLevelW();
  ASSERT_TRUE(w) << tazuerr::Text(w.error());
  Reader r(w->ch);

  ASSERT_TRUE(z->Restart(&why)) << why;
  auto set = czktest::Eventually([] {
    tazuerr::Err err = czk::SetConfigParam("loglevel", "warning");
    return err == nullptr ? tazuerr::Result<bool>(true) : std::unexpected(err);
  });
  ASSERT_TRUE(set) << tazuerr::Text(set.error());
  EXPECT_TRUE(r.WaitFor("warning"));
  czk::detail::ResetForTesting();
}

TEST_F(CzkTest, LogLevelOfTheProcessFollowsTheNode) {
  std::vector<std::string> lines;
  std::mutex mu;
  clog::ResetForTesting();
  clog::SetSinkForTesting([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  // The first log call opens the connection and takes the node's level.
  clog::LogFields{"MDATA", "INIT", nullptr}.Errorf("first line");
  auto ex = super_->Exists(Config() + "/loglevel");
  ASSERT_TRUE(ex && ex->exists);
  EXPECT_EQ(clog::detail::current_level.load(), clog::kError);
  clog::LogFields{"MDATA", "INIT", nullptr}.Infof("not written");

  ASSERT_EQ(czk::SetConfigParam("loglevel", "info"), nullptr);
  for (int i = 0; i < 150 && clog::detail::current_level.load() != clog::kInfo; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(clog::detail::current_level.load(), clog::kInfo);
  clog::LogFields{"MDATA", "INIT", nullptr}.Infof("written");
  clog::SetSinkForTesting(nullptr);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first line"), std::string::npos);
  EXPECT_NE(lines[1].find("written"), std::string::npos);
}

}  // namespace
