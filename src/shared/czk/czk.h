// czk: the configuration store client. One process-wide ZooKeeper connection
// (server list from ZK_URI, TLS with a client certificate, digest auth),
// the fixed table of 26 parameters with their defaults, reads and versioned
// writes of parameter nodes (created with their default on first use), the
// watched log level and the per-server product key nodes. Writes no log
// lines; every failure goes back to the caller. Safe from any thread. It is
// the logging facade's level source (registered at program start), so the
// first log call of a process opens the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/tazuerr/tazuerr.h"

namespace czk {

// Opens the connection and creates the base nodes unless a connection exists.
// Login: ZK_USER (default "orvexuser") and ZK_PASSWORD (required). A failed
// set-up closes what it opened; concurrent set-ups are serialised.
[[nodiscard]] tazuerr::Err InitCZK();

// Reads a parameter (name in any case), creating its node with the default
// first when absent. Unknown name: the plain error "Invalid config parameter".
[[nodiscard]] tazuerr::Result<std::string> GetConfigParam(std::string_view name);

// Writes a parameter's node (versioned), creating it with its default first.
// A write that raced another one fails with the client's kBadVersion error.
[[nodiscard]] tazuerr::Err SetConfigParam(std::string_view name, std::string_view value);

struct ParamInfo {
  std::string name;  // the table's (lower-case) name
  std::string def;   // its default
  bool found = false;
};
ParamInfo IsValidParamName(std::string_view name);

// A stream of later level texts. Next blocks until the next text arrives and
// returns true, or returns false once the stream is stopped (never otherwise).
class LevelChannel {
 public:
  virtual ~LevelChannel() = default;
  virtual bool Next(std::string& level) = 0;
};

struct LevelWatchT {
  std::string level;
  std::shared_ptr<LevelChannel> ch;
};
// The current level text and the channel of later ones (starts the watch
// task). A failed set-up leaves no connection behind; no task is started on
// any failure.
[[nodiscard]] tazuerr::Result<LevelWatchT> GetLogLevelW();

// Creates the four nodes of the key subtree when absent.
[[nodiscard]] tazuerr::Err czkVondraInitCheck();

struct ServerKeyT {
  bool exists = false;
  std::string data;  // bytes
  int32_t version = 0;
};
// One server's wrapped product key node. No node: exists false, no error.
// The id must be a plain node name (not empty, no "/" or NUL, not "." or
// ".."): else ErrConfigReadFailed.
[[nodiscard]] tazuerr::Result<ServerKeyT> GetServerKeyConfig(std::string_view server_id);

namespace detail {
// Tests only: where the TLS files are looked for (default "certs" below the
// working directory, then "/etc/opt/zantor/orvex/certs") and the root node
// (default "/brenvale"; its parent must exist). Set before the connection.
void SetCertDirsForTesting(std::string work_dir, std::string install_dir);
void SetRootForTesting(std::string root);
// Tests only: stops and joins every level watch task (their channels stop)
// and closes the connection, so the next call starts afresh.
void ResetForTesting();
}  // namespace detail

}  // namespace czk
