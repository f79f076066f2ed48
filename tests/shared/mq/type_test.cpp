/*
 * Covers an open producer from sending to closing: keys and values arriving intact, delivery
 * reports under concurrent use, and failures once the brokers die, freeze or the producer is
 * closed. The fixture opens a producer on its own mock cluster for each test, so offsets start at
 * 0 and can be predicted. What the producer reports is checked against what ReadTopic reads back
 * from the cluster. The cancel state is shared by the whole process and must be reset by the test
 * that sets it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mq_helpers.h"
#include "shared/mq/mq.h"
#include "support/kafka_mock.h"

namespace {

using mqtest::EnvScope;
using mqtest::LogCapture;

constexpr const char kTopic[] = "ReportingEvents";

// A producer on a fresh mock cluster, opened from the environment.
class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mock_.ok());
    // These scopes end with SetUp, so the address and mode are available only while the producer
    // opens.
    EnvScope uri("KAFKA_URI", mock_.bootstrap());
    EnvScope mode("KAFKA_SECURE_MODE", "no");
    auto p = mq::NewProducer();
    ASSERT_TRUE(p.has_value()) << tazuerr::Text(p.error());
    p_ = *p;
  }
  // Some tests close the producer themselves, so this also relies on a second Close returning no
  // error.
  void TearDown() override { EXPECT_EQ(p_.Close(), nullptr); }

  // Members are built before SetUp runs, so the store is already out of reach when the producer
  // opens.
  EnvScope zk_{"ZK_URI", std::nullopt};
  testsupport::KafkaMock mock_;
  mq::Producer p_;
};

TEST_F(ProducerTest, SentMessageIsReadBackIntactWithoutKey) {
  LogCapture log;
  const std::string json =
      R"({"fileid":"0b8e7c1e-3d6a-4f0e-9a51-7c2f4d1e9b20","name":"r\u00e9sum\u00e9 <1>&2","size":4294967297})";
  mq::Message m;
  m.Topic = kTopic;
  m.Value = json;
  ASSERT_EQ(p_.Send(m), nullptr);
  EXPECT_EQ(log.Count("Successfully sent message in topic ReportingEvents, partition 0, offset: 0"), 1);

  auto got = mqtest::ReadTopic(mock_.bootstrap(), kTopic, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, json);
  EXPECT_FALSE(got[0].has_key);
  EXPECT_EQ(got[0].offset, 0);
}

TEST_F(ProducerTest, PresentEmptyKeyStaysEmptyKey) {
  mq::Message m;
  m.Topic = kTopic;
  // Key is optional: assigning an empty string makes it present, which must not turn into a
  // message without a key.
  m.Key = std::string();
  m.Value = std::string("{}");
  ASSERT_EQ(p_.Send(m), nullptr);
  auto got = mqtest::ReadTopic(mock_.bootstrap(), kTopic, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].has_key);
  EXPECT_EQ(got[0].key, "");
}

TEST_F(ProducerTest, SendMessageReturnsPartitionAndOffset) {
  for (int64_t want = 0; want < 3; ++want) {
    auto d = p_.SendMessage(mq::ProducerMessage{kTopic, std::nullopt, std::string("x"), 0});
    ASSERT_TRUE(d.has_value()) << tazuerr::Text(d.error());
    EXPECT_EQ(d->Partition, 0);
    EXPECT_EQ(d->Offset, want);
  }
  // Five more messages follow the three above, which gives the 8 that are read back.
  std::vector<mq::ProducerMessage> batch(5, mq::ProducerMessage{kTopic, std::nullopt, std::string("y")});
  EXPECT_EQ(p_.SendMessages(batch), nullptr);
  EXPECT_EQ(mqtest::ReadTopic(mock_.bootstrap(), kTopic, 8).size(), 8u);
}

TEST_F(ProducerTest, ConcurrentSendsEachGetTheirOwnReport) {
  std::vector<std::thread> ts;
  // One slot for each of the 160 sends. A thread writes only its own range, for example t=2 and
  // i=3 go to slot 43, so no lock is needed.
  std::vector<int64_t> offsets(8 * 20, -1);
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto d = p_.SendMessage(mq::ProducerMessage{kTopic, std::nullopt, std::to_string(t * 20 + i)});
        if (d) offsets[t * 20 + i] = d->Offset;
      }
    });
  }
  for (auto& t : ts) t.join();
  std::sort(offsets.begin(), offsets.end());
  // After sorting, slot i must hold offset i. A failed send would leave a -1 at the front, and a
  // report given to two senders would show as a duplicate followed by a gap.
  for (size_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(offsets[i], static_cast<int64_t>(i));
}

TEST_F(ProducerTest, SendFailsWhenTheBrokersGoAway) {
  mock_.Kill();
  LogCapture log;
  mq::Message m;
  m.Topic = kTopic;
  m.Value = std::string("{}");
  tazuerr::Err err = p_.Send(m);
  ASSERT_NE(err, nullptr);
  // The text after "kafka: " depends on the cause, so only the fixed start of the line is matched.
  EXPECT_EQ(log.Count("Error while sending the message to topic ReportingEvents, kafka: "), 1) << log.All();
}

TEST_F(ProducerTest, SendAfterCloseFails) {
  ASSERT_EQ(p_.Close(), nullptr);
  mq::Message m;
  m.Topic = kTopic;
  EXPECT_NE(p_.Send(m), nullptr);
}

TEST_F(ProducerTest, CloseWhileSendingEndsCleanly) {
  std::atomic<int> sent{0}, refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      mq::Message m;
      m.Topic = kTopic;
      m.Value = std::string("{}");
      // Keep sending until the sends see the close.
      while (p_.Send(m) == nullptr) ++sent;
      ++refused;
    });
  }
  while (sent.load() < 20) std::this_thread::yield();
  // Refuses new sends at once, waits for those in flight: a steady stream
  // of sends must not keep it waiting.
  EXPECT_EQ(p_.Close(), nullptr);
  for (auto& t : ts) t.join();
  // Each thread leaves its loop through exactly one refused send, so 4 means that all of them saw
  // the close.
  EXPECT_EQ(refused.load(), 4);
  // A send that returned success must be in the topic. ReadTopic stops at the number asked for, so
  // this finds lost messages but not extra ones.
  EXPECT_EQ(mqtest::ReadTopic(mock_.bootstrap(), kTopic, sent.load()).size(), static_cast<size_t>(sent.load()));
}

TEST(AbsentProducerTest, TopicIsCheckedBeforeTheProducer) {
  LogCapture log;
  mq::Producer absent;
  // Both the topic and the producer are missing here; the error must be the one about the topic.
  tazuerr::Err err = absent.Send(mq::Message{});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(tazuerr::CodeOf(err), tazuerr::ErrorCodeT(tazuerr::ErrInvalidInput));
  EXPECT_EQ(tazuerr::AsError(err)->Message(), "Invalid topic details");
  EXPECT_EQ(log.Count("Invalid topic details"), 1);

  mq::Message m;
  m.Topic = kTopic;
  err = absent.Send(m);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Kafka producer is nil");
  // This is a plain error without a code, unlike the topic error above, so callers can tell them
  // apart only by text.
  EXPECT_EQ(tazuerr::AsError(err), nullptr);
  EXPECT_EQ(log.Count("Error while sending the message to topic since producer is nil ReportingEvents"), 1);
  EXPECT_EQ(absent.Close(), nullptr);
}

// Cancel ends the sends waiting on a broker that no longer answers (frozen:
// its connections stay open) at once, and Close then drops what is queued
// instead of waiting for it.
TEST_F(ProducerTest, CancelEndsSendsOnAFrozenBrokerAndCloseDropsTheRest) {
  mock_.Freeze();
  std::vector<std::thread> ts;
  std::atomic<int> cancelled{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      mq::Message m;
      m.Topic = kTopic;
      m.Value = std::string("{}");
      tazuerr::Err e = p_.Send(m);
      if (tazuerr::Text(e) == mq::kCancelledText) ++cancelled;
    });
  }
  // Gives the four sends time to reach the frozen broker, so that Cancel meets sends that are
  // really waiting.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  mq::Cancel();
  for (auto& t : ts) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(cancelled.load(), 4);
  mq::Message m;
  m.Topic = kTopic;
  // The cancel also applies to sends that start after it, until it is reset.
  EXPECT_EQ(tazuerr::Text(p_.Send(m)), mq::kCancelledText);
  const auto c0 = std::chrono::steady_clock::now();
  (void)p_.Close();  // the purged messages' result does not matter here
  EXPECT_LT(std::chrono::steady_clock::now() - c0, std::chrono::seconds(3));
  // TearDown closes the producer again and the mock is destroyed after that, so the broker is made
  // to answer first.
  mock_.Thaw();
  mq::detail::ResetCancelForTesting();
}

}  // namespace
