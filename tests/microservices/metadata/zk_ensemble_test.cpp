// The service started against a three-server ZooKeeper ensemble of the
// test's own whose first addresses drop every packet (the ensemble keeps its
// quorum; a later server serves). The service and the ensemble run in
// the ensemble's network namespace, with the rig's MariaDB and the test's
// Kafka mock relayed into it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fleet.h"
#include "service_fixture.h"
#include "shared/zk/ensemble.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;
using servicetest::Service;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Silent {
  const char* name;
  int silent;  // the first this many TLS ports drop every packet
};

class ServiceEnsembleTest : public servicetest::ServiceTest, public ::testing::WithParamInterface<Silent> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string why;
    ens_ = zktest::Ensemble::Start(*rig_, 3, &why,
                                   servicetest::WithKafkaPorts({rig_->Port("TAZU_DB_PORT")}, kafka_->bootstrap()));
    ASSERT_NE(ens_, nullptr) << why;
    SetEnv("ZK_URI", ens_->Uri());
  }

  // Waits until the service answers the health check inside the namespace.
  bool Serving(Service& s) {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      if (!s.Running()) return false;
      int status = 0;
      ens_->In([&] { status = testsupport::Send(8080, "POST", "/api/v1/metadata/isalive", "").status; });
      if (status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<zktest::Ensemble> ens_;
};

TEST_P(ServiceEnsembleTest, StartsWithOneSessionOnTheFirstServerThatServes) {
  const int silent = GetParam().silent;
  std::string ports;
  for (int i = 0; i < silent; ++i) ports += (i ? ", " : "") + std::to_string(ens_->tls_port(i));
  ASSERT_TRUE(ens_->Nft("table inet silent {\n chain out {\n  type filter hook output priority 0;\n"
                        "  ip daddr 127.0.0.1 tcp dport { " +
                        ports + " } drop\n }\n}\n"));
  std::unique_ptr<Service> s;
  const auto start = std::chrono::steady_clock::now();
  ens_->In([&] { s = std::make_unique<Service>(root_, env_); });
  ASSERT_TRUE(Serving(*s)) << s->Log().substr(0, 6000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string log = s->Log();
  const std::string serving = "zk: connected to 127.0.0.1:" + std::to_string(ens_->tls_port(silent)) + ", session ";
  std::printf("figures: serving %.1f s after the start; sessions %d, silent attempts %d\n", took,
              Count(log, "zk: connected to"), Count(log, "connect timed out"));
  EXPECT_EQ(Count(log, "zk: connected to"), 1) << log.substr(0, 6000);
  EXPECT_EQ(Count(log, serving), 1) << log.substr(0, 6000);
  EXPECT_EQ(Count(log, "Failed to initialize"), 0) << log.substr(0, 6000);
  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait(60s), 0) << s->Log().substr(0, 6000);
}

const Silent kSilent[] = {
    {"TheFirstTwoAddressesAreSilent", 2},
    {"TheFirstAddressIsSilent", 1},
};
void PrintTo(const Silent& s, std::ostream* os) { *os << s.name; }
INSTANTIATE_TEST_SUITE_P(Silent, ServiceEnsembleTest, ::testing::ValuesIn(kSilent),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
