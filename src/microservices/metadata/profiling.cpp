/*
 * Serves the service's diagnostic pages, building each answer when it is asked for. The handler
 * picks a page by exact path; the process figures are read from /proc on each request, while a CPU
 * profile holds its request thread until its time is up. One mutex-guarded state, shared by the
 * profile page, CutProfiles and ProfileRunning, admits a single profile at a time. Once the cut
 * flag is set, a waiting profile ends early and later requests are refused.
 */
#include "microservices/metadata/profiling.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#ifdef TAZU_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

#include "microservices/common/calmsg/calmsg.h"

namespace metadata {

namespace {

// Reads to the end of the stream rather than by size, since /proc files report a size of zero; a
// file that cannot be opened gives an empty string.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value in kB of a "Name:   123 kB" line of /proc/self/status, in bytes.
long long StatusBytes(const std::string& status, const char* name) {
  // The leading newline ties the name to the start of a line, so callers put one before the text.
  // The 2 skips that newline and the colon: "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152.
  size_t p = status.find(std::string("\n") + name + ":");
  if (p == std::string::npos) return 0;
  return std::atoll(status.c_str() + p + std::strlen(name) + 2) * 1024;
}

int CountFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

struct ProfileState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;   // guarded by mu: one CPU profile at a time
  bool cut = false;       // guarded by mu: set by CutProfiles, never cleared
};
// Allocated once and never destroyed, so a request thread still waiting during exit keeps a valid
// mutex.
ProfileState& PS() {
  static ProfileState* s = new ProfileState();
  return *s;
}

void Reply(rest::ResponseWriter& w, int status, const char* type, std::string_view body) {
  w.Header().Set("Content-Type", type);
  w.WriteHeader(status);
  w.Write(body);
}

void Profile(rest::ResponseWriter& w, rest::Request& r) {
#ifndef TAZU_HAVE_PROFILER
  (void)r;
  Reply(w, 501, "text/plain; charset=utf-8", "CPU profiling is not built in\n");
#else
  long seconds = 30;
  // Text that is not a number parses as 0 and so gets the 400 below.
  if (auto v = r.FormValue("seconds")) seconds = std::strtol(v->c_str(), nullptr, 10);
  if (seconds < 1 || seconds > 300) {
    Reply(w, 400, "text/plain; charset=utf-8", "seconds must be 1..300\n");
    return;
  }
  ProfileState& ps = PS();
  std::unique_lock lk(ps.mu);
  if (ps.cut) {
    Reply(w, 503, "text/plain; charset=utf-8", "the service is stopping\n");
    return;
  }
  if (ps.running) {
    Reply(w, 409, "text/plain; charset=utf-8", "a CPU profile is already running\n");
    return;
  }
  char path[] = "/tmp/metadata-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    Reply(w, 500, "text/plain; charset=utf-8", "cannot make a profile file\n");
    return;
  }
  // Only the name is needed from here: the profiler opens the file itself.
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    Reply(w, 500, "text/plain; charset=utf-8", "cannot start the CPU profiler\n");
    return;
  }
  ps.running = true;
  // The wait blocks this thread: the server starts another for its other
  // pages meanwhile. It has no gate, so the wait runs here, at once.
  rest::AtGate(
      w, r, [&](rest::ResponseWriter&) { ps.cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return ps.cut; }); });
  // Stopping completes the file, so it must come before the read; running is cleared after it, so
  // the next profile cannot start too soon.
  ProfilerStop();
  ps.running = false;
  lk.unlock();
  std::string data = ReadAll(path);
  unlink(path);
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  Reply(w, 200, "application/octet-stream", data);
#endif
}

}  // namespace

std::string ProcessFiguresJSON() {
  const std::string status = "\n" + ReadAll("/proc/self/status");
  const std::string stat = ReadAll("/proc/self/stat");
  long long utime = 0, stime = 0, start = 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  size_t p = stat.rfind(')');
  if (p != std::string::npos) {
    // Skipping ") " makes the first word read field 3, hence i starts at 3. The times are in clock
    // ticks: at 100 ticks a second, 250 become 2.5 seconds.
    std::istringstream in(stat.substr(p + 2));
    std::string f;
    for (int i = 3; in >> f; ++i) {
      if (i == 14) utime = std::atoll(f.c_str());
      if (i == 15) stime = std::atoll(f.c_str());
      if (i == 22) {
        start = std::atoll(f.c_str());
        break;
      }
    }
  }
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  long long threads = 0;
  if (size_t t = status.find("\nThreads:"); t != std::string::npos) threads = std::atoll(status.c_str() + t + 9);
  calmsg::Writer w;
  w.BeginObject();
  w.Field("pid", static_cast<int64_t>(getpid()));
  w.Field("threads", threads);
  w.Field("open_fds", static_cast<int64_t>(CountFds()));
  w.Field("rss_bytes", StatusBytes(status, "VmRSS"));
  w.Field("vm_bytes", StatusBytes(status, "VmSize"));
  w.Field("cpu_user_seconds", utime / hz);
  w.Field("cpu_system_seconds", stime / hz);
  w.Field("start_seconds_since_boot", start / hz);
  w.EndObject();
  return w.Take();
}

void CutProfiles() {
  ProfileState& ps = PS();
  std::lock_guard lk(ps.mu);
  // Set under the mutex, so a waiter cannot miss it between checking the flag and going to sleep.
  ps.cut = true;
  ps.cv.notify_all();
}

bool ProfileRunning() {
  ProfileState& ps = PS();
  std::lock_guard lk(ps.mu);
  return ps.running;
}

rest::HandlerFunc ProfilingHandler() {
  return [](rest::ResponseWriter& w, rest::Request& r) {
    const std::string path = r.Path();
    if (path == "/debug/pprof/" || path == "/debug/pprof") {
      Reply(w, 200, "text/plain; charset=utf-8",
            "/debug/pprof/cmdline\n/debug/pprof/profile?seconds=30\n/debug/vars\n");
    } else if (path == "/debug/pprof/cmdline") {
      Reply(w, 200, "text/plain; charset=utf-8", ReadAll("/proc/self/cmdline"));
    } else if (path == "/debug/pprof/profile") {
      Profile(w, r);
    } else if (path == "/debug/vars") {
      Reply(w, 200, "application/json; charset=utf-8", ProcessFiguresJSON() + "\n");
    } else {
      Reply(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    }
  };
}

}  // namespace metadata
