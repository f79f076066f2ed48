/*
 * Checks how the SQL store starts, fails to start and stops. Each fixture test gets its own
 * database; a Settings value is turned into the callbacks that Init reads, and the outcome is
 * judged by the returned error, by the captured log lines and by queries on a separate connection.
 * The schema lock tests run Init on another thread while the test holds a lease row or an open
 * transaction, and must let go of it before they collect the result. The driver tests run this
 * same binary again as a child process, because unixODBC reads its driver list once per process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "microservices/common/db/db.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "support/db_fixture.h"

namespace {

using tazusql::SettingsSource;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the object must stay where it is for as long as it
  // captures. Lines may arrive from the thread of a start run with std::async, hence the lock. The
  // view is copied into a string because it need not outlast the call.
  LogCapture() {
    clog::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Clears the sink instead of putting an earlier one back, so two captures must not overlap: the
  // end of the inner one would leave the outer one deaf.
  ~LogCapture() { clog::SetSinkForTesting(nullptr); }
  // Looks within one line at a time; a text that spans two log lines is not found.
  bool Has(std::string_view text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The plain values of one start. A test copies or edits them first and calls Source() afterwards.
struct Settings {
  std::string uri, user, password;
  std::string secure = "no", ca, cert, key;
  std::string param;
  std::string database;

  // The callbacks hold copies of the values, so the result stays valid after this object is gone,
  // and changes made to the settings later do not reach a source already built.
  SettingsSource Source() const {
    SettingsSource s;
    s.creds = [c = *this] {
      return tazuerr::Result<tazucrypt::DBCredsT>(tazucrypt::DBCredsT{c.uri, c.user, c.password});
    };
    s.secure = [c = *this] {
      return tazuerr::Result<tazucrypt::DBSecureInfoT>(tazucrypt::DBSecureInfoT{c.secure, c.ca, c.cert, c.key});
    };
    s.conn_param = [p = param] { return tazuerr::Result<std::string>(p); };
    s.database = database;
    return s;
  }
};

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = testsupport::Rig::Get();
    if (!rig_) {
      // In CI a missing rig is a failure, so the suite cannot pass there by skipping everything;
      // on a developer's machine the test is skipped.
      if (testsupport::InCI()) FAIL() << "test rig not running";
      GTEST_SKIP() << "test rig not running (run scripts/services)";
    }
    std::string err;
    db_ = testsupport::TestDatabase::Create(*rig_, "init", &err);
    ASSERT_TRUE(db_) << err;
    s_.uri = "127.0.0.1:" + rig_->Value("TAZU_DB_PORT");
    s_.user = rig_->Value("TAZU_DB_USER");
    s_.password = rig_->Value("TAZU_DB_PASS");
    s_.database = db_->Name();
  }
  // googletest calls TearDown even when SetUp failed or skipped, so Fini also runs on a store that
  // was not started. The store is closed before its database goes away.
  void TearDown() override {
    store_.Fini();
    db_.reset();
  }
  // Only the CA varies. The client certificate and its key remain a matching pair, so a refusal
  // with another CA can only come from the check of the server's chain.
  void Tls(const std::string& ca = "ca.pem") {
    s_.secure = "yes";
    s_.ca = rig_->Pki(ca);
    s_.cert = rig_->Pki("client.pem");
    s_.key = rig_->Pki("client.key");
  }

  const testsupport::Rig* rig_ = nullptr;
  std::unique_ptr<testsupport::TestDatabase> db_;
  Settings s_;
  tazusql::SqlDB store_;
};

// Returns an empty string when the query fails. The store must have been initialised, since its db
// handle is used without a check.
std::string CurrentDatabase(tazusql::SqlDB& s) {
  std::string name;
  if (s.db->QueryRow("SELECT DATABASE()").Scan(&name)) return "";
  return name;
}

TEST_F(InitTest, OpensTheDatabaseAndInitAgainAfterFini) {
  LogCapture logs;
  ASSERT_EQ(store_.Init(s_.Source()), nullptr) << logs.All();
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_EQ(store_.dbType, tazusql::DatastoreMySQL);
  EXPECT_EQ(CurrentDatabase(store_), db_->Name());
  EXPECT_TRUE(logs.Has("Successfully opened SQL package"));
  EXPECT_TRUE(logs.Has("Init Core journals succeeded"));
  // Every session is strict, utf8mb4 and UTC.
  std::string mode, tz, cs;
  ASSERT_EQ(store_.db->QueryRow("SELECT @@SESSION.sql_mode, @@SESSION.time_zone, @@character_set_client")
                .Scan(&mode, &tz, &cs),
            nullptr);
  EXPECT_NE(mode.find("STRICT_TRANS_TABLES"), std::string::npos);
  EXPECT_EQ(tz, "+00:00");
  EXPECT_EQ(cs, "utf8mb4");

  store_.Fini();
  EXPECT_FALSE(store_.IsOpen());
  EXPECT_EQ(tazuerr::CodeOf(store_.CheckOpen()).String(), tazuerr::ErrDBAccessFailed);
  // The handle is still there after Fini, and a statement on it returns an error instead of
  // crashing.
  EXPECT_FALSE(store_.db->Exec("SELECT 1").has_value());
  store_.Fini();  // a second Fini has no effect

  ASSERT_EQ(store_.Init(s_.Source()), nullptr) << logs.All();
  EXPECT_EQ(CurrentDatabase(store_), db_->Name());
}

TEST_F(InitTest, FailedReinitialisationLeavesEveryOperationRefused) {
  ASSERT_EQ(store_.Init(s_.Source()), nullptr);
  store_.Fini();
  // Works on a copy, so the good settings in s_ are still there for the recovery at the end.
  Settings bad = s_;
  bad.password = "not-the-password";
  ASSERT_NE(store_.Init(bad.Source()), nullptr);
  EXPECT_EQ(tazuerr::CodeOf(store_.CheckOpen()).String(), tazuerr::ErrDBAccessFailed);
  auto tx = store_.Begin();
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tazuerr::CodeOf(tx.error()).String(), tazuerr::ErrDBAccessFailed);
  // The failed second start must not bring back the pool of the first one: operations on the old
  // handle stay refused.
  EXPECT_FALSE(store_.db->Exec("SELECT 1").has_value());
  // A later good start recovers.
  ASSERT_EQ(store_.Init(s_.Source()), nullptr);
  EXPECT_EQ(store_.CheckOpen(), nullptr);
}

TEST_F(InitTest, CreatesORVEXCore) {
  s_.database = tazusql::kDBName;
  ASSERT_EQ(store_.Init(s_.Source()), nullptr);
  // Compares with the literal name, so a change of kDBName fails here instead of silently moving
  // the store to another database.
  EXPECT_EQ(CurrentDatabase(store_), "ORVEXCore");
}

TEST_F(InitTest, OpensOverTlsWithHostAndChainChecked) {
  Tls();
  LogCapture logs;
  ASSERT_EQ(store_.Init(s_.Source()), nullptr) << logs.All();
  std::string name, version;
  // The status row has two columns, the variable's name and its value. The value is empty on a
  // connection without TLS, so the comparison below also proves that the session is encrypted.
  ASSERT_EQ(store_.db->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_version'").Scan(&name, &version), nullptr);
  EXPECT_TRUE(version == "TLSv1.3" || version == "TLSv1.2") << version;
}

TEST_F(InitTest, TlsRefusesAServerFromAnotherCa) {
  Tls("otherca.pem");
  LogCapture logs;
  tazuerr::Err e = store_.Init(s_.Source());
  ASSERT_NE(e, nullptr);
  // The first connection is made to create the database, so a refused handshake shows up as this
  // line. It names ORVEXCore even though the start was given the name of the test's own database.
  EXPECT_TRUE(logs.Has("Unable to create Database ORVEXCore, ")) << logs.All();
  EXPECT_FALSE(store_.IsOpen());
}

TEST_F(InitTest, TlsRefusesAServerWhoseNameIsNotTheHost) {
  // "127.1" reaches the rig server, whose certificate names only localhost
  // and 127.0.0.1: the chain is good, the host name is not.
  Tls();
  s_.uri = "127.1:" + rig_->Value("TAZU_DB_PORT");
  LogCapture logs;
  tazuerr::Err e = store_.Init(s_.Source());
  ASSERT_NE(e, nullptr) << "a certificate for another host name was accepted";
  EXPECT_TRUE(logs.Has("Unable to create Database ORVEXCore, ")) << logs.All();
}

TEST_F(InitTest, FailureLinesOfUnreachableServerAndBadCredentials) {
  struct Case {
    const char* name;
    std::string uri, password;
    const char* want;
  } cases[] = {
      {"unreachable", "127.0.0.1:1", s_.password, "Unable to create Database ORVEXCore, "},
      {"bad password", s_.uri, "Wrong-Pw-7731", "Unable to create Database ORVEXCore, "},
  };
  // The same store goes through both failures, so the second case also starts from an object that
  // has already failed once.
  for (const auto& c : cases) {
    Settings s = s_;
    s.uri = c.uri;
    s.password = c.password;
    LogCapture logs;
    tazuerr::Err e = store_.Init(s.Source());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_TRUE(logs.Has(c.want)) << c.name << "\n" << logs.All();
    // The password must stay out of both the log and the returned error, since callers may print
    // either. The check has its force in the second case, where this is the password actually
    // sent.
    EXPECT_FALSE(logs.Has("Wrong-Pw-7731")) << "a password reached a log line";
    EXPECT_EQ(tazuerr::Text(e).find("Wrong-Pw-7731"), std::string::npos);
    EXPECT_FALSE(store_.IsOpen());
    EXPECT_EQ(tazuerr::CodeOf(store_.CheckOpen()).String(), tazuerr::ErrDBAccessFailed);
  }
}

// mkstemp replaces the X's in place, so the path must be a writable array. It creates the file,
// which is why the descriptor can be closed at once and the file opened again by name. The caller
// removes it.
std::string TempFile(const std::string& text) {
  char path[] = "/tmp/tazusql-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  std::ofstream(path) << text;
  return path;
}

TEST_F(InitTest, SettingsAndTlsProfileFailureLines) {
  // A file that can be read but holds no certificate, to tell "cannot read the CA" from "nothing
  // usable in it".
  const std::string empty_ca = TempFile("no certificate here\n");
  struct Case {
    const char* name;
    // A case can edit the settings or replace a callback. The first three replace a callback with
    // one that fails; the other three keep the callbacks and give a bad path or a mismatched key.
    std::function<void(Settings&, SettingsSource&)> change;
    const char* want;
  } cases[] = {
      {"credentials",
       [](Settings&, SettingsSource& src) {
         src.creds = [] { return tazuerr::Result<tazucrypt::DBCredsT>(std::unexpected(tazuerr::Plain("no creds"))); };
       },
       "Error while getting datastore config, exiting, err: no creds"},
      {"secure settings",
       [](Settings&, SettingsSource& src) {
         src.secure = [] {
           return tazuerr::Result<tazucrypt::DBSecureInfoT>(std::unexpected(tazuerr::Plain("no secure")));
         };
       },
       "Error while getting database secure config: no secure"},
      {"conn param",
       [](Settings&, SettingsSource& src) {
         src.conn_param = [] { return tazuerr::Result<std::string>(std::unexpected(tazuerr::Plain("no param"))); };
       },
       "Error while getting database connection string : no param"},
      {"missing CA", [](Settings& s, SettingsSource&) { s.ca = "/nonexistent/ca.pem"; },
       "Unable to read Database CA cert - err:"},
      {"CA without certificates", [&](Settings& s, SettingsSource&) { s.ca = empty_ca; },
       "Failed to Append certs from pem"},
      {"key of another certificate", [this](Settings& s, SettingsSource&) { s.key = rig_->Pki("server.key"); },
       "Unable to Load DB client cert and client key - err:"},
  };
  for (const auto& c : cases) {
    Settings s = s_;
    s.secure = "yes";
    s.ca = rig_->Pki("ca.pem");
    s.cert = rig_->Pki("client.pem");
    s.key = rig_->Pki("client.key");
    SettingsSource src;
    // Must come before s.Source(), which copies the settings: an edit made after it would be lost.
    // src starts with empty callbacks, and only those the case has filled in replace the ones in
    // base.
    c.change(s, src);
    SettingsSource base = s.Source();
    if (src.creds) base.creds = src.creds;
    if (src.secure) base.secure = src.secure;
    if (src.conn_param) base.conn_param = src.conn_param;
    // A marker value put in before the start. When reading the credentials or the secure settings
    // fails, it must still be there, which shows that the dialect is chosen only after both have
    // been read.
    store_.dbType = 7;
    LogCapture logs;
    ASSERT_NE(store_.Init(base), nullptr) << c.name;
    EXPECT_TRUE(logs.Has(c.want)) << c.name << "\n" << logs.All();
    if (std::string(c.name) == "credentials" || std::string(c.name) == "secure settings") {
      EXPECT_EQ(store_.dbType, 7) << "dialect changed before the settings were read";
    }
  }
  // Removed after the loop because the case that uses the file holds its path by reference.
  std::remove(empty_ca.c_str());
}

TEST_F(InitTest, SqlServerAddressTakesTheFreeTdsPath) {
  // No SQL Server here: the start fails where it first reaches the server,
  // after taking dialect 1; secure "yes" reads no certificate files.
  s_.uri = "server=127.0.0.1;port=1";
  s_.secure = "yes";
  s_.ca = "/nonexistent/ca.pem";
  LogCapture logs;
  tazuerr::Err e = store_.Init(s_.Source());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(store_.dbType, tazusql::DatastoreMSSQL);
  EXPECT_TRUE(logs.Has("Unable to create Database ORVEXCore, ")) << logs.All();
  EXPECT_FALSE(logs.Has("Unable to read Database CA cert")) << logs.All();
  EXPECT_TRUE(logs.Has("FreeTDS")) << logs.All();
}

// A start in a process of its own, whose driver manager reads the driver
// list in ODBCSYSINI (unixODBC reads that list once per process): Init on
// an address where nothing listens, and what it returned and logged.
TEST(OdbcDriverChild, DISABLED_InitWithTheGivenDriverList) {
  // The DISABLED_ prefix keeps this out of ordinary runs; StartWithDriverList asks for it by name
  // and passes the address in this variable.
  const char* uri = std::getenv("TAZU_TEST_DB_URI");
  ASSERT_NE(uri, nullptr);
  Settings s;
  s.uri = uri;
  s.user = "nobody";
  s.database = "ORVEXCore";
  tazusql::SqlDB store;
  LogCapture logs;
  tazuerr::Err e = store.Init(s.Source());
  // StartWithDriverList cuts the answer out by these markers and counts the line break after the
  // error, so the two must be changed together.
  std::printf("\n@@error %s\n@@log %s@@end\n", tazuerr::Text(e).c_str(), logs.All().c_str());
}

struct ChildStart {
  std::string error, log;
};
ChildStart StartWithDriverList(const std::string& odbcsysini, const std::string& uri) {
  char self[4096];
  // readlink does not terminate the text, so one byte is left free for the terminator.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {"readlink failed", ""};
  self[n] = '\0';
  const std::string cmd = "ODBCSYSINI='" + odbcsysini + "' TAZU_TEST_DB_URI='" + uri + "' '" + self +
                          "' --gtest_also_run_disabled_tests"
                          " --gtest_filter=OdbcDriverChild.DISABLED_InitWithTheGivenDriverList 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    // Reads to the end of the output before pclose, so that the child does not block on a full
    // pipe.
    for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, k);
    pclose(f);
  }
  const size_t e = out.find("@@error "), l = out.find("@@log "), end = out.find("@@end");
  if (e == std::string::npos || l == std::string::npos || end == std::string::npos) return {"no answer: " + out, ""};
  // "@@error " is 8 characters long and "@@log " is 6; the extra 1 in the first length drops the
  // line break. For "@@error bad" and a line break, e is 0 and l is 12, so 12 - 0 - 9 = 3
  // characters are taken from position 8: "bad".
  return {out.substr(e + 8, l - e - 9), out.substr(l + 6, end - l - 6)};
}

// A host without the dialect's ODBC driver: the driver manager's list lacks
// it, or names a library that is not there. The start's error and its line
// name the driver and say it is not installed, besides the driver manager's
// own text. With the host's list (which has both drivers) nothing is said
// of a driver.
TEST(OdbcDriverTest, MissingDriverIsNamedAsNotInstalled) {
  std::string host_list;
  {
    std::ifstream in("/etc/odbcinst.ini");
    std::stringstream ss;
    ss << in.rdbuf();
    host_list = ss.str();
  }
  // Also catches a list that could not be read, since host_list is then empty. Without the driver
  // the last two cases would not show what they are meant to.
  ASSERT_NE(host_list.find("[MariaDB Unicode]"), std::string::npos) << "the build host registers its drivers";
  struct Case {
    const char* name;
    const char* uri;
    std::string odbcinst;  // the driver list the driver manager reads
    const char* driver;    // nullptr: no driver is named as missing
    const char* why;
  } cases[] = {
      {"MySQL, no driver registered", "127.0.0.1:1", "", "MariaDB Unicode", "no driver of that name is registered"},
      {"MySQL, registered without its library", "127.0.0.1:1", "[MariaDB Unicode]\nDriver=/nonexistent/libmaodbc.so\n",
       "MariaDB Unicode", "registered with the ODBC driver manager, but its library does not load"},
      {"SQL Server, no driver registered", "server=127.0.0.1;port=1", "[MariaDB Unicode]\nDriver=libmaodbc.so\n",
       "FreeTDS", "no driver of that name is registered"},
      {"MySQL, the host's list", "127.0.0.1:1", host_list, nullptr, nullptr},
      {"SQL Server, the host's list", "server=127.0.0.1;port=1", host_list, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ODBCSYSINI names a directory, in which unixODBC looks for odbcinst.ini, so every case gets a
    // directory of its own.
    char dir[] = "/tmp/tazusql-odbc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ini = std::string(dir) + "/odbcinst.ini";
    std::ofstream(ini) << c.odbcinst;
    const ChildStart got = StartWithDriverList(dir, c.uri);
    // The child has ended by now, as pclose waited for it. The file goes first because rmdir
    // removes only an empty directory.
    std::remove(ini.c_str());
    rmdir(dir);
    // Nothing listens on port 1, so the start fails even when its driver loads. The cases
    // therefore differ only in what the error says, not in whether there is one.
    ASSERT_FALSE(got.error.empty()) << got.log;
    if (c.driver == nullptr) {
      EXPECT_EQ(got.error.find("not installed"), std::string::npos) << got.error;
      EXPECT_EQ(got.error.find("Can't open lib"), std::string::npos) << got.error;
      continue;
    }
    const std::string want = std::string("ODBC driver \"") + c.driver + "\" not installed (";
    EXPECT_NE(got.error.find(want), std::string::npos) << got.error;
    EXPECT_NE(got.error.find(c.why), std::string::npos) << got.error;
    EXPECT_NE(got.error.find("Can't open lib"), std::string::npos) << "the driver manager's text is kept";
    // The log writes the quotes escaped.
    const std::string line =
        std::string("Unable to create Database ORVEXCore, ODBC driver \\\"") + c.driver + "\\\" not installed (";
    EXPECT_NE(got.log.find(line), std::string::npos) << got.log;
  }
}

// The other tests use SqlDB objects of their own, so the process-wide handle has not been started
// here. It must exist all the same, with MySQL as its dialect, and refuse work with an error.
TEST_F(InitTest, AccessorReturnsTheProcessHandle) {
  EXPECT_EQ(db::Instance(), tazusql::Instance());
  EXPECT_EQ(tazusql::Instance()->dbType, tazusql::DatastoreMySQL);
  EXPECT_NE(tazusql::Instance()->CheckOpen(), nullptr);
  auto tx = tazusql::Instance()->Begin();
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tazuerr::CodeOf(tx.error()).String(), tazuerr::ErrDBAccessFailed);
  EXPECT_NE(tazuerr::Text(tx.error()).find("Creating a transaction failed"), std::string::npos);
}

// n starts at -1, so a query that failed cannot pass for a count of 0.
int64_t Count(sqldb::DB& d, const std::string& sql) {
  int64_t n = -1;
  EXPECT_EQ(d.QueryRow(sql).Scan(&n), nullptr) << sql;
  return n;
}

// A start waits for the database's schema lock (a lease row another start
// holds) before its first schema statement, and goes on once the holder
// lets it go; it leaves no lease behind.
TEST_F(InitTest, SchemaStepWaitsForTheDatabaseSchemaLock) {
  auto holder = db_->Open(1);
  auto other = db_->Open(1);
  // The test creates the lock table itself, as the start has not run yet, and takes the lease
  // under the owner "holder". The release further down must give the same lock name and owner.
  ASSERT_TRUE(holder->Exec(tazusql::getCreateSchemaLockTableQuery()));
  ASSERT_TRUE(holder->Exec(tazusql::getSchemaLeaseTakeQuery(),
                           sqldb::MakeArgs(tazusql::SchemaLockName(db_->Name()), std::string("holder"), int64_t{600})));
  auto start = std::async(std::launch::async, [&] { return store_.Init(s_.Source()); });
  // A timeout is the wanted outcome: after 1.5 s the start must still be waiting.
  EXPECT_EQ(start.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "the start did not wait";
  const std::string tables =
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_->Name() + "'";
  // The one table is core_schema_lock, created above. A second one would mean that the start had
  // begun its schema work while the lease was someone else's.
  EXPECT_EQ(Count(*other, tables), 1) << "a schema statement ran without the lock";
  ASSERT_TRUE(holder->Exec(tazusql::getSchemaLeaseReleaseQuery(),
                           sqldb::MakeArgs(tazusql::SchemaLockName(db_->Name()), std::string("holder"))));
  // Comes after the release, since get() blocks until Init returns.
  ASSERT_EQ(start.get(), nullptr);
  EXPECT_GT(Count(*other, tables), 10);
  // Released at the end of the step: free again.
  EXPECT_EQ(Count(*other, "SELECT COUNT(*) FROM core_schema_lock"), 0);
}

// A schema step longer than the lease (2 s here, renewed every 2/3 s): the
// holder's renewals keep the lease its own, so another start waits for the
// step's end instead of taking the lease as if its holder had died. The step
// is a migration of policy_runhistory held by a reader of the table.
TEST_F(InitTest, ASchemaStepLongerThanTheLeaseKeepsItFromAnotherStart) {
  // A guard object, so the variable is removed even when an assertion leaves the test early. It is
  // declared before the futures and so destroyed after them; a future from std::async waits for
  // its thread, which means that no start is still running when the variable goes.
  struct LeaseTime {
    LeaseTime() { ::setenv("TAZU_SCHEMA_LEASE_TIME", "2", 1); }
    ~LeaseTime() { ::unsetenv("TAZU_SCHEMA_LEASE_TIME"); }
  } lease_time;
  // The first start builds the full schema, so the column changed below is the one thing left for
  // the next start to migrate.
  ASSERT_EQ(store_.Init(s_.Source()), nullptr);
  store_.Fini();
  auto d = db_->Open(2);
  ASSERT_TRUE(d->Exec("ALTER TABLE policy_runhistory MODIFY errordetails VARCHAR(100)"));
  auto reader = d->Begin();
  ASSERT_TRUE(reader.has_value());
  // An open transaction that has read a table holds a metadata lock on it, and ALTER TABLE has to
  // wait until that transaction ends. This is what stretches the schema step.
  ASSERT_TRUE(reader->Exec("SELECT COUNT(*) FROM policy_runhistory"));
  // The time left is worked out by the server from its own clock, so a difference between the
  // clocks of the two hosts does not matter. It turns negative once the lease has expired.
  const std::string lease = "SELECT owner, TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(3), expires) FROM "
                            "core_schema_lock WHERE name = '" +
                            tazusql::SchemaLockName(db_->Name()) + "'";
  auto read_lease = [&](std::string* owner, int64_t* left_us) { return d->QueryRow(lease).Scan(owner, left_us); };
  auto first = std::async(std::launch::async, [&] { return store_.Init(s_.Source()); });
  std::string holder;
  int64_t left_us = 0;
  // Scan reports an error as long as there is no lease row, so the loop polls until the first
  // start has taken the lease, for at most 20 s.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       read_lease(&holder, &left_us) != nullptr && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(holder.empty()) << "the first start took no lease";
  // A store of its own, since store_ is busy on the other thread. Both threads only read s_.
  tazusql::SqlDB other;
  auto second = std::async(std::launch::async, [&] { return other.Init(s_.Source()); });
  // Two and a half leases; the lease as the database has it, read 10 times
  // a second.
  std::string taken_by;
  int64_t least_left_us = left_us;
  int reads = 0;
  // Stops at the first reading in which the lease is not the holder's. The 5 s are two and a half
  // times the lease but well short of the 10 s after which a migration gives up on a table lock,
  // so the step is still waiting at the end.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until && taken_by.empty();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string owner;
    // A failed read counts as a loss too: the row has gone while the step was still running.
    if (tazuerr::Err e = read_lease(&owner, &left_us)) {
      taken_by = "nobody (" + tazuerr::Text(e) + ")";
    } else if (owner != holder) {
      taken_by = owner;
    }
    // Renewed every 2/3 s, a 2 s lease should be seen with about 1.3 s left at its lowest; zero or
    // less would mean that another start could have taken it.
    least_left_us = std::min(least_left_us, left_us);
    ++reads;
  }
  // Both states are read before the rollback, because the rollback lets the first start finish and
  // the second follow it.
  const bool held = first.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  const bool second_waited = second.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  ASSERT_TRUE(reader->Rollback() == nullptr);
  std::printf("figures: %d reads of the lease, least time left %.2f s\n", reads,
              static_cast<double>(least_left_us) / 1e6);
  EXPECT_TRUE(held) << "the schema step was not held past the lease";
  EXPECT_EQ(taken_by, "") << "the lease went from " << holder << " while its schema step ran";
  EXPECT_GT(least_left_us, 0) << "the lease expired while its schema step ran";
  EXPECT_TRUE(second_waited) << "another start went through while the schema step ran";
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), nullptr);
  // The fixture closes only store_, so this one has to be closed here.
  other.Fini();
  EXPECT_EQ(Count(*d, "SELECT COUNT(*) FROM core_schema_lock"), 0);
}

// Keys on policy_runhistory.policyid doubled by starts that once ran side by
// side are dropped down to one by the next start.
TEST_F(InitTest, DoubledRunHistoryPolicyKeysAreLeftAsOne) {
  ASSERT_EQ(store_.Init(s_.Source()), nullptr);
  store_.Fini();
  auto d = db_->Open(1);
  // The keys are added without a name, so the server gives each its own and accepts the repeats.
  // With the one made by Init that makes 3.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(d->Exec("ALTER TABLE policy_runhistory ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id)"));
  }
  // Each key on the single column has one row here. The last condition leaves out primary and
  // unique keys, which refer to no table.
  const std::string keys =
      "SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'policy_runhistory' AND COLUMN_NAME = 'policyid' AND REFERENCED_TABLE_NAME IS NOT NULL";
  ASSERT_EQ(Count(*d, keys), 3);
  ASSERT_EQ(store_.Init(s_.Source()), nullptr);
  EXPECT_EQ(Count(*d, keys), 1);
}

// A migration that must change a table another session holds open waits for
// it only kSchemaDdlLockWait: the start then fails with a line that says so.
// On the current form the same start changes nothing and goes through.
TEST_F(InitTest, MigrationWaitsForATableLockOnlyABoundedTime) {
  // Lives through all the starts of this test, so the message of the failed one is found at the
  // end.
  LogCapture logs;
  ASSERT_EQ(store_.Init(s_.Source()), nullptr);
  store_.Fini();
  auto d = db_->Open(2);
  auto reader = d->Begin();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->Exec("SELECT COUNT(*) FROM policy_runhistory"));
  // The reader's lock is shared and stops only statements that alter the table, so a start that
  // passes here has issued none against it.
  ASSERT_EQ(store_.Init(s_.Source()), nullptr) << "a start on the current schema waited for the reader";
  store_.Fini();
  ASSERT_TRUE(reader->Rollback() == nullptr);
  // The older form of errordetails, then the reader again.
  ASSERT_TRUE(d->Exec("ALTER TABLE policy_runhistory MODIFY errordetails VARCHAR(100)"));
  reader = d->Begin();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->Exec("SELECT COUNT(*) FROM policy_runhistory"));
  auto start = std::async(std::launch::async, [&] { return store_.Init(s_.Source()); });
  // Far beyond the bound: a start still waiting then waits without one.
  const bool ended = start.wait_for(tazusql::kSchemaDdlLockWait * 12) == std::future_status::ready;
  ASSERT_TRUE(reader->Rollback() == nullptr);  // lets a start without a bound go on
  ASSERT_TRUE(ended) << "the migration waited for the table lock without a bound";
  EXPECT_NE(start.get(), nullptr);
  EXPECT_TRUE(logs.Has("A schema statement waited 10 s for a table lock held by another session and gave up"))
      << logs.All();
  // IS_FREE_LOCK gives 1 when nobody holds the named lock, so the failed start has left none
  // behind to block the next one.
  EXPECT_EQ(Count(*d, "SELECT IS_FREE_LOCK('" + tazusql::SchemaLockName(db_->Name()) + "')"), 1);
  // Without the reader the next start migrates.
  ASSERT_EQ(store_.Init(s_.Source()), nullptr) << logs.All();
  // The column was set back to 100 characters above; 200 shows that this start really altered it
  // after the earlier one had given up.
  EXPECT_EQ(Count(*d, "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'errordetails'"),
            200);
}

}  // namespace
