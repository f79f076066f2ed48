// An in-process response writer and log capture for the rest tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/api/rest/rest.h"
#include "shared/clog/clog.h"

namespace resttest {

// Status 0 means that nothing has been sent yet, so a test can tell a silent handler from one that
// replied.
class Recorder final : public rest::ResponseWriter {
 public:
  rest::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    ++write_header_calls;
    // The first status wins: WriteHeader(404) and then WriteHeader(200) leave 404, with
    // write_header_calls at 2.
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    // A body written before any status implies 200, without counting as a WriteHeader call.
    if (status == 0) status = 200;
    body.append(d);
  }
  void Abort() override { aborted = true; }

  rest::Headers headers;
  int status = 0;
  int write_header_calls = 0;
  std::string body;
  bool aborted = false;
};

// Collects the log lines written while it lives, at level debug.
class LogCapture {
 public:
  LogCapture() {
    clog::ResetForTesting();
    (void)clog::ClogInit(clog::Logger{nullptr, "debug", ""});
    // The sink holds this object's address, so the destructor must unset it before lines_ goes.
    clog::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { clog::SetSinkForTesting(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool Any(std::string_view part) const {
    // Searches a copy: Lines takes mu_ itself, so it must not be held here.
    auto ls = Lines();
    return std::any_of(ls.begin(), ls.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace resttest
