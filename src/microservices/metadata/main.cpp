// The metadata service process: start in dependency order, serve the API on
// the entry thread, and run the stop sequence on the signal thread when an
// interrupt or terminate signal arrives.
//
// Start: signal watcher, component name, profiling listener, verify key,
// product key, store, CAL, API (serves here). Stop: API server (drains the
// requests in flight), CAL (store pool, event pool, producer), store,
// profiling listener. A stop that arrives while starting stops only what
// exists and abandons the rest of the start.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "microservices/auth/cjwt/cjwtclient/cjwtclient.h"
#include "microservices/common/api/rest/rest.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/db.h"
#include "microservices/metadata/api/mrest/mrest.h"
#include "microservices/metadata/mcal/mcal.h"
#include "microservices/metadata/profiling.h"
#include "shared/clog/clog.h"

namespace {

// Nothing turns profiling off; the switch documents where it would go.
constexpr bool kProfilingOn = true;

// What the stop sequence may touch. Start steps run under mu, so a stop
// waits for the step in progress and then sees exactly what exists.
struct Life {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;    // guarded by mu: Shutdown has begun
  bool stopped = false;     // guarded by mu: Shutdown has finished
  bool store_open = false;  // guarded by mu
  std::unique_ptr<mcal::CAL> cal;                 // guarded by mu
  std::shared_ptr<rest::Server> profiling;        // set before any thread reads it
  std::atomic<bool> quit_watcher{false};
  std::atomic<bool> serving{false};  // the start is over: the API serves
};
Life& L() {
  static Life* l = new Life();  // never destroyed: a fatal exit leaves threads running
  return *l;
}

clog::LogFields Log(const char* op) { return clog::LogFields{"MDATA", op, nullptr}; }

// Runs one step of the stop sequence; a throw from it is logged in one line
// and the sequence goes on with the next step.
template <class F>
void StopStep(const char* what, F&& step) noexcept {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    try {
      Log("STOP").Errorf("Stopping the %s failed: %s\n", what, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Log("STOP").Errorf("Stopping the %s failed: %s\n", what, "unknown exception");
    } catch (...) {
    }
  }
}

void Shutdown() {
  Log("STOP").Info("Larkmere Metadata Service going down...");
  Life& l = L();
  // A start step may be waiting for Kafka (the producer open of NewCAL) while
  // it holds mu: end that wait first.
  if (!l.serving.load()) StopStep("event producer", [] { mcal::CancelEvents(); });
  std::unique_lock lk(l.mu);
  l.stopping = true;
  // Results ignored: the stop goes on whatever each step reports.
  StopStep("API server", [] { (void)mrest::Shutdown(); });
  StopStep("request-processing layer", [&] {
    if (l.cal) l.cal->Stop();
  });
  StopStep("store", [&] {
    if (l.store_open) {
      db::ExclusiveHold hold;
      db::Instance()->Fini();
      l.store_open = false;
    }
  });
  StopStep("profiling listener", [&] {
    if (kProfilingOn && l.profiling) {
      metadata::CutProfiles();
      (void)l.profiling->Shutdown();
    }
  });
  l.stopped = true;
  l.cv.notify_all();
}

// Waits for the first stop signal, runs the stop sequence, then ends. Later
// signals stay blocked and pending: they change nothing.
void watchSignals(sigset_t set) {
  const timespec tick{0, 200 * 1000 * 1000};
  while (!L().quit_watcher.load()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      Log("INIT").Info("Received SIGINT..");
      Shutdown();
      return;
    }
  }
}

void runProfilingListener() {
  if (!kProfilingOn) return;
  tazuerr::Err err = L().profiling->ListenAndServe();
  Log("INIT").Info(err);
}

// Gives freed heap memory back to the system once more than 32 MiB of it
// sits in the arenas (after a burst of large requests), checked every
// second; the arenas otherwise keep their peak.
void TrimHeap() {
  constexpr size_t kHeldFree = size_t{32} << 20;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const struct mallinfo2 mi = mallinfo2();
    if (mi.fordblks > kHeldFree) malloc_trim(0);
  }
}

// Every connection holds a descriptor: the soft limit (1024 under systemd by
// default) would cap the connections near it, so it is raised to the hard
// limit, which the operator sets (LimitNOFILE in the unit). Nothing here
// uses select(), so descriptors above 1024 are safe. A failure keeps the
// soft limit.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main() {
  RaiseDescriptorLimit();
  // Keep freed memory from staying with the process after a peak (commits
  // of thousands of chunks): large blocks are mapped and unmapped on their
  // own instead of the threshold growing with them, the heaps' free tops go
  // back above 1 MiB, and the request threads share one arena per core.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // Block the stop signals before any thread exists, so every thread
  // inherits the mask and only the watcher receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(TrimHeap).detach();
  } catch (const std::exception&) {
    // no thread: the arenas keep what they hold
  }
  Log("INIT").Debug("Registered signal handlers (Interrupt only for now)..");
  std::thread watcher(watchSignals, set);

  clog::SetCompName("ORVEX-Metadata");
  Log("INIT").Info("Larkmere Metadata Service in action...");

  Life& l = L();
  {
    rest::ServerOptions po;
    // Loopback only: whoever reaches the port can start a CPU profile.
    po.address = "127.0.0.1:6060";
    // No time-outs: a CPU profile holds its request for its whole length.
    po.read_timeout = std::chrono::hours(24 * 365);
    po.write_timeout = std::chrono::hours(24 * 365);
    po.io_threads = 1;
    l.profiling = std::make_shared<rest::Server>(po, metadata::ProfilingHandler());
  }
  std::thread profiler(runProfilingListener);

  auto finish = [&](int status) {
    l.quit_watcher = true;
    watcher.join();
    if (kProfilingOn) {
      metadata::CutProfiles();
      (void)l.profiling->Shutdown();
    }
    profiler.join();
    return status;
  };

  std::shared_ptr<mrest::HTTPRest> api;
  {
    std::lock_guard lk(l.mu);
    if (!l.stopping) {
      tazuerr::Result<tazucrypt::PKey> pub = tazucrypt::ReadPublicFromKeyFiles("");
      if (!pub) clog::LogFields{"AREST", "INIT", pub.error()}.Fatalf("Failed to initialize the verify keys");
      cjwtclient::InitPublicKey(*pub);
    }
  }
  {
    std::lock_guard lk(l.mu);
    if (!l.stopping) {
      if (tazuerr::Err e = tazucrypt::InitORVEXKeys())
        clog::LogFields{"POLICY", "INIT", e}.Fatalf("Failed to initialize the ORVEX key");
    }
  }
  {
    std::lock_guard lk(l.mu);
    if (!l.stopping) {
      tazuerr::Err e;
      {
        db::ExclusiveHold hold;
        e = db::Instance()->Init();
      }
      if (e) Log("INIT").Fatalf("Error initializing DB, exiting, err: %s\n", e);
      l.store_open = true;
    }
  }
  {
    std::lock_guard lk(l.mu);
    if (!l.stopping) {
      tazuerr::Result<std::unique_ptr<mcal::CAL>> c = mcal::NewCAL();
      // Without a CAL no handler could run; a process that cannot start its
      // worker threads has nothing to serve with.
      if (!c) Log("INIT").Fatalf("Failed to start the request-processing layer, err: %s\n", c.error());
      l.cal = std::move(*c);
      api = mrest::NewHTTPRest(l.cal.get());
    }
  }

  l.serving = true;
  tazuerr::Err served = api ? api->Do() : nullptr;

  bool by_stop;
  {
    std::unique_lock lk(l.mu);
    by_stop = l.stopping;
    if (by_stop) l.cv.wait(lk, [&] { return l.stopped; });
  }
  if (by_stop) {
    watcher.join();
    profiler.join();
    return 0;
  }
  // The API port could not be opened: nothing was served.
  Log("INIT").Errorf("Failed to serve the API, err: %s\n", served);
  {
    std::lock_guard lk(l.mu);
    if (l.cal) l.cal->Stop();
  }
  return finish(1);
}
