// The file event's time_stamp is the database server's own clock, not UTC,
// while the store's sessions stay on UTC. Runs on a private MariaDB of its
// own (the process's clock on +05:30, then the global zone set to +02:00):
// the shared rig server's global settings are never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "mcal_fixture.h"
#include "support/private_db.h"

namespace {

class PrivateServer : public ::testing::Environment {
 public:
  void SetUp() override {
    auto rig = testsupport::Rig::Load(testsupport::Rig::Path());
    if (!rig) {
      why = "rig not running (start it with scripts/services)";
      return;
    }
    server = testsupport::PrivateMariaDB::Start(*rig, {{"TZ", "<+0530>-5:30"}}, &why);
    if (server) setenv("TAZU_RIG_ENV", server->WriteRigEnv(*rig).c_str(), 1);
  }
  void TearDown() override {
    tazusql::Instance()->Fini();
    server.reset();
  }
  std::unique_ptr<testsupport::PrivateMariaDB> server;
  std::string why;
};

PrivateServer* const g_server = static_cast<PrivateServer*>(::testing::AddGlobalTestEnvironment(new PrivateServer));

class ServerZone : public mcaltest::CalTest {
 protected:
  void SetUp() override {
    // Without the private server the fixture would reach the shared one.
    if (!g_server->server) {
      if (testsupport::InCI() || testsupport::Rig::Load(testsupport::Rig::Path())) {
        FAIL() << "private MariaDB: " << g_server->why;
      }
      GTEST_SKIP() << g_server->why;
    }
    mcaltest::CalTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testsupport::Rig::Get()->Port("TAZU_DB_PORT"), g_server->server->port());
  }
  // The text a client of the server sees in the server's own zone: a
  // connection without the store's session settings.
  std::string ServerText(const std::string& file) {
    sqldb::Options o;
    o.connection_string = R().db->Odbc();
    o.max_idle = 0;
    auto db = sqldb::DB::Open(o);
    EXPECT_TRUE(db.has_value());
    if (!db) return "";
    std::string out;
    EXPECT_EQ((*db)
                  ->QueryRow("SELECT CAST(time AS CHAR) FROM core_file_journal WHERE fileid = ?", sqldb::MakeArgs(file))
                  .Scan(&out),
              nullptr);
    (void)(*db)->Close();
    return out;
  }
};

TEST_F(ServerZone, EventTimeStampIsTheServersOwnText) {
  struct Case {
    const char* global_zone;  // nullptr: the server's start-up zone (SYSTEM, the process's +05:30)
    int utc_offset_minutes;
  } cases[] = {{nullptr, 330}, {"+02:00", 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.global_zone ? c.global_zone : "SYSTEM");
    if (c.global_zone) {
      ASSERT_TRUE(Pool().Exec(std::string("SET GLOBAL time_zone = '") + c.global_zone + "'").has_value());
    }
    const std::vector<calmsg::FileChunkInfo> chunks = {{NewChunk(10), 0}};
    const std::string file = Commit(chunks);
    calmsg::FileEvent ev;
    {
      db::SharedHold hold;
      auto built = mcal::PrepareFileCommitEventObject(file, chunks, R().run, true, false);
      ASSERT_TRUE(built.has_value()) << tazuerr::Text(built.error());
      ev = *built;
    }
    EXPECT_EQ(ev.Time, ServerText(file));
    // The store's own sessions still run on UTC.
    std::string utc;
    ASSERT_EQ(Pool()
                  .QueryRow("SELECT CAST(DATE_ADD(time, INTERVAL ? MINUTE) AS CHAR) FROM core_file_journal WHERE "
                            "fileid = ?",
                            sqldb::MakeArgs(c.utc_offset_minutes, file))
                  .Scan(&utc),
              nullptr);
    EXPECT_EQ(ev.Time, utc);
  }
}

}  // namespace
