/*
 * Decides whether the role in a token's claims may use a request path. The product's table is
 * merged once from the shared rows and the rows held here, and is only read afterwards. A check
 * first finds the rule that governs the path, then asks, for each role the rule names, whether the
 * claims' role satisfies it. Whatever finds no rule or no match is refused.
 */
#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include <algorithm>
#include <string>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace cjwtclient {
namespace {

// Rows only the admission table holds (the shared rows come from cjwt).
const std::vector<cjwt::detail::Row>& ClientRows() {
  static const std::vector<cjwt::detail::Row> rows = {
      {"/api/v1/data/delete_chunk", "executeadmin"},
      {"/api/v1/metadata/delete", "executeadmin"},
      {"/api/v1/mgmt/insights/allhotcold", "readadmin"},
  };
  return rows;
}

// The claims as Go's %v shows a decoded JSON object: "map[k:v ...]" with
// sorted keys, numbers as floats, arrays as "[a b]", null as "<nil>".
void GoText(const Claims& v, std::string& out) {
  // Appends to out and calls itself for nested values, so {"b":"x","a":[true,null]} becomes
  // "map[a:[true <nil>] b:x]".
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    out += "map[";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out.push_back(' ');
      out += keys[i];
      out.push_back(':');
      GoText(v.at(keys[i]), out);
    }
    out.push_back(']');
  } else if (v.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(' ');
      GoText(v[i], out);
    }
    out.push_back(']');
  } else if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_number()) {
    out += gofmt::FormatFloat(v.get<double>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else {
    out += "<nil>";
  }
}

}  // namespace

const cjwt::PermissionTable& ApiPermissionRules() {
  // Initialised by the first call, with other threads waiting until it is complete; later calls
  // need no lock.
  static const cjwt::PermissionTable table = [] {
    cjwt::PermissionTable t;
    cjwt::detail::AddRows(t, cjwt::detail::SharedRows());
    cjwt::detail::AddRows(t, ClientRows());
    // Re-initialising the store must not be open to anyone who reaches the
    // port: the product's services and administrators only.
    t.emplace("/api/v1/metadata/initdb", cjwt::Rule{"f", "server", "executeadmin"});
    return t;
  }();
  return table;
}

bool ValidateAuthorization(std::string_view url, const Claims& claims) {
  return detail::ValidateAuthorizationIn(ApiPermissionRules(), url, claims);
}

// In a rule, element 0 is a flag, "t" when the row also governs paths directly below it, and the
// roles follow from element 1.
bool detail::ValidateAuthorizationIn(const cjwt::PermissionTable& table, std::string_view url, const Claims& claims) {
  if (url.empty()) return false;
  std::string_view path = url;
  // back() needs the empty check above. One trailing slash is dropped, so "/a/b/" is looked up as
  // "/a/b".
  if (path.back() == '/') path.remove_suffix(1);
  const std::string_view cut = path.substr(0, path.find('?'));

  const clog::LogFields log{"AUTHVAL", "AUTHVAL", nullptr};
  // The query may carry a token: only the path before it is logged.
  if (clog::detail::Enabled(clog::kDebug)) {
    std::string text;
    GoText(claims, text);
    log.Debugf("The claims is %v, %v", cut, text);
  }

  // The path with its query is tried first, then without it, then its parent, one level up only:
  // "/a/b/c" may fall back to "/a/b" but not to "/a".
  const cjwt::Rule* rule = nullptr;
  if (auto it = table.find(path); it != table.end()) {
    rule = &it->second;
  } else if (auto it2 = table.find(cut); it2 != table.end()) {
    rule = &it2->second;
  } else {
    log.Debugf("val: %v", "[]");
    const size_t slash = cut.rfind('/');
    if (slash == std::string_view::npos) return false;
    auto parent = table.find(cut.substr(0, slash));
    if (parent == table.end()) {
      log.Debugf("Failed at api Perm");
      return false;
    }
    if (parent->second.empty() || parent->second[0] != "t") {
      log.Debugf("Failed at val");
      return false;
    }
    rule = &parent->second;
  }

  auto roles = claims.find("roles");
  if (!claims.is_object() || roles == claims.end()) {
    log.Debugf("Failed at api roles");
    return false;
  }
  const cjwt::RoleTable& satisfiers = cjwt::RoleSatisfiers();
  // One satisfied role is enough: for {"f", "server", "executeadmin"} the claim is tested against
  // "server", then "executeadmin". A role without an entry in the satisfiers grants nothing, and a
  // "roles" claim that is not a string is refused.
  for (size_t i = 1; i < rule->size(); ++i) {
    auto sat = satisfiers.find((*rule)[i]);
    if (sat == satisfiers.end()) continue;
    if (!roles->is_string()) return false;
    if (sat->second.contains(roles->get_ref<const std::string&>())) return true;
  }
  log.Debugf("Failed at end ");
  return false;
}

}  // namespace cjwtclient
