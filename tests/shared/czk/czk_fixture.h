// The fixture of the configuration store tests: a node prefix of its own on
// the rig's ZooKeeper (the store's root goes below it), a certs folder made
// from the rig's test CA, the digest login in the environment, and clean-up
// of all of it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "shared/czk/czk.h"
#include "shared/zk/private_zk.h"
#include "shared/zk/zk.h"
#include "support/rig.h"

namespace czktest {

// Copies the rig's files into dir/certs in the layout the store expects.
inline void MakeCertsDir(const testsupport::Rig& rig, const std::string& dir, const std::string& ca = "ca.pem") {
  namespace fs = std::filesystem;
  fs::create_directories(dir + "/certs/rootCAs");
  fs::copy_file(rig.Pki(ca), dir + "/certs/rootCAs/SSCert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(rig.Pki("client.pem"), dir + "/certs/servercert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(rig.Pki("client.key"), dir + "/certs/serverkey.pem", fs::copy_options::overwrite_existing);
}

class CzkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = testsupport::Rig::Get();
    if (rig_ == nullptr) {
      if (testsupport::InCI()) FAIL() << "test rig not running (run scripts/services)";
      GTEST_SKIP() << "test rig not running (run scripts/services)";
    }
    super_ = zktest::SuperClient(*rig_, rig_->Port("TAZU_ZK_PORT"));
    ASSERT_TRUE(super_);
    const std::string name = testsupport::UniqueName("czk");
    prefix_ = "/" + name;
    ASSERT_TRUE(super_->Create(prefix_, "", zk::kFlagPersistent, zk::OpenACL()));
    root_ = prefix_ + "/brenvale";
    czk::detail::SetRootForTesting(root_);

    dir_ = "/tmp/" + name;
    MakeCertsDir(*rig_, dir_);
    czk::detail::SetCertDirsForTesting(dir_ + "/certs", dir_ + "/install");

    user_ = "u" + name;
    password_ = "pw-" + name;
    ::setenv("ZK_URI", ("127.0.0.1:" + rig_->Value("TAZU_ZK_TLS_PORT")).c_str(), 1);
    ::setenv("ZK_USER", user_.c_str(), 1);
    ::setenv("ZK_PASSWORD", password_.c_str(), 1);
  }

  void TearDown() override {
    czk::detail::ResetForTesting();
    if (super_) zktest::DeleteTree(*super_, prefix_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    ::unsetenv("ZK_URI");
    ::unsetenv("ZK_USER");
    ::unsetenv("ZK_PASSWORD");
  }

  std::vector<zk::ACL> NodeACL() const { return {zk::ACL{zk::kPermAll, "digest", zk::DigestId(user_, password_)}}; }
  std::string Config() const { return root_ + "/orvex/config"; }

  const testsupport::Rig* rig_ = nullptr;
  std::shared_ptr<zk::Client> super_;
  std::string prefix_, root_, dir_, user_, password_;
};

// Retries an operation while a restarted server comes back.
template <class F>
auto Eventually(F f) {
  auto r = f();
  for (int i = 0; i < 100 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = f();
  }
  return r;
}

}  // namespace czktest
