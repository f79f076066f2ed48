// The run history journal: inserts, partial updates and their helpers, the
// fail-all update after a crash and the removal of a tier's runs; the lookups
// of one run, pages of runs, counts, placement and the latest-run lists.
// Every value is bound as a parameter; no caller text enters a statement.
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/internal/scan_targets.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

// Module tag of the log lines here, except those of DeletefromRunHistoryForTierIDwithTx, which log
// under "DATA".
constexpr char kMod[] = "POLICY";

using detail::TimeInto;
using detail::U;
using detail::UIntInto;

// Cuts the fraction off by rounding down, not to the nearest: 12:00:05.9 becomes 12:00:05.
calmsg::RecordTime Seconds(calmsg::RecordTime t) { return std::chrono::floor<std::chrono::seconds>(t); }
// The system clock may tick finer than a microsecond, so the value is cut explicitly. Callers that
// want whole seconds pass the result through Seconds.
calmsg::RecordTime Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The fourteen columns id .. datasizedeleted with lastupdatedtime in place.
struct RunTargets {
  // The targets keep addresses inside r, so r must outlive this object and must not be moved from
  // before the scan is done.
  explicit RunTargets(calmsg::DbRunHistory& r)
      : id(U(&r.ID)), inst(U(&r.Instance)), tier(U(&r.ClTierID)), start{&r.StartTime}, end{&r.EndTime},
        upd{&r.LastUpdateTime}, fm(U(&r.FilesMigrated)), ds(U(&r.DataSize)), fd(U(&r.FilesDeleted)),
        dd(U(&r.DataSizeDeleted)), es(U(&r.EstimatedSpace)), er(U(&r.EstimateForRecall)), r_(r) {}
  // Columns are matched by position, so the SELECT must list them in exactly this order. The four
  // text columns go straight into the record, the others through the typed targets.
  template <class R>
  tazuerr::Err Scan14(R& row) {
    return row.Scan(&id, &inst, &tier, &start, &end, &upd, &r_.Status, &r_.ErrorDetails, &r_.TriggerSource,
                    &r_.StopSource, &fm, &ds, &fd, &dd);
  }
  // Same order as Scan14 with the two estimates at the end; it fits the column list of
  // runByIDStmt.
  template <class R>
  tazuerr::Err Scan16(R& row) {
    return row.Scan(&id, &inst, &tier, &start, &end, &upd, &r_.Status, &r_.ErrorDetails, &r_.TriggerSource,
                    &r_.StopSource, &fm, &ds, &fd, &dd, &es, &er);
  }
  // The targets are public because GetPartlyFromRunHistory scans into them directly, with a target
  // of its own for the stop source.
  UIntInto<calmsg::RunIDT> id;
  UIntInto<uint32_t> inst;
  UIntInto<calmsg::TierIDT> tier;
  TimeInto start, end, upd;
  UIntInto<uint64_t> fm, ds, fd, dd, es;
  UIntInto<uint8_t> er;

 private:
  calmsg::DbRunHistory& r_;
};

// The partial update's text and parameters; empty text when no flag is set.
struct Update {
  std::string text;
  sqldb::Args args;
};

// Fails, before anything is sent, on a zero time SQL Server cannot store.
tazuerr::Result<Update> BuildModify(DatastoreType dialect, calmsg::RunIDT runID, const calmsg::ModifyRunInfoRequestT& q,
                                    bool with_estimates) {
  // Both times are converted up front, whether or not their flags are set. A failed conversion
  // matters only if that time is to be written.
  Update u;
  auto end = detail::TimeParam(dialect, q.EndTime, true, "endtime");
  auto last = detail::TimeParam(dialect, q.LastUpdatedTime, false, "lastupdatedtime");
  // Without the flag test, a request that changes only the status and leaves this time at zero
  // could be refused for a value it does not send.
  if (q.LastUpdatedTimeChangeRequired && !last) {
    clog::LogFields{kMod, "MODIFY", last.error()}.Debugf("Modify runinfo refused, runID: %d", runID);
    return std::unexpected(last.error());
  }
  int n = 0;
  // Text and parameters grow together, so the nth placeholder gets the nth value. With only the
  // status and stop source flags set, the text becomes "status = ?, stopsource = ?" with two
  // values.
  auto add = [&](bool flag, const char* first, sqldb::Value v) {
    if (!flag) return;
    if (n++ > 0) u.text += ", ";
    u.text += first;
    u.args.push_back(std::move(v));
  };
  // Counters are raised inside the database and not read and written back, so two updates at the
  // same time both count. A counter that is NULL stays NULL, since NULL plus a number is NULL in
  // SQL.
  add(q.InstanceChangeRequired, "instance = instance + ?", sqldb::Value(uint64_t{q.InstanceDelta}));
  add(q.EndTimeChangeRequired, "endtime = ?", *end);  // nullable: never refused
  // The arguments are evaluated even when the flag is off. The value_or keeps a failed conversion
  // from being dereferenced in that case, and add then drops the empty value.
  add(q.LastUpdatedTimeChangeRequired, "lastupdatedtime = ?", last.value_or(sqldb::Value()));
  add(q.StatusChangeRequired, "status = ?", sqldb::Value(q.Status));
  add(q.ErrorDetailsChangeRequired, "errordetails = ?", sqldb::Value(q.ErrorDetails));
  add(q.MigratedFileCountChangeRequired, "filesmigrated = filesmigrated + ?", sqldb::Value(q.MigratedFileCountDelta));
  add(q.MigratedDataSizeChangeRequired, "datasize = datasize + ?", sqldb::Value(q.DataSizeDelta));
  add(q.DeletedFileCountChangeRequired, "filesdeleted = filesdeleted + ?", sqldb::Value(q.DeletedFileCountDelta));
  add(q.DeletedDataSizeChangeRequired, "datasizedeleted = datasizedeleted + ?", sqldb::Value(q.DeletedDataSizeDelta));
  add(q.StopSourceChangeRequired, "stopsource = ?", sqldb::Value(q.StopSource));
  // Without with_estimates the two estimate flags are ignored, so a request that sets nothing else
  // counts as empty.
  if (with_estimates) {
    add(q.EstimatedSpaceChangeRequired, "estimatedspace = ?", sqldb::Value(q.EstimatedSpace));
    add(q.EstimateForRecallChangeRequired, "estimateforrecall = ?", sqldb::Value(uint64_t{q.EstimateForRecall}));
  }
  // An empty request is a success with empty text, which RunModify takes as nothing to do.
  if (n == 0) return {};
  // The run ID is the last placeholder, so it must be pushed after all the column values.
  u.text = "UPDATE policy_runhistory SET " + u.text + " WHERE id = ?";
  u.args.push_back(sqldb::Value(uint64_t{runID}));
  return u;
}

// Shared end of both modify methods; exec decides whether the text runs on the pool or in a
// transaction. Only an error from exec counts as failure: the number of changed rows is not looked
// at, so an ID that matches no run still ends as success.
template <class Exec>
tazuerr::Err RunModify(calmsg::RunIDT runID, const Update& u, Exec exec) {
  if (u.text.empty()) return nullptr;
  // The logged text holds placeholders only, not the bound values.
  clog::LogFields{kMod, "MODIFY", nullptr}.Debugf("Modify runinfo query: \"%s\"", u.text);
  auto r = exec(u);
  if (!r) {
    std::string msg = gofmt::Sprintf("Error updating run history table in TAZU, runID: %d", runID);
    clog::LogFields{kMod, "MODIFY", r.error()}.Errorf("%s", msg);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, msg, r.error());
  }
  return nullptr;
}

// The latest-run lists' statement: status comparisons in one parenthesis,
// every value a parameter.
std::string LatestRunQuery(const char* columns, bool by_agent, size_t n_status) {
  // The column names are joined into the text as they are, so they must be constants from the
  // code. The callers' scans depend on their order.
  std::string q = std::string("SELECT ") + columns +
                  " FROM policy_runinfo_latest INNER JOIN policy_tiers_view ON policy_runinfo_latest.cloudtierid = "
                  "policy_tiers_view.id WHERE ";
  // The agent's placeholder comes before those of the statuses, so the agent name must be the
  // first argument.
  if (by_agent) q += "policy_tiers_view.agentname = ? AND ";
  // AND binds tighter than OR. Without the parenthesis, "agentname = ? AND status = ? OR status =
  // ?" would also return other agents' runs that have the second status.
  q += "(";
  // A count of 2 gives "(status = ? OR status = ?)", each with its table name. A count of 0 would
  // leave "()", which is not valid SQL, so both callers turn an empty list away first.
  for (size_t i = 0; i < n_status; ++i) {
    if (i) q += " OR ";
    q += "policy_runinfo_latest.status = ?";
  }
  q += ")";
  return q;
}

// Both list methods use these two texts, also the one that does not filter by agent.
constexpr char kListSendLine[] = "Query to get cloud tier list for agent with specific status failed";
constexpr char kListSendMsg[] = "Error occurred during query DB for cloud tier list for agent with specific status";

}  // namespace

// ---------------------------------------------------------------------------
// Writes

tazuerr::Result<calmsg::DbRunHistory> SqlDB::AddToRunHistoryJournal(const calmsg::DbRunHistory& run) {
  // The start is the first update too. A run without an end keeps NULL.
  auto start = detail::TimeParam(dbType, Seconds(run.StartTime), false, "starttime");
  // A start time that cannot be stored ends the call before the insert is run, with the
  // conversion's own error and not ErrDBAccessFailed.
  if (!start) {
    clog::LogFields{kMod, "CREATE", start.error()}.Debugf("New run refused, cloud-tier: %d", run.ClTierID);
    return std::unexpected(start.error());
  }
  auto end = detail::TimeParam(dbType, Seconds(run.EndTime), true, "endtime");
  // The values follow the column order of runInsertStmt. The start is bound twice, as starttime
  // and as lastupdatedtime. The end is dereferenced without a check because a nullable time is not
  // refused.
  sqldb::Args args =
      sqldb::MakeArgs(run.Instance, run.ClTierID, *start, *end, *start, run.Status, run.ErrorDetails, run.TriggerSource,
                      run.StopSource, run.FilesMigrated, run.DataSize, run.FilesDeleted, run.DataSizeDeleted,
                      run.EstimatedSpace, uint64_t{run.EstimateForRecall}, run.PolicyID);
  auto id = InsertWrapperStmt(runInsertStmt, args);
  if (!id) {
    std::string msg = gofmt::Sprintf("Error adding new run details to TAZU, cloud-tier: %d", run.ClTierID);
    clog::LogFields{kMod, "CREATE", id.error()}.Debugf("%s", msg);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, msg, id.error()));
  }
  // The result is the caller's record with the new ID filled in. Its times are as passed in: the
  // row holds whole seconds, the copy may still have fractions, and its LastUpdateTime is not set
  // to the start.
  calmsg::DbRunHistory out = run;
  out.ID = static_cast<calmsg::RunIDT>(*id);
  clog::LogFields{kMod, "CREATE", nullptr}.Debugf(
      "New entry insertion into run history journal succeeded, runID = %d, tierID %d", out.ID, out.ClTierID);
  return out;
}

// Runs on the pool, outside any transaction of the caller. A refused time comes back as
// BuildModify's error, a failed statement as ErrDBAccessFailed.
tazuerr::Err SqlDB::ModifyInRunHistory(calmsg::RunIDT runID, const calmsg::ModifyRunInfoRequestT& req) {
  auto u = BuildModify(dbType, runID, req, true);
  if (!u) return u.error();
  return RunModify(runID, *u, [&](const Update& u) { return db->Exec(u.text, u.args); });
}

// The change becomes lasting only when the caller commits tx. The estimates are not written on
// this path, even if their flags are set.
tazuerr::Err SqlDB::ModifyInRunHistorywithTx(sqldb::Tx& tx, calmsg::RunIDT runID,
                                             const calmsg::ModifyRunInfoRequestT& req) {
  auto u = BuildModify(dbType, runID, req, false);
  if (!u) return u.error();
  return RunModify(runID, *u, [&](const Update& u) { return tx.Exec(u.text, u.args); });
}

// Sets status, end time and last update in one statement, so no reader sees a completed run
// without its end. The error details and the stop source keep what they held.
tazuerr::Err SqlDB::CompleteJobInRunHistory(calmsg::RunIDT runID, calmsg::RecordTime endTime, uint64_t estimatedSpace,
                                            uint8_t estimateForRecall) {
  calmsg::ModifyRunInfoRequestT q;
  q.StatusChangeRequired = true;
  q.Status = "completed";
  q.EndTimeChangeRequired = q.LastUpdatedTimeChangeRequired = true;
  q.EndTime = q.LastUpdatedTime = endTime;
  // Zero stands for "no estimate": the column is then left alone, so this call cannot reset an
  // earlier estimate to 0. The same goes for the recall estimate below.
  if (estimatedSpace != 0) {
    q.EstimatedSpaceChangeRequired = true;
    q.EstimatedSpace = estimatedSpace;
  }
  if (estimateForRecall != 0) {
    q.EstimateForRecallChangeRequired = true;
    q.EstimateForRecall = estimateForRecall;
  }
  tazuerr::Err e = ModifyInRunHistory(runID, q);
  if (e) clog::LogFields{kMod, "MODIFY", e}.Errorf("Error changing the status to completed for runID: %d", runID);
  return e;
}

// The error details are written on each call, so passing an empty text overwrites an earlier
// message.
tazuerr::Err SqlDB::UpdateJobStatusInRunHistory(calmsg::RunIDT runID, std::string_view status,
                                                std::string_view errorDetails, calmsg::RecordTime t,
                                                std::string_view stopSource) {
  calmsg::ModifyRunInfoRequestT q;
  q.StatusChangeRequired = q.ErrorDetailsChangeRequired = q.LastUpdatedTimeChangeRequired = true;
  q.Status = status;
  q.ErrorDetails = errorDetails;
  q.LastUpdatedTime = t;
  // Any status other than these two ends the run: "stopped" at time t sets endtime to t, while
  // "running" leaves endtime as it was. The comparison is exact, including upper and lower case.
  if (status != "Yet to Start" && status != "running") {
    q.EndTimeChangeRequired = true;
    q.EndTime = t;
  }
  // An empty stop source means "not given" and leaves the stored one in place.
  if (!stopSource.empty()) {
    q.StopSourceChangeRequired = true;
    q.StopSource = stopSource;
  }
  tazuerr::Err e = ModifyInRunHistory(runID, q);
  if (e) {
    clog::LogFields{kMod, "MODIFY", e}.Errorf("Error changing the status to \"%s\" for runID: %d", status, runID);
    return e;
  }
  clog::LogFields{kMod, "MODIFY", nullptr}.Debugf("Updated status in run history for run: %d, status: %s", runID,
                                                  status);
  return nullptr;
}

// Differs from UpdateJobStatusInRunHistory in two ways: endtime is not touched, whatever the
// status, and the time is cut to whole seconds.
tazuerr::Err SqlDB::UpdateJobFailureInRunHistory(calmsg::RunIDT runID, std::string_view status,
                                                 std::string_view errorDetails, calmsg::RecordTime t) {
  calmsg::ModifyRunInfoRequestT q;
  q.StatusChangeRequired = q.ErrorDetailsChangeRequired = q.LastUpdatedTimeChangeRequired = true;
  q.Status = status;
  q.ErrorDetails = errorDetails;
  q.LastUpdatedTime = Seconds(t);
  tazuerr::Err e = ModifyInRunHistory(runID, q);
  if (e) {
    clog::LogFields{kMod, "MODIFY", e}.Errorf("Error changing the status to \"%s\" for runID: %d", status, runID);
    return e;
  }
  clog::LogFields{kMod, "MODIFY", nullptr}.Debugf(
      "Updated status in run history for run: %d, status: %s, errordetails: %s", runID, status, errorDetails);
  return nullptr;
}

// The database does the addition, so two calls at once raise the number by 2. The last update
// moves along in the same statement.
tazuerr::Err SqlDB::IncrementInstanceInRunHistory(calmsg::RunIDT runID) {
  calmsg::ModifyRunInfoRequestT q;
  q.InstanceChangeRequired = true;
  q.InstanceDelta = 1;
  q.LastUpdatedTimeChangeRequired = true;
  q.LastUpdatedTime = Now();
  tazuerr::Err e = ModifyInRunHistory(runID, q);
  if (e) {
    clog::LogFields{kMod, "MODIFY", e}.Errorf("Error updating the instance number by %d for runID: %d", 1, runID);
    return e;
  }
  clog::LogFields{kMod, "MODIFY", nullptr}.Debugf("updated instance number in run history for run: %d", runID);
  return nullptr;
}

// The migrated flag picks which pair of counters grows. A call with 3 files, 4096 bytes and false
// adds 3 to filesdeleted and 4096 to datasizedeleted and leaves the migrated pair alone.
tazuerr::Err SqlDB::UpdateFileCountDataSizeInRunHistory(calmsg::RunIDT runID, uint64_t fileCount, uint64_t dataSize,
                                                        bool migrated) {
  calmsg::ModifyRunInfoRequestT q;
  // The last update is set in any case, so a call with both amounts at zero still writes a new
  // time to the run.
  q.LastUpdatedTimeChangeRequired = true;
  q.LastUpdatedTime = Seconds(Now());
  if (fileCount != 0) {
    if (migrated) {
      q.MigratedFileCountChangeRequired = true;
      q.MigratedFileCountDelta = fileCount;
    } else {
      q.DeletedFileCountChangeRequired = true;
      q.DeletedFileCountDelta = fileCount;
    }
  }
  if (dataSize != 0) {
    if (migrated) {
      // DataSizeDelta belongs to the migrated side and raises the datasize column; the deleted
      // side has its own delta.
      q.MigratedDataSizeChangeRequired = true;
      q.DataSizeDelta = dataSize;
    } else {
      q.DeletedDataSizeChangeRequired = true;
      q.DeletedDataSizeDelta = dataSize;
    }
  }
  tazuerr::Err e = ModifyInRunHistory(runID, q);
  if (e) {
    clog::LogFields f{kMod, "MODIFY", e};
    f.Errorf("Error updating filecount: %d or datasize: %d for runID: %d", fileCount, dataSize, runID);
    f.Errorf("Error is %v", e);
    return e;
  }
  clog::LogFields{kMod, "MODIFY", nullptr}.Debugf("Updated filecount: %d or datasize: %d in run history for run: %d",
                                                  fileCount, dataSize, runID);
  return nullptr;
}

// Changes every run marked running, for all tiers. It must therefore not be called while real jobs
// are at work, or they are marked failed too. The end and last update times stay as they were.
tazuerr::Err SqlDB::FailAllRunningJobsInRunHistory() {
  // The order is new status, error text, old status, as runFailAllStmt expects.
  auto r = runFailAllStmt.Exec(sqldb::MakeArgs("failed", "Failed due to TAZU crash/stop", "running"));
  if (!r) {
    const char* msg = "Run history update error for updating job-status from \"running\" to \"failed\"";
    clog::LogFields{kMod, "MODIFY", r.error()}.Debugf("%s", msg);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, msg, r.error());
  }
  if (r->rows_affected > 0) {
    clog::LogFields{kMod, "MODIFY", nullptr}.Infof(
        "Run history successfully updated with job-status from \"running\" to \"failed\" for %d jobs",
        r->rows_affected);
  }
  return nullptr;
}

// The caller commits or rolls back tx. Runs refer to their tier through a foreign key, so they
// have to be deleted before the tier's own row. A tier without runs is no error.
tazuerr::Err SqlDB::DeletefromRunHistoryForTierIDwithTx(sqldb::Tx& tx, calmsg::TierIDT tierID) {
  auto st = tx.Prepare("DELETE FROM policy_runhistory WHERE cloudtierid = ?");
  if (!st) {
    std::string msg = gofmt::Sprintf("Creating a prepared statement for Deleting from run history, %v", st.error());
    tazuerr::Err e = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, st.error());
    clog::LogFields{"DATA", "MODIFY", e}.Error(msg);
    return e;
  }
  // The outcome is kept in r and checked after the close, so that the statement is closed on the
  // failure path as well.
  auto r = st->Exec(sqldb::MakeArgs(tierID));
  (void)st->Close();  // a failed close of a transaction's statement changes nothing
  if (!r) {
    std::string msg =
        "Deleting an entry with tierid: " + std::to_string(tierID) + " from run history failed, " + r.error()->Error();
    tazuerr::Err e = tazuerr::New(tazuerr::ErrDBAccessFailed, msg, r.error());
    clog::LogFields{"DATA", "MODIFY", e}.Debug(msg);
    return e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Queries

tazuerr::Result<calmsg::DbRunHistory> SqlDB::FindByRunIDInRunHistory(calmsg::RunIDT runID) {
  calmsg::DbRunHistory run;
  sqldb::Row row = runByIDStmt.QueryRow(sqldb::MakeArgs(runID));
  // The temporary targets point into run, so run is filled once this line is done.
  tazuerr::Err e = RunTargets(run).Scan16(row);
  // Checked before the general error, because a missing row also arrives as an error. The caller
  // gets ErrUnknownRunInfo for it and can tell it from a failed database access.
  if (sqldb::IsNoRows(e)) {
    std::string line = gofmt::Sprintf("No rows found with run ID: %d", runID);
    clog::LogFields{kMod, "READ", nullptr}.Debugf("%s", line);
    return std::unexpected(
        tazuerr::New(tazuerr::ErrUnknownRunInfo, "Queried run details not found in TAZU", tazuerr::Plain(line)));
  }
  if (e) {
    clog::LogFields{kMod, "READ", e}.Debugf("Error occurred querying DB with run ID: %d", runID);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  clog::LogFields{kMod, "READ", nullptr}.Debugf("Retrieved run information for run: %d, cloud tier ID: %d", runID,
                                                run.ClTierID);
  return run;
}

namespace {
// Shared by the running and the stopped lookup. Having no match is reported as ErrNoRunningJobs in
// both cases, and only the message tells them apart. The none_line is a format with one place for
// the tier ID.
tazuerr::Result<calmsg::DbRunHistory> FindByTierAndStatus(const sqldb::Stmt& st, calmsg::TierIDT tierID,
                                                          const char* none_line, const char* none_msg) {
  calmsg::DbRunHistory run;
  // The statements have no ORDER BY, so if a tier has several runs in that status, the database
  // decides which one is returned.
  sqldb::Row row = st.QueryRow(sqldb::MakeArgs(tierID));
  tazuerr::Err e = RunTargets(run).Scan14(row);
  if (sqldb::IsNoRows(e)) {
    std::string line = gofmt::Sprintf(none_line, tierID);
    clog::LogFields{kMod, "READ", nullptr}.Debugf("%s", line);
    return std::unexpected(tazuerr::New(tazuerr::ErrNoRunningJobs, none_msg, tazuerr::Plain(line)));
  }
  if (e) {
    clog::LogFields{kMod, "READ", e}.Debugf("Error occurred querying DB for run information for tier ID: %d", tierID);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB"));
  }
  return run;
}
}  // namespace

// Only the first fourteen columns are read, so the two estimates in the result are not those of
// the stored run.
tazuerr::Result<calmsg::DbRunHistory> SqlDB::FindRunningJobInRunHistory(calmsg::TierIDT tierID) {
  auto r = FindByTierAndStatus(runRunningByTierStmt, tierID, "No running jobs found for cloud tier ID: %d",
                               "No running jobs found for cloud tier");
  if (r) {
    clog::LogFields{kMod, "READ", nullptr}.Debugf("Retrieved runing job information for tier: %d, run ID: %d", tierID,
                                                  r->ID);
  }
  return r;
}

tazuerr::Result<calmsg::DbRunHistory> SqlDB::FindStoppedJobInRunHistory(calmsg::TierIDT tierID) {
  return FindByTierAndStatus(runStoppedByTierStmt, tierID, "No stopped jobs found for tier ID: %d",
                             "No stopped jobs found for tier");
}

// Only the ID of the result is filled; for the other fields call FindByRunIDInRunHistory with it.
// Runs flagged as a recall estimate are left out, and so are those where that column is NULL,
// since NULL = 0 is not true in SQL.
tazuerr::Result<calmsg::DbRunHistory> SqlDB::FindLastCompletedJobInRunHistory(calmsg::TierIDT tierID) {
  auto rows = db->Query(
      "SELECT id FROM policy_runhistory WHERE cloudtierid = ? AND status = 'completed' AND estimateforrecall= 0 "
      "ORDER BY id ASC",
      sqldb::MakeArgs(tierID));
  if (!rows) {
    clog::LogFields{kMod, "READ", rows.error()}.Warnf("Error quering completed jobs for tier id %v", tierID);
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for querying ", rows.error()));
  }
  // Each scan overwrites the same ID. As the rows come in ascending order, IDs 3, 8 and 15 leave
  // 15, the latest. Without a completed run, the record keeps its initial ID and the call still
  // succeeds, so the caller has to check the ID.
  calmsg::DbRunHistory run;
  auto id = U(&run.ID);
  tazuerr::Err e;
  while (!e && rows->Next()) e = rows->Scan(&id);
  if (!e) e = rows->Err();  // a failure while stepping is no end of the rows
  (void)rows->Close();      // read-only cursor
  if (e) {
    clog::LogFields{kMod, "READ", e}.Warnf("Error scanning run history details");
    return std::unexpected(
        tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for run history ", e));
  }
  clog::LogFields{kMod, "READ", nullptr}.Debugf("Successfully got run id for cloud tier id %v", tierID);
  return run;
}

// Counts runs in any status, finished ones too. The database error is passed on as it is, without
// a log line or an ErrDBAccessFailed around it.
tazuerr::Result<bool> SqlDB::CheckForPolicyIDInRHist(calmsg::PolicyIDT policyID) {
  int64_t n = 0;
  if (auto e = db->QueryRow("SELECT COUNT(*) FROM policy_runhistory where policyid = ?", sqldb::MakeArgs(policyID))
                   .Scan(&n)) {
    return std::unexpected(e);
  }
  return n != 0;
}

tazuerr::Result<int64_t> SqlDB::GetCountInRHist() {
  int64_t n = 0;
  if (auto e = db->QueryRow("SELECT COUNT(*) FROM policy_runhistory").Scan(&n)) return std::unexpected(e);
  return n;
}

tazuerr::Result<SqlDB::RunHistoryPage> SqlDB::GetPartlyFromRunHistory(calmsg::TierIDT tierID, calmsg::RunIDT runID,
                                                                      bool forward, uint16_t pageSize) {
  std::string q;
  sqldb::Args args;
  // Zero means "not given": tier 0 covers all tiers, and run 0 starts at the first or, going
  // backward, at the last run. Otherwise runID is the last ID already seen. With IDs 1 to 5 and
  // pages of 2 going forward, run 0 gives 1 and 2, run 2 gives 3 and 4, and run 4 gives 5 as the
  // last page.
  if (tierID == 0 && runID == 0) {
    q = forward ? "SELECT * FROM policy_runhistory ORDER BY id ASC "
                : "SELECT * FROM policy_runhistory ORDER BY id DESC ";
  } else if (tierID == 0) {
    // The comparison is strict, so the run at which the previous page ended is not repeated. Going
    // backward, a page lists the higher IDs first.
    q = forward ? "SELECT * FROM policy_runhistory WHERE id > ? ORDER BY id ASC "
                : "SELECT * FROM policy_runhistory WHERE id < ? ORDER BY id DESC ";
    args = sqldb::MakeArgs(runID);
  } else if (runID == 0) {
    q = forward ? "SELECT * FROM policy_runhistory WHERE cloudtierid = ? ORDER BY id ASC "
                : "SELECT * FROM policy_runhistory WHERE cloudtierid = ? ORDER BY id DESC ";
    args = sqldb::MakeArgs(tierID);
  } else {
    q = forward ? "SELECT * FROM policy_runhistory WHERE cloudtierid = ? AND id > ? ORDER BY id ASC"
                : "SELECT * FROM policy_runhistory WHERE cloudtierid = ? AND id < ? ORDER BY id DESC";
    args = sqldb::MakeArgs(tierID, runID);
  }
  // Used for a failed query and for a failure while stepping through the rows; a failed scan has
  // its own message.
  auto access_failed = [&](const tazuerr::Err& e) {
    std::string line = gofmt::Sprintf("Error accessing run history table in TAZU, cloud tier ID: %d", tierID);
    clog::LogFields{kMod, "READ", e}.Errorf("%s", line);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, line, e));
  };
  auto rows = db->Query(q, args);
  if (!rows) return access_failed(rows.error());
  RunHistoryPage page;
  // The statement has no row limit. The page is cut here, by leaving the loop early.
  uint32_t remaining = pageSize;
  bool more = false;
  while (rows->Next()) {
    // One row beyond the page is stepped to but not read; it only proves that more runs follow. A
    // page size of 0 thus gives an empty page, which is the last one only if no run matches.
    if (remaining == 0) {
      more = true;
      break;
    }
    calmsg::DbRunHistory run;
    // The targets point into this run, so both are made anew for each row, and the run is moved
    // into the page only after its scan.
    RunTargets t(run);
    // The table's columns in order; stop source and the three later
    // columns are not part of a page.
    std::optional<std::string> stop;
    if (auto e = rows->Scan(&t.id, &t.inst, &t.tier, &t.start, &t.end, &t.upd, &run.Status, &run.ErrorDetails,
                            &run.TriggerSource, &stop, &t.fm, &t.ds, &t.fd, &t.dd)) {
      (void)rows->Close();  // read-only cursor
      clog::LogFields{kMod, "READ", e}.Errorf("Run history retrieval error, err: %s", e);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrDBAccessFailed, "Error retrieving information from run history", e));
    }
    page.runs.push_back(std::move(run));
    --remaining;
  }
  // After an early stop the rows were not used up, so the cursor's error is asked for only when
  // the loop reached the end.
  tazuerr::Err step = more ? nullptr : rows->Err();
  (void)rows->Close();  // read-only cursor
  if (step) return access_failed(step);
  page.lastPage = !more;
  return page;
}

// Both texts select the tier, the account, the bucket and the encryption in this order. The result
// is read by position, so the different alias of the first column has no effect.
std::string SqlDB::getTierInfoRunHistoryQuery(DatastoreType t) {
  // The pool's connections are on the store's database, so the MySQL text
  // names its tables without a database (the store may run on another
  // database than the default one).
  if (t == DatastoreMSSQL) {
    return "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS cloudaccountid, "
           "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM policy_runhistory "
           "INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id where policy_runhistory.id = ?";
  }
  return "SELECT policy_tiers.id AS tierid, policy_tiers.cloudaccountid AS cloudaccountid, policy_tiers.bucketname "
         "AS bucketname, policy_tiers.encryption AS encryption FROM policy_runhistory INNER JOIN policy_tiers ON "
         "policy_runhistory.cloudtierid = policy_tiers.id where policy_runhistory.id = ?";
}

tazuerr::Result<SqlDB::RunPlacement> SqlDB::GetSourceAndTargetDetails(calmsg::RunIDT runID) {
  RunPlacement p;
  // Encryption is stored as a number, so it is read into a byte first; any value other than 0
  // becomes true at the end.
  uint8_t enc = 0;
  auto tier = U(&p.tierID);
  auto acct = U(&p.cloudAccountID);
  auto e8 = U(&enc);
  tazuerr::Err e =
      db->QueryRow(getTierInfoRunHistoryQuery(dbType), sqldb::MakeArgs(runID)).Scan(&tier, &acct, &p.bucket, &e8);
  // The inner join gives no row for an unknown run ID, which is reported as ErrUnknownRunInfo and
  // not as a failed access.
  if (sqldb::IsNoRows(e)) {
    std::string line = gofmt::Sprintf("No rows found with runid: %d while querying for source and target", runID);
    clog::LogFields{kMod, "READ", nullptr}.Debugf("%s", line);
    return std::unexpected(tazuerr::New(tazuerr::ErrUnknownRunInfo, line));
  }
  if (e) {
    std::string line =
        gofmt::Sprintf("Error accessing run information for runid: %d while querying for source and target", runID);
    clog::LogFields{kMod, "READ", e}.Errorf("%s", line);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, line, e));
  }
  p.encryption = enc != 0;
  return p;
}

tazuerr::Result<bool> SqlDB::IsRunHistoryExistsForTierAndFilesMigrated(calmsg::TierIDT tierID) {
  uint64_t n = 0;
  auto cnt = U(&n);
  if (auto e = db->QueryRow("SELECT COUNT(cloudtierid) FROM  policy_runhistory where cloudtierid = ?",
                            sqldb::MakeArgs(tierID))
                   .Scan(&cnt)) {
    clog::LogFields{kMod, "READ", e}.Warnf("Unknown error occurred while querying runinfo for tier: %d", tierID);
    return std::unexpected(e);
  }
  // A tier without runs is answered here and saves the second query.
  if (n == 0) return false;
  auto rows = db->Query("SELECT filesmigrated FROM  policy_runhistory where cloudtierid = ?", sqldb::MakeArgs(tierID));
  if (!rows) {
    clog::LogFields{kMod, "READ", rows.error()}.Errorf("Query to get run history for cloud tier failed");
    return std::unexpected(tazuerr::New(
        tazuerr::ErrDBAccessFailed, "Error occurred during query DB for run history with cloud tier", rows.error()));
  }
  // True when any run of the tier migrated files: the rows come in no
  // defined order, so no single row may decide the answer.
  bool any = false;
  tazuerr::Err e;
  // Goes through all rows even after a hit. A failure further down is then returned as an error
  // and not hidden behind a true answer.
  while (!e && rows->Next()) {
    uint64_t fm = 0;
    auto t = U(&fm);
    e = rows->Scan(&t);
    if (!e && fm != 0) any = true;
  }
  if (!e) e = rows->Err();
  (void)rows->Close();  // read-only cursor
  if (e) {
    std::string line = "Error occurred during scan rows for runinfo with files migrated : " + std::to_string(tierID);
    clog::LogFields{kMod, "READ", e}.Errorf("%s", line);
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, line, e));
  }
  return any;
}

// Returns a list and an error side by side, not one or the other. If reading breaks off, the items
// read so far stay in the list, so callers must check err before they take the list as complete.
SqlDB::PartialList<calmsg::DbRunIDTierIDPair> SqlDB::GetCloudTiersListForAgentWithStatus(
    std::string_view agentName, const std::vector<std::string>& statuses) {
  clog::LogFields{kMod, "READ", nullptr}.Debugf("GetCloudTiersListForAgentWithStatus - init\n");
  PartialList<calmsg::DbRunIDTierIDPair> out;
  if (statuses.empty()) {
    // Without a status the condition would be incomplete SQL: refused here.
    tazuerr::Err e = tazuerr::Plain("no status to filter the latest runs by");
    clog::LogFields{kMod, "READ", e}.Errorf("%s", kListSendLine);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, kListSendMsg, e);
    return out;
  }
  // The column order must match the scan below: run, tier, status, agent.
  const std::string q =
      LatestRunQuery("policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, policy_runinfo_latest.status, "
                     "policy_tiers_view.agentname",
                     true, statuses.size());
  clog::LogFields{kMod, "READ", nullptr}.Debugf("%s: selectQuery: %s", "GetCloudTiersListForAgentWithStatus", q);
  // The agent name goes first and the statuses follow in list order, matching the placeholders of
  // LatestRunQuery.
  sqldb::Args args = sqldb::MakeArgs(agentName);
  for (const auto& s : statuses) args.push_back(sqldb::Value(s));
  auto rows = db->Query(q, args);
  if (!rows) {
    clog::LogFields{kMod, "READ", rows.error()}.Errorf("%s", kListSendLine);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, kListSendMsg, rows.error());
    return out;
  }
  tazuerr::Err e;
  while (!e && rows->Next()) {
    calmsg::DbRunIDTierIDPair p;
    // Status and agent are read only for the log line; the returned pair holds just the two IDs.
    std::string status, agent;
    auto run = U(&p.RunID);
    auto tier = U(&p.TierID);
    e = rows->Scan(&run, &tier, &status, &agent);
    // Leaves before the push, so that a half-read pair does not get into the list.
    if (e) break;
    clog::LogFields{kMod, "READ", nullptr}.Debugf("runID: %d, cloudTierID: %d, status: %s, agent name: %s\n", p.RunID,
                                                  p.TierID, status, agent);
    out.items.push_back(p);
  }
  if (!e) e = rows->Err();
  (void)rows->Close();  // read-only cursor
  if (e) {
    std::string line = gofmt::Sprintf("Error occurred during scan rows for tiers with agentName: %s and status: %v",
                                      agentName, statuses);
    clog::LogFields{kMod, "READ", e}.Errorf("%s", line);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, line, e);
    return out;
  }
  clog::LogFields{kMod, "READ", nullptr}.Debugf("GetCloudTiersListForAgentWithStatus - end\n");
  return out;
}

// Like GetCloudTiersListForAgentWithStatus but across all agents, so each item also carries the
// agent's name, the run's instance and its status. The same rule holds for a list with err set.
SqlDB::PartialList<calmsg::TierInfoWithLatestRunDetailT> SqlDB::GetCloudTiersListWithStatus(
    const std::vector<std::string>& statuses) {
  PartialList<calmsg::TierInfoWithLatestRunDetailT> out;
  if (statuses.empty()) {
    tazuerr::Err e = tazuerr::Plain("no status to filter the latest runs by");
    clog::LogFields{kMod, "READ", e}.Errorf("%s", kListSendLine);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, kListSendMsg, e);
    return out;
  }
  // With by_agent false the only placeholders are those of the statuses, and the arguments hold
  // nothing else. The columns are in the order of the scan below.
  const std::string q =
      LatestRunQuery("policy_runinfo_latest.cloudtierid, policy_tiers_view.agentname, policy_runinfo_latest.id, "
                     "policy_runinfo_latest.instance, policy_runinfo_latest.status",
                     false, statuses.size());
  clog::LogFields{kMod, "READ", nullptr}.Debugf("%s: selectQuery: %s", "GetCloudTiersListWithStatus", q);
  sqldb::Args args;
  for (const auto& s : statuses) args.push_back(sqldb::Value(s));
  auto rows = db->Query(q, args);
  if (!rows) {
    clog::LogFields{kMod, "READ", rows.error()}.Errorf("%s", kListSendLine);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, kListSendMsg, rows.error());
    return out;
  }
  tazuerr::Err e;
  while (!e && rows->Next()) {
    calmsg::TierInfoWithLatestRunDetailT t;
    // These adapters write into t, so t is moved into the list only after the scan and the log
    // line are done with it.
    auto tier = U(&t.TierID);
    auto run = U(&t.RunInfo.ID);
    auto inst = U(&t.RunInfo.Instance);
    e = rows->Scan(&tier, &t.AgentName, &run, &inst, &t.RunInfo.Status);
    if (e) break;
    clog::LogFields{kMod, "READ", nullptr}.Debugf("runID: %d, cloudTierID: %d, status: %s, agent name: %s\n",
                                                  t.RunInfo.ID, t.TierID, t.RunInfo.Status, t.AgentName);
    out.items.push_back(std::move(t));
  }
  // The loop also ends when stepping fails, so the cursor is asked for its error; otherwise a
  // broken read would look like a short list.
  if (!e) e = rows->Err();
  (void)rows->Close();  // read-only cursor
  // Sets the error and falls through to the common return, which keeps the items read before the
  // failure.
  if (e) {
    std::string line = gofmt::Sprintf("Error occurred during scan rows for tiers with status: %v", statuses);
    clog::LogFields{kMod, "READ", e}.Errorf("%s", line);
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, line, e);
  }
  return out;
}

}  // namespace tazusql
