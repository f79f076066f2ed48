// The tiers journal, writes and single-tier lookups: policy_tiers, one row per
// volume of an agent tied to a cloud account, bucket and policy.
#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/internal/scan_targets.h"
#include "microservices/common/db/tazusql/internal/mgmt_ops.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

using calmsg::DbTier;
using calmsg::TierIDT;

// Adds, changes, deactivates, deletes and looks up single rows of policy_tiers. The helpers take
// an optional transaction: with one they run on it and leave the commit to the caller, with a null
// pointer they run on the pool. Drivers report only a row count, so the updates and the delete
// follow an unexpected count with a lookup by ID, which tells a missing tier from an unchanged row
// or a failed access. That makes the error code of the lookup part of the contract between these
// functions.
constexpr char kInsert[] =
    "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch) VALUES (?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The column order has to match the Scan call in FindByID, which assigns by position.
constexpr char kByID[] =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch FROM policy_tiers WHERE id = ?";
// Leaves out nextrun and nextstoprun, so a tier found by its pair carries the default times of
// DbTier, not the stored ones. The table's unique constraint on the two columns means at most one
// row matches.
constexpr char kByPair[] =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, shadowvolume, epoch FROM policy_tiers WHERE agentid = ? AND primaryvolume = ?";
constexpr char kDelete[] = "DELETE FROM policy_tiers WHERE id = ?";
constexpr char kDeactivate[] = "UPDATE policy_tiers SET active = 0 WHERE id = ?";

clog::LogFields Log(const char* op, tazuerr::Err status = nullptr) { return detail::MgmtLog(op, std::move(status)); }

using detail::ReadRow;

using detail::ConstraintRefusal;

// True only when a lookup ran and found no row. Any other lookup error leaves open whether the
// tier exists, so callers must not report it as a missing tier.
bool IsUnknownTier(const tazuerr::Err& e) {
  return tazuerr::CodeOf(e) == tazuerr::ErrorCodeT(tazuerr::ErrUnknownClTier);
}

// The scan targets of the columns common to both lookups, in their order.
// The narrow numbers are range-checked; schedule, shadowvolume and epoch
// are plain texts, so a NULL there (only other writers store one) makes the
// row unreadable.
struct Cols {
  // These targets point into the DbTier given to the constructor, so that object has to stay in
  // place until the scan is done.
  detail::UIntInto<TierIDT> id;
  detail::UIntInto<calmsg::CloudAccountIDT> account;
  detail::UIntInto<uint8_t> encryption, active;
  detail::UIntInto<calmsg::PolicyIDT> policy;
  detail::UIntInto<uint8_t> recall;
  explicit Cols(DbTier& t)
      : id{&t.ID}, account{&t.CloudAccountID}, encryption{&t.Encryption}, active{&t.Active}, policy{&t.PolicyID},
        recall{&t.IsRecall} {}
};

// Reads through the given transaction, or the pool when tx is null. A write that probes with this
// function passes its own transaction, so that the probe sees the changes made in it but not yet
// committed.
tazuerr::Result<DbTier> FindByID(SqlDB& s, sqldb::Tx* tx, TierIDT id) {
  DbTier t;
  t.ID = id;
  Cols c(t);
  NullTime next, stop;
  sqldb::Row row = ReadRow(s, tx, kByID, sqldb::MakeArgs(id));
  if (auto e = row.Scan(&c.id, &t.AgentID, &t.PrimaryVolume, &t.SecondaryVolume, &c.account, &t.BucketName, &t.Region,
                        &c.encryption, &c.active, &c.policy, &c.recall, &t.Schedule, &next, &stop, &t.ShadowVolume,
                        &t.Epoch)) {
    // No row gives ErrUnknownClTier; every other failure, an unreadable column included, gives
    // ErrDBAccessFailed. The probes after a write rely on this split.
    if (sqldb::IsNoRows(e)) {
      std::string text = gofmt::Sprintf("No rows found with tier ID: %d", id);
      Log("READ").Debugf("%s", text);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrUnknownClTier, "Queried tier not found in ORVEX", tazuerr::Plain(text)));
    }
    Log("READ", e).Debugf("%s", gofmt::Sprintf("Error occurred querying DB with cloud tier ID: %d", id));
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  // Times are scanned through NullTime because nextstoprun may be NULL; a time that is not valid
  // leaves the field at its default.
  if (next.Valid) {
    Log("READ").Debugf("TierID: %d, NextRun: %s", id, calmsg::UTCTimeText(next.Time));
    t.NextRun = next.Time;
  } else {
    Log("READ").Debugf("TierID: %d, NextRun: default", id);
  }
  if (stop.Valid) t.NextStopRun = stop.Time;
  Log("READ").Debugf("Retrieved details for tier ID = %d, Agent: \"%s\", PRI: %s, SEC: %s", id, t.AgentID,
                     t.PrimaryVolume, t.SecondaryVolume);
  return t;
}

tazuerr::Result<DbTier> FindByPair(SqlDB& s, sqldb::Tx* tx, std::string_view agent, std::string_view volume) {
  // Prepared for this one call (on the caller's transaction when given).
  auto stmt = tx ? tx->Prepare(kByPair) : s.db->Prepare(kByPair);
  // A failed prepare is reported as ErrInitDBFailed, so it cannot be mistaken for a tier that is
  // not there.
  if (!stmt) {
    return std::unexpected(
        tazuerr::New(tazuerr::ErrInitDBFailed,
                     gofmt::Sprintf("Error preparing statement for querying by ID from tier table, query: %s", kByPair),
                     stmt.error()));
  }
  DbTier t;
  Cols c(t);
  // The scan's result is kept first, so that the statement is closed on success and on failure
  // alike before the error is looked at.
  tazuerr::Err e =
      stmt->QueryRow(sqldb::MakeArgs(agent, volume))
          .Scan(&c.id, &t.AgentID, &t.PrimaryVolume, &t.SecondaryVolume, &c.account, &t.BucketName, &t.Region,
                &c.encryption, &c.active, &c.policy, &c.recall, &t.Schedule, &t.ShadowVolume, &t.Epoch);
  (void)stmt->Close();  // a one-call statement; closing cannot change the outcome
  if (e) {
    if (sqldb::IsNoRows(e)) {
      std::string text = gofmt::Sprintf("No rows found with tier %s:%s", agent, volume);
      Log("READ").Debugf("%s", text);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrUnknownClTier, "Queried tier not found in ORVEX", tazuerr::Plain(text)));
    }
    Log("READ", e).Debugf("%s", gofmt::Sprintf("Error occurred querying DB with tier %s:%s", agent, volume));
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  Log("READ").Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s", agent, volume, t.ID,
                     t.PrimaryVolume, t.SecondaryVolume);
  return t;
}

// The parameter list as the modification line shows it: "[a b c]".
std::string ArgsText(const sqldb::Args& args) {
  // Used for the log line only. The number 7, the text b1 and a NULL give "[7 b1 <nil>]"; texts
  // are not quoted, so one with a space looks like two parameters.
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) out += "<nil>";
          else if constexpr (std::is_same_v<V, std::string>) out += v;
          else if constexpr (std::is_same_v<V, sqldb::Bytes>) out += v.data;
          else if constexpr (std::is_same_v<V, sqldb::Time>) out += calmsg::UTCTimeText(v);  // bound in UTC
          else out += gofmt::Sprintf("%v", v);
        },
        args[i]);
  }
  return out + "]";
}

// Builds one UPDATE from the fields whose change flag is set, then decides the outcome from the
// row count. With only bucket name and active flagged, the text is "SET bucketname = ?, active = ?
// WHERE id = ?" and the parameters are the bucket, the flag and the ID, in that order.
tazuerr::Err Modify(SqlDB& s, sqldb::Tx* tx, TierIDT id, const calmsg::ModifyTierRequestT& r) {
  std::string q = "UPDATE policy_tiers SET ";
  sqldb::Args args;
  // clauses picks the separator and detects an empty request; times counts the clauses that set
  // nextrun or nextstoprun. A request with both times gives 2 and 2 and keeps modifytime; nextrun
  // together with schedule gives 2 clauses but 1 time, so it counts as an ordinary change.
  int clauses = 0, times = 0;
  // Text and parameter are appended together, which keeps the placeholders and args in step. The
  // first clause uses the form without a comma, later ones the form with it.
  auto add = [&](bool set, const char* first, const char* later, sqldb::Value v, bool isTime = false) {
    if (!set) return;
    q += clauses ? later : first;
    args.push_back(std::move(v));
    ++clauses;
    if (isTime) ++times;
  };
  using sqldb::detail::ToValue;
  // This call has to stay the first, as neither of its texts starts with a comma.
  add(r.SecondaryVolumeChangeRequired, "secondaryvolume = ?", "secondaryvolume = ?", r.SecondaryVolume);
  add(r.CloudAccountChangeRequired, "cloudaccountid = ?", ", cloudaccountid = ?", ToValue(r.CloudAccountID));
  add(r.BucketNameChangeRequired, "bucketname = ?", ", bucketname = ?", r.BucketName);
  add(r.RegionNameChangeRequired, "region = ?", ", region = ?", r.Region);
  add(r.EncryptionChangeRequired, "encryption = ?", ", encryption = ?", ToValue(r.Encryption));
  add(r.ActiveChangeRequired, "active = ?", ", active = ?", ToValue(r.Active));
  add(r.PolicyChangeRequired, "policyid = ?", ", policyid = ?", ToValue(r.PolicyID));
  add(r.IsRecallChangeRequired, " isrecall = ?", ", isrecall = ?", ToValue(r.IsRecall));
  add(r.ScheduleChangeRequired, "schedule = ?", ", schedule = ?", r.Schedule);
  // Converted only when requested, because TimeParam can refuse a value for this NOT NULL column.
  // A refusal returns before any statement is sent, so the other requested changes are not applied
  // either.
  if (r.NextRunChangeRequired) {
    auto next = detail::TimeParam(s.dbType, r.NextRun, false, "nextrun");
    if (!next) {
      Log("MODIFY", next.error()).Debugf("Tier modification refused, tier ID: %d", id);
      return next.error();
    }
    add(true, "nextrun = ?", ", nextrun = ?", *next, true);
  }
  if (r.NextStopRunChangeRequired) {
    add(true, "nextstoprun = ?", ", nextstoprun = ?", *detail::TimeParam(s.dbType, r.NextStopRun, true, "nextstoprun"),
        true);  // a nullable column takes every value
  }
  add(r.ShadowVolumeChangeRequired, "shadowvolume = ?", ", shadowvolume = ?", r.ShadowVolume);
  add(r.EpochChangeRequired, "epoch = ?", ", epoch = ?", r.Epoch);
  // With no clause the SET list would be empty and the statement invalid. The empty request counts
  // as a success without touching the database, so an unknown ID is not noticed here.
  if (clauses == 0) {
    Log("MODIFY").Debugf("Tier modification requested with zero items, tier ID: %d", id);
    return nullptr;
  }
  // A schedule-only change is the scheduler's, not the user's: keep the
  // modification time (the MySQL family's ON UPDATE would renew it).
  if (times == clauses) q += ", modifytime = modifytime";
  q += " WHERE id = ?";
  // The ID is bound last because its placeholder stands at the end of the text.
  args.push_back(ToValue(id));
  Log("MODIFY").Debugf("Tier modification, query: \"%s\"", q);
  Log("MODIFY").Debugf("Tier modification, params: \"%s\"", ArgsText(args));
  auto res = tx ? tx->Exec(q, args) : s.db->Exec(q, args);
  if (!res) {
    std::string text = gofmt::Sprintf("Error updating tier in ORVEX, tier ID %d with error %v", id, res.error());
    Log("MODIFY", res.error()).Errorf("%s", text);
    // The access layer's error stays attached as the cause, so IsOutcomeUnknown can still
    // recognise a write whose result was lost.
    return tazuerr::New(tazuerr::ErrDBAccessFailed, text, res.error());
  }
  const std::string done = gofmt::Sprintf("Successfully updated row in tier table for ID: %d", id);
  if (res->rows_affected != 0) {
    Log("MODIFY").Debugf("%s", done);
    return nullptr;
  }
  // Zero rows has two readings: setting active to 1 on a tier that already has 1 may count as 0
  // changed rows, and so does an ID that does not exist. The lookup decides between them.
  auto probe = FindByID(s, tx, id);
  if (probe) {
    // Matched but unchanged (the MySQL family counts changed rows only).
    Log("MODIFY").Debugf("%s", done);
    return nullptr;
  }
  if (IsUnknownTier(probe.error())) {
    std::string text = gofmt::Sprintf("Requested tier not found in ORVEX, tier ID: %d", id);
    Log("MODIFY").Debugf("%s", text);
    return tazuerr::New(tazuerr::ErrUnknownClTier, text);
  }
  // Reached when the lookup itself failed, so whether the tier exists is not known and the answer
  // is an access failure.
  std::string text = gofmt::Sprintf("Error updating tier in ORVEX, ID: %d", id);
  Log("MODIFY", tazuerr::Plain("No rows effected")).Errorf("%s, Tier: %v", text, r);
  return tazuerr::New(tazuerr::ErrDBAccessFailed, text, tazuerr::Plain("No rows effected"));
}

}  // namespace

// Inserts the tier on the caller's transaction and returns a copy carrying the generated ID; the
// ID in t is ignored. A nextrun that the column cannot take is refused before the insert.
tazuerr::Result<DbTier> SqlDB::AddToTiersWithTx(sqldb::Tx& tx, const DbTier& t) {
  auto next = detail::TimeParam(dbType, t.NextRun, false, "nextrun");
  if (!next) {
    Log("CREATE", next.error()).Debugf("Tier refused, Agent: \"%s\", PRI: %s", t.AgentID, t.PrimaryVolume);
    return std::unexpected(next.error());
  }
  auto stop = detail::TimeParam(dbType, t.NextStopRun, true, "nextstoprun");  // nullable: never refused
  // The values follow the column order of kInsert. The id, createtime and modifytime columns are
  // absent there, so the database fills them.
  auto ins = InsertWrapperTx(tx, kInsert,
                             sqldb::MakeArgs(t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID,
                                             t.BucketName, t.Region, t.Encryption, t.Active, t.PolicyID, t.IsRecall,
                                             t.Schedule, *next, *stop, t.ShadowVolume, t.Epoch));
  if (ins) {
    Log("CREATE").Debugf("Successfully added new tier: %d to ORVEX, Agent: \"%s\", PRI: %s, SEC: %s", *ins, t.AgentID,
                         t.PrimaryVolume, t.SecondaryVolume);
    DbTier out = t;
    out.ID = static_cast<TierIDT>(*ins);
    return out;
  }
  const tazuerr::Err& failure = ins.error();
  std::string text;
  tazuerr::ErrorCodeT code = tazuerr::ErrDBAccessFailed;
  // A constraint refusal alone does not prove a duplicate, since the foreign keys can refuse the
  // row too. Only when the pair is found on the same transaction is it ErrDuplicateClTier; a
  // policy ID that does not exist, with no such pair stored, ends as ErrDBAccessFailed.
  if (ConstraintRefusal(failure) && FindByPair(*this, &tx, t.AgentID, t.PrimaryVolume)) {
    text =
        gofmt::Sprintf("Tier exists with same agent:volume pair, Agent: \"%s\", PRI: %s", t.AgentID, t.PrimaryVolume);
    code = tazuerr::ErrDuplicateClTier;
  } else {
    text = gofmt::Sprintf("Error adding tier to ORVEX, Agent: \"%s\", PRI: %s, SEC: %s", t.AgentID, t.PrimaryVolume,
                          t.SecondaryVolume);
  }
  Log("CREATE", failure).Debugf("%s", text);
  return std::unexpected(tazuerr::New(code, text, failure));
}

tazuerr::Result<DbTier> SqlDB::FindByIDInTiersJournal(TierIDT id) { return FindByID(*this, nullptr, id); }

tazuerr::Result<DbTier> SqlDB::FindByTierInTiersJournal(std::string_view agentID, std::string_view primaryVolume) {
  return FindByPair(*this, nullptr, agentID, primaryVolume);
}

// Only a count of exactly 1 is a success. A failed statement and a count of 0 both go on to the
// lookup, which sets the error code. Deleting tier 7 twice in one transaction gives success, then
// ErrUnknownClTier, because the lookup on that transaction no longer finds the row.
tazuerr::Err SqlDB::DeleteFromTiersWithTx(sqldb::Tx& tx, TierIDT id) {
  // Stays null when the statement ran but removed nothing, so the errors below then carry no
  // cause.
  tazuerr::Err failure;
  if (auto r = tx.Exec(kDelete, sqldb::MakeArgs(id)); !r) {
    failure = r.error();
  } else if (r->rows_affected == 1) {
    Log("DELETE").Debugf("Deleted cloud tier from tier table for ID = %d", id);
    return nullptr;
  }
  auto probe = FindByID(*this, &tx, id);
  if (!probe && IsUnknownTier(probe.error())) {
    Log("DELETE", failure)
        .Debugf("%s", gofmt::Sprintf("Error deleting cloud tier from DB, ID: %d not found in DB", id));
    return tazuerr::New(tazuerr::ErrUnknownClTier, "Requested cloud tier not found in ORVEX", failure);
  }
  // Either the row is still there or the lookup failed as well; neither shows that the tier is
  // gone.
  Log("DELETE", failure).Warnf("%s", gofmt::Sprintf("Error deleting cloud tier from DB, ID: %d", id));
  return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for delete", failure);
}

tazuerr::Err SqlDB::ModifyInTiersWithTx(sqldb::Tx& tx, TierIDT id, const calmsg::ModifyTierRequestT& req) {
  return Modify(*this, &tx, id, req);
}

// Runs on the pool, so the change is not part of any transaction the caller has open and cannot be
// rolled back with it.
tazuerr::Err SqlDB::ModifyInTiersJournal(TierIDT id, const calmsg::ModifyTierRequestT& req) {
  return Modify(*this, nullptr, id, req);
}

// Clears the active flag and keeps the row, outside any caller's transaction. Repeating it is a
// success: the second call may change 0 rows, but the lookup still finds the tier.
tazuerr::Err SqlDB::MarkTierDeactive(TierIDT id) {
  auto stmt = db->Prepare(kDeactivate);
  if (!stmt) {
    return tazuerr::New(
        tazuerr::ErrDBAccessFailed,
        gofmt::Sprintf("Error preparing statement for updating to cloud tier table, query: %s", kDeactivate),
        stmt.error());
  }
  auto r = stmt->Exec(sqldb::MakeArgs(id));
  (void)stmt->Close();  // a one-call statement; closing cannot change the outcome
  if (!r) {
    std::string text =
        gofmt::Sprintf("Error updating cloud tier in ORVEX, cloud tier ID: %d with error %v", id, r.error());
    Log("MODIFY", r.error()).Errorf("%s", text);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, text, r.error());
  }
  const std::string done = gofmt::Sprintf("Successfully marked cloud tier as deactive for tier: %d", id);
  if (r->rows_affected != 0) {
    Log("MODIFY").Debugf("%s", done);
    return nullptr;
  }
  auto probe = FindByID(*this, nullptr, id);
  if (probe) {
    // Already inactive (the MySQL family counts changed rows only).
    Log("MODIFY").Debugf("%s", done);
    return nullptr;
  }
  // Only a lookup that found no row makes this an unknown tier; other lookup errors fall through
  // to ErrDBAccessFailed below.
  if (IsUnknownTier(probe.error())) {
    std::string text = gofmt::Sprintf("Requested cloud tier not found in ORVEX, cloud tier ID: %d", id);
    Log("MODIFY").Debugf("%s", text);
    return tazuerr::New(tazuerr::ErrUnknownClTier, text);
  }
  std::string text = gofmt::Sprintf("Error updating cloud tier in ORVEX, ID: %d", id);
  Log("MODIFY", tazuerr::Plain("No rows effected")).Errorf("%s, TierID: %d", text, id);
  return tazuerr::New(tazuerr::ErrDBAccessFailed, text, tazuerr::Plain("No rows effected"));
}

}  // namespace tazusql
