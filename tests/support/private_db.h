// A MariaDB server of a test's own, for tests that change global server
// state (the time zone) or kill and restart the server, which the shared rig
// server must never see: its own data folder below the test's working
// directory (the build tree), its own free port on 127.0.0.1, the rig's TLS
// files, database user and password.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/rig.h"

namespace testsupport {

class PrivateMariaDB {
 public:
  // Installs and starts the server; env holds extra environment variables of
  // the server process (TZ, say). Null with why set when it does not come up.
  static std::unique_ptr<PrivateMariaDB> Start(const Rig& rig, const std::map<std::string, std::string>& env,
                                               std::string* why);
  // Stops the server (and waits for it) and removes its data folder.
  ~PrivateMariaDB();
  int port() const { return port_; }
  // The root login's socket (for the mariadb and mariadb-dump clients).
  std::string socket() const { return dir_ + "/s.sock"; }
  // kill -9: no shutdown; InnoDB recovers at the next start.
  void Kill();
  // Hangs the server (SIGSTOP): its connections stay open and nothing
  // answers; Thaw (SIGCONT) lets it go on. Kill and the destructor thaw first.
  void Freeze();
  void Thaw();
  // Starts it again on the same port and data; true once it takes logins.
  [[nodiscard]] bool Restart(std::string* why);
  // Runs statements as root; with out, their output (and errors) go there.
  bool Sql(const std::string& sql, std::string* out = nullptr) const;
  // A settings file like the rig's whose database is this server; point
  // TAZU_RIG_ENV at it before the first Rig::Get() of the process.
  std::string WriteRigEnv(const Rig& rig) const;

 private:
  PrivateMariaDB() = default;
  bool Root(const std::string& sql) const;
  bool Launch(std::string* why);
  std::string dir_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  int pid_ = -1;
  bool frozen_ = false;
};

}  // namespace testsupport
