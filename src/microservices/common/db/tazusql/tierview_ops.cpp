// Reads of the tiers journal: the named tier view (one tier or lists), the
// tiers with their latest run, the use counts and the epochs. Each operation
// sends one text on the pool with every value bound as a parameter.
#include <limits>
#include <string>
#include <vector>

#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/internal/prepared.h"
#include "microservices/common/db/tazusql/internal/scan_targets.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

constexpr char kMod[] = "POLICY";
constexpr char kOp[] = "READ";

using detail::TimeInto;
using detail::U;

// The shared start of the lookup by name and of the full and Mox lists. Each caller appends its
// own WHERE or ORDER BY directly, which is why those fragments begin with a space. ScanView reads
// the resulting columns by position, so a change to this list has to be matched there.
constexpr const char* kViewColumns = detail::kTierViewColumns;

// A template because LookupView passes a single sqldb::Row while the list operations pass
// sqldb::Rows. The destinations must stand in the order of the columns in kViewColumns. The
// wrappers from U hold pointers into v, so v has to outlive the Scan call.
template <class R>
tazuerr::Err ScanView(R& row, calmsg::DbTierView& v) {
  auto id = U(&v.ID);
  auto enc = U(&v.Encryption);
  auto act = U(&v.Active);
  auto rec = U(&v.IsRecall);
  return row.Scan(&id, &v.AgentName, &v.PrimaryVolume, &v.SecondaryVolume, &v.TargetName, &v.BucketName, &v.Region,
                  &enc, &act, &v.PolicyName, &rec, &v.Schedule, &v.ShadowVol);
}

// The cloud list's 11 columns (no secondary or shadow volume).
tazuerr::Err ScanCloudView(sqldb::Rows& row, calmsg::DbTierView& v) {
  auto id = U(&v.ID);
  auto enc = U(&v.Encryption);
  auto act = U(&v.Active);
  auto rec = U(&v.IsRecall);
  return row.Scan(&id, &v.AgentName, &v.PrimaryVolume, &v.TargetName, &v.BucketName, &v.Region, &enc, &act,
                  &v.PolicyName, &rec, &v.Schedule);
}

// Everything in which the three view lists differ, so that RunViewList can hold the one loop. The
// entries are filled by position and several neighbours are plain strings, so two swapped texts
// would still compile.
struct ViewList {
  const char* name;        // operation name of the start line
  const char* start;       // start line format
  std::string query;
  const char* query_line;  // debug line of a failed query
  const char* query_msg;   // message of its error
  const char* scan_line;   // debug line of a row that cannot be read
  const char* scan_msg;
  bool log_rows;           // "The tier view is %v" per row
  // The reader must fit the columns of query: ScanView for texts built on kViewColumns,
  // ScanCloudView for the shorter cloud list.
  tazuerr::Err (*scan)(sqldb::Rows&, calmsg::DbTierView&);
};

// Failures come back in two ways. A query that cannot start gives an error and no list, while a
// failure on a row gives a list with its err field set. A caller therefore has to look at err even
// when the result holds a value.
tazuerr::Result<SqlDB::TierViewList> RunViewList(SqlDB& s, const ViewList& l) {
  clog::LogFields{kMod, kOp, nullptr}.Debugf(l.start, l.name);
  auto rows = s.db->Query(l.query);
  if (!rows) {
    clog::LogFields{kMod, kOp, rows.error()}.Debugf("%s", l.query_line);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, l.query_msg, rows.error()));
  }
  SqlDB::TierViewList out;
  while (rows->Next()) {
    calmsg::DbTierView v;
    // A row that cannot be read does not stop the loop. With three rows of which the second fails,
    // the list has three entries, the second only as far as it was filled, and err is set. A later
    // failure replaces an earlier one in err.
    if (auto e = l.scan(*rows, v)) {
      clog::LogFields{kMod, kOp, e}.Debugf("%s", l.scan_line);
      out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, l.scan_msg, e);
    }
    out.tiers.push_back(v);
    if (l.log_rows) clog::LogFields{kMod, kOp, nullptr}.Debugf("The tier view is %v", out.tiers.back());
  }
  // A failure while stepping through the rows is not the end of the list.
  if (auto e = rows->Err()) {
    clog::LogFields{kMod, kOp, e}.Debugf("%s", l.scan_line);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, l.scan_msg, e);
  }
  (void)rows->Close();  // a read-only cursor: nothing to lose on close
  return out;
}

// st, when given, is query prepared.
tazuerr::Result<calmsg::DbTierView> LookupView(SqlDB& s, const sqldb::Stmt* st, const std::string& query,
                                               const sqldb::Args& args, const std::string& no_row,
                                               const std::string& failure) {
  calmsg::DbTierView v;
  // The row is not checked here, so a failure of the query has to show itself through the Scan in
  // ScanView below.
  sqldb::Row row = st ? detail::QueryRowVia(*s.db, *st, query, args) : s.db->QueryRow(query, args);
  tazuerr::Err e = ScanView(row, v);
  // This test has to come before the general one, because the no-rows case is itself a set error
  // and would otherwise be reported as a failed database access.
  if (sqldb::IsNoRows(e)) {
    // The finished text goes through "%s" because it can contain agent and volume names, and a
    // percent sign in one of them must not be read as a format directive.
    clog::LogFields{kMod, kOp, nullptr}.Debugf("%s", no_row);
    return std::unexpected(
        tazuerr::New(tazuerr::ErrUnknownClTier, "Queried tier not found in ORVEX", tazuerr::Plain(no_row)));
  }
  if (e) {
    clog::LogFields{kMod, kOp, e}.Debugf("%s", failure);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  return v;
}

// Turns a COUNT query with one bound id into a yes or no. COUNT yields a row even when nothing
// matches, so an unused id reads as 0 and gives false, not a no-rows error. The format warn takes
// the id alone, and debug takes the id and then the count.
tazuerr::Result<bool> UseCount(SqlDB& s, const char* query, uint32_t id, const char* warn, const char* debug) {
  int64_t n = 0;
  if (auto e = s.db->QueryRow(query, sqldb::MakeArgs(id)).Scan(&n)) {
    clog::LogFields{kMod, kOp, e}.Warnf(warn, id);
    // The error is passed on as it came, without the ErrDBAccessFailed wrapping that the lookups
    // and lists add.
    return std::unexpected(e);
  }
  clog::LogFields{kMod, kOp, nullptr}.Debugf(debug, id, n);
  return n != 0;
}

}  // namespace

// Builds the status query in the dialect of the server. The left outer join keeps tiers that have
// never run, with NULL in their run columns, while the inner join drops a tier whose agent row is
// missing. The 18 columns are read by position in GetAllInTiersStatusView, so both must change
// together.
std::string SqlDB::TiersStatusViewQuery(DatastoreType t) {
  const bool ms = t == DatastoreMSSQL;
  // Both functions replace a NULL by their second argument, but SQL Server knows only the first
  // name and MySQL only the second.
  const std::string isnull = ms ? "ISNULL" : "IFNULL";
  // SQL Server by default reads double quotes as identifier quotes, so text needs single ones
  // there. For SQL Server the status column becomes ISNULL(policy_runinfo_latest.status, 'Yet to
  // Start'). Any other type gets IFNULL and double quotes.
  const std::string q = ms ? "'" : "\"";
  return "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, policy_tiers.active, "
         "policy_tiers.nextrun, policy_tiers.nextstoprun, " +
         isnull + "(policy_runinfo_latest.id, 0) as latest, " + isnull + "(policy_runinfo_latest.status, " + q +
         "Yet to Start" + q + "), " + isnull + "(policy_runinfo_latest.errordetails, " + q + "None" + q +
         "), policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, policy_runinfo_latest.lastupdatedtime, "
         "policy_runinfo_latest.filesmigrated, policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "
         "policy_runinfo_latest.datasizedeleted, policy_runinfo_latest.estimatedspace,"
         "policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN policy_agents ON "
         "policy_tiers.agentid = policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON policy_tiers.id = "
         "policy_runinfo_latest.cloudtierid ";
}

// The only lookup here that hands over a prepared statement. The statement and TierViewByIDText
// travel together and have to be the same query, since LookupView passes both on to QueryRowVia.
tazuerr::Result<calmsg::DbTierView> SqlDB::FindByIDInTiersView(calmsg::TierIDT tierID) {
  auto r = LookupView(*this, &tierViewByIDStmt, detail::TierViewByIDText(), sqldb::MakeArgs(tierID),
                      gofmt::Sprintf("No rows found with tier id %d", tierID),
                      "Error occurred querying DB with tier id: " + std::to_string(tierID));
  if (r) {
    clog::LogFields{kMod, kOp, nullptr}.Debugf("Retrieved details for tier ID: %d, agent-name: %s, PRI: %s, SEC: %s",
                                               tierID, r->AgentName, r->PrimaryVolume, r->SecondaryVolume);
  }
  return r;
}

// Finds a tier by agent name and primary volume together. With nullptr for the statement,
// LookupView sends the text itself through QueryRow.
tazuerr::Result<calmsg::DbTierView> SqlDB::FindByTierNameInTiersView(std::string_view agentName,
                                                                     std::string_view primaryVolume) {
  auto r = LookupView(*this, nullptr, std::string(kViewColumns) + " WHERE agentname = ? AND primaryvolume = ?",
                      sqldb::MakeArgs(agentName, primaryVolume),
                      gofmt::Sprintf("No rows found with tier %s:%s", agentName, primaryVolume),
                      gofmt::Sprintf("Error occurred querying DB with tier %s:%s", agentName, primaryVolume));
  if (r) {
    clog::LogFields{kMod, kOp, nullptr}.Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s",
                                               agentName, primaryVolume, r->ID, r->PrimaryVolume, r->SecondaryVolume);
  }
  return r;
}

// Returns cloud and Mox tiers together, newest createtime first. This is the one list that also
// logs each row, so its debug output grows with the number of tiers.
tazuerr::Result<SqlDB::TierViewList> SqlDB::GetAllInTiersView() {
  return RunViewList(
      *this, {"GetAllInTiersView", "%s: Going to fetch all details from tiersview",
              std::string(kViewColumns) + " ORDER BY createtime DESC ", "Error occurred during query DB for tiers view",
              "Error occurred during query DB for tiers view", "Error occurred during scan rows for cloud tiers view",
              "Error occurred during scan rows for tiers view", true, &ScanView<sqldb::Rows>});
}

// Selects by shadowvolume, with the opposite comparison to GetMOXInTiersView. A NULL shadowvolume
// would satisfy neither of the two, so such a tier would appear only in GetAllInTiersView.
tazuerr::Result<SqlDB::TierViewList> SqlDB::GetCloudInTiersView() {
  return RunViewList(*this,
                     {"GetCloudInTiersView", "%s: Going to fetch cloud details from tiersview",
                      "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, active, "
                      "policyname, isrecall, schedule FROM policy_tiers_view WHERE shadowvolume = '' ORDER BY "
                      "createtime DESC ",
                      "Error occurred during query DB for cloud tiers view",
                      "Error occurred during query DB for  cloud tiers view",
                      "Error occurred during scan rows for cloud tiers view",
                      "Error occurred during scan rows for cloud tiers view", false, &ScanCloudView});
}

// Mox tiers carry every view column, so the record is filled as the whole
// view list fills it.
tazuerr::Result<SqlDB::TierViewList> SqlDB::GetMOXInTiersView() {
  return RunViewList(*this, {"GetMOXInTiersView", "%s: Going to fetch mox tier details from tiersview",
                             std::string(kViewColumns) + " WHERE shadowvolume != '' ORDER BY createtime DESC ",
                             "Error occurred during query DB for mox tiers view",
                             "Error occurred during query DB for mox tiers view",
                             "Error occurred during scan rows for mox tiers view",
                             "Error occurred during scan rows for mox tiers view", false, &ScanView<sqldb::Rows>});
}

// Unlike the view lists, this one is all or nothing for cursor failures: if stepping breaks off
// after some rows, the rows already read are dropped and only the error is returned.
tazuerr::Result<std::vector<calmsg::DbTierStatusView>> SqlDB::GetAllInTiersStatusView() {
  const std::string query = TiersStatusViewQuery(dbType);
  auto rows = db->Query(query);
  if (!rows) {
    clog::LogFields{kMod, kOp, rows.error()}.Debugf("Error occurred during query DB for tiers status view");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB for tiers view", rows.error()));
  }
  clog::LogFields{kMod, kOp, nullptr}.Debugf("%s: Going to fetch all details from tiersstatusview, query: \"%s\"",
                                             "GetAllInTiersStatusView", query);
  std::vector<calmsg::DbTierStatusView> out;
  while (rows->Next()) {
    calmsg::DbTierStatusView v;
    auto id = U(&v.ID);
    auto act = U(&v.Active);
    // These wrappers and those from U point into the v of this pass, so they are made anew for
    // each row and must not be used once v has been moved into the list.
    TimeInto next{&v.NextRun}, stop{&v.NextStopRun}, start{&v.StartTime}, end{&v.EndTime}, upd{&v.LastUpdateTime};
    auto run = U(&v.LastRunID);
    auto fm = U(&v.FilesMigrated);
    auto ds = U(&v.DataSize);
    auto fd = U(&v.FilesDeleted);
    auto dd = U(&v.DataSizeDeleted);
    auto es = U(&v.EstimatedSpace);
    auto er = U(&v.EstimateForRecall);
    // A tier without runs has NULL in every later run column: its row ends
    // at the first of them and keeps the empty values, as intended.
    (void)rows->Scan(&id, &v.AgentName, &v.PrimaryVolume, &act, &next, &stop, &run, &v.LastRunStatus,
                     &v.LastErrorDetails, &start, &end, &upd, &fm, &ds, &fd, &dd, &es, &er);
    out.push_back(std::move(v));
  }
  // The stepping error is fetched before the cursor is closed, and the close comes before the
  // test, so both the failure and the success path leave a closed cursor.
  tazuerr::Err step = rows->Err();
  (void)rows->Close();  // read-only cursor
  if (step) {
    clog::LogFields{kMod, kOp, step}.Debugf("Error occurred during query DB for tiers status view");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB for tiers view", step));
  }
  return out;
}

namespace {
// The counterpart of RunViewList for plain DbTier records. The caller's scan decides which columns
// are read, so it has to fit the query it is passed with.
template <class ScanFn>
tazuerr::Result<SqlDB::TierList> RunTierList(SqlDB& s, const char* query, const sqldb::Args& args, ScanFn scan) {
  auto rows = s.db->Query(query, args);
  if (!rows) {
    clog::LogFields{kMod, kOp, rows.error()}.Debugf("Error occurred during query DB for tiers view");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB for tiers", rows.error()));
  }
  SqlDB::TierList out;
  // Used for a bad row as well as for a cursor failure. It only records the error in out, and the
  // list built so far is still returned. The last failure recorded is the one the caller sees.
  auto failed = [&](const tazuerr::Err& e) {
    clog::LogFields{kMod, kOp, e}.Debugf("Error occurred during scan rows for cloud tiers view");
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during scan rows for tiers view", e);
  };
  while (rows->Next()) {
    calmsg::DbTier t;
    if (auto e = scan(*rows, t)) failed(e);
    out.tiers.push_back(std::move(t));
  }
  if (auto e = rows->Err()) failed(e);
  (void)rows->Close();  // read-only cursor
  return out;
}
}  // namespace

// Fills only ID, CloudAccountID, BucketName and Encryption. The other fields of each DbTier keep
// their initial values and say nothing about the stored tier.
tazuerr::Result<SqlDB::TierList> SqlDB::GetMinimalTiersJournalInfo() {
  return RunTierList(*this, " SELECT id, cloudaccountid, bucketname, encryption FROM policy_tiers", {},
                     [](sqldb::Rows& r, calmsg::DbTier& t) {
                       auto id = U(&t.ID);
                       auto acct = U(&t.CloudAccountID);
                       auto enc = U(&t.Encryption);
                       return r.Scan(&id, &acct, &t.BucketName, &enc);
                     });
}

// Only BucketName and Region are read, so the returned records carry no tier ID. Two tiers on the
// same bucket give two entries, as the query does not remove duplicates.
tazuerr::Result<SqlDB::TierList> SqlDB::FindByCloudIDInTiersJournal(calmsg::CloudAccountIDT cloudAccountID) {
  return RunTierList(*this, " SELECT bucketname, region FROM policy_tiers WHERE cloudaccountid = ?",
                     sqldb::MakeArgs(cloudAccountID),
                     [](sqldb::Rows& r, calmsg::DbTier& t) { return r.Scan(&t.BucketName, &t.Region); });
}

// Inactive tiers count as well, since the query filters on the account alone. A failed query
// returns an error and not false, and the two must be kept apart: an error does not mean that the
// account is unused.
tazuerr::Result<bool> SqlDB::IsCloudAccountUsedByTiers(calmsg::CloudAccountIDT cloudAccountID) {
  return UseCount(*this, "SELECT COUNT(cloudaccountid) FROM policy_tiers where cloudaccountid = ?", cloudAccountID,
                  "Unknown error occurred while querying tier count for cloud account: %d",
                  "Cloud account ID: %d, tier use-count: %d");
}

// Works as the cloud account check does: with two tiers on the policy the count is 2 and the
// result true, with none it is 0 and false.
tazuerr::Result<bool> SqlDB::IsPolicyUsedByTiers(calmsg::PolicyIDT policyID) {
  return UseCount(*this, "SELECT COUNT(policyid) FROM policy_tiers where policyid = ?", policyID,
                  "Unknown error occurred while querying tier count for policy: %d",
                  "Policy ID: %d, tier use-count: %d");
}

// Gives one entry per tier, not per agent: an agent with three matching tiers appears three times,
// each time with the shadow volume of that tier as VolumeName. Tiers whose epoch is NULL are left
// out, because a comparison with NULL is never true in SQL.
tazuerr::Result<std::vector<calmsg::PingEpochsDBResp>> SqlDB::GetAllEpochs() {
  auto rows = db->Query(
      "SELECT policy_agents.id, policy_agents.name, policy_agents.host ,shadowvolume,epoch FROM policy_agents  JOIN "
      "policy_tiers ON policy_agents.id = policy_tiers.agentid WHERE epoch != ?",
      sqldb::MakeArgs(""));
  if (!rows) {
    clog::LogFields{kMod, kOp, rows.error()}.Warnf("Unknown error occurred while querying for epoch ");
    return std::unexpected(rows.error());
  }
  std::vector<calmsg::PingEpochsDBResp> out;
  while (rows->Next()) {
    calmsg::PingEpochsDBResp v;
    (void)rows->Scan(&v.AgentID, &v.AgentName, &v.AgentHost, &v.VolumeName, &v.Epoch);  // partial rows are kept
    out.push_back(std::move(v));
  }
  tazuerr::Err step = rows->Err();
  (void)rows->Close();  // read-only cursor
  if (step) {
    clog::LogFields{kMod, kOp, step}.Warnf("Unknown error occurred while querying for epoch ");
    // As with a failed query above, the error goes out unwrapped and the entries already collected
    // are discarded.
    return std::unexpected(step);
  }
  return out;
}

}  // namespace tazusql
