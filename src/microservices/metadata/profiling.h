// The diagnostics listener of the metadata service ("127.0.0.1:6060", plain HTTP, no
// time-outs): process figures from /proc as JSON and, when the build has
// gperftools, CPU profiles in pprof format.
#pragma once

#include <memory>
#include <string>

#include "microservices/common/api/rest/rest.h"

namespace metadata {

// The request handler of the listener. Paths (any method):
//   /debug/pprof/          index of the pages
//   /debug/pprof/cmdline   the command line, arguments separated by NUL
//   /debug/pprof/profile   CPU profile of ?seconds=N (default 30, 1..300)
//   /debug/vars            JSON figures of the process
// Anything else: 404.
rest::HandlerFunc ProfilingHandler();

// Ends every CPU profile in progress now and refuses later ones (503): called
// by the stop sequence before the listener's graceful shutdown, which would
// otherwise wait for them.
void CutProfiles();
// True while a CPU profile runs.
bool ProfileRunning();

// The JSON figures of /debug/vars: pid, threads, open fds, rss and vm sizes
// (bytes), user and system CPU seconds, start time since boot in seconds.
std::string ProcessFiguresJSON();

}  // namespace metadata
