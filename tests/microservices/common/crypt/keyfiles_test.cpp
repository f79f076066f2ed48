/*
 * Covers reading the key files from disk: the RSA pair in eprivatekey.pem and epublickey.pem, and
 * the wrapped product key in .creds/.encORVEXKey. Most tests are tables whose rows prepare a fresh
 * directory, call the reader and compare the key or bytes, the error and sometimes the log. Reads
 * that depend on file modes run in a forked child under another user id, which sends its answer
 * back through a pipe. The remaining tests settle which directory is used when none is given.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "support/crypto_fixtures.h"

namespace {

using testsupport::TestKeyPair;

// Replaces every occurrence, so the BEGIN and END lines stay a matching pair. The loop ends only
// if the new text does not contain the old one.
std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  for (size_t p; (p = pem.find(from)) != std::string::npos;) pem.replace(p, from.size(), to);
  return pem;
}

// Gives nullptr when the error is of another type, so callers check the result before using it.
const tazuerr::ErrorT* AsErrorT(const tazuerr::Err& e) { return dynamic_cast<const tazuerr::ErrorT*>(e.get()); }

class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One entry for each log call, so that a test can count the lines as well as search them.
    clog::SetSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    clog::SetSinkForTesting(nullptr);
    // An empty string takes back the override, which would otherwise outlive this test's
    // directory.
    tazucrypt::SetDefaultKeyDirForTesting("");
  }
  testsupport::TempDir dir_;
  std::vector<std::string> lines_;
};

struct FileCase {
  const char* name;
  bool is_private;
  std::string content;  // written as the key file; "" means no file at all
  const char* message;  // nullptr: the key is accepted
  bool has_cause;
};

TEST_F(KeyFilesTest, ReadersAcceptOnlyPKCS1InTheFirstBlock) {
  const auto& kp = TestKeyPair();
  // What counts is the content of the first PEM block. Its label is not checked, so a PKCS#1 key
  // labelled CERTIFICATE passes, and text before the block is skipped. PKCS#8 and SPKI hold the
  // same keys in another structure and are refused, even if a good PKCS#1 block follows. A BEGIN
  // line without its END is no block at all.
  const std::vector<FileCase> cases = {
      {"private pkcs1", true, kp.private_pem, nullptr, false},
      {"public pkcs1", false, kp.public_pem, nullptr, false},
      {"private missing", true, "", "Failed to read private key", true},
      {"public missing", false, "", "Failed to read public key", true},
      {"private no block", true, "no pem here\n", "Failed to decode private key", false},
      {"public no block", false, "-----BEGIN RSA PUBLIC KEY-----\n", "Failed to decode public key", false},
      {"private pkcs8", true, kp.private_pkcs8_pem, "Failed to parse private key", true},
      {"public spki", false, kp.public_spki_pem, "Failed to parse public key", true},
      {"public as private", true, kp.public_pem, "Failed to parse private key", true},
      {"private as public", false, kp.private_pem, "Failed to parse public key", true},
      {"label ignored", true, Relabel(kp.private_pem, "RSA PRIVATE KEY", "CERTIFICATE"), nullptr, false},
      {"junk before block", false, "comment line\n" + kp.public_pem, nullptr, false},
      {"only first block", true, kp.private_pkcs8_pem + kp.private_pem, "Failed to parse private key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that the rows for missing files can't find a file left by
    // an earlier one.
    testsupport::TempDir d;
    const std::string file = d.path() + (c.is_private ? "/eprivatekey.pem" : "/epublickey.pem");
    if (!c.content.empty()) testsupport::WriteFile(file, c.content);
    lines_.clear();
    auto key =
        c.is_private ? tazucrypt::ReadPrivateFromKeyFiles(d.path()) : tazucrypt::ReadPublicFromKeyFiles(d.path());
    if (c.message == nullptr) {
      ASSERT_TRUE(key.has_value()) << tazuerr::Text(key.error());
      EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
      EXPECT_TRUE(lines_.empty());
      continue;
    }
    ASSERT_FALSE(key.has_value());
    const auto* e = AsErrorT(key.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code().String(), tazuerr::ErrConfigWriteFailed);
    EXPECT_EQ(e->Message(), c.message);
    // Failures to open or parse carry the underlying error as their cause. A file without a PEM
    // block has no such error to pass on.
    EXPECT_EQ(e->Causes().size(), c.has_cause ? 1u : 0u);
    // Each failure is logged exactly once, at level error.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("level=\"error\""), std::string::npos);
    EXPECT_NE(lines_[0].find(c.message), std::string::npos);
  }
}

TEST_F(KeyFilesTest, ReadErrorNamesTheFile) {
  auto key = tazucrypt::ReadPrivateFromKeyFiles(dir_.path());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(AsErrorT(key.error())->CausesText(), "open " + dir_.path() + "/eprivatekey.pem: no such file or directory");
}

// Runs read in a child process with the ids of nobody (65534), so that the
// file modes count as they do for the service's own user; the child's
// answer: "ok:" and the bytes, or "error:" and the error text.
std::string ReadAsNobody(const std::function<tazuerr::Result<std::string>()>& read) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child changes its ids for good and must leave through _exit: returning would run the rest
  // of the tests, and the destructors of the parent's objects, a second time.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The order matters: groups first, then group ids, then the user id, because giving up root
    // also gives up the right to change the others. The test process therefore needs that right
    // itself; without it the answer is "cannot become nobody" and the comparison fails.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      out = "cannot become nobody";
    } else {
      auto r = read();
      out = r ? "ok:" + *r : "error:" + tazuerr::Text(r.error());
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The read ends only when no write end is open, which is why the parent closed its own copy
  // above. The pipe is emptied before waiting for the child, since a child with more output than
  // the pipe holds would block in write and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(KeyFilesTest, WrappedKeyFileReadFailuresNameThePathAndTheReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;  // dir is the working directory
    bool as_nobody;  // read with the ids of a user that is not root
    std::string want;  // "ok:BYTES" or "error:TEXT" (PATH stands for the file's path)
  };
  // A missing file or folder is not an error but gives empty bytes. The closed file and the closed
  // folder need another user, because root ignores these modes. A directory can be opened for
  // reading and fails only at the first read, so its error says "read" where the others say
  // "open".
  const std::vector<Case> cases = {
      {"missing file", [](const std::string& d) { ::mkdir((d + "/.creds").c_str(), 0755); }, true, "ok:"},
      {"missing folder", [](const std::string&) {}, true, "ok:"},
      {"readable file",
       [](const std::string& d) {
         ::mkdir((d + "/.creds").c_str(), 0755);
         testsupport::WriteFile(d + "/.creds/.encORVEXKey", "wrapped");
         ::chmod((d + "/.creds/.encORVEXKey").c_str(), 0644);
       },
       true, "ok:wrapped"},
      {"mode 000 for another user",
       [](const std::string& d) {
         ::mkdir((d + "/.creds").c_str(), 0755);
         testsupport::WriteFile(d + "/.creds/.encORVEXKey", "wrapped");
         ::chmod((d + "/.creds/.encORVEXKey").c_str(), 0);
       },
       true, "error:open PATH: permission denied"},
      {"folder closed to another user",
       [](const std::string& d) {
         ::mkdir((d + "/.creds").c_str(), 0700);
         testsupport::WriteFile(d + "/.creds/.encORVEXKey", "wrapped");
       },
       true, "error:open PATH: permission denied"},
      {"a directory in its place",
       [](const std::string& d) {
         ::mkdir((d + "/.creds").c_str(), 0755);
         ::mkdir((d + "/.creds/.encORVEXKey").c_str(), 0755);
       },
       false, "error:read PATH: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    // The child must be able to pass through this directory; otherwise the rows for missing files
    // would report a refused permission instead of "ok:".
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    c.make(d.path());
    const std::string path = d.path() + "/.creds/.encORVEXKey";
    std::string want = c.want;
    // The path is known only now, so it is filled in for the placeholder; rows that want "ok:"
    // have none.
    if (auto p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, path);
    auto read = [&] { return tazucrypt::ReadWrappedKeyFile(d.path()); };
    std::string got;
    if (c.as_nobody) {
      got = ReadAsNobody(read);
    } else {
      auto r = read();
      got = r ? "ok:" + *r : "error:" + tazuerr::Text(r.error());
    }
    EXPECT_EQ(got, want);
  }
}

// Without a folder the file is looked up below the working directory, and
// the error names it by its absolute path.
TEST_F(KeyFilesTest, WrappedKeyFileOfTheWorkingDirectoryIsNamedAbsolutely) {
  // With a null buffer getcwd allocates the result itself, so it is freed below.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(::mkdir((dir_.path() + "/.creds").c_str(), 0755), 0);
  // A directory in the file's place forces an error, and only an error shows the path that was
  // used.
  ASSERT_EQ(::mkdir((dir_.path() + "/.creds/.encORVEXKey").c_str(), 0755), 0);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto r = tazucrypt::ReadWrappedKeyFile();
  // Go back before looking at the result, so that a failed assertion does not leave later tests in
  // a directory that is about to go.
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()), "read " + dir_.path() + "/.creds/.encORVEXKey: is a directory");
}

TEST_F(KeyFilesTest, PrivateAndPublicFilesHoldOnePair) {
  testsupport::WriteKeyFiles(dir_.path());
  auto pri = tazucrypt::ReadPrivateFromKeyFiles(dir_.path());
  auto pub = tazucrypt::ReadPublicFromKeyFiles(dir_.path());
  ASSERT_TRUE(pri && pub);
  // EVP_PKEY_eq gives 1 for equal keys; 0 and negative values mean different or not comparable.
  EXPECT_EQ(EVP_PKEY_eq(pri->get(), pub->get()), 1);
}

TEST_F(KeyFilesTest, EmptyDirectoryUsesTheDefaultChoice) {
  testsupport::WriteKeyFiles(dir_.path());
  // An empty argument selects the default directory, here the override.
  tazucrypt::SetDefaultKeyDirForTesting(dir_.path());
  EXPECT_TRUE(tazucrypt::ReadPublicFromKeyFiles("").has_value());
  tazucrypt::SetDefaultKeyDirForTesting("");
  struct stat sb;
  // Without the override the choice depends on the machine. Only when neither directory exists is
  // the outcome known: the error then names /certs.
  if (::stat("/etc/opt/zantor/orvex/certs", &sb) == 0 || ::stat("/certs", &sb) == 0) {
    GTEST_SKIP() << "an installed key directory exists on this machine";
  }
  auto key = tazucrypt::ReadPrivateFromKeyFiles("");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(AsErrorT(key.error())->CausesText(), "open /certs/eprivatekey.pem: no such file or directory");
}

}  // namespace
