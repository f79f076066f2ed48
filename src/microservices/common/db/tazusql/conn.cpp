// Connection settings of both dialects: driver names, the database creation
// text, the host-to-address switch and the ODBC connection strings.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

// Cuts at each sep and keeps empty pieces, so the result has at least one element: "a;;b" gives
// "a", "" and "b", and a text without sep comes back whole as a single piece. Callers check the
// number of pieces or skip the blank ones themselves.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Narrows the half-open range [b, e) from both ends; for a text of blanks b meets e and the result
// is empty. The casts to unsigned char matter because isspace is undefined for negative values,
// which bytes above 127 have where char is signed.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Keys of an SQL Server key list that name the server, the login or the
// link's security: the extra connection text may not set them.
bool ReservedKey(const std::string& k) {
  // The comparison in the loop below is exact, so k must arrive trimmed and in lower case, as
  // ParseKeyList delivers it. For the same reason each spelling of a setting needs its own entry,
  // such as "uid", "user", "user id" and "userid".
  static const char* const kReserved[] = {"driver",
                                          "dsn",
                                          "filedsn",
                                          "savefile",
                                          "server",
                                          "servername",
                                          "address",
                                          "addr",
                                          "port",
                                          "uid",
                                          "user",
                                          "user id",
                                          "userid",
                                          "pwd",
                                          "password",
                                          "database",
                                          "initial catalog",
                                          "encrypt",
                                          "encryption",
                                          "trustservercertificate",
                                          "ca file",
                                          "cafile",
                                          "check certificate hostname"};
  for (const char* r : kReserved) {
    if (k == r) return true;
  }
  return false;
}

// Letters, digits, underscore and blank only. Blanks are needed for keys made of several words;
// braces and other punctuation are refused here, before a key can become part of the connection
// string that Render puts together.
bool PlainKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ')) return false;
  }
  return true;
}

// Parses "key=value" pairs separated by ";" (empty pieces skipped).
tazuerr::Result<std::vector<std::pair<std::string, std::string>>> ParseKeyList(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& piece : Split(text, ';')) {
    if (Trim(piece).empty()) continue;
    // The first "=" divides the piece, so a value may hold more of them: "app=a=b" gives the key
    // "app" and the value "a=b". A ";" cannot be part of a value, not even inside braces, because
    // Split has already cut there.
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return std::unexpected(tazuerr::Plain("malformed key list: a piece without \"=\""));
    std::string k = Lower(Trim(std::string_view(piece).substr(0, eq)));
    std::string v = Trim(std::string_view(piece).substr(eq + 1));
    if (!PlainKey(k)) return std::unexpected(tazuerr::Plain("malformed key list: bad key"));
    // Order and duplicates are kept; what a repeated key means is left to the caller.
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// host:port, [v6]:port.
tazuerr::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // The brackets separate the colons of an IPv6 address from the one before the port, and they are
  // dropped from the host. For "[::1]:3306" close is 4, so the host is the 3 characters from 1,
  // "::1", and the port starts at 6, "3306". An empty port passes here, and Render then leaves
  // PORT out.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::unexpected(tazuerr::Plain("malformed database address"));
    }
    return std::make_pair(std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2)));
  }
  auto parts = Split(addr, ':');
  // "db:3306" gives "db" and "3306"; "db" alone has no second part and ":3306" has an empty first
  // one, so both are refused.
  if (parts.size() < 2 || parts[0].empty()) return std::unexpected(tazuerr::Plain("malformed database address"));
  return std::make_pair(parts[0], parts[1]);
}

// Takes the first address the resolver returns and gives it as text, IPv6 in brackets so that
// ":port" can follow. Only host is looked up; address serves the log line, and the returned error
// carries just the reason.
tazuerr::Result<std::string> Resolve(const std::string& host, const std::string& address) {
  addrinfo hints{};
  // Either address family will do. Naming the socket type keeps getaddrinfo from listing the same
  // address once for each type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host skips the lookup and is given the "name not known" code, so it takes the same
  // error path as a failed lookup. res is still null then, and there is no list to free.
  int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    std::string why = gai_strerror(rc);
    clog::LogFields{"DATA", "INIT", nullptr}.Errorf("Unable to resolve the database address %q: %s", address, why);
    return std::unexpected(tazuerr::Errorf("unable to resolve the database host: %s", why));
  }
  // INET6_ADDRSTRLEN covers the longest text of either family with its closing null.
  char buf[INET6_ADDRSTRLEN] = {0};
  std::string out;
  if (res->ai_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
    out = std::string("[") + buf + "]";
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    out = buf;
  }
  // The list may go now because out holds its own copy of the address text.
  freeaddrinfo(res);
  return out;
}

// The variable is read anew on each call, and only the exact text "yes" turns the switch on; "YES"
// or "1" leave host names as they are.
bool UseIp() {
  const char* v = std::getenv("CONNECT_DB_USING_IP");
  return v != nullptr && std::string_view(v) == "yes";
}

// Common to both public builders. The steps depend on each other: the connection parameter is
// fetched, the host name is switched if asked for, and only then is the address taken apart by
// dialect. Any failure returns an error and no half-filled settings.
tazuerr::Result<ConnSettings> Build(const SettingsSource& src, DatastoreType t, std::string_view address,
                                    std::string_view user, std::string_view password, std::string_view dbname,
                                    std::string_view secure) {
  // A source without a conn_param function counts as one with an empty parameter, which
  // ParseKeyList turns into no pairs. An error from the function stops either dialect, though only
  // the SQL Server branch reads the text.
  auto param = src.conn_param ? src.conn_param() : tazuerr::Result<std::string>(std::string());
  if (!param) {
    clog::LogFields{"MGMT", "INIT", param.error()}.Errorf("Error while getting database conn param: %s", param.error());
    return std::unexpected(param.error());
  }
  std::string addr(address);
  if (UseIp()) {
    auto sw = switchHostNameWithIp(addr, t);
    if (!sw) return std::unexpected(sw.error());
    addr = *sw;
  }
  ConnSettings c;
  c.dialect = t;
  c.user = user;
  c.password = password;
  c.database = dbname;
  // Only the exact text "yes" asks for an encrypted link; any other value leaves it off.
  c.secure = secure == "yes";
  if (t == DatastoreMSSQL) {
    auto keys = ParseKeyList(addr);
    if (!keys) return std::unexpected(keys.error());
    for (auto& [k, v] : *keys) {
      // "server" and "port" are reserved keys themselves, so they have to be picked out before the
      // ReservedKey test. If one is repeated, the last value wins. Keys that are neither picked
      // nor reserved pass on to extra in their order.
      if (k == "server") {
        c.host = v;
      } else if (k == "port") {
        c.port = v;
      } else if (ReservedKey(k)) {
        return std::unexpected(tazuerr::Plain("database address names a reserved key"));
      } else {
        c.extra.emplace_back(k, v);
      }
    }
    if (c.host.empty()) return std::unexpected(tazuerr::Plain("database address names no server"));
    // The parameter goes through the same parser under a stricter rule: here "server" and "port"
    // are refused as well, so the address stays their only source. Its pairs follow those of the
    // address in extra.
    auto extra = ParseKeyList(*param);
    if (!extra) return std::unexpected(tazuerr::Plain("malformed database connection parameter"));
    for (auto& [k, v] : *extra) {
      if (ReservedKey(k)) {
        return std::unexpected(tazuerr::Plain("database connection parameter names a reserved key"));
      }
      c.extra.emplace_back(k, v);
    }
    // Set only for SQL Server and only when a database is named; otherwise the field keeps its
    // default.
    if (!c.database.empty()) c.login_timeout_s = 30;
  } else {
    auto hp = SplitHostPort(addr);
    if (!hp) return std::unexpected(hp.error());
    c.host = hp->first;
    c.port = hp->second;
  }
  return c;
}

}  // namespace

std::string getDriverName(DatastoreType t) { return t == DatastoreMSSQL ? "mssql" : "mysql"; }

// The ODBC driver manager looks this name up among its registered drivers, so it has to match the
// registration on the host exactly.
std::string OdbcDriverName(DatastoreType t) { return t == DatastoreMSSQL ? "FreeTDS" : "MariaDB Unicode"; }

std::string getCreateDBQuery(DatastoreType t, std::string_view name) {
  // SQL Server has no IF NOT EXISTS clause for CREATE DATABASE, so its text looks in sys.databases
  // first. The name is needed there twice, as a string to compare and as an identifier to create.
  if (t == DatastoreMSSQL) {
    return gofmt::Sprintf("IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE %s END",
                          name, QuoteIdent(t, name));
  }
  return gofmt::Sprintf("CREATE DATABASE IF NOT EXISTS %s", name);
}

namespace {
// A whole number of seconds from the environment variable name, 1 to
// 86400; fallback when unset, empty or anything else.
std::chrono::seconds SecondsSetting(const char* name, std::chrono::seconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  // The end pointer must have reached the closing null: "30s" stops at the "s" and gives the
  // fallback, as do "0", "-5" and "86401", while "86400" is accepted.
  if (errno != 0 || *end != '\0' || n <= 0 || n > 86400) return fallback;
  return std::chrono::seconds(n);
}
}  // namespace

std::chrono::seconds SchemaLockWait() { return SecondsSetting("TAZU_SCHEMA_LOCK_WAIT", kSchemaLockWait); }

std::chrono::seconds SchemaLeaseTime() { return SecondsSetting("TAZU_SCHEMA_LEASE_TIME", kSchemaLeaseTime); }

// For "core" the name is "core.schema". GET_LOCK names span the whole MySQL server, so the
// database part keeps two databases on one server from waiting for each other.
std::string SchemaLockName(std::string_view database) { return std::string(database) + ".schema"; }

// The primary key on name is what makes the lease exclusive: there can be one row, and so one
// owner, for each name.
std::string getCreateSchemaLockTableQuery() {
  return "CREATE TABLE IF NOT EXISTS core_schema_lock (name VARCHAR(64) NOT NULL, owner VARCHAR(128) NOT NULL, "
         "expires DATETIME(3) NOT NULL, PRIMARY KEY (name))";
}

// Has to run before the take query, because a lapsed row still occupies the primary key and would
// make the insert fail. Like the other lease texts that deal with time it uses the server's UTC
// clock, so differences between client clocks do not matter.
std::string getSchemaLeaseExpireQuery() {
  return "DELETE FROM core_schema_lock WHERE name = ? AND expires < UTC_TIMESTAMP(3)";
}

// Parameters are name, owner and seconds. While a row for the name exists the insert fails on the
// duplicate key, which is how a caller learns that the lease is taken.
std::string getSchemaLeaseTakeQuery() {
  return "INSERT INTO core_schema_lock (name, owner, expires) VALUES (?, ?, UTC_TIMESTAMP(3) + INTERVAL ? SECOND)";
}

// The order differs from the take query: seconds, then name, then owner. No row matches once the
// lease has been cleared or has passed to another owner, so the affected row count tells whether
// it is still held.
std::string getSchemaLeaseRenewQuery() {
  return "UPDATE core_schema_lock SET expires = UTC_TIMESTAMP(3) + INTERVAL ? SECOND WHERE name = ? AND owner = ?";
}

// The owner condition keeps a late holder from deleting a lease that someone else has taken since.
std::string getSchemaLeaseReleaseQuery() { return "DELETE FROM core_schema_lock WHERE name = ? AND owner = ?"; }

// Both texts take the name and then the wait in seconds, and both return one row with one number
// for SchemaLockHeld. SQL Server wants milliseconds, hence the multiplication: 10 becomes 10000.
// NOCOUNT keeps row count messages from coming ahead of that row.
std::string getSchemaLockQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    // Owned by the session: it outlives the batch and ends with the
    // connection at the latest.
    return "SET NOCOUNT ON; DECLARE @name nvarchar(255) = ?, @ms int = ? * 1000, @result int; EXEC @result = "
           "sp_getapplock @Resource = @name, @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = @ms; "
           "SELECT @result";
  }
  return "SELECT GET_LOCK(?, ?)";
}

// The two servers count differently, so 0 means held on one and not held on the other.
// sp_getapplock returns 0 when granted at once, 1 when granted after a wait and a negative number
// on failure; GET_LOCK returns 1 when granted, 0 on timeout and NULL on an error.
bool SchemaLockHeld(DatastoreType t, std::optional<int64_t> result) {
  if (!result) return false;
  return t == DatastoreMSSQL ? *result >= 0 : *result == 1;
}

// Has to run on the connection that took the lock, since in both dialects the lock belongs to the
// session. @LockOwner must be repeated because the procedure assumes 'Transaction' by default.
std::string getSchemaUnlockQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) return "EXEC sp_releaseapplock @Resource = ?, @LockOwner = 'Session'";
  return "SELECT RELEASE_LOCK(?)";
}

// The units differ: LOCK_TIMEOUT counts milliseconds and lock_wait_timeout seconds, so a wait of 5
// s would be written as 5000 and as 5. Either setting stays in force for the rest of the session.
std::string getSchemaLockTimeoutQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SET LOCK_TIMEOUT " + std::to_string(std::chrono::milliseconds(kSchemaDdlLockWait).count());
  }
  return "SET SESSION lock_wait_timeout = " + std::to_string(kSchemaDdlLockWait.count());
}

tazuerr::Result<std::string> switchHostNameWithIp(std::string_view address, DatastoreType t) {
  if (t == DatastoreMSSQL) {
    auto pieces = Split(address, ';');
    if (pieces.size() < 2) return std::unexpected(tazuerr::Plain("malformed SQL Server address"));
    auto first = Split(pieces[0], '=');
    auto second = Split(pieces[1], '=');
    if (first.size() < 2 || second.size() < 2) return std::unexpected(tazuerr::Plain("malformed SQL Server address"));
    auto ip = Resolve(Trim(first[1]), std::string(address));
    if (!ip) return std::unexpected(ip.error());
    std::string host = *ip;
    // FreeTDS takes an IPv6 address without brackets.
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    return "server=" + host + ";port=" + second[1];
  }
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto ip = Resolve(hp->first, std::string(address));
  if (!ip) return std::unexpected(ip.error());
  // Resolve has already put brackets round an IPv6 address, so "::1" and "3306" join to
  // "[::1]:3306", a form SplitHostPort can take apart again.
  return *ip + ":" + hp->second;
}

tazuerr::Result<ConnSettings> getConnectionString(const SettingsSource& src, DatastoreType t, std::string_view address,
                                                  std::string_view user, std::string_view password,
                                                  std::string_view secure) {
  return Build(src, t, address, user, password, "", secure);
}

tazuerr::Result<ConnSettings> getDBConnectionString(const SettingsSource& src, DatastoreType t,
                                                    std::string_view address, std::string_view user,
                                                    std::string_view password, std::string_view dbname,
                                                    std::string_view secure) {
  return Build(src, t, address, user, password, dbname, secure);
}

namespace {
// The password comes in separately so that Odbc and Redacted share one layout and cannot drift
// apart; PWD is the only part in which their results differ.
std::string Render(const ConnSettings& c, std::string_view pwd) {
  std::string s = "DRIVER=" + sqldb::QuoteValue(OdbcDriverName(c.dialect)) + ";";
  s += sqldb::Attr("SERVER", c.host);
  // An empty port is left out, so the driver falls back on its own default.
  if (!c.port.empty()) s += sqldb::Attr("PORT", c.port);
  s += sqldb::Attr("UID", c.user);
  s += sqldb::Attr("PWD", pwd);
  if (!c.database.empty()) s += sqldb::Attr("DATABASE", c.database);
  if (c.dialect == DatastoreMSSQL) {
    s += "ClientCharset={UTF-8};";
    if (c.secure) {
      // Encrypted, the server's certificate checked against the system's
      // trusted authorities and its host name.
      s += "Encryption={require};ca file={system};check certificate hostname={yes};";
    }
    // These come after the fixed attributes. Build has refused the reserved keys, so the pairs it
    // collects cannot name the server, the login or the encryption a second time.
    for (const auto& [k, v] : c.extra) s += sqldb::Attr(k, v);
  } else {
    s += "CHARSET={utf8mb4};";
    if (c.secure) {
      // Build does not set ca, cert and key; they hold what ConnSettings starts with until its
      // user fills them in.
      s += sqldb::Attr("SSLCA", c.ca);
      s += sqldb::Attr("SSLCERT", c.cert);
      s += sqldb::Attr("SSLKEY", c.key);
      // Chain and host name verified; TLS 1.2 and 1.3 only.
      s += "SSLVERIFY=1;FORCETLS=1;TLSVERSION=6;";
    }
  }
  return s;
}
}  // namespace

std::string ConnSettings::Odbc() const { return Render(*this, password); }
// Only the password is masked; the user, the host and the extra pairs appear as they are.
std::string ConnSettings::Redacted() const { return Render(*this, "***"); }

// One SET statement covers all the settings, so a session needs a single round trip. Strict mode
// turns a value that does not fit its column into an error instead of a cut value, and the zero
// offset makes the session's times UTC. The list is built on first use and the reference stays
// valid from then on.
const std::vector<std::string>& MySQLSessionInit() {
  static const std::vector<std::string> v = {
      "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION', "
      "time_zone = '+00:00', NAMES utf8mb4 COLLATE utf8mb4_unicode_ci"};
  return v;
}

const std::vector<sqldb::Options::Conditional>& MySQLSessionInitWhen() {
  // On a cluster node (Galera), a read waits until the node has applied
  // every change the cluster acknowledged before it: a read through one
  // node sees what was written through another.
  static const std::vector<sqldb::Options::Conditional> v = {{"SELECT @@wsrep_on", "SET SESSION wsrep_sync_wait = 1"}};
  return v;
}

}  // namespace tazusql
