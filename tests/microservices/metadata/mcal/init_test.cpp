#include <utility>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "mcal_fixture.h"

namespace {

using mcaltest::CalTest;
using mcaltest::LogCapture;
using mcaltest::NewID;

class Env {
 public:
  Env(const char* name, std::optional<std::string> v) : name_(name) {
    if (const char* o = std::getenv(name)) old_ = o;
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST_F(CalTest, StoreWorkerCountFromTheEnvironment) {
  cal_->Stop();
  struct Case {
    std::optional<std::string> value;
    int want;
  } cases[] = {{std::nullopt, 10}, {"4", 4}, {"x4", 10}, {"0", 10}, {"-1", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Env env("METADATA_THREADS", c.value);
    LogCapture log;
    auto cal = mcal::NewCAL();
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ((*cal)->StoreWorkers(), c.want);
    EXPECT_EQ(log.Find("debug", "cloudBrokers Pool Inited with workers=" + std::to_string(c.want) + "\\n").size(), 1u)
        << log.All();
    EXPECT_EQ((*cal)->CloudBrokers->Name(), "metadata");
    EXPECT_EQ((*cal)->EventWorkers->Name(), "Metadata Event");
    // The pool really runs the store tasks.
    calmsg::GetFileChunkInfoInput q;
    q.File.FileID = NewID();
    EXPECT_EQ(tazuerr::Text((*cal)->ProcessGetFileChunkInfo(cal::Context::Background(), q).Err).find(
                  "Fileid not found") != std::string::npos,
              true);
    (*cal)->Stop();
    EXPECT_EQ(log.Find("debug", "cloudBrokers Pool stopped").size(), 1u);
    (*cal)->Stop();  // a second stop does nothing more
    EXPECT_EQ(log.Find("debug", "cloudBrokers Pool stopped").size(), 1u);
    EXPECT_FALSE(mcal::detail::HasProducer());
  }
}

TEST_F(CalTest, StartsWithoutBrokersAndTheFirstEventOpensTheProducer) {
  cal_->Stop();
  std::unique_ptr<mcal::CAL> cal;
  {
    Env env("KAFKA_URI", "127.0.0.1:1");
    LogCapture log;
    auto c = mcal::NewCAL();  // three failed attempts
    ASSERT_TRUE(c.has_value());
    cal = std::move(*c);
    EXPECT_EQ(log.Find("error", "while initializing sync event producer \\n").size(), 1u) << log.All();
    EXPECT_FALSE(mcal::detail::HasProducer());
  }
  // Brokers reachable again: the next event opens one, keeps it and sends.
  calmsg::DeleteObjectInput d;
  d.FileId = NewID();
  d.UndoTx = true;
  ASSERT_EQ(cal->ProcessDeleteObject(cal::Context::Background(), d).Err, nullptr);
  EXPECT_EQ(EventsFor("file_id", d.FileId, 1).size(), 1u);
  EXPECT_TRUE(mcal::detail::HasProducer());
  cal->Stop();
  EXPECT_FALSE(mcal::detail::HasProducer());
}

}  // namespace
