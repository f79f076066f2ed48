// Settings of the producer: where the brokers are, whether TLS is on, and the
// TLS material. Private to mq (tests include it too).
#pragma once

#include <string>

#include "shared/tazuerr/tazuerr.h"

namespace mq::detail {

struct KafkaConfig {
  std::string brokers;  // "host:port,host:port" as configured, untouched
  bool secure = true;
};

// "kafkauri" (and then "kafkasecuremode") from the configuration store; an
// empty "kafkauri", or a store that cannot be read, sends it to KAFKA_URI and
// KAFKA_SECURE_MODE. Either value missing: ErrInvalidInput "Invalid Kafka
// details" (with the store's failure as cause, if any).
[[nodiscard]] tazuerr::Result<KafkaConfig> getConfig();

// True unless the file system says nothing exists at path.
bool doesFileExists(const std::string& path);

// The TLS material, checked with OpenSSL before the client sees it. Holds
// the private key: never log or format it.
struct TLSSettings {
  std::string ca_pem;    // every certificate of the CA file, re-encoded; may be empty
  int ca_count = 0;
  std::string cert_pem;  // the client certificate (chain) as read
  std::string key_pem;   // the client key as read
};
[[nodiscard]] tazuerr::Result<TLSSettings> initTLS();

// Tests only: the install directory that replaces "/etc/opt/zantor/orvex/certs".
void SetInstallDirForTesting(std::string dir);

}  // namespace mq::detail
