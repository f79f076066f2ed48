/*
 * Runs a ZooKeeper quorum as child JVMs in a network namespace of its own and disturbs it on
 * request with kills, restarts, firewall rules and CPU throttling. Start builds the namespace, key
 * stores and folders, forks all servers, then waits for open ports and after that for a leader.
 * Probes enter the namespace through In(), the servers through setns on ns_fd_. The methods share
 * each server's pid: Spawn sets it, and whoever reaps the process puts it back to -1.
 */
#include "shared/zk/ensemble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zktest {

namespace {

constexpr const char kStorePass[] = "ensemble-store-pw";
// Fixed ports: the namespace is the fixture's own.
constexpr int kPlainBase = 2181, kTlsBase = 2281, kQuorumBase = 2888, kElectionBase = 3888;

// Goes through the shell, so redirections work; a non-zero exit, a signal and a shell that did not
// start all give false.
bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Connects to 127.0.0.1:port of the calling thread's namespace; -1 when
// nothing accepts there.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer of a four-letter command, read until the server closes (at
// most 2 s).
std::string FourLetters(int port, const char* cmd) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string out;
  // MSG_NOSIGNAL makes a connection closed by the server an error return instead of a SIGPIPE that
  // ends the test process.
  if (::send(fd, cmd, 4, MSG_NOSIGNAL) == 4) {
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 200 ms so that a silent server cannot hold the loop much past the
      // deadline.
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // 0 is the normal end, the server closing after its answer; on an error or at the deadline
      // the part read so far is returned.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// On each early return the destructor of e undoes what exists by then: servers already forked, the
// descriptor and the folder. why must not be null.
std::unique_ptr<Ensemble> Ensemble::Start(const testsupport::Rig& rig, int n, std::string* why,
                                          const std::vector<int>& relayed) {
  std::unique_ptr<Ensemble> e(new Ensemble());
  e->ns_ = testsupport::OwnNetns::Make(relayed, why);
  if (!e->ns_) return nullptr;
  // thread-self names the namespace of the thread that opens it, so the open has to happen inside
  // In(); elsewhere it would give the test's own namespace.
  e->ns_->In([&] { e->ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); });
  if (e->ns_fd_ < 0) {
    *why = "cannot open the namespace";
    return nullptr;
  }
  // mkdtemp writes the name into this array. dir_ is set only after it succeeds, so the destructor
  // removes nothing that was not created here.
  char tmpl[] = "/tmp/zk-ensemble-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  e->dir_ = tmpl;
  e->pki_ = rig.Value("TAZU_PKI");
  const std::string& pki = e->pki_;
  // server.p12 holds the key and certificate the servers present, trust.p12 the CA they check
  // clients against.
  if (!Run("openssl pkcs12 -export -in " + pki + "/server.pem -inkey " + pki + "/server.key -certfile " + pki +
           "/ca.pem -out " + e->dir_ + "/server.p12 -passout pass:" + kStorePass + " -name server") ||
      !Run("keytool -importcert -noprompt -alias ca -file " + pki + "/ca.pem -keystore " + e->dir_ +
           "/trust.p12 -storetype PKCS12 -storepass " + kStorePass + " >/dev/null 2>&1")) {
    *why = "cannot build the key stores";
    return nullptr;
  }
  const std::string super = rig.Value("TAZU_ZK_SUPER");
  // Split at the first colon, so the password may hold more: "super:a:b" gives "super" and "a:b".
  const auto colon = super.find(':');
  e->super_digest_ = zk::DigestId(super.substr(0, colon), super.substr(colon + 1));
  // Sized before the loop because WriteConfig lists every peer by size(). Index i is server i + 1
  // in the folder name, myid and "server." lines.
  e->servers_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    e->servers_[i].dir = e->dir_ + "/" + std::to_string(i + 1);
    std::filesystem::create_directories(e->servers_[i].dir + "/data");
    std::ofstream(e->servers_[i].dir + "/data/myid") << (i + 1) << "\n";
    e->WriteConfig(i);
  }
  std::vector<int> all;
  // All are forked before the first wait, so the JVMs boot side by side.
  for (int i = 0; i < n; ++i) {
    if (!e->Spawn(i, why)) return nullptr;
    all.push_back(i);
  }
  for (int i = 0; i < n; ++i) {
    if (!e->WaitListening(i, why)) return nullptr;
  }
  // Open ports do not mean a quorum; only the reported modes show that the election is over.
  if (!e->WaitServing(all, std::chrono::seconds(60))) {
    *why = "the ensemble found no leader; see " + e->dir_ + "/*/server.log";
    return nullptr;
  }
  for (int i = 0; i < n; ++i) e->WarmUp(i);
  return e;
}

void Ensemble::WriteConfig(int i) const {
  const Peer& p = servers_[i];
  std::ofstream cfg(p.dir + "/zoo.cfg");
  cfg << "tickTime=2000\ninitLimit=10\nsyncLimit=5\n"
      << "dataDir=" << p.dir << "/data\n"
      << "clientPort=" << plain_port(i) << "\nclientPortAddress=127.0.0.1\n"
      << "secureClientPort=" << tls_port(i) << "\nsecureClientPortAddress=127.0.0.1\n"
      << "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
      << "admin.enableServer=false\nmaxClientCnxns=0\n"
      << "ssl.keyStore.location=" << dir_ << "/server.p12\n"
      << "ssl.keyStore.password=" << kStorePass << "\nssl.keyStore.type=PKCS12\n"
      << "ssl.trustStore.location=" << dir_ << "/trust.p12\n"
      << "ssl.trustStore.password=" << kStorePass << "\nssl.trustStore.type=PKCS12\n"
      << "ssl.clientAuth=need\nssl.protocol=TLSv1.3\nssl.enabledProtocols=TLSv1.2,TLSv1.3\n";
  // These lines are the same in every file, and their number must equal the server's myid. Server
  // 2 (i = 1) has quorum port 2889 and election port 3889.
  for (int j = 0; j < size(); ++j) {
    cfg << "server." << (j + 1) << "=127.0.0.1:" << (kQuorumBase + j) << ":" << (kElectionBase + j) << "\n";
  }
}

int Ensemble::tls_port(int i) const { return kTlsBase + i; }
int Ensemble::plain_port(int i) const { return kPlainBase + i; }

std::vector<zk::Server> Ensemble::Servers() const {
  std::vector<zk::Server> out;
  for (int i = 0; i < size(); ++i) out.push_back(zk::Server{"127.0.0.1", tls_port(i)});
  return out;
}

std::string Ensemble::Uri() const {
  std::string out;
  for (int i = 0; i < size(); ++i) out += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(tls_port(i));
  return out;
}

bool Ensemble::Launch(int i, std::string* why) { return Spawn(i, why) && WaitListening(i, why); }

// True means only that the fork worked. A child that cannot open its log, join the namespace or
// exec leaves with 126 or 127, which WaitListening then sees as an exit.
bool Ensemble::Spawn(int i, std::string* why) {
  Peer& p = servers_[i];
  const std::string log = p.dir + "/server.log";
  std::vector<std::string> argv = {"java",
                                   "-Xmx256m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Dorg.slf4j.simpleLogger.showDateTime=true",
                                   "-Dzookeeper.DigestAuthenticationProvider.superDigest=" + super_digest_,
                                   "-cp",
                                   "/usr/share/java/zookeeper.jar:/usr/share/java/netty-codec.jar:/usr/share/java/"
                                   "slf4j-simple.jar",
                                   "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                   p.dir + "/zoo.cfg"};
  // The pointers go into argv's strings, so argv must stay unchanged until exec. Built before the
  // fork, since a child of a threaded process should not allocate.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Forked from the calling thread (it outlives the server: the death
  // signal follows the thread) and moved into the namespace before exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::setns(ns_fd_, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  p.pid = pid;
  return true;
}

bool Ensemble::WaitListening(int i, std::string* why) {
  Peer& p = servers_[i];
  const std::string log = p.dir + "/server.log";
  // 600 rounds with 100 ms between them: about a minute, plus the time of the probes.
  for (int t = 0; t < 600; ++t) {
    bool open = false;
    In([&] {
      const int a = Connect(plain_port(i)), b = Connect(tls_port(i));
      open = a >= 0 && b >= 0;
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    });
    if (open) return true;
    int status;
    // Notices a server that died early without waiting out the rounds. It is reaped here, so the
    // pid is cleared lest Kill signal a process that has since got the same number.
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
      p.pid = -1;
      *why = "ZooKeeper server " + std::to_string(i + 1) + " exited; see " + log;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = "ZooKeeper server " + std::to_string(i + 1) + " did not open its ports; see " + log;
  return false;
}

// The first TLS handshakes of a fresh JVM take seconds; made here so that
// the tests' clients see warm servers.
void Ensemble::WarmUp(int i) const {
  auto ctx = zk::NewTLSContext(pki_ + "/ca.pem", pki_ + "/client.pem", pki_ + "/client.key");
  if (!ctx) return;  // the tests' own dials then report it
  // These handshakes only warm the server and their results are dropped, so its certificate goes
  // unchecked. The client certificate is still needed: the configuration has clientAuth=need.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  In([&] {
    for (int k = 0; k < 3; ++k) {
      (void)zk::DialTLS(zk::Server{"127.0.0.1", tls_port(i)}, std::chrono::seconds(20), ctx->get());
    }
  });
}

void Ensemble::Kill(int i) {
  Peer& p = servers_[i];
  // Makes a repeated Kill a no-op and is vital for -1, which kill() takes as every process it may
  // signal.
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGCONT);
  ::kill(p.pid, SIGKILL);
  int status;
  ::waitpid(p.pid, &status, 0);
  p.pid = -1;
}

std::string Ensemble::Mode(int i) const {
  std::string out;
  In([&] { out = FourLetters(plain_port(i), "srvr"); });
  const auto at = out.find("Mode: ");
  if (at == std::string::npos) return "";
  const auto end = out.find('\n', at);
  // 6 is the length of "Mode: ". With the match at 100 and the line end at 112, 6 characters from
  // 106 remain: "leader".
  return out.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// All listed servers must qualify in the same round; "standalone" does not count. The limit is
// checked between rounds, so slow answers can overrun it.
bool Ensemble::WaitServing(const std::vector<int>& which, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    for (int i : which) {
      const std::string m = Mode(i);
      all = all && (m == "leader" || m == "follower");
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool Ensemble::Nft(const std::string& rules) const {
  const std::string file = dir_ + "/rules.nft";
  // The temporary stream closes at the end of this statement, so the file is complete before nft
  // reads it. Rules loaded earlier stay unless the new text flushes them.
  std::ofstream(file) << rules;
  bool ok = false;
  In([&] { ok = Run("nft -f " + file); });
  return ok;
}

void Ensemble::StartThrottle(std::chrono::milliseconds run, std::chrono::milliseconds period) {
  // Ends an earlier throttle first: assigning to a thread that is still joinable would terminate
  // the program.
  StopThrottle();
  throttling_ = true;
  std::vector<int> pids;
  // The pids are copied, so a server launched later is not throttled until the next StartThrottle.
  for (const Peer& p : servers_) pids.push_back(p.pid);
  throttle_ = std::thread([this, pids, run, period] {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto n = static_cast<int64_t>(pids.size());
    // All start out stopped, to agree with running being all false: the loop signals only on a
    // change.
    for (int pid : pids) {
      if (pid > 0) ::kill(pid, SIGSTOP);
    }
    // Server k runs from k/n of each period on, for `run`.
    std::vector<bool> running(pids.size(), false);
    while (throttling_) {
      const auto in = (Clock::now() - start) % period;
      for (size_t k = 0; k < pids.size(); ++k) {
        // With 3 servers, a period of 1000 ms and a run of 40 ms, the slices are 0-40, 333-373 and
        // 666-706. A slice does not wrap into the next period, so run should be at most period /
        // n.
        const auto from = period * static_cast<int64_t>(k) / n;
        const bool on = in >= from && in < from + run;
        if (on != running[k] && pids[k] > 0) ::kill(pids[k], on ? SIGCONT : SIGSTOP);
        running[k] = on;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The loop can end with servers stopped, and they would stay so; SIGCONT does nothing to a
    // running one.
    for (int pid : pids) {
      if (pid > 0) ::kill(pid, SIGCONT);
    }
  });
}

void Ensemble::StopThrottle() {
  // Cleared before the join, which otherwise would not return. Without a running throttle both
  // steps have no effect.
  throttling_ = false;
  if (throttle_.joinable()) throttle_.join();
}

Ensemble::~Ensemble() {
  // The throttle goes first, so that it signals no pid that Kill has reaped; the folders go last,
  // when no server writes to them. The error_code overload keeps a failed removal from throwing
  // out of the destructor.
  StopThrottle();
  for (int i = 0; i < size(); ++i) Kill(i);
  if (ns_fd_ >= 0) ::close(ns_fd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace zktest
