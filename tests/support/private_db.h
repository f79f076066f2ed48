// A MariaDB server of the test's own: own data folder (below the current
// folder, which under ctest is the build tree), own free port, the rig's TLS
// files and its login. For tests that kill and restart the database; the
// rig's shared server is never touched.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/rig.h"

namespace testsupport {

class PrivateDb {
 public:
  // Installs a data folder and starts the server; null with why set when it
  // does not come up.
  static std::unique_ptr<PrivateDb> Start(const Rig& rig, std::string* why);
  ~PrivateDb();  // kills the server and removes its folder
  PrivateDb(const PrivateDb&) = delete;
  PrivateDb& operator=(const PrivateDb&) = delete;

  // kill -9: no shutdown, InnoDB recovers on the next start.
  void Kill();
  // Starts it again on the same port and data; true once it takes logins.
  [[nodiscard]] bool Restart(std::string* why);
  int port() const { return port_; }
  // Runs one statement as root over the socket; false on failure.
  bool Sql(const std::string& statement, std::string* out = nullptr) const;

 private:
  PrivateDb() = default;
  bool Launch(std::string* why);
  std::string dir_;
  std::string socket_;
  std::string pki_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port nothing listens on now.
int FreePort();

}  // namespace testsupport
