// cjwt: the shared token component's tables. It holds a path-to-role
// permission table, the role-satisfaction table and the token signing method,
// all built on first use and read-only afterwards (safe from any thread).
// The request admission of cjwtclient builds its own table from the same
// shared rows, so a path both tables hold has one rule.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cjwt {

// A permission rule: the sub-path flag ("t" also governs the paths one
// segment below; every row here has "f"), then the required roles, any one
// of which admits.
using Rule = std::vector<std::string>;
// Hashes any text alike, so that a table is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Exact path (no trailing "/", no query) to its rule.
using PermissionTable = std::unordered_map<std::string, Rule, TextHash, std::equal_to<>>;
// Required role to the token roles that satisfy it.
using RoleTable = std::unordered_map<std::string, std::unordered_set<std::string>, TextHash, std::equal_to<>>;

// This component's permission table (223 rows). Lives for the process.
const PermissionTable& ApiPermissionRules();
// The four role rows: readadmin, executeadmin, rootadmin, server.
const RoleTable& RoleSatisfiers();
// The token signing method: "RS256".
const std::string& SigningMethod();

namespace detail {
// One table row: a path and its one required role, flag "f".
struct Row {
  const char* path;
  const char* role;
};
// The rows both permission tables hold.
const std::vector<Row>& SharedRows();
// The rows only this component's table holds.
const std::vector<Row>& ConfigRows();
// Adds rows to a table; a path present already keeps its rule.
void AddRows(PermissionTable& table, const std::vector<Row>& rows);
}  // namespace detail

}  // namespace cjwt
