// The agents journal: policy_agents, one row per agent registered with the
// product. Capabilities are stored as one text, joined by ",".
#include "microservices/common/db/tazusql/internal/management.h"
#include "microservices/common/db/tazusql/internal/mgmt_ops.h"
#include "microservices/common/db/tazusql/tazusql.h"
#include "shared/clog/clog.h"
#include "shared/gofmt/gofmt.h"

namespace tazusql {
namespace {

using calmsg::DbAgent;

// ScanAgent reads by position, so this column order must stay the same here, in kByName and in
// kList, and must match its Scan call.
constexpr char kByID[] = "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE id = ?";
constexpr char kByName[] = "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE name = ?";
constexpr char kSetHost[] = "UPDATE policy_agents SET host=? WHERE name=?";
constexpr char kSetCapabilities[] = "UPDATE policy_agents SET capabilities=? WHERE name=?";
constexpr char kList[] = "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents";
// TRUNCATE is more than a fast DELETE: it fires no delete triggers, and both database families
// refuse it while another table's foreign key refers to this one.
constexpr char kTruncate[] = "TRUNCATE TABLE policy_agents";

clog::LogFields Log(const char* op, tazuerr::Err status = nullptr) { return detail::MgmtLog(op, std::move(status)); }

// Nothing is escaped: {"a", "b"} becomes "a,b", and a capability "a,b" would give the same text.
// AddToAgentsListJournal therefore rejects commas before it calls this.
std::string Join(const std::vector<std::string>& caps) {
  std::string out;
  for (size_t i = 0; i < caps.size(); ++i) {
    if (i) out += ',';
    out += caps[i];
  }
  return out;
}

// The stored text back into the list; the empty text is the empty list (so
// that an agent without capabilities reads back as one).
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". The last piece
  // has no comma after it, so the loop ends only once that piece has been added.
  while (true) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The cluster flag: 0 or 1; NULL or any other number (only other writers
// store one) makes the row unreadable.
struct ClusterFlag {
  bool value = false;
  tazuerr::Err Scan(const sqldb::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return tazuerr::Plain("sql: iscluster is NULL");
    // Starts outside the accepted range, so a value of a type not listed below, such as a
    // floating-point number, is refused instead of being taken for 0. An unsigned value too large
    // for int64_t turns negative in the cast and is refused as well.
    int64_t n = -1;
    if (auto* i = std::get_if<int64_t>(&v)) n = *i;
    else if (auto* u = std::get_if<uint64_t>(&v)) n = static_cast<int64_t>(*u);
    else if (auto* b = std::get_if<bool>(&v)) n = *b ? 1 : 0;
    else if (auto* s = std::get_if<std::string>(&v)) n = (*s == "0") ? 0 : (*s == "1") ? 1 : -1;
    else if (auto* y = std::get_if<sqldb::Bytes>(&v)) n = (y->data == "0") ? 0 : (y->data == "1") ? 1 : -1;
    if (n != 0 && n != 1) return tazuerr::Plain("sql: iscluster holds neither 0 nor 1");
    value = n == 1;
    return nullptr;
  }
};

// Works on a single Row and on the current row of a Rows alike. The agent is filled in even when
// the scan fails, so the caller must look at the error before using it.
template <class R>
tazuerr::Err ScanAgent(R& r, DbAgent& a) {
  ClusterFlag cls;
  std::string caps;
  tazuerr::Err e = r.Scan(&a.AgentID, &a.AgentName, &cls, &a.AgentHost, &a.AgentFdn, &caps);
  a.AgentIsCls = cls.value;
  a.AgentCapabilities = Split(caps);
  return e;
}

tazuerr::Result<DbAgent> Find(SqlDB& s, bool byID, std::string_view key) {
  DbAgent a;
  sqldb::Row row = s.db->QueryRow(byID ? kByID : kByName, sqldb::MakeArgs(key));
  if (auto e = ScanAgent(row, a)) {
    // An absent agent and a failed query get different codes. DeleteFromAgentsListJournal depends
    // on this to tell an unknown id from a database fault.
    if (sqldb::IsNoRows(e)) {
      std::string text =
          gofmt::Sprintf(byID ? "No rows found with agentID: %s" : "No rows found with agent name: %s", key);
      Log("READ").Debugf("%s", text);
      return std::unexpected(
          tazuerr::New(tazuerr::ErrUnknownAgent, "Queried agent not found in TAZU", tazuerr::Plain(text)));
    }
    Log("READ", e).Debugf("%s", gofmt::Sprintf(byID ? "Error occurred querying DB with agentID: %s"
                                                    : "Error occurred querying DB with agent name: %s",
                                               key));
    return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during query DB", e));
  }
  if (byID) {
    Log("READ").Debugf(
        "%s", gofmt::Sprintf("Retrieved details for agentID = %s(%s), name: \"%s\"", key, a.AgentID, a.AgentName));
  } else {
    Log("READ").Debugf(
        "%s", gofmt::Sprintf("Retrieved details for agent name = \"%s\"(\"%s\"), ID: %s", key, a.AgentName, a.AgentID));
  }
  return a;
}

}  // namespace

// Tries the insert first and looks the name up only if that fails. This way a new agent costs one
// statement, and the unique constraint, not an earlier read, decides between two registrations of
// the same name at once.
tazuerr::Result<DbAgent> SqlDB::AddToAgentsListJournal(const DbAgent& agent) {
  for (const auto& c : agent.AgentCapabilities) {
    if (c.find(',') != std::string::npos) {
      return std::unexpected(
          tazuerr::New(tazuerr::ErrInvalidInput,
                       gofmt::Sprintf("Agent capability %q holds a comma, Agent: \"%s\"", c, agent.AgentName)));
    }
  }
  const std::string caps = Join(agent.AgentCapabilities);
  auto ins = agentInsertStmt.Exec(sqldb::MakeArgs(agent.AgentID, agent.AgentName, int64_t{agent.AgentIsCls ? 1 : 0},
                                                  agent.AgentHost, agent.AgentFdn, caps));
  DbAgent result = agent;
  if (!ins) {
    // Reached on any insert failure, not just a duplicate name. If a new name comes with an id
    // already in use, the lookup finds nothing and the caller gets the insert's error, which is
    // the real cause, and not the lookup's.
    auto found = FindByAgentNameInAgentsListJournal(agent.AgentName);
    if (!found) {
      std::string text = gofmt::Sprintf("Error adding to agents table, Agent: \"%s\"", agent.AgentName);
      Log("CREATE", ins.error()).Errorf("%s", text);
      return std::unexpected(tazuerr::New(tazuerr::ErrDBAccessFailed, text, ins.error()));
    }
    // A registration of a known name: bring its host and capabilities up to
    // date and answer with the stored identity (id, cluster flag, fdn).
    if (found->AgentHost != agent.AgentHost) {
      if (auto e = UpdateAgentHostInfoInListJournal(agent.AgentName, agent.AgentHost)) {
        Log("CREATE", e).Error(e);
        return std::unexpected(e);
      }
    }
    // Compares the joined texts, so order counts: stored "a,b" against a new "b,a" causes an
    // update. Equal texts skip the write.
    if (Join(found->AgentCapabilities) != caps) {
      if (auto e = UpdateAgentCapabilitiesInListJournal(agent.AgentName, caps)) {
        Log("CREATE", e).Error(e);
        return std::unexpected(e);
      }
    }
    // The id given out can differ from the one passed in. If "node" is stored with id X and
    // registers again with id Y, the answer carries X, and later calls by id must use X.
    result = *found;
    result.AgentHost = agent.AgentHost;
    result.AgentCapabilities = agent.AgentCapabilities;
  }
  Log("CREATE").Debugf("%s",
                       gofmt::Sprintf("Successfully added new agent to agents table, Agent: \"%s\"", agent.AgentName));
  return result;
}

tazuerr::Result<DbAgent> SqlDB::FindByAgentIDInAgentsListJournal(std::string_view id) { return Find(*this, true, id); }

tazuerr::Result<DbAgent> SqlDB::FindByAgentNameInAgentsListJournal(std::string_view name) {
  return Find(*this, false, name);
}

// Success means that the statement ran, not that a row changed: the affected count is not looked
// at, so an unknown name also returns nullptr.
tazuerr::Err SqlDB::UpdateAgentHostInfoInListJournal(std::string_view name, std::string_view host) {
  if (auto r = db->Exec(kSetHost, sqldb::MakeArgs(host, name)); !r) {
    Log("MODIFY", r.error())
        .Debugf("%s", gofmt::Sprintf("Error occurred updating DB with hostname %s for agent %s: err %s", host, name,
                                     r.error()));
    return tazuerr::New(tazuerr::ErrDBUpdateFailed, "Error occurred during updating DB", r.error());
  }
  return nullptr;
}

// Takes the text already joined by commas and stores it as it is; the check for commas inside one
// capability is done by AddToAgentsListJournal, not here. As with the host update, an unknown name
// is no error.
tazuerr::Err SqlDB::UpdateAgentCapabilitiesInListJournal(std::string_view name, std::string_view capabilities) {
  if (auto r = db->Exec(kSetCapabilities, sqldb::MakeArgs(capabilities, name)); !r) {
    Log("MODIFY", r.error()).Debug(r.error());
    return tazuerr::New(tazuerr::ErrDBUpdateFailed, "Error occurred during updating DB", r.error());
  }
  return nullptr;
}

// A delete that removes no row is followed by a lookup of the id, so that the caller learns
// whether the agent was unknown or the delete had no effect for another reason.
tazuerr::Err SqlDB::DeleteFromAgentsListJournal(std::string_view id) {
  auto r = agentDeleteStmt.Exec(sqldb::MakeArgs(id));
  if (!r) {
    Log("DELETE", r.error()).Debugf("%s", gofmt::Sprintf("Error deleting agent from DB, agentID: %s", id));
    return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for delete", r.error());
  }
  if (r->rows_affected != 0) {
    Log("DELETE").Debugf("%s", gofmt::Sprintf("Deleted agent from agent table for agentid = %s", id));
    return nullptr;
  }
  auto probe = FindByAgentIDInAgentsListJournal(id);
  // Only a lookup that clearly finds no agent gives ErrUnknownAgent. If the row is there after
  // all, or the lookup itself fails, the result is ErrDBAccessFailed.
  if (!probe && tazuerr::CodeOf(probe.error()) == tazuerr::ErrorCodeT(tazuerr::ErrUnknownAgent)) {
    Log("DELETE").Debugf("%s", gofmt::Sprintf("Error deleting agent from DB, agentID: %s not found in DB", id));
    return tazuerr::New(tazuerr::ErrUnknownAgent, "Requested agent not found in TAZU");
  }
  Log("DELETE").Warnf("%s", gofmt::Sprintf("Error deleting agent from DB, agentID: %s", id));
  return tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for delete");
}

// On an error the list keeps the agents read up to then, so callers must check err before taking
// agents as complete. An empty table gives an empty list and no error.
SqlDB::AgentList SqlDB::GetAllInAgentsListJournal() {
  AgentList out;
  auto rows = db->Query(kList);
  if (!rows) {
    Log("READ", rows.error()).Warnf("Error quering all agents");
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for listing", rows.error());
    return out;
  }
  while (rows->Next()) {
    DbAgent a;
    if (auto e = ScanAgent(*rows, a)) {
      Log("READ", e).Warnf("Error scanning agent details");
      (void)rows->Close();  // the scan failure is what the caller needs
      out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for listing", e);
      return out;
    }
    out.agents.push_back(std::move(a));
  }
  // A stream that ended on an error is not the whole list.
  if (auto e = rows->Err()) {
    Log("READ", e).Warnf("Error scanning agent details");
    (void)rows->Close();
    out.err = tazuerr::New(tazuerr::ErrDBAccessFailed, "Error occurred during DB access for listing", e);
    return out;
  }
  Log("READ").Debugf("Successfully queried all agent details");
  (void)rows->Close();  // a failure to close changes nothing read
  return out;
}

// Prepares, runs and closes a statement of its own, so unlike the delete by id it does not need
// one prepared at start. An empty table is no error.
tazuerr::Err SqlDB::DeleteAllFromAgentsListJournal() {
  auto fail = [](const char* text, const tazuerr::Err& e) {
    Log("DELETE", e).Warnf("%s", text);
    return tazuerr::New(tazuerr::ErrDBAccessFailed, text, e);
  };
  auto stmt = db->Prepare(kTruncate);
  if (!stmt) return fail("Error preparing statement for truncating table policy_agents", stmt.error());
  auto r = stmt->Exec();
  (void)stmt->Close();  // a one-call statement; closing cannot change the outcome
  if (!r) return fail("Error truncating table policy_agents", r.error());
  Log("DELETE").Debugf("Number of rows affected = %d\n", r->rows_affected);
  return nullptr;
}

}  // namespace tazusql
