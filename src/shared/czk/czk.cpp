#include "shared/czk/czk.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shared/clog/clog.h"
#include "shared/czk/internal/state.h"

namespace czk {

namespace {

struct ConfParamT {
  const char* name;
  const char* defVal;
};

constexpr ConfParamT kParams[] = {
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"orvexkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
};
static_assert(std::size(kParams) == 26);

constexpr int kOpenTries = 3;
constexpr auto kOpenWait = std::chrono::seconds(3);
constexpr auto kSessionTimeout = std::chrono::milliseconds(1000);

struct State {
  std::mutex init_mu;  // serialises set-ups: one connection, never closed by another
  std::mutex mu;
  std::shared_ptr<const internal::Conn> conn;  // guarded by mu
  std::string root = "/brenvale";              // guarded by mu
  bool exit_hook = false;                      // guarded by init_mu
  // Where in the server list the last failed set-up stopped: the next one
  // goes on from there, so a server late in the list is reached even when
  // the ones before it are silent. Guarded by init_mu.
  size_t next_server = 0;
};

// Never destroyed: callers on any thread may reach it until the process ends.
State& S() {
  static State* s = new State;
  return *s;
}

// At exit, before OpenSSL's own clean-up (registered earlier, so run later):
// the watch tasks and the client's I/O thread end and are joined.
void CloseAtExit() { detail::ResetForTesting(); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates the node unless it exists.
tazuerr::Err initzNode(const internal::Conn& c, const std::string& path, std::string_view data) {
  auto ex = c.client->Exists(path);
  if (!ex) return ex.error();
  if (ex->exists) return nullptr;
  return internal::CreateIfAbsent(c, path, data);
}

tazuerr::Err initConfigParam(const internal::Conn& c, const std::string& name, std::string_view def) {
  return initzNode(c, internal::NodePaths().config + "/" + name, def);
}

// The node of one parameter, created with its default when absent.
tazuerr::Result<std::pair<std::shared_ptr<const internal::Conn>, std::string>> ParamNode(std::string_view name) {
  auto c = internal::Ensure();
  if (!c) return std::unexpected(c.error());
  ParamInfo info = IsValidParamName(name);
  if (!info.found) return std::unexpected(tazuerr::Plain("Invalid config parameter"));
  if (tazuerr::Err err = initConfigParam(**c, info.name, info.def)) return std::unexpected(err);
  return std::make_pair(*c, internal::NodePaths().config + "/" + info.name);
}

tazuerr::Err czkCreateNode(const internal::Conn& c, const std::string& path, std::string_view data) {
  if (tazuerr::Err err = internal::CreateIfAbsent(c, path, data)) {
    return tazuerr::New(tazuerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while creating object %s", path), err);
  }
  return nullptr;
}

// A server id names one node below the key node and nothing else.
bool PlainNodeName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The configuration store is the logging facade's level source. Registered
// from this file because every program that uses the store refers to it.
[[maybe_unused]] const bool kLevelSourceRegistered = [] {
  clog::SetLevelSource([]() -> tazuerr::Result<clog::LevelWatch> {
    auto w = GetLogLevelW();
    if (!w) return std::unexpected(w.error());
    std::shared_ptr<LevelChannel> ch = w->ch;
    return clog::LevelWatch{w->level, [ch](std::string& level) { return ch->Next(level); }};
  });
  return true;
}();

}  // namespace

namespace internal {

Paths NodePaths() {
  Paths p;
  {
    std::lock_guard<std::mutex> g(S().mu);
    p.root = S().root;
  }
  p.product = p.root + "/orvex";
  p.config = p.product + "/config";
  p.level = p.config + "/loglevel";
  p.recovery = p.config + "/recovery";
  p.mediavolume = p.config + "/mediavolume";
  p.mediavolpath = p.mediavolume + "/mediavolpath";
  p.servername = p.mediavolume + "/servername";
  p.vondra = p.config + "/vondra";
  p.dataservers = p.vondra + "/dataservers";
  p.datagateways = p.vondra + "/datagateways";
  p.serverkey = p.vondra + "/serverkey";
  return p;
}

std::shared_ptr<const Conn> Current() {
  std::lock_guard<std::mutex> g(S().mu);
  return S().conn;
}

tazuerr::Result<std::shared_ptr<const Conn>> Ensure() {
  if (auto c = Current()) return c;
  if (tazuerr::Err err = InitCZK()) return std::unexpected(err);
  if (auto c = Current()) return c;
  return std::unexpected(zk::MakeError(zk::kClosing));  // closed again meanwhile
}

tazuerr::Err CreateIfAbsent(const Conn& c, const std::string& path, std::string_view data) {
  auto r = c.client->Create(path, data, zk::kFlagPersistent, c.acl);
  if (!r && zk::CodeOf(r.error()) != zk::kNodeExists) return r.error();
  return nullptr;
}

}  // namespace internal

tazuerr::Err InitCZK() {
  State& s = S();
  std::lock_guard<std::mutex> init(s.init_mu);
  if (internal::Current()) return nullptr;

  const std::string uri = Env("ZK_URI");
  if (uri.empty()) return tazuerr::New(tazuerr::ErrConfigReadFailed, "Invalid ZK details");
  std::string user = Env("ZK_USER");
  if (user.empty()) user = "orvexuser";
  const std::string password = Env("ZK_PASSWORD");
  if (password.empty()) {
    // An ACL keyed on an empty password protects nothing.
    return tazuerr::New(tazuerr::ErrConfigReadFailed, "Configuration store password not set (environment ZK_PASSWORD)");
  }

  std::shared_ptr<zk::Client> client;
  tazuerr::Err open_err;
  for (int i = 0; i < kOpenTries; ++i) {
    auto servers = zk::ParseServers(uri);
    if (servers) {
      zk::Options o;
      o.session_timeout = kSessionTimeout;
      o.dialer = internal::TLSDialer();
      // The authentication below fails only once every server was tried.
      o.wait_first_pass = true;
      o.first_server = s.next_server;
      auto c = zk::Client::Open(std::move(*servers), std::move(o));
      if (c) {
        client = std::move(*c);
        break;
      }
      open_err = c.error();
    } else {
      open_err = servers.error();
    }
    std::this_thread::sleep_for(kOpenWait);
  }
  if (!client) return open_err;

  auto conn = std::make_shared<internal::Conn>();
  conn->client = client;
  conn->acl = {zk::ACL{zk::kPermAll, "digest", zk::DigestId(user, password)}};

  auto fail = [&](tazuerr::Err err) {
    client->Close();
    s.next_server = client->NextServer();
    return err;
  };
  if (tazuerr::Err err = client->AddAuth("digest", user + ":" + password)) return fail(err);
  const internal::Paths p = internal::NodePaths();
  const std::pair<const std::string*, const char*> base[] = {
      {&p.root, ""},     {&p.product, ""},     {&p.config, ""},       {&p.level, "error"},
      {&p.recovery, ""}, {&p.mediavolume, ""}, {&p.mediavolpath, ""}, {&p.servername, ""},
  };
  for (const auto& [path, data] : base) {
    if (tazuerr::Err err = initzNode(*conn, *path, data)) return fail(err);
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.conn = std::move(conn);
  }
  if (!s.exit_hook) {
    s.exit_hook = true;
    std::atexit(CloseAtExit);
  }
  return nullptr;
}

ParamInfo IsValidParamName(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char ch : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  for (const ConfParamT& p : kParams) {
    if (lower == p.name) return ParamInfo{p.name, p.defVal, true};
  }
  return ParamInfo{};
}

tazuerr::Result<std::string> GetConfigParam(std::string_view name) {
  auto node = ParamNode(name);
  if (!node) return std::unexpected(node.error());
  auto r = node->first->client->Get(node->second);
  if (!r) return std::unexpected(r.error());
  return std::move(r->data);
}

tazuerr::Err SetConfigParam(std::string_view name, std::string_view value) {
  auto node = ParamNode(name);
  if (!node) return node.error();
  auto st = node->first->client->Exists(node->second);
  if (!st) return st.error();
  if (!st->exists) return zk::MakeError(zk::kNoNode);  // deleted since its creation
  auto r = node->first->client->Set(node->second, value, st->stat.version);
  if (!r) return r.error();
  return nullptr;
}

tazuerr::Err czkVondraInitCheck() {
  auto c = internal::Ensure();
  if (!c) return c.error();
  const internal::Paths p = internal::NodePaths();
  for (const std::string* path : {&p.vondra, &p.dataservers, &p.datagateways, &p.serverkey}) {
    auto ex = (*c)->client->Exists(*path);
    if (!ex) {
      return tazuerr::New(tazuerr::ErrCreateFailed, "Error while creating root vondra node", ex.error());
    }
    if (ex->exists) continue;
    if (tazuerr::Err err = czkCreateNode(**c, *path, "")) {
      return tazuerr::New(tazuerr::ErrCreateFailed, "Error while creating root agent config object", err);
    }
  }
  return nullptr;
}

tazuerr::Result<ServerKeyT> GetServerKeyConfig(std::string_view server_id) {
  if (tazuerr::Err err = czkVondraInitCheck()) return std::unexpected(err);
  if (!PlainNodeName(server_id)) {
    return std::unexpected(
        tazuerr::New(tazuerr::ErrConfigReadFailed, gofmt::Sprintf("Invalid server id %q", server_id)));
  }
  auto c = internal::Ensure();
  if (!c) return std::unexpected(c.error());
  const std::string path = internal::NodePaths().serverkey + "/" + std::string(server_id);
  auto ex = (*c)->client->Exists(path);
  if (!ex) {
    return std::unexpected(tazuerr::New(tazuerr::ErrConfigWriteFailed,
                                        gofmt::Sprintf("Error while checking object %s", server_id), ex.error()));
  }
  if (!ex->exists) return ServerKeyT{false, {}, ex->stat.version};
  auto r = (*c)->client->Get(path);
  if (!r) return std::unexpected(r.error());
  return ServerKeyT{true, std::move(r->data), r->stat.version};
}

namespace detail {

void SetRootForTesting(std::string root) {
  std::lock_guard<std::mutex> g(S().mu);
  S().root = std::move(root);
}

void ResetForTesting() {
  std::shared_ptr<const internal::Conn> c;
  {
    std::lock_guard<std::mutex> g(S().mu);
    c.swap(S().conn);
  }
  // Closing first ends every watch and request, so the tasks see the close
  // instead of waiting for a reply.
  if (c) c->client->Close();
  internal::StopLevelTasks();
}

}  // namespace detail

}  // namespace czk
