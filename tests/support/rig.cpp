/*
 * Gives tests their settings and the means to run and probe servers on the loopback address.
 * Settings are KEY=value lines read into a map; Get() keeps one load for the whole process, while
 * Load() gives the caller a copy of its own. WriteDbRigEnv writes the same format back, so a test
 * can point the settings path at a different database. The process helpers work on plain pids, and
 * SQL goes through the mariadb command-line client rather than a linked library.
 */
#include "support/rig.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAZU_DEFAULT_RIG_DIR
#define TAZU_DEFAULT_RIG_DIR ".rig"
#endif

namespace testsupport {

std::string Rig::Path() {
  if (const char* e = std::getenv("TAZU_RIG_ENV")) return e;
  if (const char* d = std::getenv("TAZU_RIG_DIR")) return std::string(d) + "/rig.env";
  return std::string(TAZU_DEFAULT_RIG_DIR) + "/rig.env";
}

std::unique_ptr<Rig> Rig::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  std::unique_ptr<Rig> r(new Rig());
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c"; a repeated key keeps its
    // last value.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    r->values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

const Rig* Rig::Get() {
  // A failed load is kept as null too, so the environment must be set before the first call. The
  // released object is never destroyed and stays usable during exit.
  static const Rig* rig = Load(Path()).release();
  return rig;
}

std::string Rig::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

// A missing or non-numeric value gives 0.
int Rig::Port(const std::string& key) const { return std::atoi(Value(key).c_str()); }

std::string Rig::Pki(const std::string& file) const { return Value("TAZU_PKI") + "/" + file; }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind pick a free one, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int SpawnServer(std::vector<std::string> argv, const std::string& log, const std::map<std::string, std::string>& env) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  FILE* f = std::freopen(log.c_str(), "a", stdout);
  (void)f;
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  // Set after the fork, so the caller's own environment stays unchanged.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000;
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(t) + "_" + std::to_string(n++);
}

bool RootSql(const std::string& socket, const std::string& sql, std::string* out, int timeout_s) {
  std::string quoted = "'";
  for (char c : sql) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += "'";
  const std::string cmd = (timeout_s > 0 ? "timeout -s KILL " + std::to_string(timeout_s) + " " : std::string()) +
                          "mariadb --no-defaults -uroot -N -B --socket=" + socket + " -e " + quoted + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  // Drains the pipe even without out, so the client can't block on a full pipe.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, n);
  }
  const int st = ::pclose(p);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string WriteDbRigEnv(const Rig& rig, const std::string& path, int port, const std::string& socket) {
  std::ofstream out(path);
  // A key the rig lacks is written with an empty value.
  for (const char* k : {"TAZU_RIG_DIR", "TAZU_CA", "TAZU_OTHER_CA", "TAZU_PKI", "TAZU_DB_USER", "TAZU_DB_PASS",
                        "TAZU_ZK_PORT", "TAZU_ZK_TLS_PORT", "TAZU_ZK_SUPER"}) {
    out << k << "=" << rig.Value(k) << "\n";
  }
  out << "TAZU_DB_HOST=127.0.0.1\nTAZU_DB_PORT=" << port << "\nTAZU_DB_SOCKET=" << socket << "\n";
  return path;
}

bool StopProcess(int pid) {
  // For kill, 0 or a negative pid would signal a process group or more.
  if (pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream f(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The thread name sits in parentheses and may itself contain ") ", so the last match counts:
      // in "42 (a) b) T 1" the state is T.
      const auto close = stat.rfind(") ");
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread ended
      const char state = stat[close + 2];
      if (state != 'T' && state != 't') all = false;
    }
    // A failed listing doesn't count as stopped; the loop retries until the deadline.
    if (!ec && all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
