/*
 * Runs a MariaDB server of the test's own, with its data, socket and logs in a new directory under
 * the working directory. Start installs the data directory, builds the arguments, has Launch bring
 * the server up and then creates the rig's user through Root. The directory, port, arguments and
 * environment stay in the object, so Restart brings back the same server on the same data. A pid_
 * of -1 means there is no process to signal, and frozen_ tells whether it is stopped.
 */
#include "support/private_db.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace testsupport {

std::unique_ptr<PrivateMariaDB> PrivateMariaDB::Start(const Rig& rig, const std::map<std::string, std::string>& env,
                                                      std::string* why) {
  std::unique_ptr<PrivateMariaDB> m(new PrivateMariaDB());
  std::string tmpl = (std::filesystem::current_path() / "private-mariadb-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = "mkdtemp failed in " + std::filesystem::current_path().string();
    return nullptr;
  }
  // Set only once the directory exists; the destructor takes an empty dir_ to mean there is
  // nothing to remove.
  m->dir_ = tmpl;
  const std::string data = m->dir_ + "/data";
  // Socket authentication lets the system's root user in without a password, which Root relies on.
  if (std::system(("mariadb-install-db --no-defaults --user=root --datadir=" + data +
                   " --skip-test-db --auth-root-authentication-method=socket >" + m->dir_ + "/install.log 2>&1")
                      .c_str()) != 0) {
    *why = "mariadb-install-db failed; see " + m->dir_ + "/install.log";
    return nullptr;
  }
  // Kept for the object's life, so clients find a restarted server at the same port.
  m->port_ = FreePort();
  const std::string pki = std::filesystem::path(rig.Pki("ca.pem")).parent_path().string();
  m->args_ = {"mariadbd",
              "--no-defaults",
              "--user=root",
              "--datadir=" + data,
              "--tmpdir=" + m->dir_,  // not /tmp: a start there deletes others' "#sql" files
              "--socket=" + m->dir_ + "/s.sock",
              "--pid-file=" + m->dir_ + "/s.pid",
              "--bind-address=127.0.0.1",
              "--port=" + std::to_string(m->port_),
              "--skip-name-resolve",
              "--skip-log-bin",
              "--character-set-server=utf8mb4",
              "--collation-server=utf8mb4_unicode_ci",
              "--innodb-buffer-pool-size=32M",
              "--max-connections=1000",
              "--ssl-ca=" + pki + "/ca.pem",
              "--ssl-cert=" + pki + "/server.pem",
              "--ssl-key=" + pki + "/server.key"};
  m->env_ = env;
  if (!m->Launch(why)) return nullptr;
  const std::string user = rig.Value("TAZU_DB_USER"), pass = rig.Value("TAZU_DB_PASS");
  if (!m->Root("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + pass + "'; GRANT ALL PRIVILEGES ON *.* TO '" +
               user + "'@'127.0.0.1' WITH GRANT OPTION;")) {
    *why = "cannot create the database user on the private MariaDB";
    return nullptr;
  }
  return m;
}

// Polls up to 300 times with 100 ms between, so it waits about 30 s plus the time the checks take.
bool PrivateMariaDB::Launch(std::string* why) {
  const std::string log = dir_ + "/server.log";
  pid_ = SpawnServer(args_, log, env_);
  for (int i = 0; i < 300; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the process, so its number may be reused; clearing pid_ keeps later
      // signals from reaching a stranger.
      pid_ = -1;
      *why = "private MariaDB exited; see " + log;
      return false;
    }
    // An open port alone does not show that queries work, so a statement has to succeed too. The
    // port check comes first and spares starting a client while nothing listens.
    if (PortOpen(port_) && Root("SELECT 1")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = "private MariaDB did not come up; see " + log;
  // pid_ stays set here, so Kill or the destructor can still end the slow server.
  return false;
}

void PrivateMariaDB::Freeze() {
  if (StopProcess(pid_)) frozen_ = true;
}

void PrivateMariaDB::Thaw() {
  if (pid_ > 0 && frozen_ && ::kill(pid_, SIGCONT) == 0) frozen_ = false;
}

void PrivateMariaDB::Kill() {
  if (pid_ <= 0) return;
  // SIGKILL would end a stopped process as well, but this also clears frozen_ for the server that
  // Restart launches next.
  Thaw();
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool PrivateMariaDB::Restart(std::string* why) {
  // Returns at once when no server is running, so Restart also works after Kill.
  Kill();
  return Launch(why);
}

bool PrivateMariaDB::Sql(const std::string& sql, std::string* out) const { return RootSql(socket(), sql, out); }

// The statement sits inside double quotes on a shell command line, so SQL strings in it use single
// quotes. Success is the client's exit status; its output is appended to client.log.
bool PrivateMariaDB::Root(const std::string& sql) const {
  const std::string cmd =
      "mariadb --no-defaults -uroot --socket=" + dir_ + "/s.sock -e \"" + sql + "\" >>" + dir_ + "/client.log 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string PrivateMariaDB::WriteRigEnv(const Rig& rig) const {
  return WriteDbRigEnv(rig, dir_ + "/rig.env", port_, socket());
}

PrivateMariaDB::~PrivateMariaDB() {
  if (pid_ > 0) {
    Thaw();  // a stopped server would hold the signal
    ::kill(pid_, SIGTERM);
    int status;
    // SIGTERM lets the server shut down in order, with about 30 s to do so before SIGKILL.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still set only when the loop ran out without reaping the server.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // best effort
  }
}

}  // namespace testsupport
