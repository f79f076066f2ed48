#include "support/galera_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forks argv as the user (when given) in a process group of its own, its
// output appended to log, in the named network namespace when given. The
// parent-death signal is set after the switch of user (a change of
// credentials clears it), so the group's leader dies with the calling
// thread; the caller kills the group and reaps the pid.
int SpawnAs(const std::vector<std::string>& argv, const std::string& log, const passwd* user,
            const std::string& netns = "") {
  const std::string ns_path = netns.empty() ? "" : "/run/netns/" + netns;
  std::fflush(nullptr);  // the child's freopen would write the buffered output again
  // The parent leaves with the child's pid, or -1 when the fork failed; what follows the next line
  // runs in the child alone. Exit code 125 there means the namespace could not be entered, 126
  // that the user switch failed and 127 that the program could not be run.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  // Joining a namespace needs root, so it has to come before the switch of user.
  if (!ns_path.empty()) {
    const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(125);
    ::close(fd);
  }
  if (user != nullptr) {
    // The order matters: after setuid the process may no longer change its groups or its gid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) ::_exit(126);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Opened after the switch of user, so that user needs write access to the log's folder.
  // Appending keeps the output of earlier runs of a restarted node.
  FILE* f = std::freopen(log.c_str(), "a", stdout);
  (void)f;
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (auto s : argv) args.push_back(::strdup(s.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// A port of 127.0.0.1 below the ephemeral range that can be bound now.
int ListenablePort() {
  // This value stays when the file cannot be opened. With it the range below is 10000 to 32767;
  // the max keeps the range valid when the ephemeral range starts very low.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, std::max(10001, low - 1));
  for (;;) {
    const int p = pick(rng);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return p;
  }
}

// The last lines of a log (the folder goes with the fixture), without the
// refused logins of the readiness polls.
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Access denied for user 'root'") == std::string::npos) text += line + "\n";
  }
  // The cut is made by bytes, so the first line shown may be a partial one.
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// Runs a shell command; true when it exited with 0.
bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Below the top folder lchown changes a symbolic link itself, so nothing outside the tree changes
// owner. An error on opening the folder lands in ec and makes the result false.
bool Chown(const std::string& path, const passwd* user) {
  std::error_code ec;
  if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) return false;
  if (!fs::is_directory(path)) return true;
  for (const auto& e : fs::recursive_directory_iterator(path, ec)) {
    if (::lchown(e.path().c_str(), user->pw_uid, user->pw_gid) != 0) return false;
  }
  return !ec;
}

}  // namespace

std::unique_ptr<GaleraCluster> GaleraCluster::Start(const Rig& rig, std::string* why, int nodes,
                                                    const std::vector<std::string>& extra_args,
                                                    const std::string& provider_options) {
  // A second try in a fresh folder: on a loaded machine a node has once come
  // up refusing the root login of its new data folder.
  std::string first;
  if (auto c = StartOnce(rig, &first, nodes, extra_args, provider_options)) return c;
  // The failed first cluster has already been destroyed by now, its processes and network
  // included, so the second try does not meet them. Its reason is kept in first for the joint
  // message.
  auto c = StartOnce(rig, why, nodes, extra_args, provider_options);
  if (!c) *why = "twice; first: " + first + "\nthen: " + *why;
  return c;
}

std::unique_ptr<GaleraCluster> GaleraCluster::StartOnce(const Rig& rig, std::string* why, int nodes,
                                                        const std::vector<std::string>& extra_args,
                                                        const std::string& provider_options) {
  const passwd* mysql = ::getpwnam("mysql");
  if (mysql == nullptr) {
    *why = "no mysql user (install mariadb-server)";
    return nullptr;
  }
  if (!fs::exists("/usr/lib/galera/libgalera_smm.so")) {
    *why = "no Galera provider /usr/lib/galera/libgalera_smm.so (install galera-4)";
    return nullptr;
  }
  // From here on each early return destroys c, and the destructor clears up what was made so far.
  // A new resource must therefore be recorded in a member as soon as it exists.
  std::unique_ptr<GaleraCluster> c(new GaleraCluster());
  std::string tmpl = (fs::current_path() / "galera-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *why = "mkdtemp failed in " + fs::current_path().string();
    return nullptr;
  }
  c->dir_ = tmpl;
  ::chmod(c->dir_.c_str(), 0755);  // the nodes (user mysql) go through it
  // Args expects server.pem and server.key in the same folder as the CA.
  c->pki_ = fs::path(rig.Pki("ca.pem")).parent_path().string();
  c->extra_args_ = extra_args;
  c->provider_options_ = provider_options;
  c->nodes_.resize(nodes);
  // Four ports a node, all different, below the ephemeral range: a free
  // ephemeral port may become an outgoing connection's (a state transfer's,
  // a client's) before the node binds it.
  std::set<int> taken;
  auto port = [&taken] {
    int p = ListenablePort();
    while (!taken.insert(p).second) p = ListenablePort();
    return p;
  };
  // One bridge and subnet a process (its pid in the names), node i at .i+1.
  static int made = 0;
  const int pid = static_cast<int>(::getpid());
  // Linux limits interface names to 15 characters, so the counter is kept to one digit. Process
  // 12345 gets "g12345x0" first, which gives the bridge "g12345x0b" and the namespace
  // "tazu-g12345x0n1". RemoveLeftovers reads the pid back out of these names, so both must change
  // together.
  const std::string tag = "g" + std::to_string(pid) + "x" + std::to_string(made++ % 10);
  const std::string net = "10." + std::to_string(64 + (pid >> 8) % 128) + "." + std::to_string(pid % 256) + ".";
  c->bridge_ = tag + "b";
  c->bridge_addr_ = net + "254";
  for (int i = 0; i < nodes; ++i) {
    Node& n = c->nodes_[i];
    n.dir = c->dir_ + "/n" + std::to_string(i);
    n.netns = "tazu-" + tag + "n" + std::to_string(i);
    n.addr = net + std::to_string(i + 1);
    fs::create_directories(n.dir);
    n.port = port();
    n.gcomm = port();
    n.ist = port();
    n.sst = port();
  }
  // Needs the names, addresses and ports filled in above, and must come before the first launch,
  // since a node enters its namespace and binds its address there.
  if (!c->Network(why)) return nullptr;
  // Every node gets a data folder of its own, and a temporary one (a
  // starting server deletes every "#sql" file in its tmpdir, another
  // server's temporary tables included); the joiners' data is replaced by
  // the state transfer. An install that fails (seen once on a loaded
  // machine: no root login in the new folder) is made again once.
  auto install = [&c](const std::vector<int>& which) {
    // Each install runs as a background subshell that leaves its exit code in install.rc, because
    // the final wait does not report the single results. Removing the data folder first lets a
    // second try start from nothing.
    std::string cmd;
    for (int i : which) {
      const Node& n = c->nodes_[i];
      cmd += "(rm -rf " + n.dir + "/data; mkdir -p " + n.dir + "/tmp; chown mysql: " + n.dir +
             "/tmp; mariadb-install-db --no-defaults --user=mysql --datadir=" + n.dir +
             "/data --skip-test-db --auth-root-authentication-method=socket >" + n.dir +
             "/install.log 2>&1; echo $? >" + n.dir + "/install.rc) & ";
    }
    cmd += "wait";
    (void)std::system(cmd.c_str());
    std::vector<int> failed;
    for (int i : which) {
      // Stays -1, and so counts as failed, when the subshell never wrote its file.
      int rc = -1;
      std::ifstream(c->nodes_[i].dir + "/install.rc") >> rc;
      // MariaDB keeps its accounts in global_priv, so an install without that table is refused
      // even if it exited with 0.
      if (rc != 0 || !fs::exists(c->nodes_[i].dir + "/data/mysql/global_priv.frm")) failed.push_back(i);
    }
    return failed;
  };
  std::vector<int> all(nodes);
  for (int i = 0; i < nodes; ++i) all[i] = i;
  std::vector<int> failed = install(all);
  if (!failed.empty()) failed = install(failed);
  if (!failed.empty()) {
    *why = "mariadb-install-db failed; its log ends:\n" + Tail(c->nodes_[failed[0]].dir + "/install.log");
    return nullptr;
  }
  // The node folder and its install files were made by the calling user, but the server writes its
  // log, socket and pid file there as mysql.
  for (int i = 0; i < nodes; ++i) {
    if (!Chown(c->nodes_[i].dir, mysql)) {
      *why = "cannot give " + c->nodes_[i].dir + " to the mysql user";
      return nullptr;
    }
  }
  // Node 0 has to be Synced before the accounts are created on it and before the others can fetch
  // their state from it.
  if (!c->Launch(0, true, why)) return nullptr;
  const std::string user = rig.Value("TAZU_DB_USER"), pass = rig.Value("TAZU_DB_PASS");
  std::string out;
  // Every client comes from the test's address on the bridge; the proxy's
  // check logs in without a password.
  const std::string host = "'@'" + c->bridge_addr_ + "'";
  if (!c->Sql(0,
              "CREATE USER '" + user + host + " IDENTIFIED BY '" + pass + "'; GRANT ALL PRIVILEGES ON *.* TO '" + user +
                  host + " WITH GRANT OPTION; CREATE USER 'haproxy_check" + host + ";",
              &out)) {
    *why = "cannot create the database user on node 0: " + out;
    return nullptr;
  }
  // The joiners together: the donor serves one state transfer at a time.
  for (int i = 1; i < nodes; ++i) c->Spawn(i, false);
  for (int i = 1; i < nodes; ++i) {
    if (!c->WaitNode(i, why)) return nullptr;
  }
  // WaitNode looks at one node at a time; this also asks that each of them counts the full number
  // of members.
  if (!c->WaitSynced(120, nodes)) {
    *why = "the nodes did not all reach Synced in one primary component; see " + c->dir_ + "/n*/server.log";
    return nullptr;
  }
  return c;
}

std::vector<std::string> GaleraCluster::Args(int i, bool bootstrap) const {
  const Node& n = nodes_[i];
  std::string peers;
  // The list holds the node itself too, so the nodes share one cluster address and any of them can
  // rejoin through whichever peer is up.
  for (const Node& o : nodes_) peers += (peers.empty() ? "" : ",") + (o.addr + ":" + std::to_string(o.gcomm));
  std::string options = "gmcast.listen_addr=tcp://" + n.addr + ":" + std::to_string(n.gcomm) +
                        ";ist.recv_addr=" + n.addr + ":" + std::to_string(n.ist) + ";gcache.size=32M";
  // Galera separates provider options with semicolons, so the caller's text must have the same
  // form, such as "a=1;b=2".
  if (!provider_options_.empty()) options += ";" + provider_options_;
  std::vector<std::string> a = {"mariadbd",
                                "--no-defaults",
                                "--datadir=" + n.dir + "/data",
                                "--tmpdir=" + n.dir + "/tmp",
                                "--socket=" + n.dir + "/s.sock",
                                "--pid-file=" + n.dir + "/s.pid",
                                "--bind-address=" + n.addr,
                                "--port=" + std::to_string(n.port),
                                "--skip-name-resolve",
                                "--character-set-server=utf8mb4",
                                "--collation-server=utf8mb4_unicode_ci",
                                "--innodb-buffer-pool-size=32M",
                                "--innodb-log-file-size=16M",
                                "--max-connections=1000",
                                "--ssl-ca=" + pki_ + "/ca.pem",
                                "--ssl-cert=" + pki_ + "/server.pem",
                                "--ssl-key=" + pki_ + "/server.key",
                                "--binlog-format=ROW",
                                "--default-storage-engine=InnoDB",
                                "--innodb-autoinc-lock-mode=2",
                                "--wsrep-on=ON",
                                "--wsrep-provider=/usr/lib/galera/libgalera_smm.so",
                                "--wsrep-cluster-name=tazu",
                                "--wsrep-node-name=n" + std::to_string(i),
                                "--wsrep-node-address=" + n.addr + ":" + std::to_string(n.gcomm),
                                "--wsrep-cluster-address=gcomm://" + peers,
                                "--wsrep-provider-options=" + options,
                                "--wsrep-sst-method=rsync",
                                "--wsrep-sst-receive-address=" + n.addr + ":" + std::to_string(n.sst)};
  // The caller's arguments follow the fixed ones because the server takes the last value of a
  // repeated option, which lets a test override a setting.
  a.insert(a.end(), extra_args_.begin(), extra_args_.end());
  // This option makes the server form a new cluster and not look for the listed peers.
  if (bootstrap) a.push_back("--wsrep-new-cluster");
  return a;
}

bool GaleraCluster::Launch(int i, bool bootstrap, std::string* why) {
  Spawn(i, bootstrap);
  return WaitNode(i, why);
}

void GaleraCluster::Spawn(int i, bool bootstrap) {
  Node& n = nodes_[i];
  if (bootstrap) {
    // A cluster started again from this node: allow it to bootstrap.
    const std::string state = n.dir + "/data/grastate.dat";
    // Galera records here whether a node may start a new cluster, and refuses to bootstrap when
    // the value is 0. A data folder without the file needs no change.
    if (fs::exists(state)) {
      std::ifstream in(state);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      const auto at = text.find("safe_to_bootstrap: 0");
      if (at != std::string::npos) {
        // 20 is the length of the searched text, so exactly the old setting is replaced and the
        // rest of the file stays.
        text.replace(at, 20, "safe_to_bootstrap: 1");
        std::ofstream(state) << text;
      }
    }
  }
  n.pid = SpawnAs(Args(i, bootstrap), n.dir + "/server.log", ::getpwnam("mysql"), n.netns);
  n.frozen = false;
}

bool GaleraCluster::WaitNode(int i, std::string* why) {
  Node& n = nodes_[i];
  const std::string log = n.dir + "/server.log";
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    int status;
    // With WNOHANG waitpid returns 0 while the server runs. Seeing an exit here reports a failed
    // start at once, not after the full 120 seconds, and it also reaps the child, so pid must be
    // cleared.
    if (::waitpid(n.pid, &status, WNOHANG) == n.pid) {
      n.pid = -1;
      *why = "Galera node " + std::to_string(i) + " exited; its log ends:\n" + Tail(log);
      return false;
    }
    if (Synced(i)) return true;
    std::this_thread::sleep_for(200ms);
  }
  *why = "Galera node " + std::to_string(i) + " did not reach Synced; its log ends:\n" + Tail(log);
  return false;
}

bool GaleraCluster::Synced(int i) const {
  // A frozen server cannot answer, so asking it would only use up the query's timeout.
  if (nodes_[i].pid <= 0 || nodes_[i].frozen) return false;
  std::string out;
  if (!Sql(i,
           "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
           "('wsrep_local_state_comment', 'wsrep_cluster_status') ORDER BY VARIABLE_NAME",
           &out, 5)) {
    return false;
  }
  // Sorting by name puts wsrep_cluster_status before wsrep_local_state_comment, hence Primary
  // comes first. A node cut off from the majority may still answer, but then not with Primary.
  return out == "Primary\nSynced\n";
}

bool GaleraCluster::WaitSynced(int timeout_s, int want) const {
  int running = 0;
  for (int i = 0; i < size(); ++i) running += Running(i) ? 1 : 0;
  // Zero stands for the number of nodes running at the time of the call. With one of three killed
  // it becomes 2, so the survivors must also have dropped the dead member from their view.
  if (want == 0) want = running;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    // Nodes that do not run are passed over, so with none running this succeeds at once.
    for (int i = 0; i < size() && all; ++i) {
      if (!Running(i)) continue;
      all = Synced(i) && Value(i,
                               "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME "
                               "= 'wsrep_cluster_size'",
                               5) == std::to_string(want);
    }
    if (all) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void GaleraCluster::Freeze(int i) {
  // The flag is set only when the stop is confirmed, so Synced keeps querying a node that could
  // not be stopped.
  if (StopProcess(nodes_[i].pid)) nodes_[i].frozen = true;
}

void GaleraCluster::Thaw(int i) {
  Node& n = nodes_[i];
  // Does nothing for a node that is not frozen or has no process, so Kill, Stop and the destructor
  // can call it without asking first.
  if (n.pid > 0 && n.frozen && ::kill(n.pid, SIGCONT) == 0) n.frozen = false;
}

// Collects a node that was already told to end, and kills its whole group when the time is up.
// Needs a pid above 0: waitpid with -1 would take any child of the test process.
void GaleraCluster::Reap(int i, int timeout_s) {
  Node& n = nodes_[i];
  int status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(n.pid, &status, WNOHANG) == n.pid) {
      ::kill(-n.pid, SIGKILL);  // a state transfer's helpers
      n.pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-n.pid, SIGKILL);
  ::waitpid(n.pid, &status, 0);
  n.pid = -1;
}

void GaleraCluster::Kill(int i) {
  if (nodes_[i].pid <= 0) return;
  // SIGKILL ends a stopped process as well; thawing first is what clears the frozen flag.
  Thaw(i);
  ::kill(-nodes_[i].pid, SIGKILL);
  Reap(i, 30);
}

// True when the server ended by itself within 60 seconds, whatever its exit code, or died of the
// SIGTERM. False when it was not running, died of another signal or had to be killed.
bool GaleraCluster::Stop(int i) {
  Node& n = nodes_[i];
  if (n.pid <= 0) return false;
  // A stopped process does not act on SIGTERM until it is continued.
  Thaw(i);
  ::kill(n.pid, SIGTERM);
  const int pid = n.pid;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);
      n.pid = -1;
      return WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    std::this_thread::sleep_for(50ms);
  }
  Kill(i);
  return false;
}

bool GaleraCluster::Restart(int i, std::string* why) {
  if (nodes_[i].pid > 0) Kill(i);
  bool others = false;
  for (int j = 0; j < size(); ++j) others = others || (j != i && Running(j));
  // A node joins when another one runs, and otherwise bootstraps. After a full shutdown the first
  // node restarted thus sets the data the later ones take over, so a test should begin with the
  // most recent one.
  return Launch(i, !others, why);
}

bool GaleraCluster::Sql(int i, const std::string& sql, std::string* out, int timeout_s) const {
  return RootSql(socket(i), sql, out, timeout_s);
}

std::string GaleraCluster::Value(int i, const std::string& sql, int timeout_s) const {
  std::string out;
  // A failed query and an empty result both give an empty string; use Sql where the difference
  // matters.
  if (!Sql(i, sql, &out, timeout_s)) return "";
  const auto nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl);
}

bool GaleraCluster::StartProxy(std::string* why, Check check) {
  std::set<int> nodes;
  for (const Node& n : nodes_) nodes.insert({n.port, n.gcomm, n.ist, n.sst});
  do {
    proxy_port_ = ListenablePort();
  } while (nodes.count(proxy_port_));
  const std::string cfg = dir_ + "/haproxy.cfg";
  std::string servers;
  for (int i = 0; i < size(); ++i) {
    // A backup server gets connections only while node 0 is down, so clients normally share one
    // node. The proxy reaches the nodes by their bridge addresses and does not go through the
    // relays.
    servers += "  server n" + std::to_string(i) + " " + nodes_[i].addr + ":" + std::to_string(nodes_[i].port) +
               " check" + (i == 0 ? "" : " backup") + "\n";
  }
  if (check == Check::kPlain) {
    // A bare TCP check, made every 500 ms: two failures in a row mark a node down and close its
    // sessions, two successes bring it back. It looks only at whether the port accepts
    // connections, not at the Galera state.
    std::ofstream f(cfg);
    f << "global\n  maxconn 4000\n"
      << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 1h\n  timeout server 1h\n"
      << "  timeout check 1s\n"
      << "listen galera\n  bind 127.0.0.1:" << proxy_port_ << "\n  balance first\n"
      << "  default-server inter 500 rise 2 fall 2 on-marked-down shutdown-sessions\n"
      << servers;
  } else {
    // The shipped file as it stands but for the listening address, the
    // servers and where the check lies.
    const std::string shipped = std::string(TAZU_SOURCE_DIR) + "/deploy/haproxy";
    std::ifstream in(shipped + "/haproxy.cfg");
    if (!in) {
      *why = "cannot read " + shipped + "/haproxy.cfg";
      return false;
    }
    std::ofstream f(cfg);
    bool listed = false;
    for (std::string line; std::getline(in, line);) {
      const auto first = line.find_first_not_of(' ');
      // The first word of the line: in "  server a b" it starts at 2 and the next space is at 8,
      // giving "server". Comparing whole words keeps default-server lines as they are.
      const std::string key = first == std::string::npos ? "" : line.substr(first, line.find(' ', first) - first);
      if (key == "bind") {
        f << "  bind 127.0.0.1:" << proxy_port_ << "\n";
      } else if (key == "server") {
        // The test's servers take the place of the first server line and the later ones are
        // dropped, so their number need not match the file's.
        if (!listed) f << servers;
        listed = true;
      } else if (line.find("external-check command ") != std::string::npos) {
        f << "  external-check command " << shipped << "/galera-check\n";
      } else {
        f << line << "\n";
      }
    }
  }
  // The -db option keeps haproxy in the foreground, so this pid is the proxy itself and can be
  // waited for and killed.
  proxy_pid_ = SpawnAs({"haproxy", "-db", "-f", cfg}, dir_ + "/haproxy.log", nullptr);
  // Allows about ten seconds, and stops early when haproxy exits, as it does on a bad
  // configuration.
  for (int k = 0; k < 100; ++k) {
    int status;
    if (::waitpid(proxy_pid_, &status, WNOHANG) == proxy_pid_) {
      proxy_pid_ = -1;
      *why = "haproxy exited; see " + dir_ + "/haproxy.log";
      return false;
    }
    if (PortOpen(proxy_port_)) return true;
    std::this_thread::sleep_for(100ms);
  }
  *why = "haproxy did not listen; see " + dir_ + "/haproxy.log";
  return false;
}

namespace {
// Removes the namespaces and bridges left by a test process that died
// before its clusters' destructors ran (their names carry its pid).
void RemoveLeftovers() {
  auto dead = [](const std::string& name, size_t at) {
    // The pid starts at offset at and strtol stops at the x after it: "tazu-g12345x0n1" read from
    // 6 gives 12345. Signal 0 only tests for existence, and ESRCH alone counts as dead, because
    // EPERM means a live process of another user.
    const long pid = std::strtol(name.c_str() + at, nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  };
  std::error_code ec;
  std::string cmd;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tazu-g", 0) == 0 && dead(name, 6)) cmd += "ip netns del " + name + "; ";
  }
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    const std::string name = e.path().filename().string();
    // Other software may have interfaces that begin with g, so the name must fit the whole pattern
    // and the device must be a bridge before it is deleted.
    if (name.size() > 2 && name[0] == 'g' && name.back() == 'b' && name.find('x') != std::string::npos &&
        fs::exists(e.path() / "bridge") && dead(name, 1)) {
      cmd += "ip link del " + name + "; ";
    }
  }
  if (!cmd.empty()) (void)Shell("(" + cmd + ") >/dev/null 2>&1");
}
}  // namespace

bool GaleraCluster::Network(std::string* why) {
  RemoveLeftovers();
  // With set -e the first failing command ends the subshell, so a half-built network is reported
  // as an error. What was made by then is left to the destructor.
  std::string cmd = "set -e; ip link add " + bridge_ + " type bridge; ip addr add " + bridge_addr_ + "/24 dev " +
                    bridge_ + "; ip link set " + bridge_ + " up";
  for (int i = 0; i < size(); ++i) {
    const Node& n = nodes_[i];
    // The bridge name without its last letter, plus v and the index: "g12345x0b" gives
    // "g12345x0v1" for node 1.
    const std::string veth = bridge_.substr(0, bridge_.size() - 1) + "v" + std::to_string(i);
    // Each node gets a virtual cable: one end joins the bridge, the other becomes eth0 inside the
    // namespace. Deleting the namespace later removes eth0 and with it the outer end.
    cmd += "; ip netns add " + n.netns + "; ip link add " + veth + " type veth peer name eth0 netns " + n.netns +
           "; ip link set " + veth + " master " + bridge_ + " up; ip -n " + n.netns + " addr add " + n.addr +
           "/24 dev eth0; ip -n " + n.netns + " link set eth0 up; ip -n " + n.netns + " link set lo up";
  }
  if (!Shell("(" + cmd + ") >" + dir_ + "/network.log 2>&1")) {
    *why = "cannot make the nodes' namespaces (needs root); see " + dir_ + "/network.log";
    return false;
  }
  // A relay connects to its node only when a client arrives, so it can start before the server
  // does.
  for (const Node& n : nodes_) {
    auto r = Relay::Start(n.port, n.addr);
    if (!r) {
      *why = "cannot relay port " + std::to_string(n.port);
      return false;
    }
    relays_.push_back(std::move(r));
  }
  return true;
}

bool GaleraCluster::Cut(int i) {
  std::string others;
  // Only the other nodes' addresses are blocked. The bridge address stays reachable, so tests and
  // the proxy can still talk to the isolated node.
  for (int j = 0; j < size(); ++j) {
    if (j != i) others += (others.empty() ? "" : ", ") + nodes_[j].addr;
  }
  const std::string rules = "table inet tazu_cut {\n"
                            "  chain in { type filter hook input priority 0; ip saddr { " +
                            others +
                            " } drop; }\n"
                            "  chain out { type filter hook output priority 0; ip daddr { " +
                            others + " } drop; }\n}\n";
  // The rules are loaded inside the node's own namespace and drop packets silently, so the peers
  // see a dead link and not a refused connection. The quoted EOF keeps the shell from expanding
  // the rules.
  return Shell("ip netns exec " + nodes_[i].netns + " nft -f - <<'EOF'\n" + rules + "EOF");
}

bool GaleraCluster::Heal(int i) {
  // Removes the table with both chains at once, and returns false when the node was not cut.
  return Shell("ip netns exec " + nodes_[i].netns + " nft delete table inet tazu_cut");
}

std::unique_ptr<GaleraCluster::Relay> GaleraCluster::Relay::Start(int port, std::string addr) {
  std::unique_ptr<Relay> r(new Relay());
  r->port_ = port;
  r->addr_ = std::move(addr);
  // The pipe is the stop signal: the accept thread and the pumps poll its read end, and a single
  // byte wakes them together because none of them reads it.
  if (::pipe2(r->wake_, O_CLOEXEC) != 0) return nullptr;
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(r->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (r->listen_fd_ < 0 || ::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(r->listen_fd_, 512) != 0) {
    return nullptr;
  }
  // The thread holds a plain pointer to the relay. It stays valid when the unique_ptr is moved,
  // and the destructor joins the thread before the object goes.
  r->accept_ = std::thread([p = r.get()] {
    pollfd fds[2] = {{p->wake_[0], POLLIN, 0}, {p->listen_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      const int c = ::accept4(p->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> g(p->mu_);
      p->pumps_.emplace_back([p, c] { p->Pump(c); });
    }
  });
  return r;
}

// Copies both ways between a client and the node until either side ends or
// the relay stops.
void GaleraCluster::Relay::Pump(int client) {
  const int node = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
  // A client of a node that is down is therefore accepted first and then disconnected, where a
  // direct connection would have been refused.
  if (node < 0 || ::connect(node, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (node >= 0) ::close(node);
    ::close(client);
    return;
  }
  pollfd fds[3] = {{wake_[0], POLLIN, 0}, {client, POLLIN, 0}, {node, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (int k = 1; k <= 2 && open; ++k) {
      // A hang-up or an error sets revents too; the read below then returns 0 or -1 and ends the
      // relay of this pair.
      if (!fds[k].revents) continue;
      const int from = fds[k].fd, to = k == 1 ? node : client;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      // send may take only part of the data, so the rest is sent again from off. MSG_NOSIGNAL
      // turns a closed peer into an error result where SIGPIPE would end the test process.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  ::close(node);
  ::close(client);
}

GaleraCluster::Relay::~Relay() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The accept thread must be gone before the pumps are joined, or it could add another one
  // meanwhile. The pumps never take mu_, so holding it while joining cannot block them.
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& t : pumps_) t.join();
  }
  // Closed only after the threads have ended, as they use these descriptors until then.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string GaleraCluster::WriteRigEnv(const Rig& rig, int i) const {
  const std::string path = dir_ + (i < 0 ? std::string("/proxy") : "/n" + std::to_string(i)) + ".rig.env";
  // A negative i stands for the proxy: its port is written, together with the socket of node 0,
  // since the proxy has no server socket of its own.
  return WriteDbRigEnv(rig, path, i < 0 ? proxy_port_ : nodes_[i].port, socket(i < 0 ? 0 : i));
}

GaleraCluster::~GaleraCluster() {
  if (proxy_pid_ > 0) {
    ::kill(-proxy_pid_, SIGKILL);
    int status;
    ::waitpid(proxy_pid_, &status, 0);
  }
  // All at once: a node that leaves last waits for no one.
  for (int i = 0; i < size(); ++i) {
    // Thawed first, so that a frozen node can act on the SIGTERM.
    Thaw(i);
    if (nodes_[i].pid > 0) ::kill(nodes_[i].pid, SIGTERM);
  }
  for (int i = 0; i < size(); ++i) {
    // Each node has up to 60 seconds to shut down before Reap kills its group.
    if (nodes_[i].pid > 0) Reap(i, 60);
  }
  // The relays go after the nodes: a pump blocked while sending to a frozen node comes free once
  // that server has ended, and ~Relay waits for the pumps.
  relays_.clear();
  std::string net;
  for (const Node& n : nodes_) {
    // The names are empty when StartOnce gave up before choosing them. Failures of these commands
    // are ignored, because the network may be only partly built.
    if (!n.netns.empty()) net += "ip netns del " + n.netns + "; ";
  }
  if (!bridge_.empty()) net += "ip link del " + bridge_ + "; ";
  if (!net.empty()) (void)Shell("(" + net + ") >/dev/null 2>&1");
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);  // best effort
  }
}

}  // namespace testsupport
