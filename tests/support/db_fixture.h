// Database fixtures: ODBC connection strings to the rig's MariaDB and a fresh,
// uniquely named database per test that is dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/sqldb/sqldb.h"
#include "support/rig.h"

namespace testsupport {

struct RigDbOptions {
  std::string database;  // "" = server level
  bool tls = false;      // verify the rig CA and the host name, client cert
  std::string ca{};      // overrides the rig CA (tls only)
};

// "DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=...;UID=...;PWD=...;..."
std::string RigOdbc(const Rig& rig, const RigDbOptions& o = {});

// The error of a result, nullptr when it holds a value.
template <class R>
tazuerr::Err ErrOf(const R& r) {
  return r.has_value() ? nullptr : r.error();
}

// The session statements the store runs on every MySQL-family connection
// (the same text as tazusql::MySQLSessionInit).
const std::vector<std::string>& StrictSession();

// A uniquely named database on the rig server, dropped by the destructor.
class TestDatabase {
 public:
  // Creates the database; an error text when the server refuses.
  static std::unique_ptr<TestDatabase> Create(const Rig& rig, const std::string& prefix, std::string* err);
  ~TestDatabase();
  const std::string& Name() const { return name_; }
  // A pool on the database with strict session settings (new each call).
  std::shared_ptr<sqldb::DB> Open(int max_open = 0) const;
  std::string Odbc() const;

 private:
  TestDatabase(const Rig& rig, std::string name) : rig_(rig), name_(std::move(name)) {}
  const Rig& rig_;
  std::string name_;
};

// A test with its own database: db_ (the TestDatabase) and pool_ (a pool on
// it). Skips (fails under CI) when the rig is not running.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const Rig* rig_ = nullptr;
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<sqldb::DB> pool_;
};

}  // namespace testsupport
