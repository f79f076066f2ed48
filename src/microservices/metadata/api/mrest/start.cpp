// The API server: built and served by Do on the entry thread, shut down by
// the stop sequence from the signal thread.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "microservices/metadata/api/mrest/internal/state.h"
#include "microservices/metadata/mcal/mcal.h"
#include "shared/clog/clog.h"

namespace mrest {

namespace {
constexpr int kMaxIoThreads = 1024;
}  // namespace

tazuerr::Err HTTPRest::Do(const ServeOptions& opts) {
  clog::LogFields log{"MREST", "INIT", nullptr};
  log.Debug("httprest.Do() called");
  std::shared_ptr<HTTPRest> def = internal::Default();
  log.Debugf("def: %p\n", static_cast<const void*>(def.get()));
  std::shared_ptr<const rest::Router> router = rest::NewRouter(internal::routesInit(), false, "");
  log.Debug("Starting web server...");

  rest::ServerOptions so;
  so.address = opts.address;
  so.read_timeout = std::chrono::seconds(30);
  so.write_timeout = std::chrono::seconds(60);
  // The threads kept free for I/O while store work blocks: the server's
  // default, or TAZU_IO_THREADS (a positive count up to 1024) to measure
  // another; any other value keeps the default, with a warning.
  if (const char* v = std::getenv("TAZU_IO_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (errno == 0 && end != v && *end == '\0' && n > 0 && n <= kMaxIoThreads) {
      so.io_threads = static_cast<int>(n);
    } else {
      log.Warnf("TAZU_IO_THREADS %q is not a positive integer up to %d, using %d free threads\n", std::string(v),
                kMaxIoThreads, rest::FreeThreads(so));
    }
  }
  // The store work of the routes that run store tasks holds a store place
  // while it runs: as many of them as there are places run at once, the
  // others wait in line without a thread (once their token and body have
  // passed). A free place is then always there for their tasks. The
  // re-initialisations wait in a line of their own, one at a time: the one
  // that runs waits for the store's exclusive hold on its thread.
  if (def && def->CALSession != nullptr) {
    const int places = std::max(1, def->CALSession->StoreWorkers());
    // A request still in line at its work deadline ran nothing: a refusal
    // to retry.
    const tazuerr::Err waited =
        tazuerr::New(tazuerr::ErrDBAccessFailed, "No store place came free before the request's deadline");
    auto store = std::make_shared<rest::Gate>(static_cast<std::size_t>(places), waited);
    auto reinit = std::make_shared<rest::Gate>(1, waited);
    so.gate = [store, reinit](const rest::Request& r) -> rest::Gate* {
      std::string decoded;
      const std::string_view path = r.PathView(decoded);
      if (internal::RunsStoreTasks(path)) return store.get();
      return internal::Reinitialises(path) ? reinit.get() : nullptr;
    };
    // Every store place, the re-initialisation and a CPU profile may block
    // at once: the thread ceiling leaves room for them all above the threads
    // kept free for I/O, however many places are set.
    so.max_threads = rest::FreeThreads(so) + std::max(32, places + 2);
  }
  auto server = std::make_shared<rest::Server>(so, router->AsHandler());
  {
    std::lock_guard lk(internal::St().mu);
    // A stop that came before the server existed: do not start serving.
    if (internal::St().shut) return tazuerr::Plain(rest::kErrServerClosed);
    internal::St().server = server;
  }
  tazuerr::Err err = server->Listen();
  if (!err) {
    if (opts.listening) opts.listening(server->Port());
    err = server->Serve();
  }
  return err;
}

tazuerr::Err Shutdown() {
  std::shared_ptr<rest::Server> server;
  {
    std::lock_guard lk(internal::St().mu);
    internal::St().shut = true;
    server = internal::St().server;
  }
  if (!server) return nullptr;
  return server->Shutdown();
}

}  // namespace mrest
