#include "shared/zk/internal/resolve.h"

#include <sys/socket.h>

#include <map>
#include <system_error>
#include <thread>

namespace zk::internal {

namespace {

addrinfo StreamHints(int flags) {
  addrinfo h{};
  h.ai_family = AF_UNSPEC;
  h.ai_socktype = SOCK_STREAM;
  h.ai_flags = flags;
  return h;
}

int SystemLookup(const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** out) {
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, out);
}

std::mutex service_mu;
LookupFn& NameService() {  // guarded by service_mu; never destroyed
  static LookupFn* fn = new LookupFn(SystemLookup);
  return *fn;
}

// The last lookup of each name and port that is not numeric. Entries stay:
// there are as many as the server lists name, each holding one answer.
std::mutex shared_mu;
std::map<std::string, std::shared_ptr<NameLookup>>& SharedLookups() {  // guarded by shared_mu
  static auto* m = new std::map<std::string, std::shared_ptr<NameLookup>>();
  return *m;
}

}  // namespace

void SetNameServiceForTesting(LookupFn fn) {
  std::lock_guard<std::mutex> g(service_mu);
  NameService() = fn ? std::move(fn) : LookupFn(SystemLookup);
}

std::shared_ptr<NameLookup> NameLookup::Start(const Server& server, LookupFn fn) {
  std::shared_ptr<NameLookup> l(new NameLookup(server.host));
  const std::string port = std::to_string(server.port);
  // A numeric address needs no name service and cannot block; only a host
  // that is not numeric (EAI_NONAME) goes on to a real lookup.
  addrinfo* res = nullptr;
  const addrinfo numeric = StreamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &numeric, &res);
  if (rc != EAI_NONAME) {
    l->Finish(rc, res);
    return l;
  }
  if (!fn) {
    std::lock_guard<std::mutex> g(service_mu);
    fn = NameService();
  }
  try {
    // Detached on purpose: a blocked lookup cannot be stopped, and no owner
    // could join it without blocking as long. It holds its own copies and
    // the shared state, and ends with the lookup.
    std::thread([l, fn = std::move(fn), host = server.host, port] {
      addrinfo* out = nullptr;
      const addrinfo hints = StreamHints(0);
      const int r = fn(host, port, hints, &out);
      l->Finish(r, r == 0 ? out : nullptr);
    }).detach();
  } catch (const std::system_error&) {
    l->Finish(EAI_AGAIN, nullptr);  // no thread to look the name up: try later
  }
  return l;
}

std::shared_ptr<NameLookup> NameLookup::Shared(const Server& server) {
  std::string key = server.host;
  key.push_back('\0');
  key += std::to_string(server.port);
  std::lock_guard<std::mutex> g(shared_mu);
  auto& last = SharedLookups()[key];
  if (last) {
    std::lock_guard<std::mutex> lg(last->mu_);
    if (!last->done_ || !last->used_) return last;
  }
  last = Start(server);
  return last;
}

void NameLookup::Use() {
  std::lock_guard<std::mutex> g(mu_);
  used_ = done_;
}

NameLookup::~NameLookup() {
  if (res_ != nullptr) ::freeaddrinfo(res_);
}

void NameLookup::Finish(int rc, addrinfo* res) {
  std::lock_guard<std::mutex> g(mu_);
  rc_ = rc;
  res_ = res;
  done_ = true;
  cv_.notify_all();
}

NameLookup::Outcome NameLookup::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(mu_);
  if (!cv_.wait_until(g, deadline, [&] { return done_; })) return Outcome::kTimedOut;
  return rc_ == 0 && res_ != nullptr ? Outcome::kResolved : Outcome::kFailed;
}

std::string NameLookup::ErrorText() const {
  std::lock_guard<std::mutex> g(mu_);
  const char* why = !done_ ? "timed out" : rc_ == 0 ? "no address" : gai_strerror(rc_);
  return "zk: resolve " + host_ + ": " + why;
}

}  // namespace zk::internal
