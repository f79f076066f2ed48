// Test rig access: the settings file scripts/services writes (servers on
// 127.0.0.1), and the rule for a missing server: a skip with a clear message
// outside CI, a failure under CI=true.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace testsupport {

class Rig {
 public:
  // The settings of the running rig, or nullptr when it is not running. The
  // file is $TAZU_RIG_ENV, else $TAZU_RIG_DIR/rig.env, else .rig/rig.env of
  // the source tree. Loaded once; safe from any thread afterwards.
  static const Rig* Get();
  std::string Value(const std::string& key) const;
  int Port(const std::string& key) const;
  // A path below the test CA folder (ca.pem, server.pem, client.key, ...).
  std::string Pki(const std::string& file) const;

 private:
  std::map<std::string, std::string> values_;
};

bool InCI();
// A process-unique name with the prefix: for databases and node prefixes.
std::string UniqueName(const std::string& prefix);

}  // namespace testsupport

// Gets the rig or skips (fails under CI) the current test.
#define TAZU_REQUIRE_RIG(var)                                                      \
  const ::testsupport::Rig* var = ::testsupport::Rig::Get();                       \
  if (var == nullptr) {                                                            \
    if (::testsupport::InCI()) {                                                   \
      FAIL() << "test rig not running (run scripts/services)";                     \
    }                                                                              \
    GTEST_SKIP() << "test rig not running (run scripts/services)";                 \
  }
