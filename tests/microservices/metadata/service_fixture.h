// The service binary as a child process for whole-process tests, and the
// fixture that prepares its key files, certificates and settings against
// the rig (ZooKeeper over TLS, MariaDB, an own Kafka mock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/crypto_fixtures.h"
#include "support/http_client.h"
#include "support/kafka_mock.h"
#include "support/rig.h"

namespace servicetest {

// True when nothing listens on the loopback port.
bool PortFree(int port);
// A service token with the role, valid for an hour.
std::string Token(const std::string& role);
// A figure of /proc/PID/status ("Threads", "VmRSS" in KiB), or -1.
long ProcStatus(pid_t pid, const std::string& name);
// Raises this process's soft descriptor limit to the hard one (for the
// clients' connections; a service started afterwards inherits it).
void RaiseDescriptorLimit();

// One run of the service binary with its output captured.
class Service {
 public:
  // With out_fd, the service's standard output is that descriptor (its
  // standard error still the log file); the caller closes its copy.
  Service(const std::string& root, std::vector<std::string> env, int out_fd = -1);
  ~Service();  // kills it when still running
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  void Signal(int sig);
  // The exit status (also of an end that Running saw first), or -1 when it
  // did not end in time.
  int Wait(std::chrono::seconds limit);
  bool Running();
  std::string Log() const;
  // The log once it holds every one of texts, or as it is after `within`:
  // a line logged before a reply may reach the file after it (the log is
  // written by its own thread).
  std::string LogHolding(const std::vector<std::string>& texts,
                         std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;  // the exit status once exited_
  std::string log_path_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits until the API answers the health check.
  bool WaitServing(Service& s);
  // Replaces (or adds) one variable of the service's environment.
  void SetEnv(const std::string& name, const std::string& value);

  const testsupport::Rig* rig_ = nullptr;
  std::unique_ptr<testsupport::KafkaMock> kafka_;
  testsupport::TempDir tmp_;
  std::string root_;
  std::vector<std::string> env_;
  std::optional<std::string> old_level_;
};

}  // namespace servicetest
