// The store handle: Init and Fini in their order, the journal start and stop
// sequences, Begin and the process-wide Instance.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

clog::LogFields Log(const char* m, const char* op, tazuerr::Err e = nullptr) {
  return clog::LogFields{m, op, std::move(e)};
}

std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

tazuerr::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(tazuerr::Errorf("open %s: %s", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The checks of the client TLS profile: the CA file holds at least one PEM
// certificate and the client certificate matches its key. The files
// themselves are handed to the driver, which makes the TLS link.
tazuerr::Err CheckTlsProfile(const tazucrypt::DBSecureInfoT& s) {
  auto ca = ReadFile(s.ca);
  if (!ca) {
    Log("ENCRYPT", "CRYPT", ca.error()).Errorf("Unable to read Database CA cert - err:%v", ca.error());
    return ca.error();
  }
  int certs = 0;
  {
    BIO* bio = BIO_new_mem_buf(ca->data(), static_cast<int>(ca->size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      ++certs;
      X509_free(x);
    }
    BIO_free(bio);
    ERR_clear_error();
  }
  if (certs == 0) {
    auto e = tazuerr::New(tazuerr::ErrInitDBFailed, "Failed to Append certs from pem");
    Log("ENCRYPT", "CRYPT", e).Errorf("Failed to Append certs from pem");
    return e;
  }
  auto fail = [](std::string why) {
    tazuerr::Err e = tazuerr::Plain("tls: " + why);
    Log("ENCRYPT", "CRYPT", e).Errorf("Unable to Load DB client cert and client key - err:%v", e);
    return e;
  };
  auto cert = ReadFile(s.cert);
  if (!cert) return fail(tazuerr::Text(cert.error()));
  auto key = ReadFile(s.key);
  if (!key) return fail(tazuerr::Text(key.error()));
  BIO* cb = BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!x) return fail("failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!pk) {
    X509_free(x);
    ERR_clear_error();
    return fail("failed to find any PEM data in key input");
  }
  const bool match = X509_check_private_key(x, pk) == 1;
  std::string why = match ? "" : OpenSslText();
  X509_free(x);
  EVP_PKEY_free(pk);
  if (!match) return fail("private key does not match public key (" + why + ")");
  return nullptr;
}

// The Debian package that installs and registers the dialect's driver.
const char* DriverPackage(DatastoreType t) { return t == DatastoreMSSQL ? "tdsodbc" : "odbc-mariadb"; }

// A connect the driver manager failed because it could not load the
// dialect's driver (unixODBC: 01000 "Can't open lib"; IM002 / IM003
// elsewhere) gets the driver's name and "not installed" in front of the
// driver manager's text, which names only a library. Other errors pass.
tazuerr::Err NameMissingDriver(DatastoreType t, tazuerr::Err e) {
  const std::string state = sqldb::SqlStateOf(e);
  const std::string text = tazuerr::Text(e);
  if (state != "IM002" && state != "IM003" && text.find("Can't open lib") == std::string::npos) return e;
  const std::string name = OdbcDriverName(t);
  const std::string why = sqldb::DriverRegistered(name)
                              ? "registered with the ODBC driver manager, but its library does not load"
                              : "no driver of that name is registered with the ODBC driver manager";
  return std::make_shared<const sqldb::DriverError>(
      state, sqldb::NativeOf(e),
      gofmt::Sprintf("ODBC driver %q not installed (%s; on Debian the package %s installs it), %s", name, why,
                     DriverPackage(t), text));
}

sqldb::Options PoolOptions(const ConnSettings& c) {
  sqldb::Options o;
  o.connection_string = c.Odbc();
  if (c.dialect == DatastoreMSSQL) {
    o.times_as_text = false;
    o.last_insert_id_query.clear();  // SQL Server reads new ids in the insert's batch
  } else {
    o.session_init = MySQLSessionInit();
    o.session_init_when = MySQLSessionInitWhen();
    o.times_as_text = true;
    o.begin_statement = "START TRANSACTION";
  }
  o.login_timeout = std::chrono::seconds(c.login_timeout_s);
  // A database that refuses connections (its connection limit reached, say)
  // fails requests: said once a minute at warning level.
  o.on_connect_error = [t = c.dialect](const tazuerr::Err& failed, int64_t more) {
    const tazuerr::Err e = NameMissingDriver(t, failed);
    if (more > 0) {
      Log("DATABASE", "INIT", e)
          .Warnf("Opening a database connection failed, %v (and %d more times since the last such line)", e, more);
    } else {
      Log("DATABASE", "INIT", e).Warnf("Opening a database connection failed, %v", e);
    }
  };
  return o;
}

// The native error code of a driver error anywhere in e's chain of causes.
int NativeIn(const tazuerr::Err& e) {
  if (!e) return 0;
  if (int n = sqldb::NativeOf(e)) return n;
  if (auto* t = dynamic_cast<const tazuerr::ErrorT*>(e.get())) {
    for (const tazuerr::Err& c : t->Causes()) {
      if (int n = NativeIn(c)) return n;
    }
  }
  return 0;
}

// A schema statement gave up waiting for a table lock another session held.
bool LockWaitTimedOut(DatastoreType t, const tazuerr::Err& e) {
  const int n = NativeIn(e);
  return t == DatastoreMSSQL ? n == 1222 : n == 1205;
}

// The database-wide schema lock, held for the whole schema step; the
// journals' schema statements run on a connection of its own, whose waits for
// table locks are bounded. SQL Server: an application lock owned by that
// connection's session. MySQL family: a lease row (see kSchemaLockTable),
// taken and renewed on a second connection, so that the cluster certifies
// it. Released (and the connections closed) on destruction.
class SchemaLock {
 public:
  static tazuerr::Result<std::unique_ptr<SchemaLock>> Take(sqldb::Options o, DatastoreType t,
                                                           std::string_view database) {
    sqldb::Options so = o;
    so.session_init.push_back(getSchemaLockTimeoutQuery(t));
    so.max_open = 1;
    so.max_idle = 1;
    auto d = sqldb::DB::Open(so);
    if (!d) return std::unexpected(d.error());
    std::unique_ptr<SchemaLock> l(new SchemaLock(*d, t, SchemaLockName(database)));
    if (t == DatastoreMSSQL) {
      std::optional<int64_t> got;
      if (auto e = l->db->QueryRow(getSchemaLockQuery(t), sqldb::MakeArgs(l->name_, int64_t{SchemaLockWait().count()}))
                       .Scan(&got)) {
        return std::unexpected(e);
      }
      if (!SchemaLockHeld(t, got)) return std::unexpected(l->NotFree());
      l->held_ = true;
      return l;
    }
    o.max_open = 1;
    o.max_idle = 1;
    auto lease = sqldb::DB::Open(o);
    if (!lease) return std::unexpected(lease.error());
    l->lease_ = *lease;
    if (auto e = l->TakeLease()) return std::unexpected(e);
    l->renew_ = std::thread([p = l.get()] { p->Renew(); });
    return l;
  }
  ~SchemaLock() {
    if (renew_.joinable()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      renew_.join();
    }
    if (held_ && t_ == DatastoreMSSQL) (void)db->Exec(getSchemaUnlockQuery(t_), sqldb::MakeArgs(name_));
    if (held_ && lease_) (void)lease_->Exec(getSchemaLeaseReleaseQuery(), sqldb::MakeArgs(name_, owner_));
    if (lease_) (void)lease_->Close();
    (void)db->Close();
  }
  std::shared_ptr<sqldb::DB> db;

 private:
  SchemaLock(std::shared_ptr<sqldb::DB> d, DatastoreType t, std::string name)
      : db(std::move(d)), t_(t), name_(std::move(name)), owner_(Owner()) {}

  // Who holds a lease, for an operator reading the table: host, process
  // and a random part that no other start shares.
  static std::string Owner() {
    char host[256] = {0};
    (void)::gethostname(host, sizeof host - 1);
    std::random_device rd;
    const uint64_t r = (uint64_t{rd()} << 32) | rd();
    return std::string(host).substr(0, 80) + ":" + std::to_string(::getpid()) + ":" + std::to_string(r);
  }

  tazuerr::Err NotFree() const {
    return tazuerr::New(tazuerr::ErrInitDBFailed,
                        gofmt::Sprintf("The schema lock %s was not free within %d s", name_, SchemaLockWait().count()));
  }

  // The lock table is made only when the catalog lacks it (the start's one
  // schema statement before the lock, and one the cluster runs safely at
  // once from several nodes); then the lease is tried until it is won or
  // the wait is over.
  tazuerr::Err TakeLease() {
    int64_t tables = 0;
    if (auto e = db->QueryRow(detail::getTableExistsQuery(t_), sqldb::MakeArgs(std::string(kSchemaLockTable)))
                     .Scan(&tables)) {
      return e;
    }
    if (tables == 0) {
      if (auto r = db->Exec(getCreateSchemaLockTableQuery()); !r) return r.error();
    }
    const auto until = std::chrono::steady_clock::now() + SchemaLockWait();
    for (;;) {
      if (auto r = lease_->Exec(getSchemaLeaseExpireQuery(), sqldb::MakeArgs(name_)); !r && !Contended(r.error())) {
        return r.error();
      }
      auto r = lease_->Exec(getSchemaLeaseTakeQuery(), sqldb::MakeArgs(name_, owner_, int64_t{lease_time_.count()}));
      if (r) {
        held_ = true;
        return nullptr;
      }
      if (!Contended(r.error())) return r.error();
      if (std::chrono::steady_clock::now() >= until) return NotFree();
      std::this_thread::sleep_for(kLeaseRetry);
    }
  }

  // Another start holds the lease (duplicate key), or won it on another
  // node at the same moment (deadlock: the cluster's certification), or
  // holds the row's lock a moment.
  static bool Contended(const tazuerr::Err& e) {
    const int n = NativeIn(e);
    return n == 1062 || n == 1213 || n == 1205;
  }

  // Keeps the lease's expiry ahead while the schema step runs; a failed
  // renewal is tried again at the next turn (the step goes on either way).
  void Renew() {
    std::unique_lock<std::mutex> g(mu_);
    const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(lease_time_) / 3;
    while (!cv_.wait_for(g, every, [this] { return stop_; })) {
      g.unlock();
      (void)lease_->Exec(getSchemaLeaseRenewQuery(), sqldb::MakeArgs(int64_t{lease_time_.count()}, name_, owner_));
      g.lock();
    }
  }

  static constexpr std::chrono::milliseconds kLeaseRetry{250};
  DatastoreType t_;
  std::string name_;
  std::string owner_;
  const std::chrono::seconds lease_time_ = SchemaLeaseTime();  // read once, at the start
  bool held_ = false;
  std::shared_ptr<sqldb::DB> lease_;  // MySQL family: the lease's own connection
  std::thread renew_;                 // owned; joined on destruction
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
};

}  // namespace

tazuerr::Result<DBInfo> getDBInfo(const SettingsSource& src) {
  if (!src.creds) return std::unexpected(tazuerr::Plain("no source of database settings"));
  auto c = src.creds();
  if (!c) return std::unexpected(c.error());
  DBInfo i;
  i.dialect = c->uri.find(':') == std::string::npos ? DatastoreMSSQL : DatastoreMySQL;
  i.address = c->uri;
  i.user = c->user;
  i.password = c->password;
  return i;
}

SqlDB::SqlDB() {
  auto closed = sqldb::DB::Open({});
  if (closed) {
    db = *closed;
    (void)db->Close();
  }
}

SqlDB* Instance() {
  static SqlDB* s = new SqlDB();  // lives for the whole process
  return s;
}

bool SqlDB::IsOpen() const { return open_; }

tazuerr::Err SqlDB::CheckOpen() const {
  if (open_ && db && !db->Closed()) return nullptr;
  return tazuerr::New(tazuerr::ErrDBAccessFailed, "The database is not open");
}

tazuerr::Err SqlDB::Init() { return Init(CryptSettings()); }

tazuerr::Err SqlDB::Init(const SettingsSource& src) {
  open_ = false;
  // 1. Address and credentials.
  auto info = getDBInfo(src);
  if (!info) {
    Log("DATABASE", "INIT", info.error())
        .Errorf("Error while getting datastore config, exiting, err: %v\n", info.error());
    return info.error();
  }
  const DatastoreType t = info->dialect;
  // 2. Secure settings; only then is the dialect taken.
  auto sec = src.secure ? src.secure()
                        : tazuerr::Result<tazucrypt::DBSecureInfoT>(
                              std::unexpected(tazuerr::Plain("no source of database secure settings")));
  if (!sec) {
    Log("DATABASE", "INIT", sec.error()).Errorf("Error while getting database secure config: %s", sec.error());
    return sec.error();
  }
  dbType = t;
  // 3. Server-level settings.
  auto server = getConnectionString(src, t, info->address, info->user, info->password, sec->secure);
  if (!server) {
    Log("DATABASE", "INIT", server.error())
        .Errorf("Error while getting database connection string : %s", server.error());
    return server.error();
  }
  // 4. The MySQL family's TLS profile.
  const bool mysql_tls = sec->secure == "yes" && info->address.find(':') != std::string::npos;
  if (mysql_tls) {
    if (auto e = CheckTlsProfile(*sec)) return e;
    server->ca = sec->ca;
    server->cert = sec->cert;
    server->key = sec->key;
  }
  // 5. Server-level handle, closed on every return from here.
  sqldb::Options so = PoolOptions(*server);
  so.max_open = 1;
  so.max_idle = 1;
  auto sdb = sqldb::DB::Open(so);
  if (!sdb) {
    Log("DATABASE", "INIT", sdb.error()).Errorf("Failed to open a database connection. %v\n", sdb.error());
    return sdb.error();
  }
  struct Closer {
    std::shared_ptr<sqldb::DB> d;
    ~Closer() { (void)d->Close(); }
  } closer{*sdb};
  // 6. The database, only when the catalog lacks it: on a cluster every
  // creation statement, even one that changes nothing, runs in total order
  // on every node.
  int64_t databases = 0;
  tazuerr::Err created =
      (*sdb)->QueryRow(detail::getDatabaseExistsQuery(t), sqldb::MakeArgs(src.database)).Scan(&databases);
  if (!created && databases == 0) {
    if (auto r = (*sdb)->Exec(getCreateDBQuery(t, src.database)); !r) created = r.error();
  }
  if (created) {
    created = NameMissingDriver(t, std::move(created));
    Log("DATABASE", "INIT", created).Errorf("Unable to create Database ORVEXCore, %v\n", created);
    return created;
  }
  // 7. Database-level settings.
  auto dbs = getDBConnectionString(src, t, info->address, info->user, info->password, src.database, sec->secure);
  if (!dbs) {
    Log("DATABASE", "INIT", dbs.error()).Errorf("Error while getting database connection string : %s", dbs.error());
    return dbs.error();
  }
  if (mysql_tls) {
    dbs->ca = sec->ca;
    dbs->cert = sec->cert;
    dbs->key = sec->key;
  }
  // 8. The pool.
  auto pool = sqldb::DB::Open(PoolOptions(*dbs));
  if (!pool) {
    Log("DATABASE", "INIT", pool.error()).Errorf("Error opening DB, %v\n", pool.error());
    return pool.error();
  }
  db = *pool;
  // 9. Pool settings.
  db->SetConnMaxLifetime(kConnMaxLifetime);
  db->SetMaxIdleConns(kMaxIdleConns);
  db->SetMaxOpenConns(kMaxOpenConns);
  // 10. Ping.
  if (auto e = db->Ping()) {
    Log("DATABASE", "INIT", e).Errorf("Error opening DB, %v\n", e);
    (void)db->Close();
    return e;
  }
  Log("DATABASE", "INIT").Debugf("Successfully opened SQL package\n");
  // 11, 12. The journals, under the database's schema lock: instances that
  // start together migrate one after the other, and each later one finds
  // the work done.
  auto lock = SchemaLock::Take(PoolOptions(*dbs), t, src.database);
  if (!lock) {
    Log("DATABASE", "INIT", lock.error())
        .Errorf("Unable to take the schema lock %s of the database (another start holds it?), %v\n",
                SchemaLockName(src.database), lock.error());
    (void)db->Close();
    return lock.error();
  }
  schema_ = (*lock)->db;
  open_ = true;
  tazuerr::Err e = initEngineJournals();
  if (e) Log("DATABASE", "INIT", e).Errorf("Init policy journals failed, %v\n", e);
  if (!e) {
    e = initCoreJournals();
    if (e) Log("DATABASE", "INIT", e).Errorf("Init Core journals failed, %v\n", e);
  }
  schema_.reset();
  lock->reset();
  if (e) {
    if (LockWaitTimedOut(t, e)) {
      Log("DATABASE", "INIT", e)
          .Errorf("A schema statement waited %d s for a table lock held by another session and gave up, %v\n",
                  kSchemaDdlLockWait.count(), e);
    }
    open_ = false;
    (void)db->Close();
    return e;
  }
  Log("DATABASE", "INIT").Infof("Init Core journals succeeded\n");
  return nullptr;
}

void SqlDB::Fini() {
  Log("DATABASE", "INIT").Debugf("Closing out DB\n");
  open_ = false;
  finiCoreJournals();
  finiEngineJournals();
  if (db) (void)db->Close();  // the result of the close is not examined
}

tazuerr::Result<sqldb::Tx> SqlDB::Begin() {
  auto tx = db ? db->Begin() : tazuerr::Result<sqldb::Tx>(std::unexpected(sqldb::ErrClosed()));
  if (!tx)
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Creating a transaction failed", tx.error()));
  return std::move(*tx);
}

// ---------------------------------------------------------------------------
// Journal sequences. A step runs only when its journal's file is part of the
// build (TAZUSQL_HAVE_<FILE>, set by CMakeLists.txt); a missing journal
// reports nothing.

#define TAZUSQL_STEP(call, module, ok_line, fail_fmt) \
  do {                                                \
    if (tazuerr::Err e_ = (call)) {                   \
      Log(module, "INIT", e_).Errorf(fail_fmt, e_);   \
      return e_;                                      \
    }                                                 \
    Log(module, "INIT").Debugf(ok_line);              \
  } while (0)

// The management-table lines carry no argument: the error is the status.
#define TAZUSQL_STEP_NOARG(call, module, ok_line, fail_line) \
  do {                                                       \
    if (tazuerr::Err e_ = (call)) {                          \
      Log(module, "INIT", e_).Errorf(fail_line);             \
      return e_;                                             \
    }                                                        \
    Log(module, "INIT").Debugf(ok_line);                     \
  } while (0)

tazuerr::Err SqlDB::initEngineJournals() {
#if TAZUSQL_HAVE_CLOUDACCOUNT
  TAZUSQL_STEP_NOARG(initCloudAccountJournal(), "POLICY", "Cloud account table initialization succeeded",
                     "Cloud account table initialization failed");
#endif
#if TAZUSQL_HAVE_AGENT
  TAZUSQL_STEP_NOARG(initAgentsListJournal(), "POLICY", "Agent table initialization succeeded",
                     "Agent table initialization failed");
#endif
#if TAZUSQL_HAVE_POLICY
  TAZUSQL_STEP_NOARG(initPolicyJournal(), "POLICY", "Policy table initialization succeeded",
                     "Policy table initialization failed");
#endif
#if TAZUSQL_HAVE_TIER
  TAZUSQL_STEP(initTiersJournal(), "DATABASE", "Init jobs list journal succeeded\n",
               "Init jobs list journal failed, %v\n");
#endif
#if TAZUSQL_HAVE_RUNHISTORY
  TAZUSQL_STEP(initRunHistoryJournal(), "DATABASE", "Init run history journal succeeded\n",
               "Init run history journal failed, %v\n");
#endif
#if TAZUSQL_HAVE_ENCRYPTDB
  TAZUSQL_STEP(initEncryptJournal(), "DATABASE", "Init Encrypt journal succeeded\n",
               "Init Encrypt journal failed, %v\n");
#endif
  return nullptr;
}

tazuerr::Err SqlDB::initCoreJournals() {
#if TAZUSQL_HAVE_OBJECT
  TAZUSQL_STEP(initObjectJournal(), "DATABASE", "Init Object journal succeeded\n", "Init Object journal failed, %v\n");
#endif
#if TAZUSQL_HAVE_CHUNK
  TAZUSQL_STEP(initChunkJournal(), "DATABASE", "Init Chunk journal succeeded\n", "Init Chunk journal failed, %v\n");
#endif
#if TAZUSQL_HAVE_FILE
  TAZUSQL_STEP(initFileJournal(), "DATABASE", "Init File journal succeeded\n", "Init File journal failed, %v\n");
#endif
#if TAZUSQL_HAVE_METADATA
  TAZUSQL_STEP(initMetadataJournal(), "DATABASE", "Init Metadata journal succeeded\n",
               "Init Metadata journal failed, %v\n");
#endif
  return nullptr;
}

void SqlDB::finiCoreJournals() {
#if TAZUSQL_HAVE_OBJECT
  finiObjectJournal();
#endif
#if TAZUSQL_HAVE_CHUNK
  finiChunkJournal();
#endif
#if TAZUSQL_HAVE_FILE
  finiFileJournal();
#endif
#if TAZUSQL_HAVE_METADATA
  finiMetadataJournal();
#endif
}

void SqlDB::finiEngineJournals() {
#if TAZUSQL_HAVE_ENCRYPTDB
  finiEncryptJournal();
#endif
#if TAZUSQL_HAVE_RUNHISTORY
  finiRunHistoryJournal();
#endif
#if TAZUSQL_HAVE_TIER
  finiCloudTiersJournal();
#endif
#if TAZUSQL_HAVE_POLICY
  finiPolicyJournal();
#endif
#if TAZUSQL_HAVE_AGENT
  finiAgentsListJournal();
#endif
#if TAZUSQL_HAVE_CLOUDACCOUNT
  finiCloudAccountJournal();
#endif
}

// ---------------------------------------------------------------------------

SettingsSource CryptSettings() {
  SettingsSource s;
#if TAZUSQL_HAVE_CRYPT
  s.creds = [] { return tazucrypt::GetDBCreds(); };
  s.secure = [] { return tazucrypt::GetDBSecureInfo(); };
  s.conn_param = [] { return tazucrypt::GetDBConnParam(); };
#else
  auto none = [] { return tazuerr::Plain("the crypt package is not part of this build"); };
  s.creds = [none]() -> tazuerr::Result<tazucrypt::DBCredsT> { return std::unexpected(none()); };
  s.secure = [none]() -> tazuerr::Result<tazucrypt::DBSecureInfoT> { return std::unexpected(none()); };
  s.conn_param = [none]() -> tazuerr::Result<std::string> { return std::unexpected(none()); };
#endif
  return s;
}

}  // namespace tazusql
