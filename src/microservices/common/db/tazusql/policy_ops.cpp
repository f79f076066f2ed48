// The policies journal: policy_policies, the tiering policies. Rows are never
// removed: a delete marks the policy (and its family) with status 3.
#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/internal/scan_targets.h"
#include "microservices/common/db/tazusql/internal/mgmt_ops.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

using calmsg::DbPolicy;
using calmsg::PolicyIDT;

// The column order must match the Scan calls in ScanPolicy. There is no status filter, so policies
// marked deleted are found as well.
constexpr char kByName[] = "SELECT id, name, description, version, rules FROM policy_policies WHERE name = ?";
// Adds masterid and status to the five columns of kByName, and so must be scanned with full set to
// true.
constexpr char kByID[] =
    "SELECT id, name, description, version, rules, masterid, status FROM policy_policies WHERE id = ?";
// Counts active rows only, which frees the name of a deleted policy for use again.
constexpr char kNameCheck[] = "SELECT COUNT(*) FROM policy_policies WHERE NAME = ? AND STATUS = 1 ";
// Repeats the text prepared into policyInsertStmt, for inserts that run inside a transaction. Both
// take their values from InsertArgs, so the column order has to stay the same in the two places.
constexpr char kInsert[] =
    "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?)";
constexpr char kList[] =
    "SELECT id, name, description, version, rules FROM policy_policies where status = 1 ORDER BY createtime DESC ";
constexpr char kTierMove[] = "UPDATE policy_tiers SET policyid = ? where policyid = ?";
constexpr char kCount[] = "SELECT COUNT(*) FROM policy_policies";

// Reserved name: GetAllFromPoliciesJournal recognises the built-in policy by it and leaves it out.
constexpr char kMasterName[] = "___MASTER_POLICY___";
constexpr char kMasterDesc[] = "ALL FILES POLICY";
constexpr char kMasterRules[] =
    "{\"groups\":[{\"rules\":[{\"rule\":{\"rule\":\"fileName\",\"condition\":\"match\",\"criteria\":\"*.*\"},"
    "\"operator\":\"\"}],\"operator\":\"\"}]}";

clog::LogFields Log(const char* op, tazuerr::Err status = nullptr) { return detail::MgmtLog(op, std::move(status)); }

using detail::ReadRow;

using detail::ConstraintRefusal;

// A nullable unsigned column: NULL reads as 0, a value beyond T fails.
template <class T>
struct NullUInt {
  T* p;
  tazuerr::Err Scan(const sqldb::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) {
      *p = 0;
      return nullptr;
    }
    return detail::UIntInto<T>{p}.Scan(v);
  }
};

// The five leading columns (and, with full, masterid and status). NULL in a
// nullable column reads as empty / 0; numbers beyond their field fail.
template <class R>
tazuerr::Err ScanPolicy(R& r, DbPolicy& p, bool full) {
  // These wrappers point into p, so a scan writes straight to its fields; a failed scan can leave
  // p partly filled, and callers discard it.
  detail::UIntInto<PolicyIDT> id{&p.PolicyID};
  detail::UIntInto<uint16_t> version{&p.Version};
  std::optional<std::string> desc;
  NullUInt<PolicyIDT> master{&p.MasterID};
  NullUInt<uint8_t> status{&p.Status};
  // The number of targets must equal the number of columns selected: seven for kByID, five for
  // kByName and kList.
  tazuerr::Err e = full ? r.Scan(&id, &p.PolicyName, &desc, &version, &p.PolicyRules, &master, &status)
                        : r.Scan(&id, &p.PolicyName, &desc, &version, &p.PolicyRules);
  p.PolicyDesc = desc.value_or("");
  return e;
}

// Looks a policy up by name, through tx when one is given. The five-column query leaves MasterID
// and Status at their defaults, so a caller that needs them must use FindByID.
tazuerr::Result<DbPolicy> FindByName(SqlDB& s, sqldb::Tx* tx, std::string_view name) {
  DbPolicy p;
  sqldb::Row row = ReadRow(s, tx, kByName, sqldb::MakeArgs(name));
  if (auto e = ScanPolicy(row, p, false)) {
    // A missing row gets its own code, ErrUnknownPolicy, while other failures become
    // ErrDBAccessFailed; IsUnknownPolicy and the callers' answers rest on that split.
    if (sqldb::IsNoRows(e)) {
      std::string text = gofmt::Sprintf("No rows found with policy name: %s", name);
      Log("READ").Debugf("%s", text);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrUnknownPolicy, "Queried policy not found in TAZU", tazuerr::Plain(text)));
    }
    Log("READ", e).Debugf("%s", gofmt::Sprintf("Error occurred querying DB with policy name: %s", name));
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  Log("READ").Debugf("%s", gofmt::Sprintf("Retrieved details for policy name = \"%s\"(\"%s\"), ID: %d", name,
                                          p.PolicyName, p.PolicyID));
  return p;
}

// Reads all seven columns whatever the status, which lets the delete path see that a policy is
// already marked 3.
tazuerr::Result<DbPolicy> FindByID(SqlDB& s, sqldb::Tx* tx, PolicyIDT id) {
  DbPolicy p;
  sqldb::Row row = ReadRow(s, tx, kByID, sqldb::MakeArgs(id));
  if (auto e = ScanPolicy(row, p, true)) {
    if (sqldb::IsNoRows(e)) {
      std::string text = gofmt::Sprintf("No rows found with policy ID: %d", id);
      Log("READ").Debugf("%s", text);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrUnknownPolicy, "Queried policy not found in TAZU", tazuerr::Plain(text)));
    }
    Log("READ", e).Debugf("%s", gofmt::Sprintf("Error occurred querying DB with policy ID: %d", id));
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  Log("READ").Debugf(
      "%s", gofmt::Sprintf("Retrieved details for policy ID = %d (%d), Name: %s", id, p.PolicyID, p.PolicyName));
  return p;
}

bool IsUnknownPolicy(const tazuerr::Err& e) {
  return tazuerr::CodeOf(e) == tazuerr::ErrorCodeT(tazuerr::ErrUnknownPolicy);
}

// The order is that of the column list in kInsert, as the placeholders are filled by position.
sqldb::Args InsertArgs(const DbPolicy& p) {
  return sqldb::MakeArgs(p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules, p.MasterID, p.Status);
}

// Turns the result of an insert into the caller's answer: on success a copy of p with the new id,
// on a constraint refusal with a matching name ErrDuplicatePolicy, and otherwise
// ErrDBAccessFailed.
tazuerr::Result<DbPolicy> AddResult(SqlDB& s, sqldb::Tx* tx, const DbPolicy& p, const tazuerr::Result<int64_t>& ins) {
  if (ins) {
    Log("CREATE").Debugf(
        "%s", gofmt::Sprintf("Successfully added new policy to policy table, policy name: \"%s\"", p.PolicyName));
    DbPolicy out = p;
    out.PolicyID = static_cast<PolicyIDT>(*ins);
    return out;
  }
  const tazuerr::Err& failure = ins.error();
  // Names are not unique in the table: only a constraint refusal (a table
  // that still carries an old unique name constraint) can be a duplicate.
  if (ConstraintRefusal(failure)) {
    // If this lookup finds nothing or fails itself, control drops to the general error below,
    // which still carries the insert's own failure.
    if (auto found = FindByName(s, tx, p.PolicyName)) {
      std::string text = gofmt::Sprintf("Policy already added to TAZU, Policy Name: \"%s\", ID: %d", found->PolicyName,
                                        found->PolicyID);
      Log("CREATE", failure).Debugf("%s", text);
      return std::unexpected(tazuerr::New(tazuerr::ErrDuplicatePolicy, text, failure));
    }
  }
  std::string text = gofmt::Sprintf("Error adding policy to TAZU, Policy Name: \"%s\"", p.PolicyName);
  Log("CREATE", failure).Errorf("%s", text);
  return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, text, failure));
}

// Steps after an update of one policy (the partial and the full update).
tazuerr::Err UpdateOutcome(SqlDB& s, sqldb::Tx* tx, PolicyIDT id, const tazuerr::Result<sqldb::ExecResult>& r) {
  if (!r) {
    std::string text = gofmt::Sprintf("Error updating policy in TAZU, Policy ID: %d", id);
    Log("MODIFY", r.error()).Errorf("%s", text);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, text, r.error());
  }
  const std::string done = gofmt::Sprintf("Successfully updated row in policy table for ID: %d", id);
  if (r->rows_affected != 0) {
    Log("MODIFY").Debugf("%s", done);
    return nullptr;
  }
  // Uses the same tx as the update, so that the lookup sees the transaction's own changes.
  auto probe = FindByID(s, tx, id);
  if (probe) {
    // Matched but unchanged (the MySQL family counts changed rows only).
    Log("MODIFY").Debugf("%s", done);
    return nullptr;
  }
  if (IsUnknownPolicy(probe.error())) {
    std::string text = gofmt::Sprintf("Requested policy not found in TAZU, Policy ID: %d", id);
    Log("MODIFY").Debugf("%s", text);
    return tazuerr::New(tazuerr::ErrUnknownPolicy, text);
  }
  // Reached when the lookup itself failed, so whether the policy exists stays open and the answer
  // is a plain access error.
  std::string text = gofmt::Sprintf("Error updating policy in TAZU, Policy ID: %d", id);
  Log("MODIFY").Errorf("%s", text);
  return tazuerr::New(tazuerr::ErrDBAccessFailed, text, tazuerr::Plain("No rows effected"));
}

}  // namespace

tazuerr::Result<DbPolicy> SqlDB::FindByPolicyNameInPoliciesJournal(std::string_view name) {
  return FindByName(*this, nullptr, name);
}

tazuerr::Result<DbPolicy> SqlDB::FindByPolicyIDInPoliciesJournal(PolicyIDT id) { return FindByID(*this, nullptr, id); }

// True means that no active policy has the name. This is only a reading at one moment: the table
// does not enforce it, so a later insert can still bring a second one.
tazuerr::Result<bool> SqlDB::CheckForUniqueName(std::string_view name) {
  int64_t n = 0;
  if (auto e = db->QueryRow(kNameCheck, sqldb::MakeArgs(name)).Scan(&n)) return std::unexpected(e);
  return n == 0;
}

tazuerr::Result<DbPolicy> SqlDB::AddToPoliciesJournal(const DbPolicy& p) { return AddToPoliciesJournalTx(p, nullptr); }

tazuerr::Result<DbPolicy> SqlDB::AddToPoliciesJournalTx(const DbPolicy& p, sqldb::Tx* tx) {
  // With a transaction the insert runs on it; without one it goes through the shared prepared
  // statement, which requires initPolicyJournal to have run.
  auto ins = tx ? InsertWrapperTx(*tx, kInsert, InsertArgs(p)) : InsertWrapperStmt(policyInsertStmt, InsertArgs(p));
  return AddResult(*this, tx, p, ins);
}

// Returns the active policies, newest first, or an error; a list cut short by a failed scan or a
// broken stream is not handed out.
tazuerr::Result<std::vector<DbPolicy>> SqlDB::GetAllFromPoliciesJournal() {
  auto rows = db->Query(kList);
  if (!rows) {
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB for policies", rows.error()));
  }
  std::vector<DbPolicy> out;
  while (rows->Next()) {
    DbPolicy p;
    if (auto e = ScanPolicy(*rows, p, false)) {
      (void)rows->Close();  // the scan failure is what the caller needs
      return std::unexpected(
          tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during scan rows for policies", e));
    }
    // The built-in policy is skipped by name as well, so it stays hidden even if its status
    // becomes 1.
    if (p.PolicyName == kMasterName) continue;
    out.push_back(std::move(p));
  }
  // A stream that ended on an error is not the whole list.
  if (auto e = rows->Err()) {
    (void)rows->Close();
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during scan rows for policies", e));
  }
  (void)rows->Close();  // a failure to close changes nothing read
  return out;
}

// Marks the policy and its family with status 3 and removes no row. As with updates, a count of 0
// needs a second look to tell an already deleted policy from an unknown one.
tazuerr::Err SqlDB::DeleteFromPolicyListJournal(PolicyIDT id) {
  // The same id fills all three placeholders: the row itself, the siblings under its master, and
  // the master.
  auto r = policyFamilyDeleteStmt.Exec(sqldb::MakeArgs(id, id, id));
  if (!r) {
    Log("DELETE", r.error()).Debugf("%s", gofmt::Sprintf("Error deleting policy from DB, policyID: %d", id));
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for delete", r.error());
  }
  const std::string done = gofmt::Sprintf("Deleted policy from policy table for policyID = %d", id);
  if (r->rows_affected != 0) {
    Log("DELETE").Debugf("%s", done);
    return nullptr;
  }
  auto probe = FindByPolicyIDInPoliciesJournal(id);
  if (probe && probe->Status == 3) {
    // A family already marked deleted: the MySQL family counts changed rows
    // only, and nothing was left to change.
    Log("DELETE").Debugf("%s", done);
    return nullptr;
  }
  if (!probe && IsUnknownPolicy(probe.error())) {
    Log("DELETE").Debugf("%s", gofmt::Sprintf("Error deleting policy from DB, policyID: %d not found in DB", id));
    return tazuerr::New(tazuerr::ErrUnknownPolicy, "Requested policy not found in TAZU");
  }
  // Covers a lookup that failed and a row that exists without status 3 although the update touched
  // nothing.
  Log("DELETE").Warnf("%s", gofmt::Sprintf("Error deleting policy from DB, policyID: %d", id));
  return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for delete");
}

// Moves the tiers of one policy to another within the caller's transaction. The count is ignored,
// so a policy that no tier uses is a success.
tazuerr::Err SqlDB::UpdatePolicyIDinTier(PolicyIDT oldID, PolicyIDT newID, sqldb::Tx& tx) {
  if (auto r = tx.Exec(kTierMove, sqldb::MakeArgs(newID, oldID)); !r) {
    std::string text =
        gofmt::Sprintf("Error updating tier from old policyID %d to new PolicyID %d in TAZU", oldID, newID);
    Log("MODIFY", r.error()).Errorf("%s", text);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, text, r.error());
  }
  return nullptr;
}

// Builds an UPDATE from the fields flagged in the request. With only description and rules flagged
// the text is "SET description = ?, rules = ? WHERE id = ?" and the arguments are the description,
// the rules and the id.
tazuerr::Err SqlDB::ModifyInPolicyListJournal(PolicyIDT id, const calmsg::ModifyPolicyRequestT& req, sqldb::Tx* tx) {
  std::string q = "UPDATE policy_policies SET ";
  sqldb::Args args;
  bool any = false;
  // Appends text and value together, which keeps placeholders and arguments in step. The later
  // form starts with a comma; name is added first and so never needs one. Only fixed text enters
  // the query, and the values are bound.
  auto add = [&](bool set, const char* first, const char* later, sqldb::Value v) {
    if (!set) return;
    q += any ? later : first;
    args.push_back(std::move(v));
    any = true;
  };
  add(req.NameChangeRequired, "name = ?", "name = ?", req.Name);
  add(req.DescriptionChangeRequired, "description = ?", ", description = ?", req.Description);
  add(req.RulesChangeRequired, "rules = ?", ", rules = ?", req.Rules);
  add(req.StatusChageRequired, "status = ?", ", status = ?", sqldb::detail::ToValue(req.Status));
  // With no field flagged the SET list would be empty and the SQL invalid. The call succeeds
  // without a look at the database, so an unknown id is not noticed here.
  if (!any) return nullptr;
  q += " WHERE id = ?";
  // The id goes last because its placeholder follows the whole SET list.
  args.push_back(sqldb::detail::ToValue(id));
  Log("MODIFY").Debugf("Modify policy query: %s", q);
  return UpdateOutcome(*this, tx, id, tx ? tx->Exec(q, args) : db->Exec(q, args));
}

// Writes name, description and rules in one go. The returned policy is assembled from the input
// and not read back: Version, MasterID and Status hold their defaults, not the stored values.
tazuerr::Result<DbPolicy> SqlDB::UpdateInPolicyListJournal(PolicyIDT id, const DbPolicy& p) {
  auto r = policyUpdateStmt.Exec(sqldb::MakeArgs(p.PolicyName, p.PolicyDesc, p.PolicyRules, id));
  if (auto e = UpdateOutcome(*this, nullptr, id, r)) return std::unexpected(e);
  DbPolicy out;
  out.PolicyID = id;
  out.PolicyName = p.PolicyName;
  out.PolicyDesc = p.PolicyDesc;
  out.PolicyRules = p.PolicyRules;
  return out;
}

// Counts every row, including policies marked deleted and the built-in one, so it can exceed the
// length of GetAllFromPoliciesJournal.
tazuerr::Result<int64_t> SqlDB::GetPolicyCount() {
  int64_t n = 0;
  if (auto e = db->QueryRow(kCount).Scan(&n)) return std::unexpected(e);
  return n;
}

// Adds the built-in policy that matches all files. It uses policyInsertStmt and so must come after
// initPolicyJournal, and it does not look for an existing row first.
tazuerr::Err SqlDB::InitGlobalFilesPolicy() {
  // The values follow the insert's column order, ending in masterid 0 and status 0. That status
  // keeps the row out of kList and of the name check, which both ask for 1.
  const sqldb::Args args = sqldb::MakeArgs(kMasterName, kMasterDesc, "1", kMasterRules, int64_t{0}, int64_t{0});
  tazuerr::Err e;
  if (dbType == DatastoreMSSQL) {
    // The statement's batch ends in the id query; its row is not needed.
    auto rows = policyInsertStmt.Query(args);
    // Only a failure of the insert is kept in e; closing the unread rows releases them.
    if (!rows) e = rows.error();
    else (void)rows->Close();
  } else if (auto r = policyInsertStmt.Exec(args); !r) {
    e = r.error();
  }
  if (e) {
    Log("READ", e).Errorf("%s: Error occurred while adding global all files policy. %s", "InitGlobalFilesPolicy", e);
  }
  return e;
}

}  // namespace tazusql
