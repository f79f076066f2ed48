// kafka-mock: runs a librdkafka mock cluster until killed, so that the service
// under test and a consumer in a test can reach one broker set.
//   kafka-mock BOOTSTRAP_FILE [BROKERS]
// Creates the topic "ReportingEvents", then writes the bootstrap list to
// BOOTSTRAP_FILE (atomically, via a temporary file) and waits for SIGTERM/SIGINT.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kafka-mock BOOTSTRAP_FILE [BROKERS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int brokers = argc > 2 ? std::atoi(argv[2]) : 1;

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "kafka-mock: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers < 1 ? 1 : brokers);
  if (!mc) {
    std::fprintf(stderr, "kafka-mock: cannot make the mock cluster\n");
    return 1;
  }
  if (rd_kafka_mock_topic_create(mc, "ReportingEvents", 1, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "kafka-mock: cannot create topic ReportingEvents\n");
    return 1;
  }
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror("kafka-mock");
    return 1;
  }
  std::fprintf(f, "%s\n", rd_kafka_mock_cluster_bootstraps(mc));
  std::fclose(f);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("kafka-mock");
    return 1;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  while (!stop) pause();
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return 0;
}
