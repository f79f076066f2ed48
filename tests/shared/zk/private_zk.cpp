/*
 * Runs a real ZooKeeper as a child Java process and makes clients and dialers for tests. Start
 * prepares a temporary folder with key stores and zoo.cfg, then Launch spawns the server and polls
 * until both ports are open. Stop ends the process but keeps the folder, so Restart comes back
 * with the same ports, certificates and super digest. The destructor stops the server and removes
 * the folder.
 */
#include "shared/zk/private_zk.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace zktest {

namespace {

using testsupport::FreePort;
using testsupport::PortOpen;

// Pasted unquoted into shell commands and into zoo.cfg, so it must stay free of spaces and shell
// characters.
constexpr const char kStorePass[] = "private-zk-store-pw";

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Splits at the first colon, so the password may hold colons itself: "u:a:b" gives "u" and "a:b".
std::pair<std::string, std::string> SuperCred(const testsupport::Rig& rig) {
  const std::string s = rig.Value("TAZU_ZK_SUPER");
  const auto colon = s.find(':');
  return {s.substr(0, colon), s.substr(colon + 1)};
}

}  // namespace

std::unique_ptr<PrivateZk> PrivateZk::Start(const testsupport::Rig& rig, const std::string& cert, std::string* why) {
  std::unique_ptr<PrivateZk> z(new PrivateZk());
  char tmpl[] = "/tmp/private-zk-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  // From here on the destructor removes the folder, so the early returns below leave no files
  // behind.
  z->dir_ = tmpl;
  const std::string pki = rig.Value("TAZU_PKI");
  // Only the server's own chain varies. The trust store below holds ca.pem in either case, since
  // it judges the clients' certificates.
  const std::string chain = cert == "otherserver" ? pki + "/otherca.pem" : pki + "/ca.pem";
  if (!Run("openssl pkcs12 -export -in " + pki + "/" + cert + ".pem -inkey " + pki + "/" + cert + ".key -certfile " +
           chain + " -out " + z->dir_ + "/server.p12 -passout pass:" + kStorePass + " -name server") ||
      !Run("keytool -importcert -noprompt -alias ca -file " + pki + "/ca.pem -keystore " + z->dir_ +
           "/trust.p12 -storetype PKCS12 -storepass " + kStorePass + " >/dev/null 2>&1")) {
    *why = "cannot build the key stores";
    return nullptr;
  }
  z->pki_ = pki;
  z->plain_port_ = FreePort();
  z->tls_port_ = FreePort();
  std::filesystem::create_directories(z->dir_ + "/data");
  std::ofstream cfg(z->dir_ + "/zoo.cfg");
  cfg << "tickTime=2000\ninitLimit=10\nsyncLimit=5\n"
      << "dataDir=" << z->dir_ << "/data\n"
      << "clientPort=" << z->plain_port_ << "\nclientPortAddress=127.0.0.1\n"
      << "secureClientPort=" << z->tls_port_ << "\nsecureClientPortAddress=127.0.0.1\n"
      << "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
      << "admin.enableServer=false\nmaxClientCnxns=0\n"
      << "ssl.keyStore.location=" << z->dir_ << "/server.p12\n"
      << "ssl.keyStore.password=" << kStorePass << "\nssl.keyStore.type=PKCS12\n"
      << "ssl.trustStore.location=" << z->dir_ << "/trust.p12\n"
      << "ssl.trustStore.password=" << kStorePass << "\nssl.trustStore.type=PKCS12\n"
      << "ssl.clientAuth=need\nssl.protocol=TLSv1.3\nssl.enabledProtocols=TLSv1.2,TLSv1.3\n";
  // Flushes the file now, because the server reads it while cfg is still in scope.
  cfg.close();
  const auto [user, pass] = SuperCred(rig);
  // The server is given the hashed form, while clients log in with the plain user and password.
  z->super_digest_ = zk::DigestId(user, pass);
  if (!z->Launch(why)) return nullptr;
  return z;
}

// The first TLS handshakes of a fresh JVM take seconds; make them here so
// the tests' clients (with their short connect time-outs) see a warm server.
void PrivateZk::WarmUp() {
  auto ctx = zk::NewTLSContext(pki_ + "/ca.pem", pki_ + "/client.pem", pki_ + "/client.key");
  if (!ctx) return;  // the tests' own dials then report it
  // The server may carry a deliberately bad certificate, so peer verification is off in this
  // context; RigTlsDialer makes its own.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  for (int i = 0; i < 3; ++i) {
    (void)zk::DialTLS(zk::Server{"127.0.0.1", tls_port_}, std::chrono::seconds(20), ctx->get());
  }
}

bool PrivateZk::Launch(std::string* why) {
  const std::string log = dir_ + "/server.log";
  const std::string digest = "-Dzookeeper.DigestAuthenticationProvider.superDigest=" + super_digest_;
  const std::string cfg = dir_ + "/zoo.cfg";
  pid_ = testsupport::SpawnServer({"java", "-Xmx256m", digest, "-cp",
                                   "/usr/share/java/zookeeper.jar:/usr/share/java/netty-codec.jar:/usr/share/java/"
                                   "slf4j-simple.jar",
                                   "org.apache.zookeeper.server.ZooKeeperServerMain", cfg},
                                  log);
  // Allows at least 30 seconds, 300 rounds with a 100 ms pause. Each round also checks whether the
  // process has exited, so a bad configuration fails early instead of using up the whole wait.
  for (int i = 0; i < 300; ++i) {
    if (PortOpen(plain_port_) && PortOpen(tls_port_)) {
      WarmUp();
      return true;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be reused; Stop must not signal it.
      pid_ = -1;
      *why = "private ZooKeeper exited; see " + log;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = "private ZooKeeper did not open its ports; see " + log;
  // The process is still running here, so it is ended before failure is reported.
  Stop();
  return false;
}

void PrivateZk::Stop(bool wipe) {
  // A pid_ of -1 skips the signal, which lets Stop be called again, as Restart and the destructor
  // do.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The ports close with the process; wait so a restart can bind them.
  for (int i = 0; i < 100 && (PortOpen(plain_port_) || PortOpen(tls_port_)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the data folder is emptied. zoo.cfg and the key stores stay, so Launch works afterwards.
  if (wipe) {
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/data", ec);
    std::filesystem::create_directories(dir_ + "/data", ec);
  }
}

bool PrivateZk::Restart(std::string* why) {
  Stop();
  return Launch(why);
}

PrivateZk::~PrivateZk() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

zk::Dialer RigTlsDialer(const testsupport::Rig& rig, const std::string& ca, std::atomic<int>* calls) {
  auto made = zk::NewTLSContext(rig.Pki(ca), rig.Pki("client.pem"), rig.Pki("client.key"));
  EXPECT_TRUE(made) << tazuerr::Text(made ? nullptr : made.error());
  // The dialer can be copied and outlive this call, so its copies share the context and the last
  // one frees it. calls is a plain pointer, and the counter must outlive every copy.
  std::shared_ptr<SSL_CTX> ctx(made ? made->release() : nullptr, SSL_CTX_free);
  return [ctx, calls](const zk::Server& s, std::chrono::milliseconds t) {
    if (calls) (*calls)++;
    return zk::DialTLS(s, t, ctx.get());
  };
}

std::shared_ptr<zk::Client> PlainClient(int port) {
  zk::Options o;
  // Swallows the client's diagnostics to keep them out of the test output.
  o.diag = [](std::string_view) {};
  auto c = zk::Client::Open({zk::Server{"127.0.0.1", port}}, std::move(o));
  return c ? *c : nullptr;
}

std::shared_ptr<zk::Client> SuperClient(const testsupport::Rig& rig, int port) {
  auto c = PlainClient(port);
  if (!c) return nullptr;
  const auto [user, pass] = SuperCred(rig);
  // AddAuth returns an error, so a set value means the login failed.
  if (c->AddAuth("digest", user + ":" + pass)) return nullptr;
  return c;
}

// Goes depth first, because ZooKeeper refuses to delete a node that still has children. Version -1
// matches any version. The path must not be "/", as its children would be addressed as "//name".
void DeleteTree(zk::Client& c, const std::string& path) {
  auto kids = c.Children(path);
  // A missing node ends the recursion here, as does any other failure to list its children.
  if (!kids) return;
  for (const auto& k : *kids) DeleteTree(c, path + "/" + k);
  (void)c.Delete(path, -1);  // clean-up: a node already gone is fine
}

}  // namespace zktest
