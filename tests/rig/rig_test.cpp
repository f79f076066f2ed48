// Smoke tests of the test rig: each server answers the way later tests rely on.
#include <librdkafka/rdkafka.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sql.h>
#include <sqlext.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/kafka_mock.h"
#include "support/rig.h"

namespace {

// Connects with the MariaDB ODBC driver over TLS; returns "" or the error.
std::string OdbcConnect(const testsupport::Rig& rig, const std::string& ca) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // The driver manager needs the ODBC version set on the environment before a connection handle is
  // allocated from it; without this the next SQLAllocHandle fails with a sequence error.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // Braces around the password let it hold a semicolon without ending the attribute. SSLCA names
  // the CA to check against and SSLVERIFY=1 has the driver verify the server's certificate, which
  // the wrong-CA case below depends on.
  const std::string cs = "Driver={MariaDB Unicode};Server=127.0.0.1;Port=" + rig.Value("TAZU_DB_PORT") +
                         ";UID=" + rig.Value("TAZU_DB_USER") + ";PWD={" + rig.Value("TAZU_DB_PASS") + "};SSLCA=" + ca +
                         ";SSLVERIFY=1";
  SQLRETURN rc =
      SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  std::string err;
  if (!SQL_SUCCEEDED(rc)) {
    SQLCHAR state[6], msg[512];
    SQLINTEGER native;
    SQLSMALLINT len;
    SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, state, &native, msg, sizeof msg, &len);
    err = std::string((char*)state) + " " + (char*)msg;
    if (err.empty()) err = "connect failed";
  } else {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    // A successful login does not show that the session is encrypted, so the server is asked which
    // protocol this session uses; column 2 of the row holds the value.
    rc = SQLExecDirect(st, (SQLCHAR*)"SHOW STATUS LIKE 'Ssl_version'", SQL_NTS);
    char val[64] = {0};
    SQLLEN ind;
    if (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(st))) {
      SQLGetData(st, 2, SQL_C_CHAR, val, sizeof val, &ind);
    }
    // val starts zeroed, so a failed query, a missing row and an empty status all end as the error
    // "not TLS: ''".
    if (std::string(val).rfind("TLSv1.", 0) != 0) err = "not TLS: '" + std::string(val) + "'";
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    SQLDisconnect(dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return err;
}

TEST(RigMariaDB, OdbcOverTlsVerifiesServer) {
  TAZU_REQUIRE_RIG(rig);
  EXPECT_EQ(OdbcConnect(*rig, rig->Pki("ca.pem")), "");
  // Server and login are the same and only the CA differs, so a driver that skipped the
  // certificate check would connect, return "" and fail here.
  EXPECT_NE(OdbcConnect(*rig, rig->Pki("otherca.pem")), "");
}

// TLS handshake with the ZooKeeper secure port; returns the verify result.
long ZkHandshake(const testsupport::Rig& rig, const std::string& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_use_certificate_file(ctx, rig.Pki("client.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, rig.Pki("client.key").c_str(), SSL_FILETYPE_PEM);
  // OpenSSL clients accept an unverified chain by default; SSL_VERIFY_PEER makes the handshake
  // stop when the chain does not lead to `ca`.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rig.Port("TAZU_ZK_TLS_PORT")));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  long result = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    result = SSL_connect(ssl) == 1 ? X509_V_OK : SSL_get_verify_result(ssl);
    if (result == X509_V_OK && SSL_get_verify_result(ssl) != X509_V_OK) result = -2;
    SSL_free(ssl);
  }
  // SSL_set_fd leaves the descriptor with the caller: SSL_free does not close it, so it is closed
  // here whether or not the connection came up.
  close(fd);
  SSL_CTX_free(ctx);
  return result;
}

TEST(RigZooKeeper, TlsPortVerifiesAgainstTestCA) {
  TAZU_REQUIRE_RIG(rig);
  EXPECT_EQ(ZkHandshake(*rig, rig->Pki("ca.pem")), X509_V_OK);
  EXPECT_NE(ZkHandshake(*rig, rig->Pki("otherca.pem")), X509_V_OK);
}

TEST(RigKafkaMock, ProduceAndConsumeOneMessage) {
  testsupport::KafkaMock mock;
  ASSERT_TRUE(mock.ok());
  char err[512];
  rd_kafka_conf_t* pc = rd_kafka_conf_new();
  rd_kafka_conf_set(pc, "bootstrap.servers", mock.bootstrap().c_str(), err, sizeof err);
  rd_kafka_t* p = rd_kafka_new(RD_KAFKA_PRODUCER, pc, err, sizeof err);
  ASSERT_NE(p, nullptr) << err;
  const std::string payload = R"({"hello":"world"})";
  ASSERT_EQ(rd_kafka_producev(p, RD_KAFKA_V_TOPIC("ReportingEvents"),
                              RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  // producev only queues the message. The flush waits up to 10 s for its delivery; destroying the
  // producer without it could drop the message.
  EXPECT_EQ(rd_kafka_flush(p, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(p);

  rd_kafka_conf_t* cc = rd_kafka_conf_new();
  rd_kafka_conf_set(cc, "bootstrap.servers", mock.bootstrap().c_str(), err, sizeof err);
  rd_kafka_conf_set(cc, "group.id", "rig", err, sizeof err);
  rd_kafka_conf_set(cc, "auto.offset.reset", "earliest", err, sizeof err);
  rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, cc, err, sizeof err);
  ASSERT_NE(c, nullptr) << err;
  rd_kafka_poll_set_consumer(c);
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, "ReportingEvents", 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  // Assigning partition 0 directly skips the group's rebalancing. librdkafka copies the list, so
  // it can be destroyed right after.
  ASSERT_EQ(rd_kafka_assign(c, parts), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(parts);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Null from a 200 ms poll means nothing has come yet, and a message with err set carries no
  // payload to compare; both go round again. After 15 s `got` is still empty and the final
  // comparison fails instead of the test hanging.
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(c, 200);
    if (!m) continue;
    if (!m->err) got.assign(static_cast<const char*>(m->payload), m->len);
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(c);
  rd_kafka_destroy(c);
  EXPECT_EQ(got, payload);
}

}  // namespace
