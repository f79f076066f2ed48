// The TLS dialer of the configuration store connection.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "shared/czk/internal/state.h"

namespace czk {
namespace {

std::mutex dirs_mu;
std::string& WorkDir() {  // guarded by dirs_mu
  static std::string* d = new std::string("certs");
  return *d;
}
std::string& InstallDir() {  // guarded by dirs_mu
  static std::string* d = new std::string("/etc/opt/zantor/orvex/certs");
  return *d;
}

constexpr const char kCAFile[] = "rootCAs/SSCert.pem";
constexpr const char kCertFile[] = "servercert.pem";
constexpr const char kKeyFile[] = "serverkey.pem";

// A path exists unless asking for its status says it does not (a permission
// failure counts as existing: reading it then reports the real problem).
bool doesFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// The working-directory file unless only the install one exists.
std::string ChooseFile(const char* rel) {
  std::string work, install;
  {
    std::lock_guard<std::mutex> g(dirs_mu);
    work = WorkDir() + "/" + rel;
    install = InstallDir() + "/" + rel;
  }
  if (!doesFileExists(work) && doesFileExists(install)) return install;
  return work;
}

std::string SslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A fresh client configuration from the three files: only the CA file is
// trusted, the client certificate is presented, TLS 1.2 to 1.3.
tazuerr::Result<CtxPtr> initTLS() {
  const std::string ca = ChooseFile(kCAFile);
  const std::string cert = ChooseFile(kCertFile);
  const std::string key = ChooseFile(kKeyFile);

  std::ifstream in(ca, std::ios::binary);
  if (!in) return std::unexpected(tazuerr::Errorf("open %s: %s", ca, std::strerror(errno)));
  // An empty file reads as no certificate (the handshake then fails).
  std::ostringstream pem;
  pem << in.rdbuf();
  if (in.bad()) return std::unexpected(tazuerr::Errorf("read %s: %s", ca, std::strerror(errno)));
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(tazuerr::Errorf("tls: %s", SslErrors()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);

  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  const std::string text = pem.str();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error

  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(
        tazuerr::Errorf("tls: failed to load key pair %s, %s: %s", cert, key, SslErrors()));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

namespace internal {
zk::Dialer TLSDialer() {
  return [](const zk::Server& server,
            std::chrono::milliseconds timeout) -> tazuerr::Result<std::unique_ptr<zk::Stream>> {
    auto ctx = initTLS();
    if (!ctx) return std::unexpected(ctx.error());
    return zk::DialTLS(server, timeout, ctx->get());
  };
}
}  // namespace internal

namespace detail {
void SetCertDirsForTesting(std::string work_dir, std::string install_dir) {
  std::lock_guard<std::mutex> g(dirs_mu);
  WorkDir() = std::move(work_dir);
  InstallDir() = std::move(install_dir);
}
}  // namespace detail

}  // namespace czk
