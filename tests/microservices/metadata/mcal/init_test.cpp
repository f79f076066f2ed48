#include <utility>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcal_fixture.h"
#include "shared/sqldb/sqldb.h"

namespace {

using mcaltest::CalTest;
using mcaltest::Env;
using mcaltest::LogCapture;
using mcaltest::NewID;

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
    EXPECT_EQ(
        tazuerr::Text((*cal)->ProcessGetFileChunkInfo(cal::Context::Background(), q).Err).find("Fileid not found") !=
            std::string::npos,
        true);
    (*cal)->Stop();
    EXPECT_EQ(log.Find("debug", "cloudBrokers Pool stopped").size(), 1u);
    (*cal)->Stop();  // a second stop does nothing more
    EXPECT_EQ(log.Find("debug", "cloudBrokers Pool stopped").size(), 1u);
    EXPECT_FALSE(mcal::detail::HasProducer());
  }
}

TEST_F(CalTest, StorePlacesBeyondTheIdleCapKeepTheirConnections) {
  cal_->Stop();
  constexpr int kPlaces = 24, kEach = 150;
  Env env("METADATA_THREADS", std::to_string(kPlaces));
  auto cal = mcal::NewCAL();
  ASSERT_TRUE(cal.has_value());
  // Connections this process opened: the server's own count would take in
  // the other tests that share it.
  auto connectionsOpened = [] { return sqldb::ConnectionsOpened(); };
  calmsg::GetFileChunkInfoInput q;
  q.File.FileID = NewID();
  const int64_t before = connectionsOpened();
  std::vector<std::thread> callers;
  for (int c = 0; c < kPlaces; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) (void)(*cal)->ProcessGetFileChunkInfo(cal::Context::Background(), q);
    });
  }
  for (auto& t : callers) t.join();
  const int64_t opened = connectionsOpened() - before;
  (*cal)->Stop();
  // At most one new connection per place beyond those already idle; with the
  // store's cap of 10 alone, every release beyond 10 closed one.
  EXPECT_LE(opened, kPlaces) << "connections opened by " << kPlaces * kEach << " store tasks on " << kPlaces
                             << " places";
}

TEST_F(CalTest, EventWorkersBesideTheStorePlacesKeepTheirConnections) {
  cal_->Stop();
  constexpr int kEach = 150;
  Env env("METADATA_THREADS", std::nullopt);  // the default places
  auto cal = mcal::NewCAL();
  ASSERT_TRUE(cal.has_value());
  const int places = (*cal)->StoreWorkers();
  calmsg::GetFileChunkInfoInput q;
  q.File.FileID = NewID();
  const std::string file = NewID();
  const auto load = [&] {
    std::vector<std::thread> callers;
    for (int c = 0; c < places; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) (void)(*cal)->ProcessGetFileChunkInfo(cal::Context::Background(), q);
      });
    }
    // What each event worker leases beside them: the event's reads.
    for (int c = 0; c < mcal::kEventWorkers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) (void)db::Instance()->RetrieveFileTimestamp(file);
      });
    }
    for (auto& t : callers) t.join();
  };
  // Every thread's connection made once (twice over, so that the peak of
  // leases at once has been reached).
  load();
  load();
  const int64_t before = sqldb::ConnectionsOpened();
  load();
  const int64_t opened = sqldb::ConnectionsOpened() - before;
  (*cal)->Stop();
  // A steady load opens nothing more; with the floor at the store places
  // alone, releases beyond it closed connections the next lease opened again.
  EXPECT_EQ(opened, 0) << "connections opened by " << (places + mcal::kEventWorkers) * kEach << " leases on " << places
                       << " places and " << mcal::kEventWorkers << " event workers";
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
