// Fixture of the API tests: the CAL on the CAL tests' rig (store on its own
// database, Kafka mock), the API served on a free loopback port by Do on a
// thread of the fixture, a raw HTTP client and token minting.
#pragma once

#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "microservices/common/crypt/crypt.h"
#include "microservices/metadata/api/mrest/mrest.h"
#include "microservices/metadata/mcal/mcal_fixture.h"
#include "support/crypto_fixtures.h"
#include "support/http_client.h"

namespace mresttest {

using Reply = testsupport::HttpReply;
using testsupport::Send;

inline std::string Token(const std::string& role) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return testsupport::MintToken("HS256",
                                {{"type", "sauth"}, {"sub", "svc-test"}, {"roles", role}, {"exp", now + 3600}});
}

class ApiTest : public mcaltest::CalTest {
 protected:
  void SetUp() override {
    mcaltest::CalTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tazucrypt::SetORVEXKeyForTesting(testsupport::TestProductKey());
    mrest::ResetForTesting();
    api_ = mrest::NewHTTPRest(cal_.get());
    auto init = std::make_shared<mrest::InitializeDBConnectionHandler>(cal_.get());
    init->Settings = Settings();
    api_->InitializeDBConnection = init;
    std::promise<int> port;
    auto port_f = port.get_future();
    server_ = std::thread([this, p = std::move(port)]() mutable {
      mrest::HTTPRest::ServeOptions o;
      o.address = "127.0.0.1:0";
      bool told = false;
      o.listening = [&](int n) {
        told = true;
        p.set_value(n);
      };
      served_ = api_->Do(o);
      if (!told) p.set_value(0);  // listen failed: wake the fixture
    });
    port_ = port_f.get();
    ASSERT_NE(port_, 0) << tazuerr::Text(served_);
  }
  void TearDown() override {
    if (server_.joinable()) {
      EXPECT_EQ(mrest::Shutdown(), nullptr);
      server_.join();
      EXPECT_EQ(tazuerr::Text(served_), rest::kErrServerClosed);
    }
    mrest::ResetForTesting();
    tazucrypt::ResetForTesting();
    // A test may leave the store closed (a failed re-initialisation).
    if (!tazusql::Instance()->IsOpen()) {
      db::ExclusiveHold h;
      EXPECT_EQ(tazusql::Instance()->Init(Settings()), nullptr);
    }
    mcaltest::CalTest::TearDown();
  }

  tazusql::SettingsSource Settings() {
    const testsupport::Rig& rig = *R().rig;
    tazusql::SettingsSource s;
    std::string uri = "127.0.0.1:" + rig.Value("TAZU_DB_PORT");
    std::string user = rig.Value("TAZU_DB_USER"), pw = rig.Value("TAZU_DB_PASS");
    s.creds = [=] { return tazuerr::Result<tazucrypt::DBCredsT>(tazucrypt::DBCredsT{uri, user, pw}); };
    s.secure = [] { return tazuerr::Result<tazucrypt::DBSecureInfoT>(tazucrypt::DBSecureInfoT{"no", "", "", ""}); };
    s.conn_param = [] { return tazuerr::Result<std::string>(std::string()); };
    s.database = R().db->Name();
    return s;
  }

  Reply Post(const std::string& path, const std::string& body, const std::string& role = "server") {
    return Send(port_, "POST", path, body, role.empty() ? "" : Token(role));
  }

  std::shared_ptr<mrest::HTTPRest> api_;
  std::thread server_;
  tazuerr::Err served_;
  int port_ = 0;
};

// The error reply's code and the message the handler gave (the front of
// "detail"; the reply's own "message" is the code's user-facing text).
inline std::pair<std::string, std::string> ErrorOf(const Reply& r) {
  nlohmann::json j = r.Json();
  if (!j.is_object() || !j.contains("error")) return {"<no error body: " + r.body + ">", ""};
  std::string detail = j["error"].value("detail", "");
  if (size_t p = detail.find(", "); p != std::string::npos) detail.resize(p);
  return {j["error"].value("code", ""), detail};
}

}  // namespace mresttest
