// docs/api.md against the service: every request of its shell blocks, sent
// in document order, must get the reply written in the text block under it.
// Ids the service makes differ from run to run; they are compared by the
// order in which they first appear, so "the same id as before" still holds.
// Every event the document says a request sends must reach the topic, in
// request order, with the members that request gives it.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "microservices/metadata/service_fixture.h"
#include "shared/mq/mq_helpers.h"
#include "support/http_client.h"

namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

// One request of the document: `api ROUTE BODY [ROLE]`, the variables that
// take the "fileid" of its reply (`NAME=$(fileid)`), and the reply block.
struct Step {
  int line = 0;
  bool seed = false;  // `eval "$(bash scripts/seed-chunks)"` instead of a request
  std::string args;   // the shell text after "api "
  std::vector<std::string> binds;
  std::optional<std::string> reply;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The shell blocks' requests and the text block that follows each one.
std::vector<Step> ReadSteps(const std::string& doc, std::string* problem) {
  std::vector<Step> steps;
  std::istringstream in(doc);
  std::string line;
  int n = 0;
  bool awaiting_reply = false;
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind("```sh", 0) == 0) {
      bool request = false;
      while (std::getline(in, line) && line.rfind("```", 0) != 0) {
        ++n;
        const std::string t = Trim(line);
        static const std::regex bind(R"(^([A-Z][A-Z0-9_]*)=\$\(fileid\)$)");
        std::smatch m;
        if (t.rfind("api ", 0) == 0) {
          if (request) *problem += "line " + std::to_string(n) + ": a second request in one block\n";
          request = true;
          steps.push_back(Step{n, false, t.substr(4), {}, std::nullopt});
        } else if (std::regex_match(t, m, bind)) {
          if (!request) *problem += "line " + std::to_string(n) + ": fileid taken before any request\n";
          else steps.back().binds.push_back(m[1]);
        } else if (t.rfind("eval \"$(bash scripts/seed-chunks", 0) == 0) {
          if (request) *problem += "line " + std::to_string(n) + ": a second request in one block\n";
          request = true;
          steps.push_back(Step{n, true, "", {}, std::nullopt});
        }
      }
      ++n;
      awaiting_reply = request;
    } else if (line.rfind("```text", 0) == 0 && awaiting_reply) {
      std::string block;
      while (std::getline(in, line) && line.rfind("```", 0) != 0) {
        ++n;
        block += (block.empty() ? "" : "\n") + line;
      }
      ++n;
      steps.back().reply = block;
      awaiting_reply = false;
    } else if (line.rfind("```", 0) == 0) {
      while (std::getline(in, line) && line.rfind("```", 0) != 0) ++n;
      ++n;
    }
  }
  for (const Step& s : steps) {
    if (!s.reply) *problem += "line " + std::to_string(s.line) + ": no reply block after the request\n";
  }
  return steps;
}

// Shell words as bash reads them here: '...' literally, "..." and bare text
// with $NAME and ${NAME} replaced.
std::vector<std::string> Words(std::string_view s, const Vars& vars, std::string* problem) {
  auto expand = [&](std::string_view t, size_t& i) {
    size_t j = i + 1;
    const bool braced = j < t.size() && t[j] == '{';
    if (braced) ++j;
    size_t k = j;
    while (k < t.size() && (std::isalnum(static_cast<unsigned char>(t[k])) || t[k] == '_')) ++k;
    const std::string name(t.substr(j, k - j));
    if (braced) ++k;
    i = k;
    auto it = vars.find(name);
    if (it == vars.end()) {
      *problem += "unknown variable $" + name + "\n";
      return std::string();
    }
    return it->second;
  };
  std::vector<std::string> out;
  std::optional<std::string> cur;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      if (cur) out.push_back(*cur);
      cur.reset();
      ++i;
      continue;
    }
    if (!cur) cur.emplace();
    if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) {
        *problem += "unclosed ' in: " + std::string(s) + "\n";
        break;
      }
      *cur += s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '"') {
      const size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) {
        *problem += "unclosed \" in: " + std::string(s) + "\n";
        break;
      }
      const std::string_view inner = s.substr(i + 1, end - i - 1);
      for (size_t k = 0; k < inner.size();) {
        if (inner[k] == '$') {
          *cur += expand(inner, k);
        } else {
          cur->push_back(inner[k++]);
        }
      }
      i = end + 1;
    } else if (c == '$') {
      *cur += expand(s, i);
    } else {
      cur->push_back(c);
      ++i;
    }
  }
  if (cur) out.push_back(*cur);
  return out;
}

// Each service-made id becomes "<id N>", N counting distinct ids in the
// order they first appear (one numbering per side over the whole run); the
// seeded tier's id, which depends on what the database held before, becomes
// "<tier>".
std::string NumberIds(const std::string& reply, std::map<std::string, int>& ids, const std::string& tier) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string text =
      std::regex_replace(reply, std::regex("\"source\":" + tier + "([,}])"), "\"source\":<tier>$1");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it) {
    out.append(last, text.cbegin() + it->position());
    auto [slot, added] = ids.emplace(it->str(), static_cast<int>(ids.size()) + 1);
    out += "<id " + std::to_string(slot->second) + ">";
    last = text.cbegin() + it->position() + it->length();
  }
  out.append(last, text.cend());
  return out;
}

std::string FileIdOf(const std::string& body) {
  static const std::regex id("\"fileid\":\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(body, m, id) ? m[1].str() : std::string();
}

// Runs scripts/seed-chunks on the rig and reads the NAME=VALUE words it prints.
bool Seed(const std::string& rig_dir, Vars& vars, std::string* problem) {
  const std::string cmd = "TAZU_RIG_DIR='" + rig_dir + "' bash '" + std::string(std::getenv("TAZU_SOURCE_DIR")) +
                          "/scripts/seed-chunks' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[512];
  while (size_t got = fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  if (pclose(p) != 0) {
    *problem += "seed-chunks: " + out;
    return false;
  }
  std::istringstream words(out);
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) vars[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return vars.count("TIER") && vars.count("RUN") && vars.count("CHUNK1");
}

// What scripts/seed-chunks records for every run: the tier's agent, volume,
// cloud account and bucket, and each object's size.
constexpr char kSeedAgent[] = "walkthrough-agent";
constexpr char kSeedVolume[] = "vol1";
constexpr char kSeedAccount[] = "walkthrough-account";
constexpr char kSeedBucket[] = "walkthrough-bucket";
constexpr uint64_t kSeedObjectSize = 4096;

// The event a request sends, as the route sections of docs/api.md tell it:
// put_metadata a metadata event, commit and commit_es an upload event, a
// delete with "undotx" or "adminrecall" a file event; each only when it is
// answered 200. The members the request fixes are filled in; "time_stamp",
// the run's times and "target_id" are checked by their form.
std::optional<nlohmann::ordered_json> EventOf(const std::string& route, const std::string& body, int status,
                                              const std::string& reply, const Vars& vars) {
  if (status != 200) return std::nullopt;
  const nlohmann::json in = nlohmann::json::parse(body, nullptr, false);
  if (!in.is_object()) return std::nullopt;
  const uint64_t tier = std::stoull(vars.at("TIER"));
  auto chunks = [&] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : in.value("entries", nlohmann::json::array())) {
      list.push_back({{"chunkid", e.value("chunkid", "")}, {"offset", e.value("offset", 0)}});
    }
    return list;
  };
  auto upload = [&](const std::string& file) {
    const nlohmann::ordered_json list = chunks();
    return nlohmann::ordered_json{{"file_id", file},
                                  {"chunkids", list},
                                  {"tier_id", tier},
                                  {"target_id", "<account>"},
                                  {"agentname", kSeedAgent},
                                  {"vol_name", kSeedVolume},
                                  {"target_name", kSeedAccount},
                                  {"bucket_name", kSeedBucket},
                                  {"file_size", kSeedObjectSize * list.size()},
                                  {"file_job_id", in.value("jobid", uint64_t{0})},
                                  {"jobstarttime", "<time>"},
                                  {"jobendtime", "0001-01-01 00:00:00"},  // the seeded run has not ended
                                  {"is_upload", true},
                                  {"is_delete", false},
                                  {"time_stamp", "<time>"}};
  };
  if (route == "objects/put_metadata") {
    const nlohmann::json entry = in.value("entry", nlohmann::json::object());
    return nlohmann::ordered_json{{"fileid", FileIdOf(reply)},
                                  {"parentid", entry.value("parentid", "")},
                                  {"name", entry.value("name", "")},
                                  {"meta_job_id", in.value("runid", uint64_t{0})},
                                  {"isfile", entry.value("isfile", false)}};
  }
  if (route == "objects/upload_chunk/commit") return upload(FileIdOf(reply));
  if (route == "objects/upload_chunk/commit_es") return upload(in.value("fileid", ""));
  if ((route == "objects/delete" || route == "metadata/delete") &&
      (in.value("undotx", false) || in.value("adminrecall", false))) {
    const uint64_t run = in.value("runid", uint64_t{0});
    return nlohmann::ordered_json{{"file_id", in.value("fileid", "")},
                                  {"chunkids", nullptr},
                                  {"tier_id", run == 0 ? 0 : tier},
                                  {"target_id", 0},
                                  {"agentname", ""},
                                  {"vol_name", ""},
                                  {"target_name", ""},
                                  {"bucket_name", ""},
                                  {"file_size", 0},
                                  {"file_job_id", run},
                                  {"jobstarttime", ""},
                                  {"jobendtime", ""},
                                  {"is_upload", false},
                                  {"is_delete", in.value("undotx", false)},
                                  {"time_stamp", "<time>"}};
  }
  return std::nullopt;
}

// The event as sent, with the members whose values differ from run to run
// written as the placeholders of EventOf once they have their form.
nlohmann::ordered_json Masked(const std::string& value) {
  nlohmann::ordered_json got = nlohmann::ordered_json::parse(value, nullptr, false);
  if (!got.is_object()) return value;
  static const std::regex time(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$)");
  for (const char* key : {"time_stamp", "jobstarttime"}) {
    if (got.contains(key) && got[key].is_string() && std::regex_match(got[key].get<std::string>(), time) &&
        (key != std::string("jobstarttime") || got.value("is_upload", false))) {
      got[key] = "<time>";
    }
  }
  if (got.value("is_upload", false) && got.contains("target_id") && got["target_id"].is_number_unsigned() &&
      got["target_id"].get<uint64_t>() > 0) {
    got["target_id"] = "<account>";
  }
  return got;
}

class WalkThroughTest : public servicetest::ServiceTest {};

TEST_F(WalkThroughTest, EveryExampleOfTheApiDocumentGetsItsReply) {
  const char* src = std::getenv("TAZU_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "TAZU_SOURCE_DIR is set by ctest";
  std::ifstream f(std::string(src) + "/docs/api.md");
  ASSERT_TRUE(f.good()) << "no docs/api.md";
  const std::string doc((std::istreambuf_iterator<char>(f)), {});
  std::string problem;
  const std::vector<Step> steps = ReadSteps(doc, &problem);
  ASSERT_EQ(problem, "");
  // Every route appears in the document at least once.
  for (const char* route : {"objects/get_metadata", "objects/put_metadata", "objects/upload_chunk/commit ",
                            "objects/upload_chunk/commit_db", "objects/upload_chunk/commit_es", "objects/get_chunkinfo",
                            "objects/delete", "metadata/delete", "metadata/forcedelete", "metadata/isalive",
                            "metadata/initdb", "metadata/updatemetadatamox", "metadata/getfilepath"}) {
    bool found = false;
    for (const Step& s : steps) found = found || (s.args + " ").rfind(route, 0) == 0;
    EXPECT_TRUE(found) << route;
  }

  servicetest::Service service(root_, env_);
  ASSERT_TRUE(WaitServing(service)) << service.Log();
  const char* rig_env = std::getenv("TAZU_RIG_DIR");
  const std::string rig_dir =
      rig_env && *rig_env ? std::string(rig_env) : fs::path(rig_->Pki("ca.pem")).parent_path().parent_path().string();
  Vars vars;
  std::string doc_tier = "none";
  std::map<std::string, int> doc_ids, got_ids;
  struct Event {
    int line;
    std::string request;
    nlohmann::ordered_json want;
  };
  std::vector<Event> events;
  for (const Step& s : steps) {
    SCOPED_TRACE("docs/api.md line " + std::to_string(s.line));
    if (s.seed) {
      ASSERT_TRUE(Seed(rig_dir, vars, &problem)) << problem;
      std::smatch m;
      static const std::regex shown(R"(^TIER=([0-9]+) RUN=[0-9]+$)");
      ASSERT_TRUE(std::regex_match(*s.reply, m, shown)) << *s.reply;
      doc_tier = m[1];
      continue;
    }
    const std::vector<std::string> w = Words(s.args, vars, &problem);
    ASSERT_EQ(problem, "");
    ASSERT_GE(w.size(), 2u) << s.args;
    const std::string role = w.size() > 2 ? w[2] : "server";
    const testsupport::HttpReply r =
        testsupport::Send(8080, "POST", "/api/v1/" + w[0], w[1], role == "-" ? "" : servicetest::Token(role));
    std::string body = r.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    const std::string got = std::to_string(r.status) + (body.empty() ? "" : " " + body);
    EXPECT_EQ(NumberIds(got, got_ids, vars["TIER"]), NumberIds(*s.reply, doc_ids, doc_tier)) << "api " << s.args;
    for (const std::string& name : s.binds) vars[name] = FileIdOf(r.body);
    // Each event is awaited before the next request: the events then reach
    // the topic in request order, and none is built after a later request
    // changed what it reads (the undo's lower use counts).
    if (auto want = EventOf(w[0], w[1], r.status, r.body, vars)) {
      events.push_back({s.line, "api " + s.args, *want});
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (kafka_->Messages() < static_cast<long>(events.size()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(kafka_->Messages(), static_cast<long>(events.size()))
          << "no event on the topic after api " << s.args << "\n"
          << service.Log();
    }
  }
  EXPECT_TRUE(service.Running()) << service.Log();
  const std::vector<mqtest::Consumed> sent = mqtest::ReadTopic(kafka_->bootstrap(), "ReportingEvents", events.size());
  ASSERT_EQ(sent.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("docs/api.md line " + std::to_string(events[i].line));
    EXPECT_FALSE(sent[i].has_key) << "events are sent without a key";
    EXPECT_EQ(Masked(sent[i].value).dump(), events[i].want.dump()) << events[i].request << "\n" << sent[i].value;
  }
  EXPECT_EQ(kafka_->Messages(), static_cast<long>(events.size())) << "an event the document does not tell of";
}

}  // namespace
