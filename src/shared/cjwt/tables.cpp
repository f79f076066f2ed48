/*
 * Builds the permission and role tables on first call, as function statics that are initialised
 * once even when threads race.
 */
#include "shared/cjwt/cjwt.h"

namespace cjwt {

namespace detail {
void AddRows(PermissionTable& table, const std::vector<Row>& rows) {
  for (const Row& r : rows) table.emplace(r.path, Rule{"f", r.role});
}
}  // namespace detail

const std::string& SigningMethod() {
  static const std::string method = "RS256";
  return method;
}

const PermissionTable& ApiPermissionRules() {
  static const PermissionTable table = [] {
    PermissionTable t;
    // Shared rows go in first: emplace keeps an existing path, so a shared rule wins over a config
    // row.
    detail::AddRows(t, detail::SharedRows());
    detail::AddRows(t, detail::ConfigRows());
    return t;
  }();
  return table;
}

const RoleTable& RoleSatisfiers() {
  static const RoleTable table = {
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  };
  return table;
}

}  // namespace cjwt
