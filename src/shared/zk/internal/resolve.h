// Name lookups with a deadline. getaddrinfo(3) can be neither bounded nor
// cancelled, so a name that is not a numeric address is looked up on a
// thread of its own; a caller whose deadline passes leaves the lookup
// behind, and the last owner (the thread, once the lookup ends) frees it.
// Connection attempts share lookups: at most one per name and port is in
// flight in the process, so a name service that hangs holds one thread per
// name, and an answer that comes after its caller gave up serves the next.
#pragma once

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/zk/zk.h"

namespace zk::internal {

// getaddrinfo(3) or a stand-in of the same contract (tests slow it down).
using LookupFn =
    std::function<int(const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** out)>;

// Tests only: the name service of every later lookup that is given none
// (getaddrinfo(3) again when fn is empty). Any thread.
void SetNameServiceForTesting(LookupFn fn);

class NameLookup {
 public:
  enum class Outcome { kResolved, kFailed, kTimedOut };

  // Starts the lookup of server's stream addresses; a numeric address is
  // resolved at once on the calling thread. An empty fn is getaddrinfo(3).
  static std::shared_ptr<NameLookup> Start(const Server& server, LookupFn fn = nullptr);
  // The lookup of server for a connection attempt: the one in flight for the
  // same name and port, or the last one while its answer has not been Used,
  // or else a new one (Start with the name service). Any thread.
  static std::shared_ptr<NameLookup> Shared(const Server& server);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Waits for the lookup until the deadline. Any thread; may be called again.
  Outcome Wait(std::chrono::steady_clock::time_point deadline);
  // The addresses; valid after Wait gave kResolved, owned by this object.
  const addrinfo* addresses() const { return res_; }
  // Marks the answer as used by a connection attempt, so that the next
  // attempt asks the name service again. Any thread.
  void Use();
  // "zk: resolve host: reason" after kFailed or kTimedOut.
  std::string ErrorText() const;

 private:
  explicit NameLookup(std::string host) : host_(std::move(host)) {}
  void Finish(int rc, addrinfo* res);

  const std::string host_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;        // guarded by mu_
  bool used_ = false;        // guarded by mu_
  int rc_ = 0;               // guarded by mu_
  addrinfo* res_ = nullptr;  // guarded by mu_ until done_, then read-only
};

}  // namespace zk::internal
