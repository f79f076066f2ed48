#include <cstdlib>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal/state.h"
#include "shared/clog/clog.h"
#include "shared/czk/czk.h"

namespace tazucrypt {
namespace {

// Finds the wrapped key: the server's key node when UUID is set, else the
// "orvexkey" parameter; an empty one of those sends us to the key file.
tazuerr::Err FindWrappedKey(std::string& wrapped) {
  const clog::LogFields log{"ENCRYPT", "CRYPT", nullptr};
  const char* uuid = std::getenv("UUID");
  if (uuid != nullptr && *uuid != '\0') {
    auto node = czk::GetServerKeyConfig(uuid);
    if (!node) {
      log.Errorf("Failed to get orvexKey from zookeeper:%v", node.error());
      return node.error();
    }
    if (!node->exists) {
      log.Errorf("Failed to get orvexKey from zookeeper:%v", tazuerr::Err());
      return tazuerr::Plain("Failed to get orvexKey from zookeeper.");
    }
    if (!node->data.empty()) {
      wrapped = std::move(node->data);
      return nullptr;
    }
  } else {
    auto param = czk::GetConfigParam("orvexkey");
    if (!param) {
      log.Errorf("Failed to get orvexKey from zookeeper:%v", param.error());
      return param.error();
    }
    if (!param->empty()) {
      wrapped = std::move(*param);
      return nullptr;
    }
  }
  log.Errorf("Failed to get orvexKey from zookeeper, reading from file");
  // A missing file leaves the key empty (not found); a file that is there
  // but cannot be read is reported with its path and reason, so that an
  // operator looks at its owner and mode rather than for a missing file.
  auto file = ReadWrappedKeyFile();
  if (!file) {
    auto err = tazuerr::New(tazuerr::ErrConfigReadFailed, "Failed to get orvexKey from Zookeeper/file", file.error());
    log.Error(err);
    return err;
  }
  wrapped = std::move(*file);
  return nullptr;
}

}  // namespace

tazuerr::Err InitORVEXKeys() {
  internal::State& st = internal::GetState();
  std::lock_guard<std::mutex> run(st.init_mu);
  bool held = false;
  {
    std::lock_guard<std::mutex> g(st.mu);
    st.init_called = true;
    held = !st.orvex_key.empty();
  }
  tazuerr::Err err;
  if (!held) {
    std::string wrapped;
    err = FindWrappedKey(wrapped);
    if (!err && wrapped.empty()) {
      err = tazuerr::New(tazuerr::ErrConfigNotFound, "Failed to get orvexKey from Zookeeper/file");
      clog::LogFields{"ENCRYPT", "CRYPT", nullptr}.Error(err);
    } else if (!err) {
      auto key = UnwrapORVEXKey(wrapped);
      internal::Wipe(wrapped);
      std::lock_guard<std::mutex> g(st.mu);
      if (key) {
        st.orvex_key = std::move(*key);
      } else {
        internal::Wipe(st.orvex_key);
        err = key.error();
      }
      st.key_gen.fetch_add(1, std::memory_order_acq_rel);
      st.no_key_yet = false;
    }
  }
  if (err) {
    auto e = tazuerr::New(tazuerr::ErrInternalError, "Failed to get the orvexKey", err);
    clog::Error(e);
    return e;
  }
  clog::Debug("Initialized ORVEX keys successfully");
  return nullptr;
}

}  // namespace tazucrypt
