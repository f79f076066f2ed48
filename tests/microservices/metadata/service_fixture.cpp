/*
 * Prepares the surroundings of the service binary, starts it and follows it to its end. SetUp lays
 * out keys, certificates and credentials under a temporary root and fills env_, which it also sets
 * in the test process so that czk calls made here use the same settings. A test then builds a
 * Service from root_ and env_, waits in WaitServing, and ends it with Signal and Wait. Running is
 * where an exit is noticed: it reaps the child once and keeps the result in exited_ and status_
 * for Wait and the destructor.
 */
#include "microservices/metadata/service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/czk/czk.h"

namespace servicetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Send;

namespace {

void Copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << from << ": " << ec.message();
}
// The shared login of the rig's service nodes (see scripts/run).
std::string ZkPassword(const std::string& rig_dir) {
  const std::string path = rig_dir + "/zk-orvex-password";
  std::ifstream in(path);
  std::string pw;
  // A password already on file is used as it is; only an absent or empty one leads to a new one of
  // 16 random bytes.
  if (in >> pw && !pw.empty()) return pw;
  pw.clear();
  unsigned char raw[16];
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  rnd.read(reinterpret_cast<char*>(raw), sizeof raw);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : raw) {
    // Each byte gives two digits, high half first: 0xaf becomes "af", so the password has 32
    // characters.
    pw.push_back(hex[c >> 4]);
    pw.push_back(hex[c & 15]);
  }
  // The process id keeps parallel test processes from writing to the same temporary file. The text
  // is written in full and the stream closed before link gives it the final name, so readers of
  // that name do not see half a password. Unlike rename, link fails when the name exists and so
  // cannot replace another process's password.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp);
    out << pw << "\n";
  }
  // The first writer wins; everyone then reads its value.
  if (link(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    std::ifstream again(path);
    again >> pw;
    return pw;
  }
  unlink(tmp.c_str());
  return pw;
}

}  // namespace

bool PortFree(int port) {
  // The probe is a connection, not a bind, so only a listener that accepts it makes the port count
  // as taken.
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return true;
  close(fd);
  return false;
}

std::string Token(const std::string& role) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return testsupport::MintToken("HS256", {{"type", "sauth"}, {"sub", "e2e"}, {"roles", role}, {"exp", now + 3600}});
}

long ProcStatus(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a name from matching a longer one. atol skips the blanks after it and stops
    // at the unit, so "VmRSS:  5120 kB" gives 5120.
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // Going up to the hard limit needs no privilege. A failure is ignored and leaves the old limit
  // in force.
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

Service::Service(const std::string& root, std::vector<std::string> env, int out_fd) {
  const std::string log = root + "/service.log";
  log_path_ = log;
  pid_ = fork();
  if (pid_ == 0) {
    // O_TRUNC means that a second Service on the same root starts with an empty log.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 clears close-on-exec on the new descriptor, so a pipe opened with O_CLOEXEC still
    // reaches the service. Without out_fd both outputs share one open file and its offset, and
    // neither overwrites the other.
    dup2(out_fd >= 0 ? out_fd : fd, 1);
    dup2(fd, 2);
    // The certs and .creds directories are laid out under work, which becomes the service's
    // current directory. _exit ends the child without running the test process's exit handlers or
    // flushing its copied buffers.
    if (chdir((root + "/work").c_str()) != 0) _exit(126);
    // putenv keeps the pointer itself, which is fine here because env lives until the exec. The
    // entries are added to the environment inherited from the test.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    // This path becomes $1 of the shell command, and the binary is what remains after the shift.
    // unshare and sh each replace themselves by exec, so pid_ stays the service's own id and
    // signals reach it directly.
    const std::string keys = root + "/keys";
    // Another build of the service may be measured with the same test.
    const char* other = std::getenv("TAZU_METADATA_BIN");
    const char* bin = other != nullptr && *other != '\0' ? other : METADATA_BIN;
    // The key directory the service expects, shown through a private mount
    // namespace so that nothing outside the test's directory changes.
    execlp("unshare", "unshare", "--mount", "--map-root-user", "sh", "-c",
           "mount --bind \"$1\" /etc/opt && shift && exec \"$@\"", "sh", keys.c_str(), bin,
           static_cast<char*>(nullptr));
    _exit(127);
  }
}

Service::~Service() {
  // A reaped process id may be given to another process, hence the check of exited_. The check of
  // pid_ matters after a failed fork, as kill with -1 would signal every process it may.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void Service::Signal(int sig) { kill(pid_, sig); }

int Service::Wait(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

bool Service::Running() {
  int st = 0;
  // This has to come before waitpid: once the child is reaped, waitpid returns -1, which would be
  // taken for still running.
  if (exited_) return false;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    exited_ = true;
    // A death by signal is reported as shells do it, 128 plus the number: SIGTERM (15) gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::string Service::Log() const {
  std::ifstream in(log_path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Service::LogHolding(const std::vector<std::string>& texts, std::chrono::milliseconds within) const {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::string log = Log();
    const bool all =
        std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return log.find(t) != std::string::npos; });
    // The log is read before the time is checked, so even a zero wait returns its present text.
    // The result does not tell which condition ended the loop; the caller has to search it.
    if (all || std::chrono::steady_clock::now() >= until) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ServiceTest::SetUp() {
  TAZU_REQUIRE_RIG(rig);
  rig_ = rig;
  if (!PortFree(8080) || !PortFree(6060)) {
    if (testsupport::InCI()) FAIL() << "ports 8080/6060 are in use";
    // scripts/test fails on this skip unless the test is named in
    // TAZU_ALLOW_SKIP; run the tests in a network namespace of their own
    // (unshare -n) to give them the ports.
    GTEST_SKIP() << "ports 8080/6060 are in use (is scripts/run running?)";
  }
  kafka_ = std::make_unique<testsupport::KafkaMock>();
  ASSERT_TRUE(kafka_->ok());
  root_ = tmp_.path();
  fs::create_directories(root_ + "/keys/zantor/orvex/certs");
  fs::create_directories(root_ + "/work/certs/rootCAs");
  fs::create_directories(root_ + "/work/.creds");
  testsupport::WriteKeyFiles(root_ + "/keys/zantor/orvex/certs");
  testsupport::WriteFile(root_ + "/work/.creds/.encORVEXKey", testsupport::WrapProductKey());
  Copy(rig->Pki("ca.pem"), root_ + "/work/certs/rootCAs/SSCert.pem");
  Copy(rig->Pki("client.pem"), root_ + "/work/certs/servercert.pem");
  Copy(rig->Pki("client.key"), root_ + "/work/certs/serverkey.pem");
  const char* rig_dir = std::getenv("TAZU_RIG_DIR");
  std::string dir = rig_dir ? rig_dir : "";
  // Without TAZU_RIG_DIR the rig's directory is taken to be two levels above the CA file.
  if (dir.empty()) dir = fs::path(rig->Pki("ca.pem")).parent_path().parent_path().string();
  env_ = {
      "ZK_URI=127.0.0.1:" + rig->Value("TAZU_ZK_TLS_PORT"),
      "ZK_USER=orvexuser",
      "ZK_PASSWORD=" + ZkPassword(dir),
      "DB_URI=127.0.0.1:" + rig->Value("TAZU_DB_PORT"),
      "DB_USER=" + rig->Value("TAZU_DB_USER"),
      "DB_PASS=" + rig->Value("TAZU_DB_PASS"),
      "KAFKA_URI=" + kafka_->bootstrap(),
      "KAFKA_SECURE_MODE=no",
  };
  // The stop lines are info lines: let them through for the test's runs.
  for (const std::string& e : env_) {
    // Splitting at the first equals sign keeps later ones in the value, as in a password "a=b".
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  czk::detail::SetCertDirsForTesting(root_ + "/work/certs", root_ + "/work/certs");
  auto level = czk::GetConfigParam("loglevel");
  ASSERT_TRUE(level.has_value()) << tazuerr::Text(level.error());
  // Set only after a successful read, so TearDown, which also runs after a skipped SetUp, knows
  // whether there is a level to put back.
  old_level_ = *level;
  ASSERT_EQ(czk::SetConfigParam("loglevel", "info"), nullptr);
}

void ServiceTest::TearDown() {
  if (old_level_) {
    EXPECT_EQ(czk::SetConfigParam("loglevel", *old_level_), nullptr);
  }
  // The reset comes last because restoring the level above still uses czk.
  czk::detail::ResetForTesting();
}

bool ServiceTest::WaitServing(Service& s) {
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    // A service that dies while starting ends the wait at once instead of using up the 90 seconds.
    if (!s.Running()) return false;
    if (Send(8080, "POST", "/api/v1/metadata/isalive", "").status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void ServiceTest::SetEnv(const std::string& name, const std::string& value) {
  for (std::string& e : env_) {
    // The equals sign is part of the comparison, so "DB_U" does not match "DB_URI=". Only a
    // Service built afterwards sees the change, and the test process's own environment stays as it
    // was.
    if (e.compare(0, name.size() + 1, name + "=") == 0) {
      e = name + "=" + value;
      return;
    }
  }
  env_.push_back(name + "=" + value);
}

}  // namespace servicetest
