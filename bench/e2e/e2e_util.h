// Helpers the benchmark's programs share. Benchmark code: a failure ends the
// program with one line naming it.
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>
#include <string>

namespace e2e {

// The environment variable k, or def when it is unset or empty.
inline std::string Env(const char* k, const char* def) {
  const char* v = std::getenv(k);
  return v && *v ? v : def;
}

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

}  // namespace e2e
