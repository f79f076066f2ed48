// The encryption key tables: the key journal, the key pool and the
// encryption policy, and the table backups. No key bytes reach a log line.
#include <nlohmann/json.hpp>

#include <cctype>

#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

// These statements belong to the process, not to one SqlDB. initEncryptJournal fills them, the
// journal and policy methods run them, and finiEncryptJournal closes them; a second init moves new
// statements over the old ones for everyone.
sqldb::Stmt encJournalInsertStmt;
sqldb::Stmt encJournalKeyStmt;
sqldb::Stmt encJournalCountStmt;
sqldb::Stmt encPolicyInsertStmt;
sqldb::Stmt encPolicyUpdateStmt;
sqldb::Stmt encPolicySelectStmt;

// Used both for the statement prepared at init and for the one UpdateEncryptPolicyTr prepares in
// its transaction. createtime is not named, so the column default fills it.
constexpr char kPolicyInsert[] = "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";
constexpr char kPolicyQuery[] = "select encryptpol from encrypt_policy";

// The dialects limit an update to one row in different ways, TOP(1) before the table or limit 1 at
// the end. Without the limit each row of the table would be overwritten.
std::string PolicyUpdateText(DatastoreType t) {
  return t == DatastoreMSSQL ? "UPDATE TOP(1) encrypt_policy set encryptPol=?"
                             : "UPDATE encrypt_policy set encryptPol=? limit 1 ";
}

clog::LogFields Log(const char* op, tazuerr::Err e = nullptr) { return clog::LogFields{"DATA", op, std::move(e)}; }

}  // namespace

// The member names are the stored format, and DecodeCryptPolicy looks for the same ones, so a
// change has to be made on both sides. Note that Poolsize is stored as encryptPoolSize and
// EncKeySize as encryptKeySize. The cast makes the 8-bit field print as a number rather than a
// character. Values 2, 1, 256 and 10 give
// {"encMgmtType":2,"version":1,"encryptKeySize":256,"encryptPoolSize":10}.
std::string EncodeCryptPolicy(const CryptPolicy& p) {
  return gofmt::Sprintf("{\"encMgmtType\":%d,\"version\":%d,\"encryptKeySize\":%d,\"encryptPoolSize\":%d}",
                        static_cast<int>(p.EncMgmtType), p.Version, p.EncKeySize, p.Poolsize);
}

// Turns the parser's exception into an error result, so malformed text never throws out of here. A
// member that is absent leaves its field at the initial value.
tazuerr::Result<CryptPolicy> DecodeCryptPolicy(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(tazuerr::Plain(e.what()));
  }
  if (j.is_null()) return CryptPolicy{};  // JSON null leaves every field 0
  if (!j.is_object()) return std::unexpected(tazuerr::Plain("json: cannot unmarshal into CryptPolicy: not an object"));
  CryptPolicy p;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Keys match without regard to case; unknown members are ignored; a
  // number that does not fit its field is an error.
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Members come in sorted order with capitals first, so if both "Version" and "version" are
    // present the lower-case one is applied last and wins.
    const std::string k = lower(it.key());
    // The largest value the target field can hold: 255 for the 8-bit field and 65535 for the
    // 16-bit ones.
    uint64_t max = 0;
    if (k == "encmgmttype") {
      max = 0xff;
    } else if (k == "version" || k == "encryptkeysize" || k == "encryptpoolsize") {
      max = 0xffff;
    } else {
      continue;
    }
    const nlohmann::json& v = it.value();
    if (v.is_null()) continue;
    // The type test has to come first, because reading a string as a number would throw. Negative
    // numbers, fractions and text fail it. For encMgmtType 255 passes and 256 is an error, so the
    // casts below cannot cut a value.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
      return std::unexpected(
          tazuerr::Errorf("json: cannot unmarshal %s into CryptPolicy field %s", v.dump(), it.key()));
    }
    const uint64_t n = v.get<uint64_t>();
    if (k == "encmgmttype") p.EncMgmtType = static_cast<uint8_t>(n);
    if (k == "version") p.Version = static_cast<uint16_t>(n);
    if (k == "encryptkeysize") p.EncKeySize = static_cast<uint16_t>(n);
    if (k == "encryptpoolsize") p.Poolsize = static_cast<uint16_t>(n);
  }
  return p;
}

// ---------------------------------------------------------------------------

tazuerr::Err SqlDB::initEncryptJournal() {
  // Works in two passes, all tables first and then the statements, because a server may check a
  // statement against its tables when it is prepared. The first failure ends the method;
  // statements prepared by then stay in place until finiEncryptJournal.
  const DatastoreType t = dbType;
  struct Step {
    const char* table;
    std::string mssql, mysql;
    const char* fail;
  } creates[] = {
      {"core_encrypt_journal",
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') BEGIN CREATE TABLE "
       "core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) "
       "END",
       "CREATE TABLE IF NOT EXISTS core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT "
       "NULL, PRIMARY KEY (encryptid))",
       "Init Encrypt journal failed, %v\n"},
      {"encrypt_pool",
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN CREATE TABLE "
       "encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) END",
       "CREATE TABLE IF NOT EXISTS encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
       "PRIMARY KEY (encryptid)) ",
       "Init Encrypt pool failed, %v\n"},
      {"encrypt_policy",
       "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN CREATE TABLE "
       "encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()) END",
       "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime TIMESTAMP NOT NULL "
       "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)",
       "Init Encrypt Policy failed, %v\n"},
  };
  for (const auto& c : creates) {
    // The texts create a table only if it is missing, so running this at each start leaves
    // existing keys and policies alone.
    if (auto e = execUnlessTable(*this, c.table, t == DatastoreMSSQL ? c.mssql : c.mysql)) {
      Log("INIT", e).Errorf(c.fail, e);
      return e;
    }
  }
  struct Prep {
    sqldb::Stmt* stmt;
    std::string text;
    const char* fail;  // nullptr: the failure alone is the line
  } preps[] = {
      {&encJournalInsertStmt, "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)",
       "Prepared statement for inserting into encrypt journal failed, %v\n"},
      {&encJournalKeyStmt, "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?",
       "Prepared statement for querying key from encrypt journal failed, %v\n"},
      {&encJournalCountStmt, "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptKey = ?",
       "Prepared statement for checking encryptKey from encrypt journal failed, %v\n"},
      {&encPolicyInsertStmt, kPolicyInsert, nullptr},
      {&encPolicyUpdateStmt, PolicyUpdateText(t), "Prepared statement for updating current encrypt policy, %v\n"},
      {&encPolicySelectStmt, "SELECT encryptPol FROM encrypt_policy ", nullptr},
  };
  for (auto& p : preps) {
    // Prepared into a local first, so a failure leaves the shared statement as it was.
    auto st = db->Prepare(p.text);
    if (!st) {
      if (p.fail) {
        Log("INIT", st.error()).Errorf(p.fail, st.error());
      } else {
        Log("INIT", st.error()).Error(st.error());
      }
      return st.error();
    }
    *p.stmt = std::move(*st);
    if (p.stmt == &encJournalInsertStmt)
      Log("INIT").Info("Prepared statement for inserting into encrypt journal succeeded\n");
  }
  return nullptr;
}

// Ends the statements for the whole process, so it belongs after the last use by any SqlDB. The
// results of Close are ignored, and one failure does not keep the others from being closed.
void SqlDB::finiEncryptJournal() {
  for (sqldb::Stmt* s : {&encJournalInsertStmt, &encJournalKeyStmt, &encJournalCountStmt, &encPolicyInsertStmt,
                         &encPolicyUpdateStmt, &encPolicySelectStmt}) {
    (void)s->Close();
  }
}

// ---------------------------------------------------------------------------
// Key journal

tazuerr::Err SqlDB::AddtoEncryptJournal(int64_t encryptid, const sqldb::Bytes& key) {
  TAZU_RETURN_IF_ERROR(CheckOpen());
  // encryptid is the primary key, so adding an id a second time fails and the stored key is not
  // replaced.
  if (auto r = encJournalInsertStmt.Exec(sqldb::MakeArgs(encryptid, key)); !r) {
    Log("INIT", r.error()).Errorf("New entry insertion into encrypt journal failed, %v\n", r.error());
    return r.error();
  }
  return nullptr;
}

tazuerr::Result<sqldb::Bytes> SqlDB::GetKeyfromEncryptJournal(int64_t encryptid) {
  if (auto e = CheckOpen()) return std::unexpected(e);
  sqldb::Bytes key;
  // Any error from the scan becomes ErrInternalError with the id in its text and the cause
  // attached. The debug line below names the id only.
  if (auto e = encJournalKeyStmt.QueryRow(sqldb::MakeArgs(encryptid)).Scan(&key)) {
    return std::unexpected(tazuerr::New(tazuerr::ErrInternalError,
                                        gofmt::Sprintf("Failed to get encKey for the encryptID: %d", encryptid), e));
  }
  Log("INIT").Debugf("Retrieved values from encrypt journal, encryptid = %v, \n", encryptid);
  return key;
}

// Despite the name this takes a key, not an id, and counts the journal rows that hold it. Exactly
// one is accepted: 0 means the key is unknown and 2 that it is stored under two ids, which the
// table permits because only encryptid is unique.
tazuerr::Err SqlDB::CheckEncryptIDfromEncryptJournal(std::string_view key) {
  TAZU_RETURN_IF_ERROR(CheckOpen());
  int64_t count = 0;
  // Wrapped as Bytes so that the key is bound as binary data, matching the VARBINARY column, and
  // not as text.
  if (auto e = encJournalCountStmt.QueryRow(sqldb::MakeArgs(sqldb::Bytes{std::string(key)})).Scan(&count)) return e;
  // The value compared is key material: only the count is logged.
  Log("INIT").Debugf("Successfully verified the encryptid in the encrypt journal, count : %d\n", count);
  if (count != 1) return tazuerr::Plain("Invalid encryptid");
  return nullptr;
}

// The id arrives as text here, while the other journal methods take a number; the server converts
// it for the bigint column. The delete is part of the caller's transaction, and commit or rollback
// is left to the caller.
tazuerr::Err SqlDB::DeletefromEncryptJournalwithTx(std::string_view encryptid, sqldb::Tx& tx) {
  TAZU_RETURN_IF_ERROR(CheckOpen());
  auto st = tx.Prepare("DELETE FROM core_encrypt_journal WHERE encryptid = ?");
  if (!st) {
    Log("INIT", st.error()).Errorf("Creating a prepared statement failed, %v\n", st.error());
    return st.error();
  }
  tazuerr::Err err;
  // The affected row count is not looked at, so deleting an id that is not there counts as
  // success.
  if (auto r = st->Exec(sqldb::MakeArgs(encryptid)); !r) {
    err = r.error();
    Log("INIT", err).Errorf("Deleting an entry with encryptid: %s from encrypt journal failed, %v\n", encryptid, err);
  }
  (void)st->Close();
  return err;
}

// ---------------------------------------------------------------------------
// Key pool

tazuerr::Result<sqldb::Bytes> SqlDB::GetKeyfromEncryptPool(int64_t encryptid) {
  if (auto e = CheckOpen()) return std::unexpected(e);
  sqldb::Bytes key;
  // The pool has no statement prepared at init, so this text is sent with each call. Errors are
  // reported as for the journal, with "from pool" in the message to tell them apart.
  if (auto e = db->QueryRow("SELECT encryptKey FROM encrypt_pool WHERE encryptid = ?", sqldb::MakeArgs(encryptid))
                   .Scan(&key)) {
    return std::unexpected(
        tazuerr::New(tazuerr::ErrInternalError,
                     gofmt::Sprintf("Failed to get encKey for the encryptID from pool: %d", encryptid), e));
  }
  Log("INIT").Debugf("Retrieved values from encrypt pool, encryptid = %v, \n", encryptid);
  return key;
}

namespace {
// Prepares, runs and closes one statement inside the caller's transaction, which it neither
// commits nor rolls back. fail_fmt must take the id first and the error second. The statement is
// closed after a failed Exec too, and the error returned is the one from Exec.
tazuerr::Err PoolWrite(sqldb::Tx& tx, const char* text, const sqldb::Args& args, const char* fail_fmt,
                       int64_t encryptid) {
  auto st = tx.Prepare(text);
  if (!st) {
    Log("INIT", st.error()).Errorf("Creating a prepared statement for encrypt pool failed, %v\n", st.error());
    return st.error();
  }
  tazuerr::Err err;
  if (auto r = st->Exec(args); !r) {
    err = r.error();
    Log("INIT", err).Errorf(fail_fmt, encryptid, err);
  }
  (void)st->Close();
  return err;
}
}  // namespace

// Only for ids not yet in the pool: the primary key makes a second insert of the same id fail.
// UpdateEncryptPoolwithTx replaces the key of an existing one.
tazuerr::Err SqlDB::AddtoEncryptPoolwithTx(int64_t encryptid, const sqldb::Bytes& key, sqldb::Tx& tx) {
  TAZU_RETURN_IF_ERROR(CheckOpen());
  return PoolWrite(tx, "INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)",
                   sqldb::MakeArgs(encryptid, key),
                   "Inserting an entry with encryptid: %d into encrypt pool failed, %v\n", encryptid);
}

tazuerr::Err SqlDB::UpdateEncryptPoolwithTx(int64_t encryptid, const sqldb::Bytes& key, sqldb::Tx& tx) {
  TAZU_RETURN_IF_ERROR(CheckOpen());
  // The arguments follow the placeholders, key before id, the reverse of the insert. An id that is
  // not in the pool changes no row and gives no error.
  return PoolWrite(tx, "UPDATE encrypt_pool set encryptKey=? where encryptid=?", sqldb::MakeArgs(key, encryptid),
                   "Updating an entry with encryptid: %d in encrypt pool failed, %v\n", encryptid);
}

// ---------------------------------------------------------------------------
// Policy

tazuerr::Result<std::optional<CryptPolicy>> SqlDB::GetEncryptPolicy() {
  if (auto e = CheckOpen()) return std::unexpected(e);
  // There are three outcomes: an error, an empty optional when the table has no row, and a decoded
  // policy. Callers have to tell "no policy yet" from a failed read.
  auto rows = db->Query(kPolicyQuery);
  auto read_fail = [](tazuerr::Err e) {
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to read encryption policy from database", e));
  };
  if (!rows) return read_fail(rows.error());
  // Next returns false both at the end of the rows and on a failure, so Err has to be asked before
  // the table may be called empty.
  if (!rows->Next()) {
    if (auto e = rows->Err()) return read_fail(e);
    return std::optional<CryptPolicy>();
  }
  std::string text;
  if (auto e = rows->Scan(&text)) return read_fail(e);
  (void)rows->Close();
  // A stored text that cannot be decoded gives ErrInternalError, while trouble with the query
  // itself gives ErrDBAccessFailed, so the two can be told apart by code.
  auto p = DecodeCryptPolicy(text);
  if (!p) {
    return std::unexpected(
        tazuerr::New(tazuerr::ErrInternalError, "Failed to unmarshal encryption Policy from database", p.error()));
  }
  return std::optional<CryptPolicy>(*p);
}

namespace {
// Whether the policy table has a row; the query's error otherwise.
tazuerr::Result<bool> PolicyHasRow(SqlDB& s) {
  auto rows = s.db->Query(kPolicyQuery);
  if (!rows) return std::unexpected(rows.error());
  const bool any = rows->Next();
  // Read before Close, and needed because a false from Next may also mean that the read broke off.
  tazuerr::Err e = rows->Err();
  (void)rows->Close();
  if (e) return std::unexpected(e);
  return any;
}
}  // namespace

tazuerr::Err SqlDB::UpdateEncryptPolicy(const CryptPolicy& p) {
  TAZU_RETURN_IF_ERROR(CheckOpen());
  const std::string json = EncodeCryptPolicy(p);
  Log("CRYPT").Debugf("output: CryptPolicy:%v", json);
  // Holds the first failure. Each later step runs only while it is null, and it is logged once at
  // the end.
  tazuerr::Err err;
  auto has = PolicyHasRow(*this);
  if (!has) {
    err = has.error();
  } else if (!*has) {
    if (auto r = encPolicyInsertStmt.Exec(sqldb::MakeArgs(json)); !r) err = r.error();
  }
  if (!err) {
    if (auto r = encPolicyUpdateStmt.Exec(sqldb::MakeArgs(json)); !r) err = r.error();
  }
  if (!err) {
    if (auto r = encPolicyInsertStmt.Exec(sqldb::MakeArgs(json)); !r) err = r.error();
  }
  if (err) Log("CRYPT", err).Error(err);
  return err;
}

tazuerr::Err SqlDB::UpdateEncryptPolicyTr(const CryptPolicy& p, sqldb::Tx& tx) {
  TAZU_RETURN_IF_ERROR(CheckOpen());
  const std::string json = EncodeCryptPolicy(p);
  Log("CRYPT").Debugf("output: CryptPolicy:%v", json);
  auto has = PolicyHasRow(*this);  // outside the caller's transaction
  if (!has) {
    auto e = tazuerr::New(tazuerr::ErrDBAccessFailed, "Failed to update encrypt policy, query faile", has.error());
    Log("INIT", e).Error(e);
    return e;
  }
  // Both statements are prepared before either one runs, so a failure to prepare returns before
  // this method has changed anything in the transaction. If the second fails, the first is closed
  // on the way out.
  auto ins = tx.Prepare(kPolicyInsert);
  if (!ins) {
    auto e = tazuerr::New(tazuerr::ErrDBUpdateFailed,
                          "Failed to update encrypt policy, prepare statement for insert failed", ins.error());
    Log("INIT", e).Error(e);
    return e;
  }
  auto upd = tx.Prepare(PolicyUpdateText(dbType));
  if (!upd) {
    auto e = tazuerr::New(tazuerr::ErrDBUpdateFailed,
                          "Failed to update encrypt policy, prepare statement for update failed", upd.error());
    Log("INIT", e).Error(e);
    (void)ins->Close();
    return e;
  }
  tazuerr::Err err;
  // A table with a row gets the update and an empty one the insert, so just one of the two runs
  // here.
  if (auto r = (*has ? upd->Exec(sqldb::MakeArgs(json)) : ins->Exec(sqldb::MakeArgs(json))); !r) err = r.error();
  // For type 2 the same text is also added as a further row. With a row present, type 1 runs the
  // update alone, while type 2 runs the update and then the insert. ins can run twice because it
  // stays prepared until the end.
  if (!err && p.EncMgmtType == 2) {
    if (auto r = ins->Exec(sqldb::MakeArgs(json)); !r) err = r.error();
  }
  if (err) Log("CRYPT", err).Error(err);
  (void)upd->Close();
  (void)ins->Close();
  // The transaction is still open on success and on failure; the caller decides between commit and
  // rollback.
  return err;
}

// ---------------------------------------------------------------------------
// Backups

namespace {
// A table name cannot be a bound parameter, so it goes into the text, quoted for the dialect.
tazuerr::Result<int64_t> CountRows(SqlDB& s, std::string_view table) {
  int64_t n = 0;
  if (auto e = s.db->QueryRow("SELECT COUNT(*) FROM " + QuoteIdent(s.dbType, table)).Scan(&n)) {
    return std::unexpected(e);
  }
  return n;
}
}  // namespace

// Keeps up to two copies of a table: for "encrypt_pool" they are "bk_encrypt_pool" and
// "bkk_encrypt_pool". Nothing is returned, so a caller cannot learn the outcome; some failures
// leave a warning in the log and others just end the work.
void SqlDB::UpdateBackupTables(std::string_view table) {
  if (CheckOpen()) return;  // a closed store: nothing to back up
  // Checked before the name is used, because it becomes part of several SQL texts and of both
  // backup names.
  if (!ValidTableName(table)) {
    auto e = tazuerr::Plain("not a valid table name");
    Log("INIT", e).Warnf("Error in backup encrypt table:%s, %v\n", table, e);
    return;
  }
  const std::string backup = "bk_" + std::string(table);
  const std::string copy = "bkk_" + std::string(table);
  if (auto r = db->Exec(getCreateBkTableQuery(dbType, backup, table)); !r) {
    Log("INIT", r.error()).Warnf("Error in backup encrypt table:%s, %v\n", table, r.error());
    return;
  }
  auto n = CountRows(*this, table);
  // The backup is counted only if the source could be counted; otherwise b takes over the error of
  // n, and the test below goes straight to the second copy.
  tazuerr::Result<int64_t> b = n ? CountRows(*this, backup) : tazuerr::Result<int64_t>(std::unexpected(n.error()));
  bool remake = false;
  if (n && b) {
    // The choice rests on row counts alone. With 5 rows in the source, a backup of 5 ends the
    // work, a backup of 3 leads to updateOrDeleteBkTable, and a backup of 7 leads to the second
    // copy, as does a count that failed.
    if (*n == *b) return;
    if (*b < *n) {
      if (updateOrDeleteBkTable(*this, backup, table)) {
        b = CountRows(*this, backup);
        remake = !b || *b != *n;
      }
      // After a successful refresh the earlier count stands.
      else {
        remake = true;
      }
    } else {
      remake = true;
    }
  } else {
    remake = true;
  }
  if (!remake) return;
  // The second copy is made afresh; a missing one is no obstacle.
  const std::string drop = dbType == DatastoreMSSQL ? "IF OBJECT_ID(N'" + copy + "', N'U') IS NOT NULL DROP TABLE " +
                                                          QuoteIdent(dbType, copy)
                                                    : "DROP TABLE IF EXISTS " + QuoteIdent(dbType, copy);
  // If the old copy could not be dropped there is no point in going on, since the create below
  // would meet a table of the same name.
  if (auto r = db->Exec(drop); !r) return;
  (void)db->Exec(getCreateTableFromStmt(dbType, copy, table));  // outcome not examined
}

}  // namespace tazusql
