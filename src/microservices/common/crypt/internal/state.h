// Process-wide state of the key package and helpers shared by its files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "microservices/common/crypt/crypt.h"

namespace tazucrypt::internal {

struct State {
  // Serialises InitORVEXKeys runs; taken before mu, never while holding it.
  std::mutex init_mu;
  // Guards the fields below. Held only briefly (no I/O under it).
  std::mutex mu;
  std::string orvex_key;       // the product key; empty until an unwrap yields bytes
  bool init_called = false;    // set at every entry of InitORVEXKeys
  bool no_key_yet = true;      // cleared once InitORVEXKeys attempted an unwrap
  PKey cached_private_key;     // loaded by the first unwrap, kept afterwards
  std::string key_dir_override;  // tests only; "" means the production choice
  // Bumped (under mu) whenever orvex_key is assigned or wiped; read without mu.
  std::atomic<uint64_t> key_gen{0};
};

State& GetState();

// The key directory: dir when given, else the default choice.
std::string FinalPath(std::string_view dir);

// The texts of OpenSSL's error queue for this thread (emptied), or fallback.
std::string OpenSSLErrors(std::string_view fallback);

// Reads a whole file; the error text is "open <path>: <reason>" or
// "read <path>: <reason>"; err, when given, receives the errno of a failure.
[[nodiscard]] tazuerr::Result<std::string> ReadWholeFile(const std::string& path, int* err = nullptr);

// Overwrites a buffer that held secret bytes before it is freed.
void Wipe(std::string& s);

}  // namespace tazucrypt::internal
