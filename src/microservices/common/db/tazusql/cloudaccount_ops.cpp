// The cloud accounts journal: policy_cloudaccounts, one row per object-storage
// account that tiers send files to.
#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/internal/mgmt_ops.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

using calmsg::CloudAccountIDT;
using calmsg::DbCloudAccount;

// Adds, reads, changes and deletes rows of policy_cloudaccounts for the SqlDB methods at the end.
// Adding, finding by key and modifying go through helpers that take a transaction pointer, where
// null means no caller transaction, so the plain and WithTx variants share one path. When a write
// does not plainly succeed, the row is looked up again to tell a duplicate or a missing account
// from a database failure. Callers get ErrDuplicateClAccount, ErrUnknownClAccount or
// ErrDBAccessFailed with the cause attached where there is one. Commit and rollback stay with the
// owner of the transaction.
constexpr char kInsert[] =
    "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES (?, ?, ?, ?, ?, ?)";
// The column order here, in kByName and in kList is the order in which ScanAccount reads; change
// them together.
constexpr char kByID[] = "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE id = ?";
constexpr char kByName[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE name = ?";
// Newest first; rows with the same createtime come in no fixed order.
constexpr char kList[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts ORDER BY createtime DESC";

clog::LogFields Log(const char* op, tazuerr::Err status = nullptr) { return detail::MgmtLog(op, std::move(status)); }

using detail::ReadRow;

using detail::ConstraintRefusal;

// A template so that the single row of a lookup and the row set of the full list are read by the
// same code.
template <class R>
tazuerr::Err ScanAccount(R& r, DbCloudAccount& a) {
  int64_t id = 0;
  sqldb::Bytes key;
  tazuerr::Err e = r.Scan(&id, &a.Name, &a.Type, &a.URI, &a.Region, &a.SecKeyID, &key);
  // The copies run even when the scan failed, so the account is meaningful only if the returned
  // error is null. Callers discard it otherwise.
  a.ID = static_cast<CloudAccountIDT>(id);
  a.SecKey = std::move(key.data);
  return e;
}

tazuerr::Result<DbCloudAccount> FindByID(SqlDB& s, sqldb::Tx* tx, CloudAccountIDT id) {
  DbCloudAccount a;
  sqldb::Row row = ReadRow(s, tx, kByID, sqldb::MakeArgs(id));
  if (auto e = ScanAccount(row, a)) {
    // An absent row is an answer and gets its own code, which Modify and the delete test for. Any
    // other scan error says nothing about whether the account exists.
    if (sqldb::IsNoRows(e)) {
      std::string text = gofmt::Sprintf("No rows found with cloud account ID: %d", id);
      Log("READ").Debugf("%s", text);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrUnknownClAccount, "Queried cloud account not found in TAZU", tazuerr::Plain(text)));
    }
    Log("READ", e).Debugf("%s", gofmt::Sprintf("Error occurred querying DB with cloud account ID: %d", id));
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  Log("READ").Debugf("%s",
                     gofmt::Sprintf("Retrieved details for cloud account ID = %d (%d), Name: %s", id, a.ID, a.Name));
  return a;
}

// Same contract as FindByID. AddResult relies on it to name the existing account when an insert is
// refused.
tazuerr::Result<DbCloudAccount> FindByName(SqlDB& s, sqldb::Tx* tx, std::string_view name) {
  DbCloudAccount a;
  sqldb::Row row = ReadRow(s, tx, kByName, sqldb::MakeArgs(name));
  if (auto e = ScanAccount(row, a)) {
    if (sqldb::IsNoRows(e)) {
      std::string text = gofmt::Sprintf("No rows found with cloud account name: %s", name);
      Log("READ").Debugf("%s", text);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrUnknownClAccount, "Queried cloud account not found in TAZU", tazuerr::Plain(text)));
    }
    Log("READ", e).Debugf("%s", gofmt::Sprintf("Error occurred querying DB with cloud account name: %s", name));
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  Log("READ").Debugf(
      "%s", gofmt::Sprintf("Retrieved details for cloud account name = \"%s\" (\"%s\"), ID: %d", name, a.Name, a.ID));
  return a;
}

sqldb::Args InsertArgs(const calmsg::AddCloudAccountRequest& r) {
  // Must follow the column order of kInsert. The key is wrapped as Bytes because its column is
  // VARBINARY, not text.
  return sqldb::MakeArgs(r.Name, r.Type, r.URI, r.Region, r.SecKeyID, sqldb::Bytes{r.SecKey});
}

// The outcome of an insert (tx: the caller's transaction, or null).
tazuerr::Result<calmsg::AddCloudAccountResponse> AddResult(SqlDB& s, sqldb::Tx* tx,
                                                           const calmsg::AddCloudAccountRequest& req,
                                                           const tazuerr::Result<int64_t>& ins) {
  // On success the insert result holds the id the database gave the new row.
  if (ins) {
    Log("CREATE").Debugf(
        "%s", gofmt::Sprintf("Successfully added new cloud account to cloud account table, name: \"%s\"", req.Name));
    return calmsg::AddCloudAccountResponse{static_cast<CloudAccountIDT>(*ins)};
  }
  const tazuerr::Err& failure = ins.error();
  // A constraint refusal alone does not prove a duplicate name, so the name is looked up, through
  // the caller's transaction if there is one. Only a row that is found turns the failure into
  // ErrDuplicateClAccount; otherwise it falls through to the general error.
  if (ConstraintRefusal(failure)) {
    if (auto found = FindByName(s, tx, req.Name)) {
      std::string text =
          gofmt::Sprintf("Cloud account already added to TAZU, Name: \"%s\", ID: %d", found->Name, found->ID);
      Log("CREATE", failure).Debugf("%s", text);
      return std::unexpected(tazuerr::New(tazuerr::ErrDuplicateClAccount, text, failure));
    }
  }
  std::string text = gofmt::Sprintf("Error adding Cloud account to TAZU, Name: \"%s\"", req.Name);
  Log("CREATE", failure).Errorf("%s", text);
  return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, text, failure));
}

// The update text and its parameters; the text is empty when no flag is set.
std::pair<std::string, sqldb::Args> UpdateText(CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& r) {
  std::string q = "UPDATE policy_cloudaccounts SET ";
  sqldb::Args args;
  bool any = false;
  // Appends one assignment and its value together, so placeholders and args stay in step. The
  // first one used takes the form without a comma.
  auto add = [&](bool set, const char* first, const char* later, sqldb::Value v) {
    if (!set) return;
    q += any ? later : first;
    args.push_back(std::move(v));
    any = true;
  };
  // Name is tried first and can never follow another column, so both of its forms lack the comma.
  // A column placed before it would need one here. With only type and region set for ID 7, the
  // text ends in "type = ?, region = ? WHERE id = ?" and the args are type, region, 7.
  add(r.NameChangeRequired, "name = ?", "name = ?", r.Name);
  add(r.TypeChangeRequired, " type = ?", ", type = ?", r.Type);
  add(r.URIChangeRequired, "uri = ?", ", uri = ?", r.URI);
  add(r.RegionChangeRequired, "region = ?", ", region = ?", r.Region);
  add(r.SecKeyIDChangeRequired, "seckeyid = ?", ", seckeyid = ?", r.SecKeyID);
  add(r.SecKeyChangeRequired, "seckey = ?", ", seckey = ?", sqldb::Bytes{r.SecKey});
  // Without this, the text would be an UPDATE with an empty SET list, which is a syntax error.
  if (!any) return {};
  q += " WHERE id = ?";
  // The id goes last because its placeholder is the last in the text.
  args.push_back(sqldb::detail::ToValue(id));
  return {std::move(q), std::move(args)};
}

tazuerr::Err Modify(SqlDB& s, sqldb::Tx* tx, CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& req) {
  auto [q, args] = UpdateText(id, req);
  // A request with no flag set succeeds without touching the database, so a null error here does
  // not show that the account exists.
  if (q.empty()) return nullptr;
  Log("MODIFY").Debugf("%s", q);  // placeholders only, never the values
  auto r = tx ? tx->Exec(q, args) : s.db->Exec(q, args);
  if (!r) {
    std::string text = gofmt::Sprintf("Error updating cloud account in TAZU, cloud account ID: %d", id);
    Log("MODIFY", r.error()).Errorf("%s", text);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, text, r.error());
  }
  // The id is the primary key, so a nonzero count means this one row was changed.
  if (r->rows_affected != 0) {
    Log("MODIFY").Debugf("%s", gofmt::Sprintf("Successfully updated row in cloud account table for ID: %d", id));
    return nullptr;
  }
  // Zero rows is ambiguous: the account may be missing, or its values may already match. The probe
  // uses the same transaction, so it sees that transaction's own uncommitted work.
  auto probe = FindByID(s, tx, id);
  if (probe) {
    // The row matched and already held these values (the MySQL family counts
    // changed rows only): the change is in place.
    Log("MODIFY").Debugf("%s", gofmt::Sprintf("Successfully updated row in cloud account table for ID: %d", id));
    return nullptr;
  }
  if (tazuerr::CodeOf(probe.error()) == tazuerr::ErrorCodeT(tazuerr::ErrUnknownClAccount)) {
    std::string text = gofmt::Sprintf("Requested cloud account not found in TAZU, cloud account ID: %d", id);
    Log("MODIFY").Debugf("%s", text);
    return tazuerr::New(tazuerr::ErrUnknownClAccount, text);
  }
  // The probe itself failed, so neither case is proven and the change is not reported as done.
  // FindByID has already logged the probe's error; the cause returned here is the zero row count.
  std::string text = gofmt::Sprintf("Error updating cloud account in TAZU, ID: %d", id);
  Log("MODIFY", tazuerr::Plain("No rows effected")).Errorf("%s", gofmt::Sprintf("%s, cloud-account-id: %d", text, id));
  return tazuerr::New(tazuerr::ErrDBAccessFailed, text, tazuerr::Plain("No rows effected"));
}

}  // namespace

tazuerr::Result<calmsg::AddCloudAccountResponse> SqlDB::AddToCloudAccount(const calmsg::AddCloudAccountRequest& req) {
  return AddResult(*this, nullptr, req, InsertWrapperQuery(kInsert, InsertArgs(req)));
}

tazuerr::Result<calmsg::AddCloudAccountResponse> SqlDB::AddToCloudAccountWithTx(
    sqldb::Tx& tx, const calmsg::AddCloudAccountRequest& req) {
  // The duplicate lookup also runs on tx. Nothing is committed or rolled back here, even on
  // failure.
  return AddResult(*this, &tx, req, InsertWrapperTx(tx, kInsert, InsertArgs(req)));
}

tazuerr::Result<DbCloudAccount> SqlDB::FindByIDInCloudAccountJournal(CloudAccountIDT id) {
  return FindByID(*this, nullptr, id);
}

tazuerr::Result<DbCloudAccount> SqlDB::FindByNameInCloudAccountJournal(std::string_view name) {
  return FindByName(*this, nullptr, name);
}

tazuerr::Err SqlDB::DeleteFromCloudAccountJournal(CloudAccountIDT id) {
  tazuerr::Err failure;
  // Runs the statement prepared at start, outside any caller transaction. A failure is kept rather
  // than returned at once, because the probe below decides which code the caller gets.
  if (auto r = cloudAccountDeleteStmt.Exec(sqldb::MakeArgs(id)); !r) {
    failure = r.error();
  } else if (r->rows_affected == 1) {
    Log("DELETE").Debugf("%s", gofmt::Sprintf("Deleted cloud account from cloud account table for ID = %d", id));
    return nullptr;
  }
  // Reached when the delete failed or removed no row. If the account is gone, the answer is
  // ErrUnknownClAccount even when the delete itself reported an error, which is then attached as
  // cause.
  auto probe = FindByID(*this, nullptr, id);
  if (!probe && tazuerr::CodeOf(probe.error()) == tazuerr::ErrorCodeT(tazuerr::ErrUnknownClAccount)) {
    Log("DELETE", failure)
        .Debugf("%s", gofmt::Sprintf("Error deleting cloud account from DB, cloud account ID: %d not found in DB", id));
    return tazuerr::New(tazuerr::ErrUnknownClAccount, "Requested cloud account not found in TAZU", failure);
  }
  // The row is still there or could not be looked up. The cause is null when the delete ran
  // without error but removed nothing.
  Log("DELETE", failure).Warnf("%s", gofmt::Sprintf("Error deleting cloud account from DB, cloud account ID: %d", id));
  return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for delete", failure);
}

tazuerr::Err SqlDB::ModifyInCloudAccount(CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& req) {
  return Modify(*this, nullptr, id, req);
}

tazuerr::Err SqlDB::ModifyInCloudAccountWithTx(sqldb::Tx& tx, CloudAccountIDT id,
                                               const calmsg::ModifyCloudAccountRequestT& req) {
  return Modify(*this, &tx, id, req);
}

tazuerr::Result<std::vector<DbCloudAccount>> SqlDB::GetAllInCloudAccountJournal() {
  // An empty table gives an empty vector, not an error.
  auto rows = db->Query(kList);
  if (!rows) {
    const char* text = "Error occurred during query DB for cloud accounts";
    Log("READ", rows.error()).Debugf("%s", text);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, text, rows.error()));
  }
  std::vector<DbCloudAccount> out;
  while (rows->Next()) {
    DbCloudAccount a;
    // One unreadable row fails the whole call, so a caller never takes a partial list for the full
    // one.
    if (auto e = ScanAccount(*rows, a)) {
      (void)rows->Close();  // the scan failure is what the caller needs
      const char* text = "Error occurred during scan rows for cloud accounts";
      Log("READ", e).Debugf("%s", text);
      return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, text, e));
    }
    out.push_back(std::move(a));
  }
  // A stream that ended on an error is not the whole list.
  if (auto e = rows->Err()) {
    (void)rows->Close();
    const char* text = "Error occurred during scan rows for cloud accounts";
    Log("READ", e).Debugf("%s", text);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, text, e));
  }
  (void)rows->Close();  // a failure to close changes nothing read
  return out;
}

}  // namespace tazusql
