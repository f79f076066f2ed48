// The permission rows as the product defines them, written out once for the
// tests of both permission tables: every row is compared, path and roles.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/cjwt/cjwt.h"

namespace cjwttest {

// Rows sharing a required role and a path prefix: one row per last segment.
struct Group {
  // Becomes the second element of the rule that Expand builds; the first is the constant "f". The
  // pointers in a Group own nothing: in the tables below they refer to string literals, which live
  // as long as the program, so copying a Group is harmless.
  const char* role;
  // Ends with a slash, because Expand joins prefix and segment with nothing between them. Without
  // it "/api/v1/data" and "isdataalive" would give "/api/v1/dataisdataalive", and ExpectSameRows
  // would report that path as missing and the real one as unexpected.
  const char* prefix;
  // A segment may recur under another prefix: "delete_chunk" stands under "/api/v1/objects/" for
  // server and under "/api/v1/data/" for executeadmin, which makes two separate rows.
  std::vector<const char*> segments;
};

// The 194 rows of the request admission's table (flag "f", one role each).
inline const std::vector<Group>& AdmissionRows() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A prefix may come back under another role: "/api/v1/collector/" has one group for each
  // of the four roles. Only the joined path has to be unique, which Expand checks. Adding or
  // removing a row here also upsets the totals written out in tables_test.cpp, which must change
  // with it.
  static const std::vector<Group> rows = {
      {"server", "/api/v1/auth/srv/", {"refauthtkn", "refreftkn"}},
      {"server",
       "/api/v1/objects/",
       {"download_chunk", "upload_chunk", "delete_chunk", "delete_chunk_immediate", "detaileddata", "get_metadata",
        "put_metadata", "get_chunkinfo", "delete"}},
      {"server", "/api/v1/objects/upload_chunk/", {"commit", "commit_db", "commit_es"}},
      {"server", "/api/v1/collector/", {"detaileddata", "updatestatus", "volstatus", "volumesummary"}},
      {"server",
       "/api/v2/collector/",
       {"detaileddata", "scnregsiter", "setepoch", "removeepoch", "updatescannerrun", "updatestatus", "volstatus",
        "skipvolume", "volumesummary"}},
      {"server", "/api/v1/metadata/", {"updatemetadatamox", "getfilepath"}},
      {"server", "/api/v1/policy/jobs/", {"agent_update_job_status", "agent_update_mox_migration_status"}},
      {"server", "/api/v1/policy/moxtiers/", {"agent_update_mox_tier"}},
      {"server", "/api/v1/policy/ttl/", {"update_ttl_info"}},
      {"server", "/api/v1/policy/agents/", {"register", "get_by_name"}},
      {"server", "/api/v1/policy/recall/", {"rate_limit_report"}},
      {"server", "/api/v1/policy/config/", {"get_params"}},
      {"server", "/api/v1/dashboard/", {"register"}},
      {"readadmin",
       "/api/v1/auth/user/",
       {"refauthtkn", "refreftkn", "invalreftkn", "getobjectdn", "getldapconfig", "isauthalive"}},
      {"readadmin", "/api/v1/config/user/", {"getagtgconfig", "getallagtspecconfig", "getvondraconfig"}},
      {"readadmin", "/api/v1/data/", {"isdataalive"}},
      {"readadmin",
       "/api/v1/collector/",
       {"getallagentscantatus", "getscannerrunstatus", "getallscncfg", "getdefscncfg", "getagtscncfg"}},
      {"readadmin", "/api/v2/collector/", {"isalive"}},
      {"readadmin", "/api/v1/metadata/", {"ismetadataalive"}},
      {"readadmin",
       "/api/v1/mgmt/",
       {"getacloudaccount",
        "getallcloudaccounts",
        "getatier",
        "getalltiers",
        "getatierstatus",
        "getalltierstatus",
        "getagent",
        "getallgents",
        "getservervolumes",
        "getcontextvolumes",
        "getapolicy",
        "getallpolicies",
        "getajob",
        "getalljobs",
        "getajobhistory",
        "getalljobhistories",
        "login",
        "logout",
        "refreshauthtoken",
        "refreshrefreshtoken",
        "getarole",
        "getallroles",
        "getacollection",
        "getallcollections",
        "getacollectiontier",
        "getallcollectiontiers",
        "getldapconfig",
        "getencryptconfig",
        "getsettings",
        "getorvexloglevel",
        "getorvexconfig",
        "getagentloglevel",
        "getagentport",
        "graphdata",
        "isauthalive",
        "isdataalive",
        "ispolicyalive",
        "ismetadataalive",
        "iscollectoralive",
        "isaggregatoralive",
        "isrepcollectoralive",
        "isrepaggregatoralive"}},
      {"readadmin", "/api/v1/mgmt/stats/", {"hotcold"}},
      {"readadmin", "/api/v1/mgmt/info/", {"volumes", "volumeshistory", "colduserdata"}},
      {"readadmin", "/api/v1/mgmt/insights/", {"allhotcold"}},
      {"readadmin", "/api/v1/mgmt/summary/", {"requests"}},
      {"readadmin", "/api/v1/mgmt/reporting/", {"stat"}},
      {"readadmin", "/api/v1/mgmt/pertier/", {"moreinfo", "runid"}},
      {"readadmin", "/api/v1/policy/policies/", {"get_details", "get_list"}},
      {"readadmin", "/api/v1/policy/encrypt/", {"get_encryptconfig"}},
      {"readadmin", "/api/v1/policy/cloudaccounts/", {"get_details", "get_list"}},
      {"readadmin",
       "/api/v1/policy/tiers/",
       {"get_details", "get_list", "get_mox_list", "get_cloud_list", "get_list_latest_run", "mox_to_orvexmigration"}},
      {"readadmin", "/api/v1/policy/agents/", {"get_list", "get_volume_list"}},
      {"readadmin", "/api/v1/policy/runs/", {"get_list", "get_details", "update_migration_stats"}},
      {"readadmin", "/api/v1/policy/", {"ispolicyalive"}},
      {"readadmin", "/report/", {"isaggregatoralive"}},
      {"readadmin",
       "/api/v1/dashboard/",
       {"getallagents", "runhealth", "getagentcount", "listagent", "getagtdashboardspecconfig",
        "getalldashboardspecconfig", "getdefaultdashboardspecconfig"}},
      {"executeadmin", "/api/v1/data/", {"delete_chunk"}},
      {"executeadmin", "/api/v1/collector/", {"scnrstart", "scnrstop"}},
      {"executeadmin", "/api/v1/metadata/", {"delete", "forcedelete"}},
      {"executeadmin",
       "/api/v1/mgmt/",
       {"createcloudaccount",
        "updatecloudaccount",
        "createtier",
        "deletetier",
        "updatetier",
        "createagent",
        "deleteagent",
        "createpolicy",
        "deletepolicy",
        "updatepolicy",
        "runjob",
        "updatejob",
        "createcollection",
        "deletecollection",
        "updatecollection",
        "updatecollectionpolicy",
        "createacollectiontier",
        "setldapconfig",
        "setencryptconfig",
        "setsettings",
        "setorvexloglevel",
        "updateorvexconfig",
        "setagentloglevel",
        "setagentport"}},
      {"executeadmin", "/api/v1/policy/policies/", {"add", "delete", "modify"}},
      {"executeadmin", "/api/v1/policy/cloudaccounts/", {"add", "delete", "modify"}},
      {"executeadmin", "/api/v1/policy/tiers/", {"add", "delete", "modify", "trigger_job", "assign_recall"}},
      {"executeadmin", "/api/v1/policy/jobs/", {"mgmt_update_job_status"}},
      {"executeadmin",
       "/api/v1/dashboard/",
       {"setagtdashboardspecconfig", "delagtdashboardspecconfig", "setdefaultdashboardspecconfig"}},
      {"rootadmin",
       "/api/v1/auth/user/",
       {"addrole", "deleterole", "listroles", "updaterole", "setldapconfig", "isproxyconfigured"}},
      {"rootadmin",
       "/api/v1/config/user/",
       {"setagtgconfig", "getagtspecconfig", "setagtspecconfig", "delagtspecconfig", "setvondraconfig"}},
      {"rootadmin", "/api/v1/collector/", {"setdefscncfg", "setagtscncfg", "delagtscncfg"}},
      {"rootadmin", "/api/v1/mgmt/", {"deletecloudaccount", "createrole", "deleterole", "updaterole"}},
      {"rootadmin", "/api/v1/policy/encrypt/", {"set_encryptconfig"}},
  };
  return rows;
}

// The 32 rows that only the shared component's table has: "/api/v1/config/"
// followed by one of these, each requiring "executeadmin".
inline const std::vector<const char*>& ConfigOnlySegments() {
  // Bare segments without a Group, so the caller supplies the prefix and the role.
  // "setvondraconfig" is also in AdmissionRows, but under "/api/v1/config/user/" and for
  // rootadmin; the paths differ, so both rows stand. A segment listed twice here is caught by the
  // caller's emplace, not by Expand.
  static const std::vector<const char*> segs = {"configdependency",
                                                "validatecerts",
                                                "validatedependency",
                                                "configureorvex",
                                                "loaddockerimages",
                                                "startorvexservices",
                                                "getlocalip",
                                                "getorvexconfiguration",
                                                "createchaincerts",
                                                "createservercerts",
                                                "restartservice",
                                                "enabledisableservice",
                                                "checkservicestatus",
                                                "orvexconfigstatus",
                                                "orvexdetailedconfigstatus",
                                                "orvexconfigupdate",
                                                "initializekeysanddb",
                                                "getservercertsfromorvex",
                                                "updatescaleconfig",
                                                "setvondraconfig",
                                                "runactivatescript",
                                                "runactivatehascript",
                                                "healthcheck",
                                                "autofix",
                                                "ldapattribute",
                                                "updatedbcreds",
                                                "updatedbconnparam",
                                                "checkinfranodes",
                                                "ips",
                                                "updateprefixpath",
                                                "doespathexist",
                                                "updateprefixpathinzk"};
  return segs;
}

using Expected = std::map<std::string, cjwt::Rule>;

// The groups as path -> rule; a path listed twice fails the test.
inline Expected Expand(const std::vector<Group>& groups) {
  // The map holds its own strings and is returned by value, so a caller can erase and add rows
  // without touching the static lists. Being ordered, it also makes ExpectSameRows report missing
  // rows in path order.
  Expected out;
  for (const Group& g : groups) {
    for (const char* seg : g.segments) {
      // For example "/api/v1/policy/ttl/" and "update_ttl_info" give
      // "/api/v1/policy/ttl/update_ttl_info". The prefix is turned into a std::string first
      // because two character pointers cannot be added.
      const std::string path = std::string(g.prefix) + seg;
      // emplace leaves an existing entry alone and returns false in `second`, so a path listed
      // twice keeps the role of its first group and the test fails. EXPECT rather than ASSERT lets
      // the loop go on and name each further duplicate; ASSERT would not compile here anyway,
      // since it returns without a value.
      EXPECT_TRUE(out.emplace(path, cjwt::Rule{"f", g.role}).second) << "listed twice: " << path;
    }
  }
  return out;
}

// Every expected row is in the table with its rule, and the table holds no
// other row.
inline void ExpectSameRows(const Expected& want, const cjwt::PermissionTable& got) {
  // First direction: expected rows that the table lacks or holds with another rule. The failures
  // are non-fatal, so a single run names each differing row instead of stopping at the first.
  for (const auto& [path, rule] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing row " << path;
    } else {
      // Compares the whole rule, not just the role: a row with the right role but something other
      // than "f" before it fails too.
      EXPECT_EQ(it->second, rule) << path;
    }
  }
  // Second direction: the loop above looks up only expected paths, so a row the table holds beyond
  // them would go unnoticed without this one.
  for (const auto& [path, rule] : got) {
    EXPECT_TRUE(want.contains(path)) << "unexpected row " << path;
  }
  // Both loops go by path, so a table that held one path twice could satisfy them; its size would
  // still give it away.
  EXPECT_EQ(got.size(), want.size());
}

}  // namespace cjwttest
