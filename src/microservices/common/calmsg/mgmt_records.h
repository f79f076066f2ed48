// Records of the management tables of the SQL store: cloud accounts, agents,
// policies and tiers, with the partial-change requests of their updates.
// Plain values returned by copy; no JSON keys. Included by calmsg.h; include
// that instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "shared/gofmt/gofmt.h"

namespace calmsg {

// Ids of a tier, a cloud account and a policy (an alias may be repeated).
using TierIDT = uint32_t;
using CloudAccountIDT = uint32_t;
using PolicyIDT = uint32_t;

// One row of policy_cloudaccounts. SecKey holds raw bytes (zero bytes
// included); the store neither encrypts nor encodes it and never logs it.
struct DbCloudAccount {
  CloudAccountIDT ID = 0;
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string SecKeyID;
  std::string SecKey;
  friend bool operator==(const DbCloudAccount&, const DbCloudAccount&) = default;
};

// The values of a new cloud account.
struct AddCloudAccountRequest {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string SecKeyID;
  std::string SecKey;
};

struct AddCloudAccountResponse {
  CloudAccountIDT ID = 0;
};

// A partial change of a cloud account: a value is written only when the flag
// in front of it is set.
struct ModifyCloudAccountRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool TypeChangeRequired = false;
  std::string Type;
  bool URIChangeRequired = false;
  std::string URI;
  bool RegionChangeRequired = false;
  std::string Region;
  bool SecKeyIDChangeRequired = false;
  std::string SecKeyID;
  bool SecKeyChangeRequired = false;
  std::string SecKey;
};

// One row of policy_agents. The capabilities are stored joined by ",".
struct DbAgent {
  std::string AgentID;
  std::string AgentName;
  bool AgentIsCls = false;
  std::string AgentHost;
  std::string AgentFdn;
  std::vector<std::string> AgentCapabilities;
  friend bool operator==(const DbAgent&, const DbAgent&) = default;
};

// One row of policy_policies. Status: 1 active, 3 deleted, 0 the built-in
// master all-files policy. MasterID 0: no master.
struct DbPolicy {
  PolicyIDT PolicyID = 0;
  std::string PolicyName;
  std::string PolicyDesc;
  uint16_t Version = 0;
  std::string PolicyRules;
  PolicyIDT MasterID = 0;
  uint8_t Status = 0;
  friend bool operator==(const DbPolicy&, const DbPolicy&) = default;
};

// A partial change of a policy. Version is never written by an update.
struct ModifyPolicyRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool DescriptionChangeRequired = false;
  std::string Description;
  bool RulesChangeRequired = false;
  uint16_t Version = 0;
  std::string Rules;
  bool StatusChageRequired = false;
  uint8_t Status = 0;
};

// One row of policy_tiers. Times are instants (bound and stored as UTC);
// kZeroTime stands for an absent time.
struct DbTier {
  TierIDT ID = 0;
  std::string AgentID;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  CloudAccountIDT CloudAccountID = 0;
  std::string BucketName;
  std::string Region;
  uint8_t Encryption = 0;
  uint8_t Active = 0;
  PolicyIDT PolicyID = 0;
  uint8_t IsRecall = 0;
  std::string Schedule;
  RecordTime NextRun = kZeroTime;
  RecordTime NextStopRun = kZeroTime;
  std::string ShadowVolume;  // empty: cloud tier; else mox tier
  std::string Epoch;
  friend bool operator==(const DbTier&, const DbTier&) = default;
};

// A partial change of a tier: each value is followed by its flag. The agent
// id and primary volume of a tier never change.
struct ModifyTierRequestT {
  std::string SecondaryVolume;
  bool SecondaryVolumeChangeRequired = false;
  CloudAccountIDT CloudAccountID = 0;
  bool CloudAccountChangeRequired = false;
  std::string BucketName;
  bool BucketNameChangeRequired = false;
  std::string Region;
  bool RegionNameChangeRequired = false;
  uint8_t Encryption = 0;
  bool EncryptionChangeRequired = false;
  uint8_t Active = 0;
  bool ActiveChangeRequired = false;
  PolicyIDT PolicyID = 0;
  bool PolicyChangeRequired = false;
  uint8_t IsRecall = 0;
  bool IsRecallChangeRequired = false;
  std::string Schedule;
  bool ScheduleChangeRequired = false;
  RecordTime NextRun = kZeroTime;
  bool NextRunChangeRequired = false;
  RecordTime NextStopRun = kZeroTime;
  bool NextStopRunChangeRequired = false;
  std::string ShadowVolume;
  bool ShadowVolumeChangeRequired = false;
  std::string Epoch;
  bool EpochChangeRequired = false;
};

// The default text of an instant in the process's local time zone (or in
// UTC): "2006-01-02 15:04:05.999999999 -0700 MST" (the fraction without
// trailing zeros, left out when zero).
// The zero time is written in UTC whatever the zone asked for.
inline std::string TimeText(RecordTime t, bool utc) {
  using namespace std::chrono;
  if (IsZeroTime(t)) return "0001-01-01 00:00:00 +0000 UTC";
  const auto secs = floor<seconds>(t);
  const int64_t ns = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char head[64];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = head;
  if (ns != 0) {
    std::string frac = std::to_string(ns);
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}
inline std::string LocalTimeText(RecordTime t) { return TimeText(t, false); }
inline std::string UTCTimeText(RecordTime t) { return TimeText(t, true); }

// %v of the tier change request: its field values in field order.
inline void GoFormat(std::string& out, const ModifyTierRequestT& r, bool plus) {
  auto field = [&](const char* name, const gofmt::Arg& v, bool first = false) {
    if (!first) out.push_back(' ');
    if (plus) {
      out += name;
      out.push_back(':');
    }
    v.Append(out, 'v', plus);
  };
  const std::string next = LocalTimeText(r.NextRun), stop = LocalTimeText(r.NextStopRun);
  out.push_back('{');
  field("SecondaryVolume", r.SecondaryVolume, true);
  field("SecondaryVolumeChangeRequired", r.SecondaryVolumeChangeRequired);
  field("CloudAccountID", r.CloudAccountID);
  field("CloudAccountChangeRequired", r.CloudAccountChangeRequired);
  field("BucketName", r.BucketName);
  field("BucketNameChangeRequired", r.BucketNameChangeRequired);
  field("Region", r.Region);
  field("RegionNameChangeRequired", r.RegionNameChangeRequired);
  field("Encryption", r.Encryption);
  field("EncryptionChangeRequired", r.EncryptionChangeRequired);
  field("Active", r.Active);
  field("ActiveChangeRequired", r.ActiveChangeRequired);
  field("PolicyID", r.PolicyID);
  field("PolicyChangeRequired", r.PolicyChangeRequired);
  field("IsRecall", r.IsRecall);
  field("IsRecallChangeRequired", r.IsRecallChangeRequired);
  field("Schedule", r.Schedule);
  field("ScheduleChangeRequired", r.ScheduleChangeRequired);
  field("NextRun", next);
  field("NextRunChangeRequired", r.NextRunChangeRequired);
  field("NextStopRun", stop);
  field("NextStopRunChangeRequired", r.NextStopRunChangeRequired);
  field("ShadowVolume", r.ShadowVolume);
  field("ShadowVolumeChangeRequired", r.ShadowVolumeChangeRequired);
  field("Epoch", r.Epoch);
  field("EpochChangeRequired", r.EpochChangeRequired);
  out.push_back('}');
}

}  // namespace calmsg
