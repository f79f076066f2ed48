// mq: the synchronous Kafka producer of the service. NewProducer reads the
// broker list and the TLS switch (configuration store, else environment),
// opens one librdkafka producer and proves that a broker answers; Send
// publishes one message and waits for its delivery report. The Producer owns
// the client and its poll thread. Every log line carries the module tag
// "MESSAGE QUEUE" and the operation tag "INIT".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/tazuerr/tazuerr.h"

namespace mq {

// One message for Send. An absent Key or Value is sent as null; a present but
// empty one as empty bytes. Offset is not used by Send.
struct Message {
  std::optional<std::string> Key;    // bytes
  std::optional<std::string> Value;  // bytes
  std::string Topic;
  int64_t Offset = 0;
};

inline constexpr int32_t kAnyPartition = -1;

// A message as the client sends it: Partition kAnyPartition leaves the choice
// to the partitioner (hash of the key, random without key).
struct ProducerMessage {
  std::string Topic;
  std::optional<std::string> Key;
  std::optional<std::string> Value;
  int32_t Partition = kAnyPartition;
};

// Where a delivered message landed.
struct Delivery {
  int32_t Partition = -1;
  int64_t Offset = -1;
};

namespace detail {
class Client;
// Undoes Cancel (tests only).
void ResetCancelForTesting();
}// namespace detail

// A handle on one producer; copies share it. A default-made handle is absent
// (no client). Every method may be called from any thread at once; each send
// waits only for its own delivery report.
class Producer {
 public:
  Producer() = default;
  explicit Producer(std::shared_ptr<detail::Client> c) : c_(std::move(c)) {}

  bool Connected() const { return c_ != nullptr; }

  // Sends m to its topic (partition chosen by the client) and waits for the
  // broker's acknowledgement. Empty topic: ErrInvalidInput "Invalid topic
  // details" (checked first); absent producer: plain "Kafka producer is nil";
  // otherwise the client's failure.
  [[nodiscard]] tazuerr::Err Send(const Message& m) const;

  // Sends one client message and waits for it: its partition and offset.
  [[nodiscard]] tazuerr::Result<Delivery> SendMessage(const ProducerMessage& m) const;
  // Sends all, waits for all; the first failure, if any.
  [[nodiscard]] tazuerr::Err SendMessages(const std::vector<ProducerMessage>& ms) const;

  // Delivers what is queued (waiting for sends in flight), then closes the
  // client for every copy of this handle; later sends fail. A second Close
  // and Close on an absent producer return no error.
  [[nodiscard]] tazuerr::Err Close() const;

 private:
  std::shared_ptr<detail::Client> c_;
};

// Opens a connected producer: reads the configuration afresh (nothing is
// cached), makes up to 3 attempts with a 3 s wait after each failed one.
// Blocks the calling thread; a failed open costs at least 9 s (unless
// Cancel is called meanwhile).
[[nodiscard]] tazuerr::Result<Producer> NewProducer();

// The error of opens and sends ended by Cancel.
inline constexpr char kCancelledText[] = "kafka: cancelled, the service is stopping";

// For the stop sequence, so that no Kafka wait holds it up: every producer
// open in progress ends within about half a second, every send waiting for
// its delivery report within a tenth of a second, and later opens and sends
// fail at once, all with kCancelledText; Close then drops what is still
// queued instead of waiting for it. Any thread, any number of times; it
// holds for the rest of the process.
void Cancel();
// True once Cancel was called.
bool Cancelled();

}  // namespace mq
