// Helpers of the tests that run several instances of the service at once
// (instances_test, cluster_test, cluster_store_test): waiting for a fleet, stopping it, the
// schema as mariadb-dump writes it and a report of the exits.
#pragma once

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "microservices/metadata/service_fixture.h"

namespace servicetest {

// Rounds of starts side by side; TAZU_START_ROUNDS raises them for figures.
inline int Rounds(int fallback) {
  const char* v = std::getenv("TAZU_START_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The ports a fleet's namespaces relay: the given ones and the Kafka mock's.
inline std::vector<int> WithKafkaPorts(std::vector<int> ports, const std::string& bootstrap) {
  std::stringstream kafka(bootstrap);
  for (std::string b; std::getline(kafka, b, ',');) ports.push_back(std::stoi(b.substr(b.rfind(':') + 1)));
  return ports;
}

// An instance's own root below root: a copy of the test's keys and working
// directory, in root/instanceI.
inline std::string InstanceRoot(const std::string& root, int i) {
  namespace fs = std::filesystem;
  const std::string r = root + "/instance" + std::to_string(i);
  fs::create_directories(r);
  fs::copy(root + "/keys", r + "/keys", fs::copy_options::recursive);
  fs::copy(root + "/work", r + "/work", fs::copy_options::recursive);
  return r;
}

// Waits (at most 120 s) until each instance serves or has ended; during runs
// between the polls and stops the wait when it returns false. Then stops
// them with SIGTERM (60 s each; one that ignores it counts as -1). Each
// instance's exit status; their logs go to logs.
inline std::vector<int> WaitThenStop(std::vector<std::unique_ptr<Service>>& s, const std::function<bool(int)>& serving,
                                     std::vector<std::string>& logs, const std::function<bool()>& during = nullptr) {
  using namespace std::chrono_literals;
  const int n = static_cast<int>(s.size());
  std::vector<bool> done(n, false);
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (int left = n; left > 0 && std::chrono::steady_clock::now() < until;) {
    if (during && !during()) break;
    for (int i = 0; i < n; ++i) {
      if (done[i] || !(serving(i) || !s[i]->Running())) continue;
      done[i] = true;
      --left;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::vector<int> exits(n);
  logs.assign(n, "");
  for (int i = 0; i < n; ++i) s[i]->Signal(SIGTERM);
  for (int i = 0; i < n; ++i) {
    exits[i] = s[i]->Wait(60s);
    logs[i] = s[i]->Log();
  }
  return exits;
}

// The database's schema as mariadb-dump writes it over the root socket,
// without the counters; file holds the dump.
inline std::string DumpSchema(const std::string& socket, const std::string& file) {
  const std::string cmd = "timeout -s KILL 60 mariadb-dump --no-defaults -uroot --socket=" + socket +
                          " --no-data --skip-comments --skip-dump-date ORVEXCore >" + file + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return "mariadb-dump failed";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (size_t at = text.find(" AUTO_INCREMENT="); at != std::string::npos; at = text.find(" AUTO_INCREMENT=", at)) {
    size_t end = at + 16;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.erase(at, end - at);
  }
  return text;
}

// Each instance's exit, with the end of the log of those that did not end
// with 0.
inline std::string FleetReport(const std::vector<int>& exits, const std::vector<std::string>& logs) {
  std::string out;
  for (size_t i = 0; i < exits.size(); ++i) {
    out += "instance " + std::to_string(i) + " exit " + std::to_string(exits[i]) + "\n";
    if (exits[i] != 0) out += logs[i].substr(logs[i].size() > 4000 ? logs[i].size() - 4000 : 0) + "\n";
  }
  return out;
}

}  // namespace servicetest
