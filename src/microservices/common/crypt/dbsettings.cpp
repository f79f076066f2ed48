/*
 * Reads the database settings from the configuration store. Credentials come either wholly from
 * the environment or wholly from the store, and the store's password passes through
 * GetEncryptedFromZK. The TLS settings are read in a fixed order, stopping at the first failure,
 * and their file paths are rewritten to the current install layout on the way.
 */
#include <cstdlib>

#include "microservices/common/crypt/crypt.h"
#include "shared/clog/clog.h"
#include "shared/czk/czk.h"

namespace tazucrypt {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// fixPath: repairs an install path of an old layout and writes the value
// back (also when nothing was replaced). A failed write is only logged.
std::string FixPath(std::string value, std::string_view param) {
  if (value.find("orvex_prefixes") == std::string::npos) return value;
  constexpr std::string_view kOld = "orvex_prefixes/letc_orvex";
  constexpr std::string_view kNew = "orvex";
  // "/a/orvex_prefixes/letc_orvex/ca.pem" becomes "/a/orvex/ca.pem". The search resumes behind the
  // inserted text, so a replacement is not scanned again.
  for (size_t pos = value.find(kOld); pos != std::string::npos; pos = value.find(kOld, pos + kNew.size())) {
    value.replace(pos, kOld.size(), kNew);
  }
  if (tazuerr::Err err = czk::SetConfigParam(param, value)) {
    clog::LogFields{"ORVEXCONFIG", "READ", nullptr}.Errorf("Error setting %v in zk : %v", param, err);
  }
  return value;
}

}  // namespace

tazuerr::Result<DBCredsT> GetDBCreds() {
  DBCredsT out;
  auto uri = czk::GetConfigParam("dburi");
  // An unreadable or empty dburi selects the environment for all three values; unset variables
  // come back as empty strings, not as an error. Once dburi has a value there is no way back to
  // the environment, and a failure below ends the call.
  if (!uri || uri->empty()) {
    out.user = Env("DB_USER");
    out.password = Env("DB_PASS");
    out.uri = Env("DB_URI");
    clog::LogFields{"DATABASE", "INIT", nullptr}.Debugf("Read DB info from env");
    return out;
  }
  out.uri = std::move(*uri);
  auto user = czk::GetConfigParam("dbuser");
  bool ok = user.has_value();
  if (ok) {
    out.user = std::move(*user);
    auto pass = GetEncryptedFromZK("DB_CRED");
    ok = pass.has_value();
    if (ok) out.password = std::move(*pass);
  }
  if (!ok) {
    auto err = tazuerr::New(tazuerr::ErrInitDBFailed, "Failed to get DB details");
    clog::LogFields{"ENCRYPT", "CRYPT", nullptr}.Error(err);
    return std::unexpected(err);
  }
  clog::LogFields{"DATABASE", "INIT", nullptr}.Debugf("Read DB info from ZK");
  return out;
}

tazuerr::Result<DBSecureInfoT> GetDBSecureInfo() {
  struct Step {
    const char* param;
    const char* failure;
    std::string DBSecureInfoT::*field;
    bool path;
  };
  static constexpr Step kSteps[] = {
      {"dbsecure", "Error obtaining Db secure flag: %v", &DBSecureInfoT::secure, false},
      {"dbclientca", "Error obtaining Db client CA: %v", &DBSecureInfoT::ca, true},
      {"dbclientcert", "Error obtaining Db client cert: %v", &DBSecureInfoT::cert, true},
      {"dbclientkey", "Error obtaining Db client key: %v", &DBSecureInfoT::key, true},
  };
  DBSecureInfoT out;
  for (const Step& s : kSteps) {
    auto v = czk::GetConfigParam(s.param);
    if (!v) {
      clog::LogFields{"ORVEXCONFIG", "READ", nullptr}.Errorf(s.failure, v.error());
      return std::unexpected(v.error());
    }
    // The member pointer picks the field of out that this step fills. The secure flag is no path
    // and skips FixPath.
    out.*s.field = s.path ? FixPath(std::move(*v), s.param) : std::move(*v);
  }
  return out;
}

tazuerr::Result<std::string> GetDBConnParam() {
  auto v = czk::GetConfigParam("dbconnparam");
  if (!v) clog::LogFields{"DATABASE", "READ", nullptr}.Error(v.error());
  return v;
}

}  // namespace tazucrypt
