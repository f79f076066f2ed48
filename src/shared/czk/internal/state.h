// The process-wide state of the configuration store client: the connection,
// the node paths, the TLS dialer and the level watch tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/czk/czk.h"
#include "shared/zk/zk.h"

namespace czk::internal {

// One open connection with the ACL its nodes get. Immutable once published.
struct Conn {
  std::shared_ptr<zk::Client> client;
  std::vector<zk::ACL> acl;
};

struct Paths {
  std::string root, product, config, level, recovery, mediavolume, mediavolpath, servername, vondra, dataservers,
      datagateways, serverkey;
};
Paths NodePaths();

// The published connection, or nullptr.
std::shared_ptr<const Conn> Current();
// Sets the connection up when there is none (InitCZK) and returns it.
[[nodiscard]] tazuerr::Result<std::shared_ptr<const Conn>> Ensure();

// Creates a persistent node with the connection's ACL. A node that another
// client created meanwhile counts as created (its data is kept).
[[nodiscard]] tazuerr::Err CreateIfAbsent(const Conn& c, const std::string& path, std::string_view data);

// The dialer of every connection attempt: TLS with the three files read
// afresh each time.
zk::Dialer TLSDialer();

// The level watch tasks: owned by the process-wide state, joined by
// StopLevelTasks (tests and process exit).
class LevelTask;
void AdoptLevelTask(std::unique_ptr<LevelTask> task);
void StopLevelTasks();

}  // namespace czk::internal
