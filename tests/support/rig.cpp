#include "support/rig.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#ifndef TAZU_DEFAULT_RIG_DIR
#define TAZU_DEFAULT_RIG_DIR ".rig"
#endif

namespace testsupport {

const Rig* Rig::Get() {
  static const Rig* rig = []() -> const Rig* {
    std::string path;
    if (const char* e = std::getenv("TAZU_RIG_ENV")) {
      path = e;
    } else if (const char* d = std::getenv("TAZU_RIG_DIR")) {
      path = std::string(d) + "/rig.env";
    } else {
      path = std::string(TAZU_DEFAULT_RIG_DIR) + "/rig.env";
    }
    std::ifstream in(path);
    if (!in) return nullptr;
    auto* r = new Rig();
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      r->values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }();
  return rig;
}

std::string Rig::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

int Rig::Port(const std::string& key) const { return std::atoi(Value(key).c_str()); }

std::string Rig::Pki(const std::string& file) const { return Value("TAZU_PKI") + "/" + file; }

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(t) + "_" +
         std::to_string(n++);
}

}  // namespace testsupport
