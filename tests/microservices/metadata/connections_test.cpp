// The service's database connections lost under it, against the whole
// process on a private MariaDB: the server's side of every pooled
// connection closed (each request after it still succeeds), and a commit's
// connection cut after the server applied the commit but before its answer
// came (the commit is answered 200 with its file id, stored once).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "microservices/metadata/service_fixture.h"
#include "microservices/metadata/store_clients.h"
#include "support/cut_proxy.h"
#include "support/private_db.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

constexpr int kChunks = 200;

class ConnectionsTest : public ServiceTest {
 protected:
  // The service on a private database (through the proxy when given), its
  // store seeded.
  void Start(bool proxied) {
    std::string why;
    db_ = testsupport::PrivateMariaDB::Start(*rig_, {}, &why);
    ASSERT_NE(db_, nullptr) << why;
    int port = db_->port();
    if (proxied) {
      proxy_ = testsupport::CutProxy::Start(db_->port(), &why);
      ASSERT_NE(proxy_, nullptr) << why;
      port = proxy_->port();
    }
    SetEnv("DB_URI", "127.0.0.1:" + std::to_string(port));
    service_ = std::make_unique<Service>(root_, env_);
    ASSERT_TRUE(WaitServing(*service_)) << service_->Log();
    std::string out;
    ASSERT_TRUE(db_->Sql(SeedSql(kChunks), &out)) << out;
    token_ = Token("server");
  }

  testsupport::HttpReply Post(const std::string& path, const std::string& body) {
    return testsupport::Send(8080, "POST", path, body, token_);
  }

  // Ends the server's side of every connection of the service.
  void KillServiceConnections() {
    std::string ids;
    ASSERT_TRUE(db_->Sql(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + rig_->Value("TAZU_DB_USER") + "'", &ids))
        << ids;
    std::istringstream in(ids);
    std::string sql;
    for (std::string id; std::getline(in, id);) {
      if (!id.empty()) sql += "KILL CONNECTION " + id + "; ";
    }
    ASSERT_FALSE(sql.empty()) << "the service holds no connection";
    std::string out;
    db_->Sql(sql, &out);  // a connection that ended meanwhile is no failure
  }

  // A run for the file events (with what the tier view joins).
  void SeedRun() {
    std::string out;
    ASSERT_TRUE(db_->Sql(
        "USE ORVEXCore; SET SESSION foreign_key_checks = 0; "
        "INSERT INTO policy_agents (id, name, host, fdn) VALUES ('a', 'a', 'localhost', 'a'); "
        "INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey) VALUES (1, 'acct', 's3', "
        "'http://127.0.0.1:9000', 'local', 'k', ''); "
        "INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'pol', 1, '{}'); "
        "INSERT INTO policy_runhistory (id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
        "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "
        "estimatedspace, estimateforrecall, policyid) VALUES (1, 1, 1, UTC_TIMESTAMP(), NULL, UTC_TIMESTAMP(), "
        "'running', '', 't', '', 0, 0, 0, 0, 0, 0, 1);",
        &out))
        << out;
  }

  // The one number a query of the store gives.
  int Count(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(db_->Sql("USE ORVEXCore; " + sql, &out)) << out;
    return std::atoi(out.c_str());
  }
  // The files that hold seeded chunk n.
  int FilesOf(int chunk) {
    return Count("SELECT COUNT(DISTINCT fileid) FROM core_file_journal WHERE chunkid = '" + SeededChunk(chunk) + "'");
  }

  std::map<std::string, std::vector<std::string>> Journal() {
    std::string out;
    EXPECT_TRUE(db_->Sql("SELECT fileid, chunkid FROM ORVEXCore.core_file_journal", &out)) << out;
    return JournalRows(out);
  }

  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(60s), 0);
    }
    ServiceTest::TearDown();
  }

  std::unique_ptr<testsupport::PrivateMariaDB> db_;
  std::unique_ptr<testsupport::CutProxy> proxy_;
  std::unique_ptr<Service> service_;
  std::string token_;
};

// Each kind of request as the first after the server closed every pooled
// connection (and again for the ones after it): 200, as without the loss.
TEST_F(ConnectionsTest, EachRequestSucceedsAfterTheServerClosedThePooledConnections) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  // Warm: several pooled connections, each with the statements prepared.
  std::vector<std::thread> warm;
  for (int i = 0; i < 8; ++i) {
    warm.emplace_back([&, i] { EXPECT_EQ(Post(kCommitPath, CommitOf(100 + i, 2)).status, 200); });
  }
  for (auto& t : warm) t.join();
  const std::string first = FileIdOf(Post(kCommitPath, CommitOf(1, 3)).body);
  ASSERT_FALSE(first.empty());
  std::vector<std::string> committed;
  int chunk = 10;
  struct Case {
    const char* name;
    std::function<testsupport::HttpReply()> send;
  };
  const Case cases[] = {
      {"commit of one chunk",
       [&] {
         auto r = Post(kCommitPath, CommitOf(chunk++, 1));
         committed.push_back(FileIdOf(r.body));
         return r;
       }},
      {"commit of three chunks",
       [&] {
         auto r = Post(kCommitPath, CommitOf(chunk, 3));
         chunk += 3;
         committed.push_back(FileIdOf(r.body));
         return r;
       }},
      {"chunk list", [&] { return Post(kChunkInfoPath, FileBody(first)); }},
      {"put of an entry", [&] { return Post(kPutPath, PutBody(first, "a.txt")); }},
      {"entry", [&] { return Post(kGetPath, FileBody(first)); }},
      {"undo", [&] { return Post(kDeletePath, UndoBody(committed.front())); }},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(KillServiceConnections());
    for (int round = 0; round < 2; ++round) {
      auto r = c.send();
      EXPECT_EQ(r.status, 200) << c.name << " (" << (round == 0 ? "first" : "second") << "): " << r.body;
    }
  }
  // Every acknowledged commit once, the undone one gone.
  auto rows = Journal();
  ASSERT_EQ(committed.size(), 4u);
  EXPECT_EQ(rows.count(committed[0]), 0u);
  EXPECT_EQ(rows[committed[1]].size(), 1u);
  EXPECT_EQ(rows[committed[2]].size(), 3u);
  EXPECT_EQ(rows[committed[3]].size(), 3u);
}

// A commit whose connection is cut once the server has applied it, before
// its answer reaches the service: answered 200 with its file id, whose rows
// are there once (a client that retried a 429 would store a second file).
TEST_F(ConnectionsTest, ACommitAppliedButCutBeforeItsAnswerIsAnswered200) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  struct Case {
    const char* name;
    testsupport::CutProxy::At at;
    int chunks;
  } cases[] = {
      {"three chunks, cut at the commit", testsupport::CutProxy::At::kCommit, 3},
      {"one chunk, cut at its insert", testsupport::CutProxy::At::kExecute, 1},
  };
  int chunk = 1;
  for (const Case& c : cases) {
    const int cuts = proxy_->Cuts();
    proxy_->Arm(c.at);
    auto r = Post(kCommitPath, CommitOf(chunk, c.chunks));
    EXPECT_EQ(proxy_->Cuts(), cuts + 1) << c.name;
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    const std::string file = FileIdOf(r.body);
    auto rows = Journal();
    size_t files = 0;
    for (const auto& [id, chunks] : rows) {
      for (const std::string& ch : chunks) files += ch == SeededChunk(chunk) ? 1 : 0;
    }
    EXPECT_EQ(files, 1u) << c.name << ": the chunk is in one file's rows";
    EXPECT_EQ(rows[file].size(), static_cast<size_t>(c.chunks)) << c.name;
    chunk += c.chunks;
  }
}

// Each write the service makes, its connection cut once the server applied
// it and before the answer came: answered 200 (a 429 would be untrue, and
// the client's retry would double the change or be refused for good), and
// the change is there once. The commit's case also leaves the database
// unreachable for 40 s after the cut: its look-up waits as long as the
// request's deadline allows, not a fixed shorter time. Columns: what the
// first answer was, whether the change was there after it, what a client's
// retry of a 429 was answered, and the rows after all.
TEST_F(ConnectionsTest, EachWriteAppliedButCutBeforeItsAnswerIsAnswered200) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  using At = testsupport::CutProxy::At;
  const std::string undone = FileIdOf(Post(kCommitPath, CommitOf(50, 2)).body);
  ASSERT_FALSE(undone.empty());
  const std::string updated = SeededChunk(kChunks + 1);  // an entry id of the client's
  ASSERT_EQ(Post(kPutPath, PutBody(updated, "before")).status, 200);
  const std::string added = SeededChunk(kChunks + 2);
  const std::string marked = SeededChunk(kChunks + 3);
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    At at;
    const char* statement;
    std::chrono::milliseconds closed_for;
    std::function<int()> rows;  // the change's rows: 1 when applied once
  };
  const Case cases[] = {
      {"commit of three chunks, 40 s unreachable after the cut", kCommitPath, CommitOf(1, 3), At::kCommit, "", 40s,
       [&] { return FilesOf(1); }},
      {"commit_db of two chunks", "/api/v1/objects/upload_chunk/commit_db", CommitOf(10, 2), At::kCommit, "", 0ms,
       [&] { return FilesOf(10); }},
      {"put of a directory", kPutPath,
       nlohmann::json{
           {"runid", 1}, {"tierid", 1}, {"entry", {{"parentid", "root"}, {"name", "cut-dir"}, {"isfile", false}}}}
           .dump(),
       At::kStatement, "INSERT INTO core_metadata_journal", 0ms,
       [&] { return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE name = 'cut-dir'"); }},
      {"put of a new file with the client's id", kPutPath, PutBody(added, "added"), At::kStatement,
       "INSERT INTO core_metadata_journal", 0ms,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + added + "' AND name = 'added'");
       }},
      {"put of a stored file with the client's id", kPutPath, PutBody(updated, "after"), At::kStatement,
       "UPDATE core_metadata_journal", 0ms,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + updated + "' AND name = 'after'");
       }},
      {"move of an entry", "/api/v1/metadata/updatemetadatamox",
       nlohmann::json{{"fileid", updated}, {"parentid", "root"}, {"type", "moved"}}.dump(), At::kStatement,
       "UPDATE core_metadata_journal SET parentid", 0ms,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + updated + "' AND name = 'moved'");
       }},
      {"mark for cleanup", kDeletePath, nlohmann::json{{"fileid", marked}, {"runid", 1}}.dump(), At::kStatement,
       "INSERT INTO file_status_monitor", 0ms,
       [&] { return Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = '" + marked + "'"); }},
      {"undo", kDeletePath, UndoBody(undone), At::kCommit, "", 0ms,
       [&] { return Count("SELECT COUNT(*) = 0 FROM core_file_journal WHERE fileid = '" + undone + "'"); }},
  };
  for (const Case& c : cases) {
    const int cuts = proxy_->Cuts();
    proxy_->Arm(c.at, 1, c.statement, c.closed_for);
    auto send = [&] {
      std::string req = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Authorization: Bearer " + token_ + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                        "\r\n\r\n" + c.body;
      return testsupport::SendRaw(8080, req, 90000);
    };
    const auto first = send();
    EXPECT_EQ(proxy_->Cuts(), cuts + 1) << c.name << ": the cut did not happen";
    const int applied = c.rows();
    std::string retried = "-";
    if (first.status == 429) {
      proxy_->Arm(c.at, 0);
      const auto again = send();
      retried = std::to_string(again.status) + " " + again.body.substr(0, 200);
      while (!retried.empty() && (retried.back() == '\n' || retried.back() == '\r')) retried.pop_back();
    }
    const int after = c.rows();
    std::string body = first.body.substr(0, 200);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::printf("figures: %s: first %d %s; applied %d; retry %s; rows after %d\n", c.name, first.status, body.c_str(),
                applied, retried.c_str(), after);
    EXPECT_EQ(first.status, 200) << c.name << ": " << first.body;
    EXPECT_EQ(applied, 1) << c.name;
    EXPECT_EQ(after, 1) << c.name << " (retry: " << retried << ")";
  }
}

// Each kind of write has its connection cut just before the statement that
// applies it reaches the server: the write's look-up finds nothing and the
// answer is a refusal (429) with nothing changed, which a retry then applies
// once; a commit, whose file id is its own, is sent once more instead and
// answered 200, stored once. The updates change one column each (the name,
// the document, the parent), so a look-up that compared too few columns
// would take the old row for the change.
TEST_F(ConnectionsTest, EachWriteCutBeforeTheServerHasItChangesNothingOrIsSentAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  using At = testsupport::CutProxy::At;
  auto entry = [](const std::string& file, const std::string& parent, const std::string& name, int doc) {
    return nlohmann::json{
        {"runid", 1},
        {"tierid", 1},
        {"entry",
         {{"fileid", file}, {"parentid", parent}, {"name", name}, {"isfile", true}, {"metadata", {{"v", doc}}}}}}
        .dump();
  };
  const std::string undone = FileIdOf(Post(kCommitPath, CommitOf(70, 2)).body);
  const std::string recalled = FileIdOf(Post(kCommitPath, CommitOf(72, 2)).body);
  ASSERT_FALSE(undone.empty());
  ASSERT_FALSE(recalled.empty());
  const std::string renamed = SeededChunk(kChunks + 20), redoc = SeededChunk(kChunks + 21),
                    moved = SeededChunk(kChunks + 22), added = SeededChunk(kChunks + 23),
                    marked = SeededChunk(kChunks + 24);
  for (const std::string& f : {renamed, redoc, moved})
    ASSERT_EQ(Post(kPutPath, entry(f, "root", "old", 1)).status, 200);
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    At at;
    const char* statement;
    int want;                   // 429, or 200 for a commit sent again
    std::function<int()> rows;  // the change's rows: 1 when applied once
  };
  const std::vector<Case> cases = {
      {"commit of two chunks", kCommitPath, CommitOf(20, 2), At::kCommit, "", 200, [&] { return FilesOf(20); }},
      {"commit_db of two chunks", "/api/v1/objects/upload_chunk/commit_db", CommitOf(23, 2), At::kCommit, "", 200,
       [&] { return FilesOf(23); }},
      {"put of a directory", kPutPath,
       nlohmann::json{
           {"runid", 1}, {"tierid", 1}, {"entry", {{"parentid", "root"}, {"name", "cut-early"}, {"isfile", false}}}}
           .dump(),
       At::kStatement, "INSERT INTO core_metadata_journal", 429,
       [&] { return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE name = 'cut-early'"); }},
      {"put of a new file with the client's id", kPutPath, entry(added, "root", "added", 1), At::kStatement,
       "INSERT INTO core_metadata_journal", 429,
       [&] { return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + added + "'"); }},
      {"put of a stored file, a new name", kPutPath, entry(renamed, "root", "new", 1), At::kStatement,
       "UPDATE core_metadata_journal", 429,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + renamed + "' AND name = 'new'");
       }},
      {"put of a stored file, a new document", kPutPath, entry(redoc, "root", "old", 2), At::kStatement,
       "UPDATE core_metadata_journal", 429,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + redoc +
                      "' AND JSON_VALUE(metadata, '$.v') = 2");
       }},
      {"move of an entry", "/api/v1/metadata/updatemetadatamox",
       nlohmann::json{{"fileid", moved}, {"parentid", renamed}, {"type", "old"}}.dump(), At::kStatement,
       "UPDATE core_metadata_journal SET parentid", 429,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + moved + "' AND parentid = '" +
                      renamed + "'");
       }},
      {"mark for cleanup", kDeletePath, nlohmann::json{{"fileid", marked}, {"runid", 1}}.dump(), At::kStatement,
       "INSERT INTO file_status_monitor", 429,
       [&] { return Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = '" + marked + "'"); }},
      {"undo", kDeletePath, UndoBody(undone), At::kCommit, "", 429,
       [&] { return Count("SELECT COUNT(*) = 0 FROM core_file_journal WHERE fileid = '" + undone + "'"); }},
      {"recall", kDeletePath, nlohmann::json{{"fileid", recalled}, {"runid", 1}, {"adminrecall", true}}.dump(),
       At::kCommit, "", 429,
       [&] { return Count("SELECT COUNT(*) = 0 FROM core_file_journal WHERE fileid = '" + recalled + "'"); }},
  };
  for (const Case& c : cases) {
    const int cuts = proxy_->Cuts();
    proxy_->Arm(c.at, 1, c.statement, 0ms, /*before=*/true);
    const auto first = Post(c.path, c.body);
    proxy_->Arm(c.at, 0);
    EXPECT_EQ(proxy_->Cuts(), cuts + 1) << c.name << ": the cut did not happen";
    const int rows = c.rows();
    std::string retried = "-";
    int rows_retried = rows;
    if (first.status == 429) {
      const auto again = Post(c.path, c.body);
      retried = std::to_string(again.status);
      rows_retried = c.rows();
      EXPECT_EQ(again.status, 200) << c.name << ": the retry: " << again.body;
    }
    std::string body = first.body.substr(0, 200);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::printf("figures: %s: first %d %s; rows %d; retry %s, rows %d\n", c.name, first.status, body.c_str(), rows,
                retried.c_str(), rows_retried);
    EXPECT_EQ(first.status, c.want) << c.name << ": " << first.body;
    EXPECT_EQ(rows, c.want == 200 ? 1 : 0) << c.name;
    EXPECT_EQ(rows_retried, 1) << c.name;
  }
}

// A silent link: each kind of write has its database connection fall
// silent (nothing passes either way, nothing is closed) for 75 s, from just
// before or just after its statement, all at once. Each is answered before
// the 60 s write deadline, never by a closed connection: 429 when nothing
// can have been applied (the transaction's COMMIT was never sent), else 500
// (the outcome could not be learnt in time). Once the link is back, the rows
// show what the answer said: nothing for a 429, and nothing for a statement
// held before the server got it (the abandoned connection's reset discards
// it); a retry of each 429 applies once; the topic holds one event per write
// answered 200.
TEST_F(ConnectionsTest, EachWriteIsAnsweredBeforeItsDeadlineWhileItsLinkIsSilent) {
  // A store place for each silenced write.
  SetEnv("METADATA_THREADS", "11");
  ASSERT_NO_FATAL_FAILURE(Start(true));
  constexpr auto kSilence = 75s;
  ASSERT_NO_FATAL_FAILURE(SeedRun());
  // Entries and files the writes act on, made before the silence.
  const std::string undone = FileIdOf(Post(kCommitPath, CommitOf(60, 2)).body);
  const std::string recalled = FileIdOf(Post(kCommitPath, CommitOf(62, 2)).body);
  const std::string moved = SeededChunk(kChunks + 10);
  ASSERT_EQ(Post(kPutPath, PutBody(moved, "unmoved")).status, 200);
  const std::string added_after = SeededChunk(kChunks + 11);
  const std::string marked = SeededChunk(kChunks + 12);
  ASSERT_FALSE(undone.empty());
  ASSERT_FALSE(recalled.empty());
  const long events_before = kafka_->Messages();
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string text;  // what the silent connection's statement holds
    bool before;
    bool at_commit;
    int want;                   // the status: 429 or 500
    std::function<int()> rows;  // the change's rows: 1 when applied once
    int after;                  // the rows once the link is back (-1: either)
    bool event;                 // a 200 sends one event
  };
  const std::vector<Case> cases = {
      {"commit, silent before its insert", kCommitPath, CommitOf(1, 2), SeededChunk(1), true, false, 429,
       [&] { return FilesOf(1); }, 0, true},
      {"commit, silent after its insert", kCommitPath, CommitOf(4, 2), SeededChunk(4), false, false, 429,
       [&] { return FilesOf(4); }, 0, true},
      {"commit, silent before its COMMIT", kCommitPath, CommitOf(7, 2), SeededChunk(7), true, true, 500,
       [&] { return FilesOf(7); }, 0, true},
      {"commit, silent after its COMMIT", kCommitPath, CommitOf(10, 2), SeededChunk(10), false, true, 500,
       [&] { return FilesOf(10); }, 1, true},
      {"commit_db, silent before its insert", "/api/v1/objects/upload_chunk/commit_db", CommitOf(13, 2),
       SeededChunk(13), true, false, 429, [&] { return FilesOf(13); }, 0, false},
      {"put of a directory, silent before its insert", kPutPath,
       nlohmann::json{
           {"runid", 1}, {"tierid", 1}, {"entry", {{"parentid", "root"}, {"name", "silent-dir"}, {"isfile", false}}}}
           .dump(),
       "silent-dir", true, false, 500,
       [&] { return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE name = 'silent-dir'"); }, 0, true},
      {"put of a file, silent after its insert", kPutPath, PutBody(added_after, "silent-added"), "silent-added", false,
       false, 500,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + added_after +
                      "' AND name = 'silent-added'");
       },
       1, true},
      {"move of an entry, silent before its update", "/api/v1/metadata/updatemetadatamox",
       nlohmann::json{{"fileid", moved}, {"parentid", "root"}, {"type", "silent-moved"}}.dump(), "silent-moved", true,
       false, 500,
       [&] {
         return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + moved +
                      "' AND name = 'silent-moved'");
       },
       0, false},
      {"mark for cleanup, silent after its insert", kDeletePath,
       nlohmann::json{{"fileid", marked}, {"runid", 1}}.dump(), marked, false, false, 500,
       [&] { return Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = '" + marked + "'"); }, 1, false},
      {"undo, silent before its first statement", kDeletePath, UndoBody(undone), undone, true, false, 429,
       [&] { return Count("SELECT COUNT(*) = 0 FROM core_file_journal WHERE fileid = '" + undone + "'"); }, 0, true},
      {"recall, silent after its first statement", kDeletePath,
       nlohmann::json{{"fileid", recalled}, {"runid", 1}, {"adminrecall", true}}.dump(), recalled, false, false, 429,
       [&] { return Count("SELECT COUNT(*) = 0 FROM core_file_journal WHERE fileid = '" + recalled + "'"); }, 0, true},
  };
  for (const Case& c : cases) proxy_->ArmSilence(c.text, c.before, kSilence, c.at_commit);
  auto send = [&](const char* path, const std::string& body) {
    const std::string req = std::string("POST ") + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token_ +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return testsupport::SendRaw(8080, req, 90000);
  };
  struct Answer {
    testsupport::RawReply reply;
    std::chrono::milliseconds took{0};
  };
  std::vector<Answer> answers(cases.size());
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i) {
      clients.emplace_back([&, i] {
        const auto t0 = std::chrono::steady_clock::now();
        answers[i].reply = send(cases[i].path, cases[i].body);
        answers[i].took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      });
    }
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(proxy_->Silences(), static_cast<int>(cases.size())) << "not every write met its silence";
  // The link comes back, and what it held has had its time to arrive.
  std::this_thread::sleep_until(start + kSilence + 10s);
  int events = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Answer& a = answers[i];
    const int rows = c.rows();
    std::string retried = "-";
    int rows_retried = rows;
    if (a.reply.status == 429) {
      const auto again = send(c.path, c.body);
      retried = std::to_string(again.status);
      rows_retried = c.rows();
      EXPECT_EQ(again.status, 200) << c.name << ": the retry: " << again.body;
      EXPECT_EQ(rows_retried, 1) << c.name << ": the retry applied it " << rows_retried << " times";
      if (again.status == 200 && c.event) ++events;
    }
    if (a.reply.status == 200 && c.event) ++events;
    std::string body = a.reply.body.substr(0, 240);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::printf("figures: %s: %d after %.1f s %s; rows %d; retry %s, rows %d\n", c.name, a.reply.status,
                a.took.count() / 1000.0, body.c_str(), rows, retried.c_str(), rows_retried);
    EXPECT_EQ(a.reply.status, c.want) << c.name << ": " << a.reply.raw.substr(0, 400);
    EXPECT_LT(a.took, 60s) << c.name << ": answered after the write deadline";
    if (a.reply.status == 429) {
      EXPECT_EQ(rows, 0) << c.name << ": answered 429 but applied";
    }
    if (c.after >= 0) {
      EXPECT_EQ(rows, c.after) << c.name;
    }
  }
  // One event per write answered 200, none for the others.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (kafka_->Messages() - events_before < events && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(kafka_->Messages() - events_before, events);
}

// A paced load of writes while the database link turns silent for 75 s
// (every connection, old and new: nothing passes, nothing is closed), each
// client trying a write again 0.5 s after a 429 and taking a 500 as the end
// of that write (its outcome is unknown: a blind retry could double it).
// Every try is answered before the write deadline, none by a closed
// connection; nothing is doubled, nothing answered 429 is applied later, a
// write answered 200 is there once, and the topic holds one event per 200.
class SilentLinkLoadTest : public ConnectionsTest {
 protected:
  void Run(bool commits_only) {
    SetEnv("METADATA_THREADS", "16");
    ASSERT_NO_FATAL_FAILURE(Start(true));
    constexpr int kClients = 12, kWritesEach = 8;
    ASSERT_NO_FATAL_FAILURE(SeedRun());
    constexpr auto kSilence = 75s;
    const long events_before = kafka_->Messages();
    // One write: what it sends, the rows that show it applied, an event.
    struct Write {
      std::string path, body;
      std::function<int()> rows;
      bool event;
      std::vector<int> statuses;
      std::chrono::milliseconds longest{0};
    };
    std::vector<std::vector<Write>> writes(kClients);
    for (int c = 0; c < kClients; ++c) {
      for (int i = 0; i < kWritesEach; ++i) {
        const int n = c * kWritesEach + i;
        const int kind = commits_only ? 0 : n % 4;
        Write w;
        if (kind == 0) {
          const int first = 2 * n + 1, len = 1 + n % 2;  // a single-chunk commit is one statement
          w.path = kCommitPath;
          w.body = CommitOf(first, len);
          w.rows = [this, first] {
            return Count("SELECT COUNT(DISTINCT fileid) FROM core_file_journal WHERE chunkid = '" + SeededChunk(first) +
                         "'");
          };
          w.event = true;
        } else if (kind == 1) {
          const std::string file = SeededChunk(1000 + n), name = "load-file-" + std::to_string(n);
          w.path = kPutPath;
          w.body = PutBody(file, name);
          w.rows = [this, file, name] {
            return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + file + "' AND name = '" +
                         name + "'");
          };
          w.event = true;
        } else if (kind == 2) {
          const std::string name = "load-dir-" + std::to_string(n);
          w.path = kPutPath;
          w.body = nlohmann::json{{"runid", 1},
                                  {"tierid", 1},
                                  {"entry", {{"parentid", "root"}, {"name", name}, {"isfile", false}}}}
                       .dump();
          w.rows = [this, name] {
            return Count("SELECT COUNT(*) FROM core_metadata_journal WHERE name = '" + name + "'");
          };
          w.event = true;
        } else {
          const std::string file = SeededChunk(2000 + n);
          w.path = kDeletePath;
          w.body = nlohmann::json{{"fileid", file}, {"runid", 1}}.dump();
          w.rows = [this, file] {
            return Count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = '" + file + "'");
          };
          w.event = false;
        }
        writes[c].push_back(std::move(w));
      }
    }
    auto send = [&](const std::string& path, const std::string& body) {
      const std::string req = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token_ +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      return testsupport::SendRaw(8080, req, 90000);
    };
    std::atomic<int> unanswered{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        // Paced: the clients' first writes spread over the first second.
        std::this_thread::sleep_for(std::chrono::milliseconds(80 * c));
        for (Write& w : writes[c]) {
          for (int tries = 0; tries < 6; ++tries) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = send(w.path, w.body);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            w.longest = std::max(w.longest, took);
            w.statuses.push_back(r.status);
            if (r.status == 0) ++unanswered;
            if (r.status != 429 && r.status != 0) break;
            std::this_thread::sleep_for(500ms);
          }
          std::this_thread::sleep_for(250ms);
        }
      });
    }
    std::this_thread::sleep_for(2s);
    proxy_->SilenceAll(kSilence);
    for (auto& t : clients) t.join();
    // What the link held has had its time to arrive.
    std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now(), start + 2s + kSilence + 10s));
    int events = 0, ok = 0, refused = 0, unknown = 0, doubled = 0, lost = 0, late = 0;
    std::chrono::milliseconds longest{0};
    for (auto& list : writes) {
      for (Write& w : list) {
        const int rows = w.rows();
        const int last = w.statuses.empty() ? 0 : w.statuses.back();
        longest = std::max(longest, w.longest);
        refused += static_cast<int>(std::count(w.statuses.begin(), w.statuses.end(), 429));
        if (last == 200) {
          ++ok;
          if (w.event) ++events;
          if (rows != 1) {
            ++(rows > 1 ? doubled : lost);
            ADD_FAILURE() << w.body << ": answered 200, rows " << rows;
          }
        } else if (last == 500) {
          ++unknown;
          if (rows > 1) {
            ++doubled;
            ADD_FAILURE() << w.body << ": rows " << rows;
          }
        } else {
          // Every try refused: nothing of it may be there.
          if (rows != 0) {
            ++late;
            ADD_FAILURE() << w.body << ": answered " << last << " and applied";
          }
        }
      }
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (kafka_->Messages() - events_before < events && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    std::printf(
        "figures: %s: %d writes, %d answered 200, %d tries 429, %d ended 500; longest try %.1f s; unanswered %d, "
        "doubled %d, lost %d, applied after a 429 %d; events %ld of %d\n",
        commits_only ? "commits" : "the mix", kClients * kWritesEach, ok, refused, unknown, longest.count() / 1000.0,
        unanswered.load(), doubled, lost, late, kafka_->Messages() - events_before, events);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_LT(longest, 60s);
    EXPECT_EQ(kafka_->Messages() - events_before, events);
    EXPECT_GT(refused + unknown, 0) << "no write met the silence";
  }
};

TEST_F(SilentLinkLoadTest, TheUsualMix) { Run(false); }
TEST_F(SilentLinkLoadTest, CommitsOnly) { Run(true); }

// With more store places than the database takes connections, the
// refusals fail requests (429) and are logged: one warning line for the
// first, none more within the minute.
TEST_F(ConnectionsTest, RefusedConnectionsAreLoggedAtWarningOncePerMinute) {
  SetEnv("METADATA_THREADS", "40");
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::string out;
  ASSERT_TRUE(db_->Sql("SET GLOBAL max_connections = 6", &out)) << out;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 40; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 3; ++i) {
        auto r = Post(kCommitPath, CommitOf(1 + (c * 3 + i) * 2, 2));
        if (r.status == 429 && r.body.find("Too many connections") != std::string::npos) ++refused;
      }
    });
  }
  for (auto& t : clients) t.join();
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(60s), 0);
  const std::string log = service_->Log();
  service_.reset();
  int lines = 0;
  std::string line;
  for (std::istringstream in(log); std::getline(in, line);) {
    if (line.find("Opening a database connection failed") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("level=\"warning\""), std::string::npos) << line;
    EXPECT_NE(line.find("Too many connections"), std::string::npos) << line;
  }
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(lines, 1) << log.substr(0, 4000);
}

}  // namespace
}  // namespace servicetest
