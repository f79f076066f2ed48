// log-level: reads or writes the configuration store's level node, the one
// every running service watches, with the service's own client (TLS files
// below certs/ in the working directory, ZK_URI, ZK_USER, ZK_PASSWORD).
//   log-level          prints the level the node holds
//   log-level LEVEL    writes LEVEL (panic, fatal, error, warn(ing), info,
//                      debug or trace, any case); running services follow it
// A name the services would not know is refused here: they would fall back
// to level error.
#include <cstdio>
#include <string>

#include "shared/clog/clog.h"
#include "shared/czk/czk.h"
#include "shared/tazuerr/tazuerr.h"

namespace {
constexpr char kParam[] = "loglevel";
}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: log-level [LEVEL]\n");
    return 2;
  }
  if (argc == 2) {
    const std::string level = argv[1];
    if (!clog::ParseLevel(level)) {
      std::fprintf(stderr, "log-level: unknown level %s (panic, fatal, error, warn, warning, info, debug, trace)\n",
                   level.c_str());
      return 2;
    }
    if (tazuerr::Err e = czk::SetConfigParam(kParam, level)) {
      std::fprintf(stderr, "log-level: cannot write the level node: %s\n", tazuerr::Text(e).c_str());
      return 1;
    }
  }
  tazuerr::Result<std::string> now = czk::GetConfigParam(kParam);
  if (!now) {
    std::fprintf(stderr, "log-level: cannot read the level node: %s\n", tazuerr::Text(now.error()).c_str());
    return 1;
  }
  std::printf("%s\n", now->c_str());
  return 0;
}
