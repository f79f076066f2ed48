// Fixtures of the CAL tests: the process-wide store opened on a database of
// its own (with one agent, cloud account, policy, tier and run), a Kafka mock
// cluster the event producer reaches through the environment, a consumer that
// reads the events back, and a capture of the log lines.
#pragma once

#include <utility>

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "microservices/common/db/db.h"
#include "microservices/metadata/mcal/internal/tasks.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/clog/clog.h"
#include "shared/mq/mq.h"
#include "shared/mq/mq_helpers.h"
#include "support/db_fixture.h"
#include "support/kafka_mock.h"
#include "support/rig.h"

namespace mcaltest {

// Log lines written while alive.
// Sets (or, given nullopt, unsets) one environment variable for its lifetime.
using Env = mqtest::EnvScope;

class LogCapture {
 public:
  LogCapture() {
    clog::ResetForTesting();
    clog::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { clog::SetSinkForTesting(nullptr); }
  std::vector<std::string> Find(std::string_view level, std::string_view what) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("level=\"" + std::string(level) + "\"") != std::string::npos && l.find(what) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
  std::string All() const {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

inline std::string NewID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Process-wide rig of the test program, made once by the first test and kept
// until exit: the store handle on its database, the mock cluster and the
// seeded management rows.
struct Rig {
  const testsupport::Rig* rig = nullptr;
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<testsupport::KafkaMock> kafka;
  std::string error;  // why the rig could not be made
  calmsg::TierIDT tier = 0;
  uint32_t account = 0;
  calmsg::RunIDT run = 0;        // a finished run of the tier
  calmsg::RunIDT openRun = 0;    // a run without end
  calmsg::RecordTime runStart{}, runEnd{};

  static Rig& Get();
  ~Rig() { tazusql::Instance()->Fini(); }
};

inline Rig& Rig::Get() {
  static Rig r;
  static const bool made = [](Rig& x) {
    x.rig = testsupport::Rig::Get();
    if (!x.rig) {
      x.error = "rig not running";
      return true;
    }
    x.db = testsupport::TestDatabase::Create(*x.rig, "mcal", &x.error);
    if (!x.db) return true;
    tazusql::SettingsSource s;
    std::string uri = "127.0.0.1:" + x.rig->Value("TAZU_DB_PORT");
    std::string user = x.rig->Value("TAZU_DB_USER"), pw = x.rig->Value("TAZU_DB_PASS");
    s.creds = [=] { return tazuerr::Result<tazucrypt::DBCredsT>(tazucrypt::DBCredsT{uri, user, pw}); };
    s.secure = [] { return tazuerr::Result<tazucrypt::DBSecureInfoT>(tazucrypt::DBSecureInfoT{"no", "", "", ""}); };
    s.conn_param = [] { return tazuerr::Result<std::string>(std::string()); };
    s.database = x.db->Name();
    if (tazuerr::Err e = tazusql::Instance()->Init(s)) {
      x.error = "store init: " + tazuerr::Text(e);
      return true;
    }
    auto& pool = *tazusql::Instance()->db;
    const char* seed[] = {
        "INSERT INTO policy_agents (id, name, host, fdn) VALUES ('a1', 'agent-one', 'host1', 'fdn1')",
        "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('acct-one', 's3', "
        "'http://s3', 'r1', 'kid', 'k')",
        "INSERT INTO policy_policies (name, version, rules) VALUES ('pol', 1, '{}')",
    };
    for (const char* q : seed) {
      auto r = pool.Exec(q);
      if (!r) {
        x.error = std::string(q) + ": " + tazuerr::Text(r.error());
        return true;
      }
    }
    uint64_t acct = 0, pol = 0;
    if (pool.QueryRow("SELECT id FROM policy_cloudaccounts WHERE name = 'acct-one'").Scan(&acct) ||
        pool.QueryRow("SELECT id FROM policy_policies WHERE name = 'pol'").Scan(&pol)) {
      x.error = "seed ids";
      return true;
    }
    x.account = static_cast<uint32_t>(acct);
    auto tr = pool.Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
        "policyid, nextrun, schedule, shadowvolume, epoch) VALUES ('a1', 'vol-p', 'vol-s', ?, 'bucket-one', 'r1', ?, "
        "'2030-01-01 00:00:00', '', '', '')",
        sqldb::MakeArgs(acct, pol));
    uint64_t tier = 0;
    if (!tr || pool.QueryRow("SELECT id FROM policy_tiers WHERE primaryvolume = 'vol-p'").Scan(&tier)) {
      x.error = "seed tier";
      return true;
    }
    x.tier = static_cast<calmsg::TierIDT>(tier);
    using namespace std::chrono;
    x.runStart = calmsg::RecordTime{std::chrono::seconds{1700000000}};
    x.runEnd = calmsg::RecordTime{std::chrono::seconds{1700003600}};
    calmsg::DbRunHistory run;
    run.ClTierID = x.tier;
    run.StartTime = x.runStart;
    run.EndTime = x.runEnd;
    run.Status = "completed";
    run.TriggerSource = "test";
    run.PolicyID = static_cast<uint32_t>(pol);
    auto r1 = tazusql::Instance()->AddToRunHistoryJournal(run);
    run.EndTime = calmsg::kZeroTime;
    run.Status = "running";
    auto r2 = tazusql::Instance()->AddToRunHistoryJournal(run);
    if (!r1 || !r2) {
      x.error = "seed runs: " + tazuerr::Text(r1 ? r2.error() : r1.error());
      return true;
    }
    x.run = r1->ID;
    x.openRun = r2->ID;

    x.kafka = std::make_unique<testsupport::KafkaMock>();
    if (!x.kafka->ok()) {
      x.error = "kafka mock did not start";
      return true;
    }
    setenv("KAFKA_URI", x.kafka->bootstrap().c_str(), 1);
    setenv("KAFKA_SECURE_MODE", "no", 1);
    unsetenv("ZK_URI");
    return true;
  }(r);
  (void)made;
  return r;
}

// Reads every event of the topic from the start.
inline std::vector<nlohmann::json> ReadEvents(const std::string& bootstrap,
                                              const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                              std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> out;
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  conf->set("group.id", testsupport::UniqueName("mcal-test"), err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) {
    ADD_FAILURE() << "consumer: " << err;
    return out;
  }
  std::vector<RdKafka::TopicPartition*> parts = {
      RdKafka::TopicPartition::create(mcal::kEventTopic, 0, RdKafka::Topic::OFFSET_BEGINNING)};
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(c->consume(200));
    if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
    std::string v(static_cast<const char*>(m->payload()), m->len());
    nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
    j["__raw"] = v;
    out.push_back(std::move(j));
  }
  c->close();
  return out;
}

class CalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stop earlier in this process may have cancelled Kafka for good.
    mq::detail::ResetCancelForTesting();
    const testsupport::Rig* rig = testsupport::Rig::Get();
    if (!rig) {
      if (testsupport::InCI()) FAIL() << "rig not running";
      GTEST_SKIP() << "rig not running (start it with scripts/services)";
    }
    Rig& r = Rig::Get();
    ASSERT_TRUE(r.error.empty()) << r.error;
    auto c = mcal::NewCAL();
    ASSERT_TRUE(c.has_value()) << tazuerr::Text(c.error());
    cal_ = std::move(*c);
  }
  void TearDown() override {
    if (cal_) cal_->Stop();
  }

  Rig& R() { return Rig::Get(); }
  sqldb::DB& Pool() { return *tazusql::Instance()->db; }
  int64_t Count(const std::string& sql, const sqldb::Args& args = {}) {
    int64_t n = -1;
    EXPECT_EQ(Pool().QueryRow(sql, args).Scan(&n), nullptr) << sql;
    return n;
  }

  // Events of the topic whose key member equals value; waits until n came
  // (or the time limit, long enough for any healthy send).
  std::vector<nlohmann::json> EventsFor(const std::string& key, const std::string& value, size_t n,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto match = [&](const std::vector<nlohmann::json>& all) {
      std::vector<nlohmann::json> m;
      for (const auto& j : all) {
        if (j.is_object() && j.contains(key) && j[key] == value) m.push_back(j);
      }
      return m;
    };
    auto all = ReadEvents(
        R().kafka->bootstrap(), [&](const auto& a) { return match(a).size() >= n; }, limit);
    return match(all);
  }
  // Opens the store again on the test database after a test closed it.
  void ReopenStore() {
    const testsupport::Rig* rig = R().rig;
    tazusql::SettingsSource s;
    const std::string uri = "127.0.0.1:" + rig->Value("TAZU_DB_PORT");
    const std::string user = rig->Value("TAZU_DB_USER"), pw = rig->Value("TAZU_DB_PASS");
    s.creds = [=] { return tazuerr::Result<tazucrypt::DBCredsT>(tazucrypt::DBCredsT{uri, user, pw}); };
    s.secure = [] { return tazuerr::Result<tazucrypt::DBSecureInfoT>(tazucrypt::DBSecureInfoT{"no", "", "", ""}); };
    s.conn_param = [] { return tazuerr::Result<std::string>(std::string()); };
    s.database = R().db->Name();
    ASSERT_EQ(tazusql::Instance()->Init(s), nullptr);
  }
  // Stops the CAL, which lets every running event finish; for checks that an
  // event was never queued.
  void Drain() { cal_->Stop(); }

  // A file of the given chunks committed for the tier's run; returns its id.
  std::string Commit(const std::vector<calmsg::FileChunkInfo>& chunks) {
    calmsg::UploadFinishObjectInput in;
    in.Chunks = chunks;
    auto out = cal_->ProcessUploadFinishObjectForDB(cal::Context::Background(), in, R().run);
    EXPECT_EQ(out.Err, nullptr) << tazuerr::Text(out.Err);
    return out.File.FileID;
  }

  // One object of the tier's cloud account with one chunk; returns the chunk id.
  std::string NewChunk(int64_t size) {
    tazusql::UUID c = boost::uuids::random_generator()(), o = boost::uuids::random_generator()();
    EXPECT_EQ(
        tazusql::Instance()->AddtoObjectandChunkJournal(c, o, R().tier, R().account, "bucket-one", size, NewID(), 0),
        nullptr);
    return boost::uuids::to_string(c);
  }

  std::unique_ptr<mcal::CAL> cal_;
};

inline std::string MessageOf(const tazuerr::Err& e) {
  const tazuerr::IError* x = tazuerr::AsError(e);
  return x ? x->Message() : std::string();
}
inline std::string CodeOfErr(const tazuerr::Err& e) { return tazuerr::CodeOf(e).String(); }

}  // namespace mcaltest
