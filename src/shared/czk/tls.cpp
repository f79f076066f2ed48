// The TLS dialer of the configuration store connection.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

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

// A fresh client configuration from the three files, each chosen by itself.
tazuerr::Result<zk::TLSContext> initTLS() {
  return zk::NewTLSContext(ChooseFile(kCAFile), ChooseFile(kCertFile), ChooseFile(kKeyFile));
}

}  // namespace

namespace internal {
zk::Dialer TLSDialer() {
  return
      [](const zk::Server& server, std::chrono::milliseconds timeout) -> tazuerr::Result<std::unique_ptr<zk::Stream>> {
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
