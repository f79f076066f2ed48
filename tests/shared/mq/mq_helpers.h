// Helpers of the producer tests: log capture, environment and working
// directory scopes, and a consumer that reads the mock cluster's topic.
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/clog/clog.h"
#include "support/rig.h"

namespace mqtest {

// Collects log lines for as long as it lives. The sink is process-wide, so only one capture can be
// active at a time, and the destructor clears the sink without putting an earlier one back. The
// mutex is needed because lines may arrive from other threads while a test counts them.
class LogCapture {
 public:
  LogCapture() {
    clog::ResetForTesting();
    clog::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Stores a copy, since the view need not stay valid after the call.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { clog::SetSinkForTesting(nullptr); }
  // Counts lines that contain part, not occurrences: a line that has it twice adds 1.
  int Count(const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the variable is changed, because setenv and unsetenv may invalidate the
    // pointer from getenv. If the variable was not set, old_ stays empty and the destructor unsets
    // it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~EnvScope() {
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

// A fresh temporary directory that is the working directory for one scope.
class TempCwd {
 public:
  TempCwd() {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / testsupport::UniqueName("mq-cwd");
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~TempCwd() {
    std::error_code ec;
    // Leaves the directory before deleting it. Both calls take an error code so that the
    // destructor cannot throw.
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path old_, dir_;
};

inline void CopyTo(const std::string& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// has_key tells a message without a key from one whose key is the empty string; key is empty in
// both cases.
struct Consumed {
  std::string value;
  bool has_key = false;
  std::string key;
  int32_t partition = -1;
  int64_t offset = -1;
};

// Reads partition 0 of the topic from the start until n messages came or
// 20 s passed.
inline std::vector<Consumed> ReadTopic(const std::string& bootstrap, const std::string& topic, size_t n) {
  std::vector<Consumed> out;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  // A group name of its own, with commits off, keeps one read from affecting the next.
  conf->set("group.id", testsupport::UniqueName("mq-test"), err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) {
    ADD_FAILURE() << "consumer: " << err;
    return out;
  }
  std::vector<RdKafka::TopicPartition*> parts = {
      RdKafka::TopicPartition::create(topic, 0, RdKafka::Topic::OFFSET_BEGINNING)};
  // Assigning the partition directly avoids waiting for a group to form, and the explicit offset
  // includes messages sent before the consumer existed.
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(c->consume(200));
    // Timeouts and errors are both skipped and retried, so a failure shows up only as fewer than n
    // messages at the deadline. Callers therefore check the size.
    if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
    Consumed x;
    x.value.assign(static_cast<const char*>(m->payload()), m->len());
    // The pointer is null when the message has no key.
    if (const std::string* k = m->key()) {
      x.has_key = true;
      x.key = *k;
    }
    x.partition = m->partition();
    x.offset = m->offset();
    out.push_back(std::move(x));
  }
  c->close();
  return out;
}

}  // namespace mqtest
