// Test rig access: the settings file scripts/services writes (servers on
// 127.0.0.1), and the rule for a missing server: a skip with a clear message
// outside CI, a failure under CI=true.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Rig {
 public:
  // The settings of the running rig, or nullptr when it is not running. The
  // file is $TAZU_RIG_ENV, else $TAZU_RIG_DIR/rig.env, else .rig/rig.env of
  // the source tree. Loaded once; safe from any thread afterwards.
  static const Rig* Get();
  // The settings file Get() reads, and a fresh load of a settings file (null
  // when it cannot be read), for fixtures that make a rig of their own.
  static std::string Path();
  static std::unique_ptr<Rig> Load(const std::string& path);
  std::string Value(const std::string& key) const;
  int Port(const std::string& key) const;
  // A path below the test CA folder (ca.pem, server.pem, client.key, ...).
  std::string Pki(const std::string& file) const;

 private:
  std::map<std::string, std::string> values_;
};

bool InCI();
// A TCP port on 127.0.0.1 free at the time of the call.
int FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);
// Starts argv[0] (looked up on PATH) with the extra environment variables,
// its output appended to log; it gets SIGTERM when the calling process dies,
// so a crashed test leaves no server behind. The child's pid (the caller
// stops and reaps it), or -1 when fork fails.
int SpawnServer(std::vector<std::string> argv, const std::string& log,
                const std::map<std::string, std::string>& env = {});
// A process-unique name with the prefix: for databases and node prefixes.
std::string UniqueName(const std::string& prefix);

// Runs statements with the mariadb client as root over a server's socket;
// with out, their output (tab separated, no column names) and errors go
// there. A timeout_s above 0 kills the client after that long (false).
bool RootSql(const std::string& socket, const std::string& sql, std::string* out = nullptr, int timeout_s = 0);
// Writes a settings file like the rig's whose database is 127.0.0.1:port
// (root login over socket) and returns its path.
std::string WriteDbRigEnv(const Rig& rig, const std::string& path, int port, const std::string& socket);

// Sends SIGSTOP to pid and waits, at most 5 s, until every thread of it is
// stopped (the signal only marks them; a thread on another CPU may still
// run a moment). False when the signal could not be sent.
bool StopProcess(int pid);

}  // namespace testsupport

// Gets the rig or skips (fails under CI) the current test.
#define TAZU_REQUIRE_RIG(var)                                      \
  const ::testsupport::Rig* var = ::testsupport::Rig::Get();       \
  if (var == nullptr) {                                            \
    if (::testsupport::InCI()) {                                   \
      FAIL() << "test rig not running (run scripts/services)";     \
    }                                                              \
    GTEST_SKIP() << "test rig not running (run scripts/services)"; \
  }
