// The configuration store's set-up against a three-server ensemble of the
// test's own whose first entries cannot be reached: addresses that drop
// every packet (nftables in the ensemble's namespace) or a name whose
// lookup never answers. The set-up's first request waits for a whole pass
// over the list, so one set-up makes one session on the server that serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/czk/czk.h"
#include "shared/czk/czk_fixture.h"
#include "shared/zk/ensemble.h"
#include "shared/zk/name_service.h"
#include "support/rig.h"

namespace {

struct Unreachable {
  const char* name;
  int silent;          // the first this many TLS ports drop every packet
  bool hanging_first;  // the first entry is a name whose lookup never answers
};

class CzkEnsembleBase : public zktest::EnsembleFixture {
 protected:
  void SetUp() override {
    EnsembleFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    dir_ = "/tmp/" + testsupport::UniqueName("czk_ensemble");
    czktest::MakeCertsDir(*rig_, dir_);
    czk::detail::SetCertDirsForTesting(dir_ + "/certs", dir_ + "/install");
    ::setenv("ZK_USER", "ensembleuser", 1);
    ::setenv("ZK_PASSWORD", "ensemble-pw", 1);
    // The client's diagnostics go to standard error: kept in a file.
    std::fflush(stderr);
    saved_stderr_ = ::dup(STDERR_FILENO);
    const int fd = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    czk::detail::ResetForTesting();
    if (saved_stderr_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_stderr_, STDERR_FILENO);
      ::close(saved_stderr_);
    }
    ::unsetenv("ZK_URI");
    ::unsetenv("ZK_USER");
    ::unsetenv("ZK_PASSWORD");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Diagnostics() const {
    std::fflush(stderr);
    std::ifstream f(dir_ + "/stderr");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string dir_;
  int saved_stderr_ = -1;
};

class CzkEnsembleTest : public CzkEnsembleBase, public ::testing::WithParamInterface<Unreachable> {};
class CzkSetUpAgainTest : public CzkEnsembleBase {};

TEST_P(CzkEnsembleTest, OneSetUpMakesOneSessionOnTheServerThatServes) {
  const Unreachable& c = GetParam();
  if (c.silent > 0) {
    std::string ports;
    for (int i = 0; i < c.silent; ++i) ports += (i ? ", " : "") + std::to_string(ens_->tls_port(i));
    ASSERT_TRUE(ens_->Nft("table inet silent {\n chain out {\n  type filter hook output priority 0;\n"
                          "  ip daddr 127.0.0.1 tcp dport { " +
                          ports + " } drop\n }\n}\n"));
  }
  std::string uri = ens_->Uri();
  std::unique_ptr<zktest::NameService> ns;
  if (c.hanging_first) {
    ns = std::make_unique<zktest::NameService>(zktest::NameService::Kind::kBlocked);
    uri = "hanging.test:" + std::to_string(ens_->tls_port(0)) + uri.substr(uri.find(','));
  }
  ::setenv("ZK_URI", uri.c_str(), 1);
  tazuerr::Err err;
  std::string level;
  ens_->In([&] {
    err = czk::InitCZK();
    if (err == nullptr) level = czk::GetConfigParam("loglevel").value_or("?");
  });
  const std::string diag = Diagnostics();
  ASSERT_EQ(err, nullptr) << tazuerr::Text(err) << "\n" << diag;
  EXPECT_EQ(level, "error");
  EXPECT_EQ(Count(diag, "zk: connected to"), 1) << diag;
  const int serving = c.hanging_first ? std::max(c.silent, 1) : c.silent;
  EXPECT_EQ(Count(diag, "zk: connected to 127.0.0.1:" + std::to_string(ens_->tls_port(serving))), 1) << diag;
}

// A set-up that fails after its connection was made (here: the root's
// parent is missing) leaves the next set-up to start on the server that
// served, not again on the silent ones at the head of the list.
TEST_F(CzkSetUpAgainTest, StartsWhereTheFailedOneStopped) {
  ASSERT_TRUE(ens_->Nft("table inet silent {\n chain out {\n  type filter hook output priority 0;\n"
                        "  ip daddr 127.0.0.1 tcp dport { " +
                        std::to_string(ens_->tls_port(0)) + ", " + std::to_string(ens_->tls_port(1)) +
                        " } drop\n }\n}\n"));
  ::setenv("ZK_URI", ens_->Uri().c_str(), 1);
  tazuerr::Err first, second;
  size_t before = 0;
  ens_->In([&] {
    czk::detail::SetRootForTesting("/no-such-parent/brenvale");
    first = czk::InitCZK();
    before = Diagnostics().size();
    czk::detail::SetRootForTesting("/brenvale");
    second = czk::InitCZK();
  });
  const std::string diag = Diagnostics();
  EXPECT_EQ(zk::CodeOf(first), zk::kNoNode) << diag;
  ASSERT_EQ(second, nullptr) << tazuerr::Text(second) << "\n" << diag;
  const std::string later = diag.substr(before);
  EXPECT_EQ(Count(later, "failed to connect"), 0) << later;
  EXPECT_EQ(Count(later, "zk: connected to 127.0.0.1:" + std::to_string(ens_->tls_port(2))), 1) << later;
}

const Unreachable kUnreachable[] = {
    {"TheFirstTwoAddressesAreSilent", 2, false},
    {"TheFirstAddressIsSilent", 1, false},
    {"TheFirstNamesLookupHangs", 0, true},
};
void PrintTo(const Unreachable& u, std::ostream* os) { *os << u.name; }
INSTANTIATE_TEST_SUITE_P(Unreachable, CzkEnsembleTest, ::testing::ValuesIn(kUnreachable),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
