// Runs the kafka-mock tool for the life of the object: a librdkafka mock
// cluster in a child process with the topic "ReportingEvents".
#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

class KafkaMock {
 public:
  // Starts the tool and waits (up to 10 s) for its bootstrap list.
  explicit KafkaMock(int brokers = 1);
  ~KafkaMock();  // kills the tool
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  bool ok() const { return !bootstrap_.empty(); }
  // "127.0.0.1:port[,...]"
  const std::string& bootstrap() const { return bootstrap_; }
  // The messages the cluster holds on partition 0 of the topic (its high
  // watermark), or -1 when it does not answer within 5 s.
  long Messages(const std::string& topic = "ReportingEvents") const;
  // Stops the cluster now (brokers go away).
  void Kill();
  // Freezes the cluster (SIGSTOP): connections stay open, nothing answers.
  // Thaw (SIGCONT) lets it go on.
  void Freeze();
  void Thaw();

 private:
  pid_t pid_ = -1;
  bool frozen_ = false;
  std::string file_;
  std::string bootstrap_;
};

}  // namespace testsupport
