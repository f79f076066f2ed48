// What the store tests of the whole service share: a store seeded for
// commits and puts (an agent, account, policy and tier, and chunks each with
// its object), the bodies of the routes they send, and the file journal's
// rows read back with SQL.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace servicetest {

inline constexpr char kCommitPath[] = "/api/v1/objects/upload_chunk/commit";
inline constexpr char kChunkInfoPath[] = "/api/v1/objects/get_chunkinfo";
inline constexpr char kPutPath[] = "/api/v1/objects/put_metadata";
inline constexpr char kGetPath[] = "/api/v1/objects/get_metadata";
inline constexpr char kDeletePath[] = "/api/v1/objects/delete";

// The id of seeded chunk n (1-based), and of its object.
inline std::string SeededChunk(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "20000000-0000-4000-8000-%012d", n);
  return b;
}

// SQL (run as root, database ORVEXCore, after the service made the schema)
// that seeds tier 1 and `chunks` chunks.
inline std::string SeedSql(int chunks) {
  const std::string n = std::to_string(chunks);
  return "USE ORVEXCore; SET SESSION foreign_key_checks = 0; "
         "INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
         "policyid, nextrun, schedule, shadowvolume, epoch) VALUES (1, 'a', 'v', 'v2', 1, 'b', 'r', 1, "
         "'2030-01-01 00:00:00', '', '', ''); "
         "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) SELECT "
         "CONCAT('30000000-0000-4000-8000-', LPAD(seq, 12, '0')), 1, 1, 'b', 1, 'h', 0, 1 FROM seq_1_to_" +
         n +
         "; INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('20000000-0000-4000-8000-', LPAD(seq, "
         "12, '0')), CONCAT('30000000-0000-4000-8000-', LPAD(seq, 12, '0')) FROM seq_1_to_" +
         n + ";";
}

// A commit of the chunks first, first + 1, ... (offsets from 1).
inline std::string CommitOf(int first, int count) {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < count; ++i) entries.push_back({{"chunkid", SeededChunk(first + i)}, {"offset", i + 1}});
  return nlohmann::json{{"jobid", 1}, {"entries", entries}}.dump();
}

inline std::string FileBody(const std::string& file) { return nlohmann::json{{"fileid", file}}.dump(); }

inline std::string UndoBody(const std::string& file) {
  return nlohmann::json{{"fileid", file}, {"runid", 1}, {"undotx", true}}.dump();
}

// A file entry under "root" on tier 1.
inline std::string PutBody(const std::string& file, const std::string& name) {
  return nlohmann::json{{"runid", 1},
                        {"tierid", 1},
                        {"entry", {{"fileid", file}, {"parentid", "root"}, {"name", name}, {"isfile", true}}}}
      .dump();
}

// The "fileid" of a reply body ("" when it has none).
inline std::string FileIdOf(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("fileid") && j["fileid"].is_string() ? j["fileid"].get<std::string>() : "";
}

// The file journal as (file id -> chunk ids, one per row), from the tab
// separated output of "SELECT fileid, chunkid FROM core_file_journal".
inline std::map<std::string, std::vector<std::string>> JournalRows(const std::string& out) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)].push_back(line.substr(tab + 1));
  }
  return rows;
}

}  // namespace servicetest
