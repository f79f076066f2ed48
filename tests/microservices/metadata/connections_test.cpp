// The service's database connections lost under it, against the whole
// process on a private MariaDB: the server's side of every pooled
// connection closed (each request after it still succeeds), and a commit's
// connection cut after the server applied the commit but before its answer
// came (the commit is answered 200 with its file id, stored once).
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
// unreachable for 25 s after the cut. Columns: what the first answer was,
// whether the change was there after it, what a client's retry of a 429 was
// answered, and the rows after all.
TEST_F(ConnectionsTest, EachWriteAppliedButCutBeforeItsAnswerIsAnswered200) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  using At = testsupport::CutProxy::At;
  const std::string undone = FileIdOf(Post(kCommitPath, CommitOf(50, 2)).body);
  ASSERT_FALSE(undone.empty());
  const std::string updated = SeededChunk(kChunks + 1);  // an entry id of the client's
  ASSERT_EQ(Post(kPutPath, PutBody(updated, "before")).status, 200);
  const std::string added = SeededChunk(kChunks + 2);
  const std::string marked = SeededChunk(kChunks + 3);
  auto count = [&](const std::string& sql) {
    std::string out;
    EXPECT_TRUE(db_->Sql("USE ORVEXCore; " + sql, &out)) << out;
    return std::atoi(out.c_str());
  };
  auto filesOf = [&](int chunk) {
    return count("SELECT COUNT(DISTINCT fileid) FROM core_file_journal WHERE chunkid = '" + SeededChunk(chunk) + "'");
  };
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
      {"commit of three chunks, 25 s unreachable after the cut", kCommitPath, CommitOf(1, 3), At::kCommit, "", 25s,
       [&] { return filesOf(1); }},
      {"commit_db of two chunks", "/api/v1/objects/upload_chunk/commit_db", CommitOf(10, 2), At::kCommit, "", 0ms,
       [&] { return filesOf(10); }},
      {"put of a directory", kPutPath,
       nlohmann::json{
           {"runid", 1}, {"tierid", 1}, {"entry", {{"parentid", "root"}, {"name", "cut-dir"}, {"isfile", false}}}}
           .dump(),
       At::kStatement, "INSERT INTO core_metadata_journal", 0ms,
       [&] { return count("SELECT COUNT(*) FROM core_metadata_journal WHERE name = 'cut-dir'"); }},
      {"put of a new file with the client's id", kPutPath, PutBody(added, "added"), At::kStatement,
       "INSERT INTO core_metadata_journal", 0ms,
       [&] {
         return count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + added + "' AND name = 'added'");
       }},
      {"put of a stored file with the client's id", kPutPath, PutBody(updated, "after"), At::kStatement,
       "UPDATE core_metadata_journal", 0ms,
       [&] {
         return count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + updated + "' AND name = 'after'");
       }},
      {"move of an entry", "/api/v1/metadata/updatemetadatamox",
       nlohmann::json{{"fileid", updated}, {"parentid", "root"}, {"type", "moved"}}.dump(), At::kStatement,
       "UPDATE core_metadata_journal SET parentid", 0ms,
       [&] {
         return count("SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = '" + updated + "' AND name = 'moved'");
       }},
      {"mark for cleanup", kDeletePath, nlohmann::json{{"fileid", marked}, {"runid", 1}}.dump(), At::kStatement,
       "INSERT INTO file_status_monitor", 0ms,
       [&] { return count("SELECT COUNT(*) FROM file_status_monitor WHERE fileid = '" + marked + "'"); }},
      {"undo", kDeletePath, UndoBody(undone), At::kCommit, "", 0ms,
       [&] { return count("SELECT COUNT(*) = 0 FROM core_file_journal WHERE fileid = '" + undone + "'"); }},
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
