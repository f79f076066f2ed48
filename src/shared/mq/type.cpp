/*
 * Carries out the sends and the shutdown of one librdkafka producer. A send attaches a heap-held
 * share of a Waiter to its message, queues it and sleeps; the poll thread serves the delivery
 * report, whose callback fills the Waiter and wakes the sender. Sends hold mu_ shared until their
 * wait ends, and closing takes it exclusively, so the producer cannot vanish under a sender. Start
 * has to succeed before a send is accepted; until then sends are answered as if the client were
 * closed. The public handle forwards to this client and turns an absent one into an error or, for
 * closing, a no-op.
 */
#include <chrono>
#include <exception>
#include <thread>

#include "shared/clog/clog.h"
#include "shared/mq/internal/client.h"
#include "shared/mq/mq.h"

namespace mq {
namespace detail {
namespace {

clog::LogFields Log() { return clog::LogFields{"MESSAGE QUEUE", "INIT", nullptr}; }

// The client ends every message within its delivery time-out (see init.cpp);
// this bound only guards against a report that never comes.
constexpr auto kReportWait = std::chrono::seconds(60);
constexpr int kCloseFlushMs = 10000;
// After Cancel: the purged messages' reports only.
constexpr int kCancelFlushMs = 500;
constexpr auto kCancelSlice = std::chrono::milliseconds(100);

}  // namespace

tazuerr::Err KafkaErr(RdKafka::ErrorCode code) {
  return tazuerr::Errorf("kafka: %s (code %d)", RdKafka::err2str(code), static_cast<int>(code));
}

void DeliveryReports::dr_cb(RdKafka::Message& m) {
  auto* ref = static_cast<std::shared_ptr<Waiter>*>(m.msg_opaque());
  if (ref == nullptr) return;
  // The report takes over the heap-held share and frees its holder, so the Waiter stays valid here
  // even if the sender has given up and dropped its own share.
  std::shared_ptr<Waiter> w = std::move(*ref);
  delete ref;
  {
    std::lock_guard lock(w->mu);
    w->err = m.err();
    w->delivery = Delivery{m.partition(), m.offset()};
    w->done = true;
  }
  w->cv.notify_all();
}

void ClientEvents::event_cb(RdKafka::Event& e) {
  try {
    switch (e.type()) {
      case RdKafka::Event::EVENT_ERROR:
        Log().Debugf("kafka client error: %s: %s\n", RdKafka::err2str(e.err()), e.str());
        break;
      case RdKafka::Event::EVENT_LOG: Log().Debugf("kafka client: %s %s\n", e.fac(), e.str()); break;
      default: break;
    }
  } catch (...) {
    // Called from the client's own threads: nothing may leave here.
  }
}

tazuerr::Err Client::Start(std::unique_ptr<RdKafka::Producer> p) {
  std::unique_lock lock(mu_);
  producer_ = std::move(p);
  try {
    // The thread reads producer_ without mu_: it was assigned before the thread began, and Close
    // resets it only after the join.
    poller_ = std::thread([this] {
      RdKafka::Producer* prod = producer_.get();  // stays until the join in Close
      while (!stop_.load(std::memory_order_acquire)) prod->poll(100);
    });
  } catch (const std::system_error& e) {
    // With closed_ set, later sends are refused and Close returns at once, with no thread to join.
    producer_.reset();
    closed_ = true;
    return tazuerr::Errorf("kafka: cannot start the poll thread: %s", e.what());
  }
  return nullptr;
}

Client::~Client() {
  if (tazuerr::Err err = Close()) {
    Log().Debugf("Kafka producer closed with an error, %v\n", err);
  }
}

tazuerr::Result<std::shared_ptr<Waiter>> Client::EnqueueLocked(const ProducerMessage& m) {
  auto w = std::make_shared<Waiter>();
  auto* ref = new std::shared_ptr<Waiter>(w);
  // An absent key or value passes a null pointer, an empty one a non-null pointer with length 0;
  // that difference is how Kafka tells null from empty.
  const char* key = m.Key ? m.Key->data() : nullptr;
  const size_t key_len = m.Key ? m.Key->size() : 0;
  char* value = m.Value ? const_cast<char*>(m.Value->data()) : nullptr;
  const size_t value_len = m.Value ? m.Value->size() : 0;
  const auto deadline = std::chrono::steady_clock::now() + kReportWait;
  for (;;) {
    // RK_MSG_COPY: the client copies the bytes before produce returns.
    RdKafka::ErrorCode rc = producer_->produce(m.Topic, m.Partition, RdKafka::Producer::RK_MSG_COPY, value, value_len,
                                               key, key_len, 0, ref);
    if (rc == RdKafka::ERR_NO_ERROR) return w;
    // Only a full queue is worth retrying, every 5 ms for up to 60 s, because the poll thread
    // makes room as it serves reports. Other refusals return at once.
    if (rc != RdKafka::ERR__QUEUE_FULL || std::chrono::steady_clock::now() >= deadline || Cancelled()) {
      delete ref;  // not queued: no report will free it
      if (rc == RdKafka::ERR__QUEUE_FULL && Cancelled()) return std::unexpected(tazuerr::Plain(kCancelledText));
      return std::unexpected(KafkaErr(rc));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

tazuerr::Result<Delivery> Client::Await(const std::shared_ptr<Waiter>& w) {
  std::unique_lock lock(w->mu);
  // Waits in short slices so that Cancel ends the wait; the report, when it
  // comes, frees its reference to the waiter by itself.
  const auto until = std::chrono::steady_clock::now() + kReportWait;
  while (!w->done) {
    if (Cancelled()) return std::unexpected(tazuerr::Plain(kCancelledText));
    // Normally out of reach: the configured message time-out is 4 * 10000 + 3 * 100 = 40300 ms, so
    // the client reports a failure well before 60 s.
    if (std::chrono::steady_clock::now() >= until) {
      return std::unexpected(tazuerr::Plain("kafka: no delivery report within 60s"));
    }
    w->cv.wait_for(lock, kCancelSlice, [&] { return w->done; });
  }
  if (w->err != RdKafka::ERR_NO_ERROR) return std::unexpected(KafkaErr(w->err));
  return w->delivery;
}

tazuerr::Result<Delivery> Client::Send(const ProducerMessage& m) {
  if (Cancelled()) return std::unexpected(tazuerr::Plain(kCancelledText));
  if (closing_.load(std::memory_order_acquire)) {
    return std::unexpected(tazuerr::Plain("Kafka producer is closed"));
  }
  std::shared_lock lock(mu_);
  // Checked again under the lock, since Close may have finished between the closing_ test and
  // here.
  if (closed_ || !producer_) return std::unexpected(tazuerr::Plain("Kafka producer is closed"));
  auto w = EnqueueLocked(m);
  if (!w) return std::unexpected(w.error());
  return Await(*w);
}

tazuerr::Err Client::SendAll(const std::vector<ProducerMessage>& ms) {
  if (closing_.load(std::memory_order_acquire)) return tazuerr::Plain("Kafka producer is closed");
  std::shared_lock lock(mu_);
  if (closed_ || !producer_) return tazuerr::Plain("Kafka producer is closed");
  std::vector<std::shared_ptr<Waiter>> waiters;
  tazuerr::Err first;
  // Queues everything before waiting, so the messages travel together. If the second of three is
  // refused, the third is never queued, the first is still awaited, and the second's error is
  // returned.
  for (const ProducerMessage& m : ms) {
    auto w = EnqueueLocked(m);
    if (!w) {
      first = w.error();
      break;
    }
    waiters.push_back(std::move(*w));
  }
  for (const auto& w : waiters) {
    auto r = Await(w);
    if (!r && !first) first = r.error();
  }
  return first;
}

tazuerr::Err Client::Close() {
  closing_.store(true, std::memory_order_release);
  std::unique_lock lock(mu_);  // waits for sends in flight
  // A second Close, including the destructor's after an explicit one, ends here without repeating
  // the first one's flush error.
  if (closed_) return nullptr;
  closed_ = true;
  tazuerr::Err err;
  if (producer_) {
    if (Cancelled()) {
      // Stopping: what is still queued or in flight is dropped, not waited
      // for (the broker may never answer).
      (void)producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      // Purged messages still produce reports, and serving them is what frees their Waiter shares.
      RdKafka::ErrorCode rc = producer_->flush(kCancelFlushMs);
      if (rc != RdKafka::ERR_NO_ERROR) err = KafkaErr(rc);
    } else {
      RdKafka::ErrorCode rc = producer_->flush(kCloseFlushMs);
      if (rc != RdKafka::ERR_NO_ERROR) err = KafkaErr(rc);
    }
  }
  // Stopped only after the flush, then joined before the reset, because the poll thread uses a raw
  // pointer to the producer. Its poll lasts at most about 100 ms when idle, which bounds the usual
  // join.
  stop_.store(true, std::memory_order_release);
  if (poller_.joinable()) poller_.join();
  producer_.reset();
  return err;
}

}  // namespace detail

tazuerr::Err Producer::Send(const Message& m) const {
  if (m.Topic.empty()) {
    detail::Log().Errorf("Invalid topic details\n");
    return tazuerr::New(tazuerr::ErrInvalidInput, "Invalid topic details");
  }
  ProducerMessage pm{m.Topic, m.Key, m.Value, kAnyPartition};
  if (!c_) {
    detail::Log().Errorf("Error while sending the message to topic since producer is nil %v\n", m.Topic);
    return tazuerr::Plain("Kafka producer is nil");
  }
  auto r = c_->Send(pm);
  if (!r) {
    detail::Log().Errorf("Error while sending the message to topic %v, %v\n", m.Topic, r.error());
    return r.error();
  }
  detail::Log().Debugf("Successfully sent message in topic %v, partition %v, offset: %v\n", m.Topic, r->Partition,
                       r->Offset);
  return nullptr;
}

tazuerr::Result<Delivery> Producer::SendMessage(const ProducerMessage& m) const {
  // Unlike Send, this and SendMessages log nothing and do not check the topic; the caller learns
  // of a failure from the result alone.
  if (!c_) return std::unexpected(tazuerr::Plain("Kafka producer is nil"));
  return c_->Send(m);
}

tazuerr::Err Producer::SendMessages(const std::vector<ProducerMessage>& ms) const {
  if (!c_) return tazuerr::Plain("Kafka producer is nil");
  return c_->SendAll(ms);
}

tazuerr::Err Producer::Close() const {
  if (!c_) return nullptr;
  return c_->Close();
}

}  // namespace mq
