// The configuration store set-up of the key package's tests: a working
// directory with the client's TLS files and the key files, a private root
// node on the rig's ZooKeeper (TLS port), and an administrator session on
// the plain port (super user) to plant nodes and remove the tree afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/zk/zk.h"
#include "support/crypto_fixtures.h"
#include "support/rig.h"

namespace crypttest {

class CzkEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Full path of a node below the private root ("/orvex/config/..." form).
  std::string Node(const std::string& rel) const { return root_ + rel; }
  // Creates (or overwrites) a node with the given data and ACL, making its
  // missing parents open nodes.
  void Plant(const std::string& path, const std::string& data, std::vector<zk::ACL> acl = zk::OpenACL());
  // The data of a node, or nullopt when it does not exist.
  std::optional<std::string> Read(const std::string& path);
  // Sets or clears an environment variable for the test (undone afterwards).
  void SetEnv(const char* name, const char* value);

  const testsupport::Rig* rig_ = nullptr;
  std::unique_ptr<testsupport::TempDir> work_;
  std::string root_;
  std::string old_cwd_;
  std::shared_ptr<zk::Client> admin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace crypttest
