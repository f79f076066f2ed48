#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "shared/clog/clog.h"
#include "shared/czk/czk.h"
#include "shared/zk/zk.h"
#include "shared/mq/internal/client.h"
#include "shared/mq/internal/config.h"
#include "shared/mq/mq.h"

namespace mq {
namespace detail {
namespace {

clog::LogFields Log() { return clog::LogFields{"MESSAGE QUEUE", "INIT", nullptr}; }

constexpr int kOpenAttempts = 3;
constexpr std::chrono::milliseconds kOpenWait = std::chrono::seconds(3);
// Metadata: 5 retries, 2 s apart. librdkafka retries the connection by itself
// inside one request, so one request waits for the whole window.
constexpr int kMetadataRetries = 5;
constexpr int kMetadataBackoffMs = 2000;
constexpr int kMetadataWaitMs = kMetadataRetries * kMetadataBackoffMs;
// The metadata wait is asked for in pieces this long, so that Cancel can end
// it between two.
constexpr int kMetadataSliceMs = 500;
constexpr auto kCancelSlice = std::chrono::milliseconds(100);
// A produce request waits 10 s for its acknowledgement and is retried 3 times
// 100 ms apart; a message gets no longer than that in all.
constexpr int kRequestTimeoutMs = 10000;
constexpr int kSendRetries = 3;
constexpr int kRetryBackoffMs = 100;
constexpr int kDeliveryTimeoutMs = (kSendRetries + 1) * kRequestTimeoutMs + kSendRetries * kRetryBackoffMs;

std::mutex dirs_mu;
std::string& InstallDir() {  // guarded by dirs_mu
  static std::string* d = new std::string("/etc/opt/zantor/orvex/certs");
  return *d;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The working-directory file if it exists, else the install file if that
// exists, else the working-directory path again (whose reading then fails).
std::string Pick(const std::string& rel) {
  std::string install;
  {
    std::lock_guard lock(dirs_mu);
    install = InstallDir() + "/" + rel;
  }
  const std::string work = "certs/" + rel;
  if (doesFileExists(work)) return work;
  if (doesFileExists(install)) return install;
  return work;
}

tazuerr::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(tazuerr::Errorf("open %s: %s", path, std::strerror(errno ? errno : ENOENT)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(tazuerr::Errorf("read %s: failed", path));
  return ss.str();
}

// Why a PEM text gave no certificate or key: OpenSSL's errors, or a word
// when its queue is empty.
std::string PemErrors() {
  std::string out = zk::SslErrors();
  return out.empty() ? "no PEM data" : out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Never prompt for a pass phrase: an encrypted key is unusable here.
int NoPassword(char*, int, int, void*) { return 0; }

BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Every certificate of a PEM text, re-encoded; other blocks are skipped.
std::pair<std::string, int> PemCertificates(const std::string& pem) {
  std::string out;
  int n = 0;
  BioPtr in = MemBio(pem);
  for (;;) {
    X509Ptr x(PEM_read_bio_X509(in.get(), nullptr, NoPassword, nullptr));
    if (!x) break;
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(mem.get(), x.get()) == 1) {
      char* data = nullptr;
      long len = BIO_get_mem_data(mem.get(), &data);
      out.append(data, static_cast<size_t>(len));
      ++n;
    }
  }
  ERR_clear_error();  // the end of the text reads as an error
  return {out, n};
}

tazuerr::Err CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  ERR_clear_error();
  BioPtr cb = MemBio(cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr));
  if (!cert) return tazuerr::Errorf("tls: failed to find any PEM data in certificate input (%s)", PemErrors());
  BioPtr kb = MemBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr));
  if (!key) return tazuerr::Errorf("tls: failed to find any PEM data in key input (%s)", PemErrors());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return tazuerr::Plain("tls: private key does not match public key");
  }
  return nullptr;
}

// conf->set that turns a refusal into an error value.
tazuerr::Err Set(RdKafka::Conf* conf, const std::string& name, const std::string& value) {
  std::string errstr;
  if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
    return tazuerr::Errorf("kafka: setting %s: %s", name, errstr);
  }
  return nullptr;
}

// The client's settings. The key material goes in through set_ssl_cert and
// is never part of a text that could be logged.
tazuerr::Err Configure(RdKafka::Conf* conf, Client& client, const KafkaConfig& cfg, const TLSSettings* tls) {
  std::string errstr;
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(client.dr()), errstr) != RdKafka::Conf::CONF_OK) {
    return tazuerr::Errorf("kafka: setting dr_cb: %s", errstr);
  }
  if (conf->set("event_cb", static_cast<RdKafka::EventCb*>(client.events()), errstr) != RdKafka::Conf::CONF_OK) {
    return tazuerr::Errorf("kafka: setting event_cb: %s", errstr);
  }
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", cfg.brokers},
      {"client.id", "ORVEXSyncProducer"},
      {"message.max.bytes", "32000012"},
      // Every delivery is reported (the synchronous send waits for it).
      {"delivery.report.only.error", "false"},
      // Each send waits for its own report: lingering for a batch only adds
      // latency (librdkafka waits 5 ms by default).
      {"linger.ms", "0"},
      // A produce request is small and waits for its answer: Nagle would
      // hold the next one back until the previous is acknowledged.
      {"socket.nagle.disable", "true"},
      {"reconnect.backoff.max.ms", std::to_string(kMetadataBackoffMs)},
      {"acks", "1"},
      {"request.timeout.ms", std::to_string(kRequestTimeoutMs)},
      {"message.send.max.retries", std::to_string(kSendRetries)},
      {"retry.backoff.ms", std::to_string(kRetryBackoffMs)},
      {"message.timeout.ms", std::to_string(kDeliveryTimeoutMs)},
      {"compression.codec", "none"},
      // FNV-1a of the key, random without key: the old client's partitioner.
      {"partitioner", "fnv1a_random"},
      {"socket.timeout.ms", "30000"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"max.in.flight.requests.per.connection", "5"},
      {"topic.metadata.refresh.interval.ms", "600000"},
      {"topic.metadata.refresh.sparse", "false"},
      // Kept on: pinning the 0.8.2 protocol makes brokers refuse every message.
      {"api.version.request", "true"},
  };
  for (const auto& [name, value] : settings) TAZU_RETURN_IF_ERROR(Set(conf, name, value));
  if (tls == nullptr) return Set(conf, "security.protocol", "plaintext");

  TAZU_RETURN_IF_ERROR(Set(conf, "security.protocol", "ssl"));
  TAZU_RETURN_IF_ERROR(Set(conf, "enable.ssl.certificate.verification", "true"));
  TAZU_RETURN_IF_ERROR(Set(conf, "ssl.endpoint.identification.algorithm", "https"));
  if (tls->ca_count == 0) {
    // Without an authority nothing can be trusted; the system's store is
    // never a fallback.
    return tazuerr::Plain("tls: the CA file holds no certificate");
  }
  const struct {
    RdKafka::CertificateType type;
    const std::string* pem;
    const char* what;
  } certs[] = {
      {RdKafka::CERT_CA, &tls->ca_pem, "CA certificate"},
      {RdKafka::CERT_PUBLIC_KEY, &tls->cert_pem, "client certificate"},
      {RdKafka::CERT_PRIVATE_KEY, &tls->key_pem, "client key"},
  };
  for (const auto& c : certs) {
    if (conf->set_ssl_cert(c.type, RdKafka::CERT_ENC_PEM, c.pem->data(), c.pem->size(), errstr) !=
        RdKafka::Conf::CONF_OK) {
      return tazuerr::Errorf("kafka: setting the %s: %s", c.what, errstr);
    }
  }
  return nullptr;
}

std::atomic<bool> cancelled{false};

// Sleeps for d, or less when Cancel comes first; false when cancelled.
bool SleepUnlessCancelled(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!Cancelled()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kCancelSlice));
  }
  return false;
}

// One attempt: a client from the settings, then a metadata request that
// proves a broker answers (creating the client alone contacts nobody). The
// wait for the answer is cut into short requests so that Cancel ends it.
tazuerr::Result<std::shared_ptr<Client>> OpenOnce(const KafkaConfig& cfg, const TLSSettings* tls) {
  auto client = std::make_shared<Client>();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (!conf) return std::unexpected(tazuerr::Plain("kafka: cannot make a configuration"));
  if (tazuerr::Err err = Configure(conf.get(), *client, cfg, tls)) return std::unexpected(err);
  std::string errstr;
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), errstr));
  if (!p) return std::unexpected(tazuerr::Errorf("kafka: %s", errstr));
  RdKafka::ErrorCode rc = RdKafka::ERR__TIMED_OUT;
  std::unique_ptr<RdKafka::Metadata> owned;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMetadataWaitMs);
  while (rc == RdKafka::ERR__TIMED_OUT && std::chrono::steady_clock::now() < until) {
    if (Cancelled()) return std::unexpected(tazuerr::Plain(kCancelledText));
    RdKafka::Metadata* md = nullptr;
    rc = p->metadata(true, nullptr, &md, kMetadataSliceMs);
    owned.reset(md);
  }
  if (rc != RdKafka::ERR_NO_ERROR) return std::unexpected(KafkaErr(rc));
  if (!owned || owned->brokers()->empty()) {
    return std::unexpected(tazuerr::Plain("kafka: metadata names no broker"));
  }
  if (tazuerr::Err err = client->Start(std::move(p))) return std::unexpected(err);
  return client;
}

}  // namespace

void ResetCancelForTesting() { cancelled.store(false); }

void SetInstallDirForTesting(std::string dir) {
  std::lock_guard lock(dirs_mu);
  InstallDir() = std::move(dir);
}

bool doesFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

tazuerr::Result<KafkaConfig> getConfig() {
  std::string brokers, mode;
  tazuerr::Err readErr;
  auto uri = czk::GetConfigParam("kafkauri");
  if (uri && !uri->empty()) {
    brokers = *uri;
    auto m = czk::GetConfigParam("kafkasecuremode");
    if (m) {
      mode = *m;
    } else {
      readErr = m.error();
    }
  } else {
    if (!uri) readErr = uri.error();
    brokers = Env("KAFKA_URI");
    mode = Env("KAFKA_SECURE_MODE");
  }
  Log().Debugf("Configured Kafka URI: %v, Secure mode: %v\n", brokers, mode);
  if (!brokers.empty() && !mode.empty()) {
    if (readErr) {
      // The environment is complete: events keep flowing while the store
      // is down.
      Log().Warnf("Configuration store not readable, using KAFKA_URI and KAFKA_SECURE_MODE, %v\n", readErr);
    }
    return KafkaConfig{brokers, Lower(mode) != "no"};
  }
  Log().Errorf("Invalid Kafka details: %v\n", readErr);
  return std::unexpected(tazuerr::New(tazuerr::ErrInvalidInput, "Invalid Kafka details", readErr));
}

tazuerr::Result<TLSSettings> initTLS() {
  const std::string caPath = Pick("rootCAs/SSCert.pem");
  const std::string certPath = Pick("servercert.pem");
  const std::string keyPath = Pick("serverkey.pem");

  auto ca = ReadFile(caPath);
  if (!ca) {
    Log().Errorf("Error while reading CA cert file, %v\n", ca.error());
    return std::unexpected(ca.error());
  }
  TLSSettings out;
  std::tie(out.ca_pem, out.ca_count) = PemCertificates(*ca);

  tazuerr::Err pairErr;
  auto cert = ReadFile(certPath);
  auto key = ReadFile(keyPath);
  if (!cert) {
    pairErr = cert.error();
  } else if (!key) {
    pairErr = key.error();
  } else {
    pairErr = CheckKeyPair(*cert, *key);
  }
  if (pairErr) {
    Log().Errorf("Error while loading certificate and key pair, %v\n", pairErr);
    return std::unexpected(pairErr);
  }
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  return out;
}

}  // namespace detail

void Cancel() { detail::cancelled.store(true, std::memory_order_release); }
bool Cancelled() { return detail::cancelled.load(std::memory_order_acquire); }

tazuerr::Result<Producer> NewProducer() {
  if (Cancelled()) return std::unexpected(tazuerr::Plain(kCancelledText));
  auto cfg = detail::getConfig();
  if (!cfg) {
    detail::Log().Errorf("Error while getting configured Kafka details, %v\n", cfg.error());
    return std::unexpected(cfg.error());
  }
  std::optional<detail::TLSSettings> tls;
  if (cfg->secure) {
    auto t = detail::initTLS();
    if (!t) {
      detail::Log().Errorf("Error while initializing TLS, %v\n", t.error());
      return std::unexpected(t.error());
    }
    tls = std::move(*t);
  }
  tazuerr::Err last;
  for (int i = 0; i < detail::kOpenAttempts; ++i) {
    auto c = detail::OpenOnce(*cfg, tls ? &*tls : nullptr);
    if (c) return Producer(std::move(*c));
    last = c.error();
    if (!detail::SleepUnlessCancelled(detail::kOpenWait)) {
      last = tazuerr::Plain(kCancelledText);
      break;
    }
  }
  detail::Log().Errorf("Error while initializing kafka sync producer, %v\n", last);
  return std::unexpected(last);
}

}  // namespace mq
