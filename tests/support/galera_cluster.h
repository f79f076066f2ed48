// A MariaDB Galera cluster of a test's own: three nodes (by default), each
// in a network namespace of its own joined to the test's by a bridge (so
// that one node can be cut from the others with nftables), with its own
// data folder below the test's working directory (the build tree) and its
// own free ports (client, group communication, incremental and rsync state
// transfer), the rig's TLS files, database user and password. A node's
// client port is relayed at the same number on 127.0.0.1 of the test's
// namespace. The nodes run as the `mysql` user (the joiner's rsync state
// transfer fails as root), each in a process group of its own that is
// killed when the test process dies. Optionally HAProxy in front: one
// writer (node 0) and the other nodes as backups. Needs root.
//
// Node numbers are 0-based. Every method is for the test's main thread: the
// nodes are children of the thread that started them (a node started from a
// thread that then ends is killed with it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/rig.h"

namespace testsupport {

class GaleraCluster {
 public:
  // Installs and starts the nodes (node 0 bootstraps, the others join with
  // an rsync state transfer) and waits until every node is Synced in one
  // primary component of them all. extra_args go to every node's mariadbd;
  // provider_options (";"-separated) are appended to the fixture's
  // wsrep_provider_options. Null with why set when the cluster does not
  // come up.
  static std::unique_ptr<GaleraCluster> Start(const Rig& rig, std::string* why, int nodes = 3,
                                              const std::vector<std::string>& extra_args = {},
                                              const std::string& provider_options = "");
  // Stops the proxy and every node (and waits for them) and removes the
  // data folders.
  ~GaleraCluster();
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  // The node's client port on 127.0.0.1 and its root login's socket (for
  // the mariadb and mariadb-dump clients).
  int port(int i) const { return nodes_[i].port; }
  std::string socket(int i) const { return nodes_[i].dir + "/s.sock"; }
  // The folder holding the nodes' folders (n0, n1, ...: data, server.log).
  const std::string& dir() const { return dir_; }
  bool Running(int i) const { return nodes_[i].pid > 0; }

  // kill -9 of the node's process group: no shutdown, the others see it
  // gone after the suspect time-out (about 5 s).
  void Kill(int i);
  // SIGTERM and wait (at most 60 s, then kill -9): the node leaves the
  // cluster cleanly. True when it ended on the signal.
  bool Stop(int i);
  // SIGSTOP / SIGCONT: the node hangs with its connections open. Kill, Stop
  // and the destructor thaw first.
  void Freeze(int i);
  void Thaw(int i);
  // Drops, inside node i's namespace, every packet between it and the
  // other nodes (its clients and the proxy still reach it): the node goes
  // non-primary after ~6.5 s and refuses statements. Heal removes the rule.
  [[nodiscard]] bool Cut(int i);
  [[nodiscard]] bool Heal(int i);
  // Starts a node that was killed or stopped again on its ports and data;
  // it rejoins (state transfer as needed), or bootstraps a new cluster when
  // no other node runs. True once it is Synced.
  [[nodiscard]] bool Restart(int i, std::string* why);
  // True when the node answers and reports Synced and Primary.
  bool Synced(int i) const;
  // Waits until every running node is Synced and sees want nodes in its
  // primary component (all running ones when want is 0); false after
  // timeout_s seconds.
  bool WaitSynced(int timeout_s, int want = 0) const;

  // Runs statements as root on node i; with out, their output (tab
  // separated, no column names) and errors go there. timeout_s bounds the
  // client (a wedged cluster must not hang the test): false when it ran out.
  bool Sql(int i, const std::string& sql, std::string* out = nullptr, int timeout_s = 60) const;
  // The first row's first value of a query on node i ("" on failure).
  std::string Value(int i, const std::string& sql, int timeout_s = 60) const;

  // HAProxy on a free port of 127.0.0.1: every connection goes to node 0
  // while it is up, else to the first backup that is (sessions on a node
  // marked down are cut). kGalera: the repository's deploy/haproxy
  // configuration and check (up while Synced and ready); kPlain: up while
  // the port accepts connections. True once it accepts.
  enum class Check { kGalera, kPlain };
  [[nodiscard]] bool StartProxy(std::string* why, Check check = Check::kGalera);
  int proxy_port() const { return proxy_port_; }

  // A settings file like the rig's whose database is node i (or, with
  // i == -1, the proxy); point TAZU_RIG_ENV at it before the first
  // Rig::Get() of the process, or read it with Rig::Load.
  std::string WriteRigEnv(const Rig& rig, int i) const;

 private:
  struct Node {
    std::string dir;
    std::string netns;  // its namespace's name (ip netns)
    std::string addr;   // its address on the bridge
    int port = 0, gcomm = 0, ist = 0, sst = 0;
    int pid = -1;
    bool frozen = false;
  };
  // Relays connections to 127.0.0.1:port of the test's namespace to a
  // node's client port.
  class Relay {
   public:
    static std::unique_ptr<Relay> Start(int port, std::string addr);
    ~Relay();

   private:
    Relay() = default;
    void Pump(int client);
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::string addr_;
    std::thread accept_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;  // guarded by mu_
  };
  bool Network(std::string* why);  // the bridge, the namespaces, the relays
  GaleraCluster() = default;
  static std::unique_ptr<GaleraCluster> StartOnce(const Rig& rig, std::string* why, int nodes,
                                                  const std::vector<std::string>& extra_args,
                                                  const std::string& provider_options);
  std::vector<std::string> Args(int i, bool bootstrap) const;
  bool Launch(int i, bool bootstrap, std::string* why);
  void Spawn(int i, bool bootstrap);
  bool WaitNode(int i, std::string* why);  // until Synced, or the node ended
  void Reap(int i, int timeout_s);
  std::string dir_;
  std::string pki_;
  std::vector<std::string> extra_args_;
  std::string provider_options_;
  std::vector<Node> nodes_;
  std::string bridge_;       // in the test's namespace
  std::string bridge_addr_;  // the test's address on it (the nodes' clients)
  std::vector<std::unique_ptr<Relay>> relays_;
  int proxy_pid_ = -1;
  int proxy_port_ = 0;
};

}  // namespace testsupport
