// The TLS client configuration of ZooKeeper connections and the text of
// OpenSSL's error queue.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shared/zk/zk.h"

namespace zk {

std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

tazuerr::Result<TLSContext> NewTLSContext(const std::string& ca_file, const std::string& cert_file,
                                          const std::string& key_file) {
  std::ifstream in(ca_file, std::ios::binary);
  if (!in) return std::unexpected(tazuerr::Errorf("open %s: %s", ca_file, std::strerror(errno)));
  // An empty file reads as no certificate (the handshake then fails).
  std::ostringstream pem;
  pem << in.rdbuf();
  if (in.bad()) return std::unexpected(tazuerr::Errorf("read %s: %s", ca_file, std::strerror(errno)));
  ERR_clear_error();
  TLSContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(tazuerr::Errorf("tls: %s", SslErrors()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);

  // Only these certificates are trusted, never the system's.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  const std::string text = pem.str();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error

  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(
        tazuerr::Errorf("tls: failed to load key pair %s, %s: %s", cert_file, key_file, SslErrors()));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace zk
