// The librdkafka producer behind mq::Producer, with its poll thread and the
// delivery reports that wake each waiting send.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "shared/mq/mq.h"
#include "shared/tazuerr/tazuerr.h"

namespace mq::detail {

// One send's delivery report. Shared by the sender and (through the message
// opaque, a heap shared_ptr the report frees) the poll thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                   // guarded by mu
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;      // guarded by mu
  Delivery delivery;                                   // guarded by mu
};

class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override;
};

// librdkafka's own log lines and errors go to the facade at debug level.
class ClientEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override;
};

// The error value of a client failure: the client's text and code.
[[nodiscard]] tazuerr::Err KafkaErr(RdKafka::ErrorCode code);

class Client {
 public:
  Client() = default;
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The callbacks the configuration must carry; they live as long as this.
  DeliveryReports* dr() { return &dr_; }
  ClientEvents* events() { return &events_; }

  // Takes the created producer and starts the poll thread.
  [[nodiscard]] tazuerr::Err Start(std::unique_ptr<RdKafka::Producer> p);

  [[nodiscard]] tazuerr::Result<Delivery> Send(const ProducerMessage& m);
  [[nodiscard]] tazuerr::Err SendAll(const std::vector<ProducerMessage>& ms);
  [[nodiscard]] tazuerr::Err Close();

 private:
  // REQUIRES: mu_ held shared and not closed_.
  [[nodiscard]] tazuerr::Result<std::shared_ptr<Waiter>> EnqueueLocked(const ProducerMessage& m);
  [[nodiscard]] tazuerr::Result<Delivery> Await(const std::shared_ptr<Waiter>& w);

  DeliveryReports dr_;
  ClientEvents events_;
  std::shared_mutex mu_;                       // sends share it; Close takes it alone
  bool closed_ = false;                        // guarded by mu_
  // Set first by Close so that new sends stop taking mu_: a steady stream of
  // shared holders would otherwise keep Close waiting for ever.
  std::atomic<bool> closing_{false};
  std::unique_ptr<RdKafka::Producer> producer_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread poller_;  // owned; joined by Close
};

}  // namespace mq::detail
