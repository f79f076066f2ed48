#include "support/private_db.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

namespace {

// Runs a command line through the shell; its exit status.
int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
    if (out) out->append(buf.data(), n);
  }
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q.push_back(c);
    }
  }
  return q + "'";
}

}  // namespace

std::unique_ptr<PrivateDb> PrivateDb::Start(const Rig& rig, std::string* why) {
  std::unique_ptr<PrivateDb> db(new PrivateDb());
  static int serial = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
  db->dir_ = (fs::current_path() / ("private-db-" + tag)).string();
  db->socket_ = "/tmp/tazu-private-db-" + tag + ".sock";
  db->pki_ = fs::path(rig.Pki("ca.pem")).parent_path().string();
  db->port_ = FreePort();
  fs::remove_all(db->dir_);
  fs::create_directories(db->dir_ + "/data");
  if (Shell("mariadb-install-db --no-defaults --user=root --datadir=" + Quoted(db->dir_ + "/data") +
            " --skip-test-db --auth-root-authentication-method=socket >" + Quoted(db->dir_ + "/install.log") +
            " 2>&1") != 0) {
    *why = "mariadb-install-db failed (see " + db->dir_ + "/install.log)";
    return nullptr;
  }
  if (!db->Launch(why)) return nullptr;
  const std::string user = rig.Value("TAZU_DB_USER"), pass = rig.Value("TAZU_DB_PASS");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const std::string u = "'" + user + "'@'" + host + "'";
    if (!db->Sql("CREATE USER IF NOT EXISTS " + u + " IDENTIFIED BY '" + pass + "'") ||
        !db->Sql("GRANT ALL PRIVILEGES ON *.* TO " + u + " WITH GRANT OPTION")) {
      *why = "could not create the login on the private database";
      return nullptr;
    }
  }
  return db;
}

bool PrivateDb::Launch(std::string* why) {
  pid_ = fork();
  if (pid_ == 0) {
    const std::string log = dir_ + "/server.log";
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string datadir = "--datadir=" + dir_ + "/data";
    const std::string sock = "--socket=" + socket_;
    const std::string pidf = "--pid-file=" + dir_ + "/mariadbd.pid";
    const std::string port = "--port=" + std::to_string(port_);
    const std::string ca = "--ssl-ca=" + pki_ + "/ca.pem";
    const std::string cert = "--ssl-cert=" + pki_ + "/server.pem";
    const std::string key = "--ssl-key=" + pki_ + "/server.key";
    execlp("mariadbd", "mariadbd", "--no-defaults", "--user=root", datadir.c_str(), sock.c_str(), pidf.c_str(),
           "--bind-address=127.0.0.1", port.c_str(), "--skip-name-resolve", "--skip-log-bin",
           "--character-set-server=utf8mb4", "--collation-server=utf8mb4_unicode_ci", "--max-connections=1000",
           "--innodb-buffer-pool-size=64M", ca.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "mariadbd ended at start (see " + dir_ + "/server.log)";
      return false;
    }
    if (Sql("SELECT 1")) return true;
    std::this_thread::sleep_for(100ms);
  }
  *why = "mariadbd did not take logins within 60 s";
  return false;
}

bool PrivateDb::Sql(const std::string& statement, std::string* out) const {
  return Shell("mariadb --no-defaults -uroot -N -B --socket=" + Quoted(socket_) + " -e " + Quoted(statement) +
                   " 2>&1",
               out) == 0;
}

void PrivateDb::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

bool PrivateDb::Restart(std::string* why) {
  Kill();
  return Launch(why);
}

PrivateDb::~PrivateDb() {
  Kill();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::remove(socket_, ec);
}

}  // namespace testsupport
