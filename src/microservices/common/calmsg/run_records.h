// Records of the tier views and the run history journal of the SQL store:
// one tier with its names, one tier with its latest run, one run, and the
// latest-run list entries. Plain values returned by copy; no JSON keys.
// Included by calmsg.h; include that instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "shared/gofmt/gofmt.h"

namespace calmsg {

// Ids of a tier and of a run, as in calmsg.h (an alias may be repeated).
using TierIDT = uint32_t;
using RunIDT = uint64_t;

// Times of the records, in microseconds (what both servers keep), so that the
// range reaches back to year 1. kZeroTime, January 1 of year 1 00:00:00 UTC,
// is the empty value of every time field and no real instant: a NULL column
// (or a stored 0001-01-01 00:00:00) reads as it, and the store writes it as
// NULL or as that date, never as a real time.
using RecordTime = std::chrono::sys_time<std::chrono::microseconds>;
inline constexpr RecordTime kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr bool IsZeroTime(RecordTime t) { return t == kZeroTime; }

// One row of policy_tiers_view: a tier with the names of its agent, cloud
// account (TargetName) and policy.
struct DbTierView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string TargetName;  // the cloud account's name
  std::string BucketName;
  std::string Region;
  uint8_t Encryption = 0;
  uint8_t Active = 0;
  std::string PolicyName;
  uint8_t IsRecall = 0;
  std::string Schedule;
  std::string ShadowVol;  // empty: cloud tier; else mox tier
  friend bool operator==(const DbTierView&, const DbTierView&) = default;
};

// One tier with its latest run (the run of the tier with the highest id).
struct DbTierStatusView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string ShadowVolume;  // not filled by the status list
  uint8_t Active = 0;
  RecordTime NextRun = kZeroTime;
  RecordTime NextStopRun = kZeroTime;
  RunIDT LastRunID = 0;               // 0: the tier has no run
  std::string LastRunStatus;          // "Yet to Start" when no run
  std::string LastErrorDetails;       // "None" when no run or NULL details
  RecordTime StartTime = kZeroTime;
  RecordTime EndTime = kZeroTime;
  RecordTime LastUpdateTime = kZeroTime;
  uint64_t FilesMigrated = 0;
  uint64_t DataSize = 0;
  uint64_t FilesDeleted = 0;
  uint64_t DataSizeDeleted = 0;
  uint64_t EstimatedSpace = 0;
  uint8_t EstimateForRecall = 0;
  friend bool operator==(const DbTierStatusView&, const DbTierStatusView&) = default;
};

// One tier that has an epoch, with its agent.
struct PingEpochsDBResp {
  std::string AgentID;
  std::string AgentName;
  std::string AgentHost;
  std::string VolumeName;  // the tier's shadow volume
  std::string Epoch;
  friend bool operator==(const PingEpochsDBResp&, const PingEpochsDBResp&) = default;
};

// One run: one row of policy_runhistory.
struct DbRunHistory {
  RunIDT ID = 0;
  uint32_t Instance = 0;
  TierIDT ClTierID = 0;
  RecordTime StartTime = kZeroTime;
  RecordTime EndTime = kZeroTime;  // kZeroTime while the run has no end
  std::string Status;
  std::string ErrorDetails;
  std::string TriggerSource;
  std::string StopSource;
  uint64_t FilesMigrated = 0;
  uint64_t DataSize = 0;
  uint64_t FilesDeleted = 0;
  uint64_t DataSizeDeleted = 0;
  RecordTime LastUpdateTime = kZeroTime;
  uint64_t EstimatedSpace = 0;
  uint8_t EstimateForRecall = 0;  // non-zero: an estimate-for-recall run
  uint32_t PolicyID = 0;
  friend bool operator==(const DbRunHistory&, const DbRunHistory&) = default;
};

// The latest run of a tier inside TierInfoWithLatestRunDetailT.
struct LatestRunInfoT {
  RunIDT ID = 0;
  uint32_t Instance = 0;
  std::string Status;
  friend bool operator==(const LatestRunInfoT&, const LatestRunInfoT&) = default;
};

struct TierInfoWithLatestRunDetailT {
  uint32_t TierID = 0;
  std::string AgentName;
  LatestRunInfoT RunInfo;
  friend bool operator==(const TierInfoWithLatestRunDetailT&, const TierInfoWithLatestRunDetailT&) = default;
};

// The latest run of a tier, reduced to its two ids.
struct DbRunIDTierIDPair {
  RunIDT RunID = 0;
  uint32_t TierID = 0;
  friend bool operator==(const DbRunIDTierIDPair&, const DbRunIDTierIDPair&) = default;
};

// Partial update of one run: each value is written only when its flag is
// set. Deltas are added to the stored counters; the rest replace them.
struct ModifyRunInfoRequestT {
  bool InstanceChangeRequired = false;
  uint32_t InstanceDelta = 0;
  bool EndTimeChangeRequired = false;
  RecordTime EndTime = kZeroTime;
  bool LastUpdatedTimeChangeRequired = false;
  RecordTime LastUpdatedTime = kZeroTime;
  bool StatusChangeRequired = false;
  std::string Status;
  bool ErrorDetailsChangeRequired = false;
  std::string ErrorDetails;
  bool MigratedFileCountChangeRequired = false;
  uint64_t MigratedFileCountDelta = 0;
  bool MigratedDataSizeChangeRequired = false;
  uint64_t DataSizeDelta = 0;
  bool DeletedFileCountChangeRequired = false;
  uint64_t DeletedFileCountDelta = 0;
  bool DeletedDataSizeChangeRequired = false;
  uint64_t DeletedDataSizeDelta = 0;
  bool StopSourceChangeRequired = false;
  std::string StopSource;
  uint64_t EstimatedSpace = 0;
  bool EstimatedSpaceChangeRequired = false;
  uint8_t EstimateForRecall = 0;
  bool EstimateForRecallChangeRequired = false;
};

// %v of a tier view for log lines: its field values in order, "{1 agent ...}".
inline void GoFormat(std::string& out, const DbTierView& v, bool plus) {
  const char* names[] = {"ID",         "AgentName", "PrimaryVolume", "SecondaryVolume", "TargetName",
                         "BucketName", "Region",    "Encryption",    "Active",          "PolicyName",
                         "IsRecall",   "Schedule",  "ShadowVol"};
  const gofmt::Arg args[] = {v.ID,         v.AgentName, v.PrimaryVolume, v.SecondaryVolume, v.TargetName,
                             v.BucketName, v.Region,    v.Encryption,    v.Active,          v.PolicyName,
                             v.IsRecall,   v.Schedule,  v.ShadowVol};
  out.push_back('{');
  for (size_t i = 0; i < std::size(args); ++i) {
    if (i) out.push_back(' ');
    if (plus) {
      out += names[i];
      out.push_back(':');
    }
    args[i].Append(out, 'v', plus);
  }
  out.push_back('}');
}

}  // namespace calmsg
