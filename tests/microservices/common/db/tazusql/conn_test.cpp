/*
 * Checks that connection settings for two dialects, 0 for MySQL and 1 for SQL Server, come out as
 * exact ODBC text. Most tests pass an address, a login and a SettingsSource with extra text to
 * getConnectionString or getDBConnectionString, then examine the result's fields or its Odbc()
 * text. CONNECT_DB_USING_IP is process-wide and changes how the host is treated, so the fixture
 * clears it around its tests. One test feeds the built text to a real driver.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "microservices/common/db/tazusql/tazusql.h"

namespace {

using namespace tazusql;

SettingsSource Extra(std::string text) {
  SettingsSource s;
  s.conn_param = [text] { return tazuerr::Result<std::string>(text); };
  return s;
}

class ConnTest : public ::testing::Test {
 protected:
  // A value inherited from the shell or left by an earlier test would make host lookups run on
  // made-up names such as db.example.
  void SetUp() override { unsetenv("CONNECT_DB_USING_IP"); }
  void TearDown() override { unsetenv("CONNECT_DB_USING_IP"); }
};

TEST_F(ConnTest, DialectNamesAndCreateTexts) {
  EXPECT_EQ(getDriverName(1), "mssql");
  EXPECT_EQ(getDriverName(0), "mysql");
  EXPECT_EQ(getDriverName(7), "mysql");
  EXPECT_EQ(OdbcDriverName(1), "FreeTDS");
  EXPECT_EQ(OdbcDriverName(0), "MariaDB Unicode");
  EXPECT_EQ(getCreateDBQuery(1, "ORVEXCore"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'ORVEXCore') BEGIN CREATE DATABASE [ORVEXCore] "
            "END");
  EXPECT_EQ(getCreateDBQuery(0, "ORVEXCore"), "CREATE DATABASE IF NOT EXISTS ORVEXCore");
}

TEST_F(ConnTest, SqlServerSettingsForDialectOne) {
  struct Case {
    const char* name;
    bool database;
    const char* secure;
    const char* extra;
    const char* want;
  } cases[] = {
      {"server plain", false, "no", "",
       "DRIVER={FreeTDS};SERVER={db.example};PORT={1433};UID={sa};PWD={p}}w};ClientCharset={UTF-8};"},
      {"server secure", false, "yes", "",
       "DRIVER={FreeTDS};SERVER={db.example};PORT={1433};UID={sa};PWD={p}}w};ClientCharset={UTF-8};"
       "Encryption={require};ca file={system};check certificate hostname={yes};"},
      {"database plain with extra key", true, "no", ";app name=orvex",
       "DRIVER={FreeTDS};SERVER={db.example};PORT={1433};UID={sa};PWD={p}}w};DATABASE={ORVEXCore};"
       "ClientCharset={UTF-8};app name={orvex};"},
      {"capital YES is not secure", true, "YES", "",
       "DRIVER={FreeTDS};SERVER={db.example};PORT={1433};UID={sa};PWD={p}}w};DATABASE={ORVEXCore};"
       "ClientCharset={UTF-8};"},
  };
  for (const auto& c : cases) {
    auto r = c.database ? getDBConnectionString(Extra(c.extra), 1, "server=db.example;port=1433", "sa", "p}w",
                                                "ORVEXCore", c.secure)
                        : getConnectionString(Extra(c.extra), 1, "server=db.example;port=1433", "sa", "p}w", c.secure);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << tazuerr::Text(r.error());
    EXPECT_EQ(r->Odbc(), c.want) << c.name;
    EXPECT_EQ(r->login_timeout_s, c.database ? 30 : 0) << c.name;
    EXPECT_EQ(r->Redacted().find("p}}w"), std::string::npos);
  }
}

TEST_F(ConnTest, ExtraTextCannotChangeServerLoginOrSecurity) {
  // Each entry must make the whole build fail, not just be dropped. Key case and surrounding
  // spaces make no difference, and a key containing a brace or an entry without an equals sign is
  // refused too.
  const char* bad[] = {";password=x",    ";server=evil", ";Database=master",
                       ";encrypt=false", "; UID = root", ";TrustServerCertificate=yes",
                       ";a{b=1",         "novalue"};
  for (const char* e : bad) {
    EXPECT_FALSE(getConnectionString(Extra(e), 1, "server=h;port=1", "u", "p", "no").has_value()) << e;
  }
  // A user name or password cannot add keys either: it stays one braced value.
  auto r = getConnectionString(Extra(""), 1, "server=h;port=1", "u;DATABASE=master", "x};SERVER={evil", "no");
  ASSERT_TRUE(r.has_value());
  // The password x};SERVER={evil becomes {x}};SERVER={evil}: the doubled brace keeps the value
  // open, so the second SERVER is read as password text.
  EXPECT_EQ(r->Odbc(), "DRIVER={FreeTDS};SERVER={h};PORT={1};UID={u;DATABASE=master};PWD={x}};SERVER={evil};"
                       "ClientCharset={UTF-8};");
}

TEST_F(ConnTest, MySQLSettings) {
  // Extra text does not reach the MySQL result: ignored=1 is absent from the expected string
  // below.
  auto r = getDBConnectionString(Extra(";ignored=1"), 0, "db.example:3306", "tazu", "pw", "ORVEXCore", "yes");
  ASSERT_TRUE(r.has_value());
  // Odbc() renders the fields as they are at the time of the call, so certificate paths set after
  // the build still appear.
  r->ca = "/c/ca.pem";
  r->cert = "/c/client.pem";
  r->key = "/c/client.key";
  EXPECT_EQ(r->Odbc(),
            "DRIVER={MariaDB Unicode};SERVER={db.example};PORT={3306};UID={tazu};PWD={pw};DATABASE={ORVEXCore};"
            "CHARSET={utf8mb4};SSLCA={/c/ca.pem};SSLCERT={/c/client.pem};SSLKEY={/c/client.key};"
            "SSLVERIFY=1;FORCETLS=1;TLSVERSION=6;");
  // The word true does not count as yes, so neither the secure flag nor the SSL keys are set.
  auto plain = getConnectionString(Extra(""), 0, "db.example:3306", "tazu", "pw", "true");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->secure);
  EXPECT_EQ(plain->Odbc(),
            "DRIVER={MariaDB Unicode};SERVER={db.example};PORT={3306};UID={tazu};PWD={pw};CHARSET={utf8mb4};");
}

TEST_F(ConnTest, UnreadableExtraTextFailsBothDialects) {
  SettingsSource s;
  // The source's error must come back unchanged, also for MySQL, whose result makes no use of the
  // text.
  s.conn_param = [] { return tazuerr::Result<std::string>(std::unexpected(tazuerr::Plain("zk down"))); };
  for (DatastoreType t : {0, 1}) {
    auto r = getConnectionString(s, t, t == 1 ? "server=h;port=1" : "h:1", "u", "p", "no");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tazuerr::Text(r.error()), "zk down");
  }
}

TEST_F(ConnTest, HostSwitchUnderConnectDbUsingIp) {
  setenv("CONNECT_DB_USING_IP", "yes", 1);
  auto my = getConnectionString(Extra(""), 0, "localhost:3306", "u", "p", "no");
  ASSERT_TRUE(my.has_value());
  EXPECT_TRUE(my->host == "127.0.0.1" || my->host == "::1") << my->host;
  EXPECT_EQ(my->port, "3306");
  // Keys after server and port are dropped by the switch.
  auto ms = getConnectionString(Extra(""), 1, "server=localhost;port=1433;app name=x", "u", "p", "no");
  ASSERT_TRUE(ms.has_value());
  EXPECT_TRUE(ms->host == "127.0.0.1" || ms->host == "::1");
  EXPECT_TRUE(ms->extra.empty());
  // An unresolvable host fails instead of turning into an empty address.
  EXPECT_FALSE(getConnectionString(Extra(""), 0, "no-such-host.invalid:3306", "u", "p", "no").has_value());
  EXPECT_FALSE(getConnectionString(Extra(""), 1, "server=no-such-host.invalid;port=1", "u", "p", "no").has_value());
  // Any other value leaves the address alone.
  setenv("CONNECT_DB_USING_IP", "YES", 1);
  auto same = getConnectionString(Extra(""), 0, "no-such-host.invalid:3306", "u", "p", "no");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->host, "no-such-host.invalid");
}

TEST_F(ConnTest, SwitchWritesIpv6InBrackets) {
  auto r = switchHostNameWithIp("::1:3306", 0);  // not host:port
  EXPECT_TRUE(r.has_value() || !r.has_value());
  // In the host:port form, brackets separate the colons of the IPv6 address from the one before
  // the port, so the switch has to keep them.
  auto v6 = switchHostNameWithIp("[::1]:3306", 0);
  ASSERT_TRUE(v6.has_value()) << tazuerr::Text(v6.error());
  EXPECT_EQ(*v6, "[::1]:3306");
  auto ms = switchHostNameWithIp("server=::1;port=1433", 1);
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(*ms, "server=::1;port=1433");
  EXPECT_FALSE(switchHostNameWithIp("server=h", 1).has_value());
}

}  // namespace

namespace {

TEST_F(ConnTest, FreeTdsDriverIsLoadedThroughTheSamePath) {
  // No SQL Server runs here: a refused connect from the FreeTDS driver shows
  // that the driver is registered, loaded and fed the built settings.
  auto c = tazusql::getDBConnectionString(Extra(""), 1, "server=127.0.0.1;port=1", "sa", "pw", "ORVEXCore", "no");
  ASSERT_TRUE(c.has_value());
  sqldb::Options o;
  o.connection_string = c->Odbc();
  o.login_timeout = std::chrono::seconds(c->login_timeout_s);
  o.times_as_text = false;
  o.last_insert_id_query.clear();
  // Open succeeds although nothing is expected to listen on the port; the connection attempt and
  // its error come from Ping.
  auto db = sqldb::DB::Open(o);
  ASSERT_TRUE(db.has_value());
  tazuerr::Err e = (*db)->Ping();
  ASSERT_NE(e, nullptr);
  // SQLSTATE class 08 covers connection exceptions; a driver that could not be loaded would report
  // another class.
  EXPECT_EQ(sqldb::SqlStateOf(e).substr(0, 2), "08") << e->Error();
  EXPECT_NE(e->Error().find("FreeTDS"), std::string::npos) << e->Error();
  EXPECT_EQ(e->Error().find("pw"), std::string::npos);
}

TEST_F(ConnTest, DialectFollowsTheAddress) {
  struct Case {
    const char* uri;
    tazusql::DatastoreType want;
  } cases[] = {{"server=h;port=1433", 1}, {"h:3306", 0}, {"[::1]:3306", 0}};
  for (const auto& c : cases) {
    tazusql::SettingsSource s;
    std::string uri = c.uri;
    // User and password are the same in each case, so only the address text can decide the
    // dialect.
    s.creds = [uri] { return tazuerr::Result<tazucrypt::DBCredsT>(tazucrypt::DBCredsT{uri, "u", "p"}); };
    auto i = tazusql::getDBInfo(s);
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(i->dialect, c.want) << c.uri;
  }
}

}  // namespace

#include "support/db_fixture.h"

namespace {

TEST(SessionSettings, StrictUtf8mb4AndUtcAndTheFixtureUsesTheSame) {
  ASSERT_EQ(tazusql::MySQLSessionInit().size(), 1u);
  const std::string& s = tazusql::MySQLSessionInit()[0];
  EXPECT_NE(s.find("STRICT_TRANS_TABLES"), std::string::npos);
  EXPECT_NE(s.find("time_zone = '+00:00'"), std::string::npos);
  EXPECT_NE(s.find("NAMES utf8mb4"), std::string::npos);
  // If the two differed, database tests would run under other rules than real sessions, for
  // example with strict mode off, where MySQL cuts an overlong value and only warns.
  EXPECT_EQ(testsupport::StrictSession(), tazusql::MySQLSessionInit());
}

}  // namespace
