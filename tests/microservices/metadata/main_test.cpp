// The service binary end to end: start-up in order against the rig (key
// files, wrapped product key, ZooKeeper over TLS, MariaDB, Kafka mock), real
// requests on :8080, the diagnostics listener on :6060, and the stop
// sequence on SIGINT / SIGTERM with exit status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "microservices/metadata/service_fixture.h"
#include "shared/czk/czk.h"
#include "support/crypto_fixtures.h"
#include "support/http_client.h"
#include "support/kafka_mock.h"
#include "support/rig.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Reply = testsupport::HttpReply;
using servicetest::PortFree;
using servicetest::Service;
using servicetest::ServiceTest;
using servicetest::Token;
using testsupport::Send;

TEST_F(ServiceTest, ServesAndStopsInOrderOnInterrupt) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();

  Reply alive = Send(8080, "POST", "/api/v1/metadata/isalive", "");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(Send(8080, "POST", "/api/v1/metadata/forcedelete", "{}").status, 401);

  // Store calls on the request thread and through the worker pool.
  Reply mox = Send(8080, "POST", "/api/v1/metadata/updatemetadatamox",
                   "{\"fileid\":\"e2e-none\",\"parentid\":\"root\",\"type\":\"n\"}", Token("server"));
  EXPECT_EQ(mox.status, 200) << mox.body << "\n" << s.Log();
  Reply path = Send(8080, "POST", "/api/v1/metadata/getfilepath", "{\"fileid\":\"e2e-none\"}", Token("server"));
  EXPECT_EQ(path.status, 429) << path.body;
  EXPECT_NE(path.body.find("ErrDBUpdateFailed"), std::string::npos) << path.body;
  Reply get = Send(8080, "POST", "/api/v1/objects/get_metadata", "{\"fileid\":\"e2e-none\"}", Token("server"));
  EXPECT_EQ(get.status, 429) << get.body;
  Reply es = Send(8080, "POST", "/api/v1/objects/upload_chunk/commit_es",
                  "{\"jobid\":7,\"fileid\":\"e2e-f\",\"entries\":[{\"chunkid\":\"c-1\",\"offset\":1}]}",
                  Token("server"));
  EXPECT_EQ(es.status, 200) << es.body;

  Reply vars = Send(6060, "GET", "/debug/vars", "");
  EXPECT_EQ(vars.status, 200);
  nlohmann::json figures = nlohmann::json::parse(vars.body, nullptr, false);
  EXPECT_TRUE(figures.is_object() && figures.value("threads", 0) > 1) << vars.body;

  s.Signal(SIGINT);
  s.Signal(SIGINT);  // a second one changes nothing
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  const std::string log = s.Log();
  const size_t start = log.find("Larkmere Metadata Service in action...");
  const size_t got = log.find("Received SIGINT..");
  const size_t down = log.find("Larkmere Metadata Service going down...");
  EXPECT_NE(start, std::string::npos) << log;
  EXPECT_NE(got, std::string::npos) << log;
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_LT(got, down);
  EXPECT_TRUE(PortFree(8080));
}

TEST_F(ServiceTest, TerminateRunsTheSameStop) {
  Service s(root_, env_);
  ASSERT_TRUE(WaitServing(s)) << s.Log();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  EXPECT_NE(s.Log().find("Received SIGINT.."), std::string::npos);
}

TEST_F(ServiceTest, MissingPublicKeyEndsWithStatusOne) {
  fs::remove(root_ + "/keys/zantor/orvex/certs/epublickey.pem");
  Service s(root_, env_);
  EXPECT_EQ(s.Wait(60s), 1) << s.Log();
  EXPECT_NE(s.Log().find("Failed to initialize the verify keys"), std::string::npos) << s.Log();
}

TEST_F(ServiceTest, BusyDiagnosticsPortDoesNotStopTheService) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6060);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  Service s(root_, env_);
  EXPECT_TRUE(WaitServing(s)) << s.Log();
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(60s), 0) << s.Log();
  close(fd);
}

}  // namespace
