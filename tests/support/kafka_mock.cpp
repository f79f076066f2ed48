#include "support/kafka_mock.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <librdkafka/rdkafka.h>

#include "support/rig.h"

namespace testsupport {

KafkaMock::KafkaMock(int brokers) {
  file_ = "/tmp/" + UniqueName("kafka-mock") + ".bootstrap";
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test even when the test dies without its destructors
    // (a sanitizer report): an orphan would hold ctest's output pipe open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string n = std::to_string(brokers);
    execl(TAZU_KAFKA_MOCK_BIN, "kafka-mock", file_.c_str(), n.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file_);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) {
      bootstrap_ = line;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

long KafkaMock::Messages(const std::string& topic) const {
  if (bootstrap_.empty()) return -1;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err) != RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    return -1;
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);  // owns conf from here
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return -1;
  }
  int64_t low = 0, high = 0;
  const rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk, topic.c_str(), 0, &low, &high, 5000);
  rd_kafka_destroy(rk);
  return e == RD_KAFKA_RESP_ERR_NO_ERROR ? static_cast<long>(high) : -1;
}

void KafkaMock::Freeze() {
  if (StopProcess(pid_)) frozen_ = true;
}

void KafkaMock::Thaw() {
  if (pid_ > 0 && kill(pid_, SIGCONT) == 0) frozen_ = false;
}

void KafkaMock::Kill() {
  if (pid_ > 0) {
    if (frozen_) Thaw();  // a stopped process would hold the signal
    kill(pid_, SIGTERM);
    // The tool ends on SIGTERM once its main thread sees it; when another of
    // its threads took the signal it may not, so it gets SIGKILL after 2 s.
    int status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
}

KafkaMock::~KafkaMock() {
  Kill();
  unlink(file_.c_str());
}

}  // namespace testsupport
