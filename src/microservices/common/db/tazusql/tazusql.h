// tazusql: the SQL store. SqlDB is the process-wide handle: it picks the
// dialect from the configured address, creates the database "ORVEXCore",
// opens the connection pool and starts every journal (the management tables,
// the key tables, then the core tables) in a fixed order; Fini stops them in
// reverse. Every journal operation is a method of SqlDB defined in the file of
// its journal (object.cpp, chunk.cpp, ...) and reads dbType to pick its SQL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/tazusql/internal/data_journals_types.h"
#include "shared/sqldb/sqldb.h"
#include "shared/tazuerr/tazuerr.h"

namespace tazusql {

// The SQL dialect: 1 is SQL Server, every other value the MySQL family.
using DatastoreType = int;
inline constexpr DatastoreType DatastoreMySQL = 0;
inline constexpr DatastoreType DatastoreMSSQL = 1;

inline constexpr char kDBName[] = "ORVEXCore";
inline constexpr char kTLSProfileName[] = "custom";
// Appended to an SQL Server insert so that the batch returns the new id.
inline constexpr char kMSSQLIdSuffix[] = "; select SCOPE_IDENTITY()";

// Whether e (or one of its causes) is a write's failure whose outcome the
// store could not learn: its connection was lost after it was sent and the
// read-back of its rows got no answer in time. The change may have been
// applied; a caller must not answer it as a refusal to retry.
bool IsOutcomeUnknown(const tazuerr::Err& e);

// Where Init takes the database settings from. The default reads them
// through tazucrypt (configuration store); tests hand in fixed values.
struct SettingsSource {
  std::function<tazuerr::Result<tazucrypt::DBCredsT>()> creds;
  std::function<tazuerr::Result<tazucrypt::DBSecureInfoT>()> secure;
  std::function<tazuerr::Result<std::string>()> conn_param;
  // The database Init creates and opens; tests use their own.
  std::string database = kDBName;
};
// The tazucrypt functions GetDBCreds, GetDBSecureInfo, GetDBConnParam.
SettingsSource CryptSettings();

// The value read into from a nullable date-time column. Scan takes the
// column's natural value: NULL, the MySQL family's text
// "YYYY-MM-DD hh:mm:ss[.fffffffff]" (as Bytes, taken as UTC) or a Time.
struct NullTime {
  sqldb::Time Time = calmsg::kZeroTime;
  bool Valid = false;
  [[nodiscard]] tazuerr::Err Scan(const sqldb::Value& v);
};

// The encryption policy, kept in encrypt_policy as the JSON text
// {"encMgmtType":2,"version":1,"encryptKeySize":256,"encryptPoolSize":10}.
struct CryptPolicy {
  uint8_t EncMgmtType = 0;   // "encMgmtType"
  uint16_t Version = 0;      // "version"
  uint16_t EncKeySize = 0;   // "encryptKeySize"
  uint16_t Poolsize = 0;     // "encryptPoolSize"
  friend bool operator==(const CryptPolicy&, const CryptPolicy&) = default;
};
std::string EncodeCryptPolicy(const CryptPolicy& p);
[[nodiscard]] tazuerr::Result<CryptPolicy> DecodeCryptPolicy(std::string_view json);

// The store handle. One per process (Instance()); never replaced.
//
// Locking: the store core itself takes no lock inside its methods. The
// re-initialisation hold (Hold()) is taken by the callers: exclusively by the
// re-initialisation (around Fini + Init), shared once per task or direct store
// call (never again inside store methods: a waiting writer would deadlock a
// recursive reader).
//
// Adding a journal: write <file>.cpp defining the SqlDB::init...Journal /
// fini...Journal pair declared below for it (see the list in the private
// section). The build turns that step of Init/Fini on when the file exists
// (tazusql/CMakeLists.txt maps file names to the steps); steps whose file
// does not exist yet are skipped and log nothing.
class SqlDB {
 public:
  SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  DatastoreType dbType = DatastoreMySQL;
  // The pool. Never null: before Init and after a failed Init it is a closed
  // pool, so every use fails with an error instead of touching a dead handle.
  std::shared_ptr<sqldb::DB> db;

  // Opens the store and starts every journal; settings from CryptSettings().
  [[nodiscard]] tazuerr::Err Init();
  [[nodiscard]] tazuerr::Err Init(const SettingsSource& src);
  // Closes every journal's statements and then the pool. Safe to repeat.
  void Fini();
  // True between a successful Init and the next Fini.
  bool IsOpen() const;
  // nullptr while open, else ErrDBAccessFailed. Store operations call it
  // first so that a store left closed by a failed re-initialisation answers
  // with ErrDBAccessFailed.
  [[nodiscard]] tazuerr::Err CheckOpen() const;

  // A new transaction on the pool; ErrDBAccessFailed "Creating a transaction
  // failed" wrapping the access layer's error. The caller commits or rolls
  // back (the Tx rolls back when dropped uncommitted).
  [[nodiscard]] tazuerr::Result<sqldb::Tx> Begin();

  // Inserts that return the generated id. On SQL Server the statement must
  // carry kMSSQLIdSuffix (InsertWrapperStmt) or gets it appended (the other
  // two). Errors are returned unchanged; id 0 on failure.
  [[nodiscard]] tazuerr::Result<int64_t> InsertWrapperStmt(const sqldb::Stmt& stmt, const sqldb::Args& args);
  [[nodiscard]] tazuerr::Result<int64_t> InsertWrapperQuery(std::string_view query, const sqldb::Args& args);
  [[nodiscard]] tazuerr::Result<int64_t> InsertWrapperTx(sqldb::Tx& tx, std::string_view query,
                                                         const sqldb::Args& args);

  // The re-initialisation hold (see above).
  std::shared_timed_mutex& Hold() { return hold_; }

  // Where the journals' start operations send their schema statements: the
  // one connection of Init that holds the database-wide schema lock, or the
  // pool outside Init.
  sqldb::DB& Schema() { return schema_ ? *schema_ : *db; }

  // -------------------------------------------------------------------------
  // Journal start/stop operations, one pair per journal file, called by
  // Init/Fini in this order (Fini in reverse). Each returns the error that
  // fails the start; stops return nothing and are safe to repeat.
  //   cloudaccount.cpp  initCloudAccountJournal / finiCloudAccountJournal
  //   agent.cpp         initAgentsListJournal   / finiAgentsListJournal
  //   policy.cpp        initPolicyJournal       / finiPolicyJournal
  //   tier.cpp          initTiersJournal        / finiCloudTiersJournal
  //   runhistory.cpp    initRunHistoryJournal   / finiRunHistoryJournal
  //   encryptdb.cpp     initEncryptJournal      / finiEncryptJournal
  //   object.cpp        initObjectJournal       / finiObjectJournal
  //   chunk.cpp         initChunkJournal        / finiChunkJournal
  //   file.cpp          initFileJournal         / finiFileJournal
  //   metadata.cpp      initMetadataJournal     / finiMetadataJournal
  [[nodiscard]] tazuerr::Err initCloudAccountJournal();
  void finiCloudAccountJournal();
  [[nodiscard]] tazuerr::Err initAgentsListJournal();
  void finiAgentsListJournal();
  [[nodiscard]] tazuerr::Err initPolicyJournal();
  void finiPolicyJournal();
  [[nodiscard]] tazuerr::Err initTiersJournal();
  void finiCloudTiersJournal();
  [[nodiscard]] tazuerr::Err initRunHistoryJournal();
  void finiRunHistoryJournal();
  [[nodiscard]] tazuerr::Err initEncryptJournal();
  void finiEncryptJournal();
  [[nodiscard]] tazuerr::Err initObjectJournal();
  void finiObjectJournal();
  [[nodiscard]] tazuerr::Err initChunkJournal();
  void finiChunkJournal();
  [[nodiscard]] tazuerr::Err initFileJournal();
  void finiFileJournal();
  [[nodiscard]] tazuerr::Err initMetadataJournal();
  void finiMetadataJournal();

  [[nodiscard]] tazuerr::Err initEngineJournals();
  [[nodiscard]] tazuerr::Err initCoreJournals();
  void finiEngineJournals();
  void finiCoreJournals();

#include "microservices/common/db/tazusql/internal/data_journals_decl.inc"
#include "microservices/common/db/tazusql/internal/runs_views_decl.inc"
#include "microservices/common/db/tazusql/internal/mgmt_decl.inc"

  // -------------------------------------------------------------------------
  // Encryption key tables (encryptdb.cpp). Keys are never logged; the
  // operations ending in withTx/Tr leave commit and rollback to the caller.
  [[nodiscard]] tazuerr::Err AddtoEncryptJournal(int64_t encryptid, const sqldb::Bytes& key);
  // ErrInternalError "Failed to get encKey for the encryptID: <id>" when
  // absent or unreadable.
  [[nodiscard]] tazuerr::Result<sqldb::Bytes> GetKeyfromEncryptJournal(int64_t encryptid);
  // nullptr when exactly one journal row holds the key, else "Invalid
  // encryptid" (or the query's error).
  [[nodiscard]] tazuerr::Err CheckEncryptIDfromEncryptJournal(std::string_view key);
  [[nodiscard]] tazuerr::Err DeletefromEncryptJournalwithTx(std::string_view encryptid, sqldb::Tx& tx);
  [[nodiscard]] tazuerr::Result<sqldb::Bytes> GetKeyfromEncryptPool(int64_t encryptid);
  [[nodiscard]] tazuerr::Err AddtoEncryptPoolwithTx(int64_t encryptid, const sqldb::Bytes& key, sqldb::Tx& tx);
  [[nodiscard]] tazuerr::Err UpdateEncryptPoolwithTx(int64_t encryptid, const sqldb::Bytes& key, sqldb::Tx& tx);
  // nullopt for an empty policy table.
  [[nodiscard]] tazuerr::Result<std::optional<CryptPolicy>> GetEncryptPolicy();
  [[nodiscard]] tazuerr::Err UpdateEncryptPolicy(const CryptPolicy& p);
  [[nodiscard]] tazuerr::Err UpdateEncryptPolicyTr(const CryptPolicy& p, sqldb::Tx& tx);
  // Keeps "bk_<table>" (and "bkk_<table>") as copies of the table. Names
  // other than [A-Za-z0-9_]{1,60} are refused before any statement runs.
  // Reports nothing to the caller.
  void UpdateBackupTables(std::string_view table);

 private:
  std::shared_timed_mutex hold_;
  std::atomic<bool> open_{false};  // written by Init/Fini under the exclusive hold
  std::shared_ptr<sqldb::DB> schema_;  // set only while Init runs the journals
};

// The process-wide handle, created on first call (thread-safe).
SqlDB* Instance();

// ---------------------------------------------------------------------------
// Connection settings and texts (exposed for tests and the journals).

// The pool settings of Init.
inline constexpr std::chrono::seconds kConnMaxLifetime{300};
inline constexpr int kMaxIdleConns = 10;
inline constexpr int kMaxOpenConns = 150;

// The schema step of Init runs under one lock per database, held by a
// connection of its own: a start waits for it at most kSchemaLockWait, and
// each schema statement waits for a table lock at most kSchemaDdlLockWait.
inline constexpr std::chrono::seconds kSchemaLockWait{120};
inline constexpr std::chrono::seconds kSchemaDdlLockWait{10};
// The wait for the lock: TAZU_SCHEMA_LOCK_WAIT (whole seconds, above 0)
// when set, else kSchemaLockWait.
std::chrono::seconds SchemaLockWait();
// The lock's name: the database's name with ".schema".
std::string SchemaLockName(std::string_view database);
// MySQL family: the lock is a lease row of kSchemaLockTable (name, owner,
// expires), which every node of a Galera cluster certifies (GET_LOCK holds
// on one node only). A start inserts the row to take the lock and deletes
// it to release it; a row whose expiry has passed (its holder died) is
// removed by the next start that wants the lock. The holder renews the
// expiry every third of the lease's time (SchemaLeaseTime).
inline constexpr char kSchemaLockTable[] = "core_schema_lock";
inline constexpr std::chrono::seconds kSchemaLeaseTime{30};
// The lease's time: TAZU_SCHEMA_LEASE_TIME (whole seconds, above 0) when
// set, else kSchemaLeaseTime; renewed every third of it.
std::chrono::seconds SchemaLeaseTime();
std::string getCreateSchemaLockTableQuery();
// Parameters: the name. Removes a lease whose expiry has passed.
std::string getSchemaLeaseExpireQuery();
// Parameters: name, owner, lease seconds. Fails (1062 duplicate key, or
// 1213 on a cluster when another node's insert won) while another holds it.
std::string getSchemaLeaseTakeQuery();
// Parameters: lease seconds, name, owner.
std::string getSchemaLeaseRenewQuery();
// Parameters: name, owner.
std::string getSchemaLeaseReleaseQuery();
// SQL Server: the statement that takes the lock (one row: the result code
// of sp_getapplock, held when >= 0); its parameters are the name and the
// wait in seconds. The MySQL family's form (GET_LOCK, one node's lock) is
// not what a start takes there (see kSchemaLockTable).
std::string getSchemaLockQuery(DatastoreType t);
// Whether the lock statement's result means the lock is held.
bool SchemaLockHeld(DatastoreType t, std::optional<int64_t> result);
// The statement that releases it; the parameter is the name.
std::string getSchemaUnlockQuery(DatastoreType t);
// The session setting of the schema connection that bounds each wait for a
// table lock to kSchemaDdlLockWait.
std::string getSchemaLockTimeoutQuery(DatastoreType t);

// The dialect, address and credentials from src.creds: dialect 1 when the
// address has no ":", else 0. On failure the read's error.
struct DBInfo {
  DatastoreType dialect = DatastoreMySQL;
  std::string address, user, password;
};
[[nodiscard]] tazuerr::Result<DBInfo> getDBInfo(const SettingsSource& src);

// "mssql" for dialect 1, "mysql" otherwise.
std::string getDriverName(DatastoreType t);
// The ODBC driver of the dialect: "FreeTDS" or "MariaDB Unicode".
std::string OdbcDriverName(DatastoreType t);
std::string getCreateDBQuery(DatastoreType t, std::string_view name);

// The address with its host replaced by its first resolved address (IPv6
// as "[addr]"). An unresolvable host is an error (never an empty address,
// which the clients would take as the local server).
[[nodiscard]] tazuerr::Result<std::string> switchHostNameWithIp(std::string_view address, DatastoreType t);

// The settings of one connection in structured form; Odbc() renders them
// with every value brace-quoted, so no value can add or change a key.
struct ConnSettings {
  DatastoreType dialect = DatastoreMySQL;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;  // "" = server level
  bool secure = false;
  // MySQL family TLS files (the "custom" profile).
  std::string ca, cert, key;
  // SQL Server: extra key=value pairs from the extra connection text.
  std::vector<std::pair<std::string, std::string>> extra;
  // SQL Server: the database level carries the dial time-out.
  int login_timeout_s = 0;

  // The ODBC connection string. Holds the password: never log it.
  std::string Odbc() const;
  // The same with the password masked, for diagnostics and tests.
  std::string Redacted() const;
};

// Builds the server-level (database "") or database-level settings from the
// address, credentials and secure flag, reading the extra connection text
// from src.conn_param and applying CONNECT_DB_USING_IP. Failures: the extra
// text cannot be read, is malformed or names a reserved key; the host does
// not resolve; the address is malformed.
[[nodiscard]] tazuerr::Result<ConnSettings> getConnectionString(const SettingsSource& src, DatastoreType t,
                                                                std::string_view address, std::string_view user,
                                                                std::string_view password, std::string_view secure);
[[nodiscard]] tazuerr::Result<ConnSettings> getDBConnectionString(const SettingsSource& src, DatastoreType t,
                                                                  std::string_view address, std::string_view user,
                                                                  std::string_view password, std::string_view dbname,
                                                                  std::string_view secure);

// The session statements every MySQL-family connection runs first: strict
// mode, utf8mb4 and UTC.
const std::vector<std::string>& MySQLSessionInit();
// Session settings of MySQL-family connections that apply on some servers
// only: on a cluster node, reads wait for the cluster's earlier changes.
const std::vector<sqldb::Options::Conditional>& MySQLSessionInitWhen();

// ---------------------------------------------------------------------------
// Schema builders shared by the journals (utils.cpp). Each runs its
// statements on s.db and returns the first failure unchanged. The trigger and
// index functions act for dialect 1 only; the view functions for exactly 0
// or 1.
[[nodiscard]] tazuerr::Err managePolicyCloudAccountTriggers(SqlDB& s);
[[nodiscard]] tazuerr::Err managePolicyAgentTriggers(SqlDB& s);
[[nodiscard]] tazuerr::Err managePoliciesTriggers(SqlDB& s);
[[nodiscard]] tazuerr::Err managePolicyTierTriggers(SqlDB& s);
[[nodiscard]] tazuerr::Err manageCoreChunkTriggers(SqlDB& s);
[[nodiscard]] tazuerr::Err manageCoreMetadataJournalTriggers(SqlDB& s);
[[nodiscard]] tazuerr::Err managePolicyTierView(SqlDB& s);
[[nodiscard]] tazuerr::Err managePolicyRunHistoryView(SqlDB& s);
[[nodiscard]] tazuerr::Err manageObjectIndexes(SqlDB& s);
[[nodiscard]] tazuerr::Err manageFileIndexes(SqlDB& s);
// Catalog reads that keep a start on the current schema from sending any
// schema statement (catalog.cpp). catalogHas: the count query (run on the
// schema connection) gives more than 0. execUnlessTable/execUnlessColumn
// send the statement only when the table or the column is missing; the
// read's or the statement's error, unchanged.
[[nodiscard]] tazuerr::Result<bool> catalogHas(SqlDB& s, std::string_view query, const sqldb::Args& args);
[[nodiscard]] tazuerr::Err execUnlessTable(SqlDB& s, std::string_view table, std::string_view create);
[[nodiscard]] tazuerr::Err execUnlessColumn(SqlDB& s, std::string_view table, std::string_view column,
                                            std::string_view migration);

// Sends a migration only when the catalog count query gives less than
// current: a table already in its current form gets no ALTER, so a start
// takes no exclusive lock on a table others read. The failing read's or the
// migration's error, unchanged.
[[nodiscard]] tazuerr::Err migrateUnlessCurrent(SqlDB& s, std::string_view catalog_count, int64_t current,
                                                std::string_view migration);

// Backup statement builders (utils.cpp). The names must have passed
// ValidTableName; they are quoted for the dialect.
bool ValidTableName(std::string_view name);
// The one identifier quoter of the store: `x` with ` doubled, [x] with ]
// doubled, so any text is one identifier.
std::string QuoteIdent(DatastoreType t, std::string_view name);
std::string getCreateBkTableQuery(DatastoreType t, std::string_view backup, std::string_view table);
std::string getCreateTableFromStmt(DatastoreType t, std::string_view copy, std::string_view table);
// Replaces the backup's rows by the table's (MySQL: in one transaction;
// SQL Server: drops and copies again).
[[nodiscard]] tazuerr::Err updateOrDeleteBkTable(SqlDB& s, std::string_view backup, std::string_view table);

namespace detail {
// The statements of the builders above, for the dialect (tests read them).
std::vector<std::string> TriggerStatements(std::string_view trigger);
std::vector<std::string> ViewStatements(std::string_view view, DatastoreType t);
std::vector<std::string> ObjectIndexStatements();
std::vector<std::string> FileIndexStatements();
// The SQL Server indexes, in the order they are made, and their statements.
struct IndexDef {
  const char* name;
  const char* table;
  const char* column;
};
extern const IndexDef kObjectIndexes[5];
extern const IndexDef kFileIndexes[2];
std::vector<std::string> IndexStatements(std::span<const IndexDef> defs);
// Catalog counts for the dialect (catalog.cpp). Parameters: the database's
// name; the table's name; table and column; (trigger, view) name and its
// creation text (SQL Server) or the definition the server keeps (MySQL
// family); the index's name.
std::string getDatabaseExistsQuery(DatastoreType t);
std::string getTableExistsQuery(DatastoreType t);
std::string getColumnExistsQuery(DatastoreType t);
std::string getTriggerCurrentQuery();
std::string getViewCurrentQuery(DatastoreType t);
std::string getIndexExistsQuery();
// 1 when policy_policies needs no migration, else 0; no parameters.
std::string getPoliciesCurrentQuery(DatastoreType t);
// The MySQL family's kept definitions of the two views in database db; the
// run view's columns are those of policy_runhistory, in order.
std::string TiersViewDefinitionMySQL(std::string_view db);
std::string RunViewDefinitionMySQL(std::string_view db, const std::vector<std::string>& columns);
}  // namespace detail

}  // namespace tazusql
