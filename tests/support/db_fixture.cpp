/*
 * Connects tests to the rig's MariaDB and gives each DbTest a database that lives from SetUp to
 * TearDown. RigOdbc builds the connection strings; TestDatabase uses one without a database name
 * to create and drop its own, and Open adds the name and the StrictSession statements for the
 * pools. TestDatabase keeps a reference to the Rig, which must therefore outlive it.
 */
#include "support/db_fixture.h"

namespace testsupport {

std::string RigOdbc(const Rig& rig, const RigDbOptions& o) {
  std::string s = "DRIVER={MariaDB Unicode};";
  s += sqldb::Attr("SERVER", rig.Value("TAZU_DB_HOST").empty() ? "127.0.0.1" : rig.Value("TAZU_DB_HOST"));
  s += sqldb::Attr("PORT", rig.Value("TAZU_DB_PORT"));
  s += sqldb::Attr("UID", rig.Value("TAZU_DB_USER"));
  s += sqldb::Attr("PWD", rig.Value("TAZU_DB_PASS"));
  if (!o.database.empty()) s += sqldb::Attr("DATABASE", o.database);
  s += "CHARSET=utf8mb4;";
  if (o.tls) {
    s += sqldb::Attr("SSLCA", o.ca.empty() ? rig.Pki("ca.pem") : o.ca);
    s += sqldb::Attr("SSLCERT", rig.Pki("client.pem"));
    s += sqldb::Attr("SSLKEY", rig.Pki("client.key"));
    s += "SSLVERIFY=1;";
  }
  return s;
}

const std::vector<std::string>& StrictSession() {
  static const std::vector<std::string> v = {
      "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION', "
      "time_zone = '+00:00', NAMES utf8mb4 COLLATE utf8mb4_unicode_ci"};
  return v;
}

std::unique_ptr<TestDatabase> TestDatabase::Create(const Rig& rig, const std::string& prefix, std::string* err) {
  sqldb::Options o;
  o.connection_string = RigOdbc(rig);
  auto db = sqldb::DB::Open(o);
  if (!db) {
    if (err) *err = tazuerr::Text(db.error());
    return nullptr;
  }
  std::string name = UniqueName(prefix);
  auto r = (*db)->Exec("CREATE DATABASE `" + name + "`");
  if (!r) {
    if (err) *err = tazuerr::Text(r.error());
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used. The object exists only once the
  // server has created the database, so a refused create leaves nothing to drop.
  return std::unique_ptr<TestDatabase>(new TestDatabase(rig, name));
}

TestDatabase::~TestDatabase() {
  sqldb::Options o;
  o.connection_string = RigOdbc(rig_);
  auto db = sqldb::DB::Open(o);
  if (db) (void)(*db)->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");  // best effort clean-up
}

std::string TestDatabase::Odbc() const { return RigOdbc(rig_, {.database = name_}); }

std::shared_ptr<sqldb::DB> TestDatabase::Open(int max_open) const {
  sqldb::Options o;
  o.connection_string = Odbc();
  o.session_init = StrictSession();
  o.max_open = max_open;
  o.max_idle = 4;
  auto db = sqldb::DB::Open(o);
  // A failed open comes back as null and its error text is lost.
  return db ? *db : nullptr;
}

void DbTest::SetUp() {
  rig_ = Rig::Get();
  if (rig_ == nullptr) {
    // FAIL returns from SetUp, so the skip below is reached only outside CI.
    if (InCI()) FAIL() << "test rig not running (run scripts/services)";
    GTEST_SKIP() << "test rig not running (run scripts/services)";
  }
  std::string err;
  db_ = TestDatabase::Create(*rig_, "t", &err);
  if (!db_) {
    if (InCI()) FAIL() << "cannot create a test database: " << err;
    GTEST_SKIP() << "cannot create a test database: " << err;
  }
  pool_ = db_->Open();
}

void DbTest::TearDown() {
  // GoogleTest runs TearDown after a skipped or failed SetUp as well, hence the null check. The
  // pool is closed before db_ goes, so its connections are not still using the database when it is
  // dropped.
  if (pool_) (void)pool_->Close();
  pool_.reset();
  db_.reset();
}

}  // namespace testsupport
