// The diagnostics of one zk client (Options::diag), kept for a test's
// assertions. Any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zktest {

class DiagLines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    };
  }
  // Lines that contain part.
  int Count(std::string_view part) const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  std::string All() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zktest
