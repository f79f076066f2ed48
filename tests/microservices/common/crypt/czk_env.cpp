/*
 * Builds and undoes the surroundings of one store test. Set-up fills a temporary working
 * directory, points the environment at the rig's ZooKeeper, resets the process-wide state of czk
 * and tazucrypt, and opens an admin session last. Tests then reach the store two ways: through the
 * code under test, and through Plant and Read on the admin session. Tear-down also runs after a
 * skipped or failed set-up, so it checks what exists before undoing it.
 */
#include "czk_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "shared/czk/czk.h"

namespace crypttest {
namespace {

// ZooKeeper refuses to delete a node that has children, so the children go first. Version -1
// matches whatever version the node has.
void RemoveTree(zk::Client& c, const std::string& path) {
  auto kids = c.Children(path);
  if (!kids) return;
  for (const auto& k : *kids) RemoveTree(c, path + "/" + k);
  (void)c.Delete(path, -1);  // clean-up: a leftover node only costs space
}

}  // namespace

void CzkEnv::SetUp() {
  rig_ = testsupport::Rig::Get();
  if (rig_ == nullptr) {
    if (testsupport::InCI()) FAIL() << "test rig not running (run scripts/services)";
    GTEST_SKIP() << "test rig not running (run scripts/services)";
  }
  work_ = std::make_unique<testsupport::TempDir>();
  const std::string w = work_->path();
  std::filesystem::create_directories(w + "/certs/rootCAs");
  std::filesystem::create_directories(w + "/.creds");
  std::filesystem::copy_file(rig_->Pki("ca.pem"), w + "/certs/rootCAs/SSCert.pem");
  std::filesystem::copy_file(rig_->Pki("client.pem"), w + "/certs/servercert.pem");
  std::filesystem::copy_file(rig_->Pki("client.key"), w + "/certs/serverkey.pem");
  testsupport::WriteKeyFiles(w);

  char cwd[PATH_MAX];
  old_cwd_ = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
  ASSERT_EQ(chdir(w.c_str()), 0);

  SetEnv("ZK_URI", ("127.0.0.1:" + rig_->Value("TAZU_ZK_TLS_PORT")).c_str());
  SetEnv("ZK_PASSWORD", testsupport::UniqueName("pw").c_str());
  SetEnv("ZK_USER", nullptr);
  SetEnv("UUID", nullptr);
  SetEnv("DB_USER", nullptr);
  SetEnv("DB_PASS", nullptr);
  SetEnv("DB_URI", nullptr);

  root_ = "/" + testsupport::UniqueName("tazucrypt");
  czk::detail::ResetForTesting();
  // Nothing here creates the no-install folder, so certificates can come only from the first one.
  czk::detail::SetCertDirsForTesting(w + "/certs", w + "/no-install");
  czk::detail::SetRootForTesting(root_);
  tazucrypt::ResetForTesting();
  tazucrypt::SetDefaultKeyDirForTesting(w);
  // A fixed level: the test must not depend on the level node.
  (void)clog::ClogInit(clog::Logger{nullptr, "debug", ""});

  auto servers = zk::ParseServers("127.0.0.1:" + rig_->Value("TAZU_ZK_PORT"));
  ASSERT_TRUE(servers.has_value());
  auto admin = zk::Client::Open(std::move(*servers), zk::Options{});
  ASSERT_TRUE(admin.has_value()) << tazuerr::Text(admin.error());
  admin_ = std::move(*admin);
  ASSERT_EQ(admin_->AddAuth("digest", rig_->Value("TAZU_ZK_SUPER")), nullptr);
}

void CzkEnv::TearDown() {
  czk::detail::ResetForTesting();
  tazucrypt::ResetForTesting();
  tazucrypt::SetDefaultKeyDirForTesting("");
  clog::SetSinkForTesting(nullptr);
  if (admin_) {
    RemoveTree(*admin_, root_);
    admin_->Close();
  }
  // Undo in reverse, because a name may be saved twice. If a test changes ZK_URI again, the rig
  // address is put back first and the value from before the test last.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  saved_env_.clear();
  // Leave the working directory before its TempDir is released.
  if (!old_cwd_.empty()) (void)!chdir(old_cwd_.c_str());
  work_.reset();
}

void CzkEnv::SetEnv(const char* name, const char* value) {
  const char* old = std::getenv(name);
  // Copied before the change, since setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

void CzkEnv::Plant(const std::string& path, const std::string& data, std::vector<zk::ACL> acl) {
  // The search starts after the leading slash: "/r/a/b" creates "/r" and "/r/a", and leaves the
  // last node to the call below.
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
    (void)admin_->Create(path.substr(0, p), "", 0, zk::OpenACL());  // exists already: fine
  }
  // The ACL counts only when the node is new; overwriting an existing node changes its data and
  // keeps its ACL.
  auto r = admin_->Create(path, data, 0, acl);
  if (!r) {
    ASSERT_TRUE(admin_->Set(path, data, -1).has_value());
  }
}

std::optional<std::string> CzkEnv::Read(const std::string& path) {
  auto r = admin_->Get(path);
  if (!r) return std::nullopt;
  return r->data;
}

}  // namespace crypttest
