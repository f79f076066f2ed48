#include "shared/clog/clog.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace clog {
namespace detail {
std::atomic<int> current_level{kDebug};
std::atomic<bool> setup_done{false};
}  // namespace detail

namespace {

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};

std::mutex setup_mu;        // serialises the set-up
std::mutex write_mu;        // one whole line at a time
std::mutex state_mu;        // guards the fields below
// Built on first use: the configuration store registers its source from a
// static initializer of its own, which may run before this file's.
LevelSource& LevelSourceSlot() {  // guarded by state_mu
  static LevelSource* s = new LevelSource;
  return *s;
}
std::string comp_name = "ORVEX";                         // guarded by state_mu
std::function<void(std::string_view)> sink;              // guarded by write_mu
thread_local bool in_setup = false;

// The thread that applies levels from the configuration store for the life
// of the process. Its channel never closes, so it is never joined: it is
// owned by the facade, which lives until the process ends.
std::thread* watcher = nullptr;  // guarded by setup_mu

void AppendQuoted(std::string& out, std::string_view v) { out += gofmt::Quote(v); }

std::string BaseName(const char* path) {
  std::string_view p(path ? path : "");
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string TraceText(const std::source_location& loc) {
  const char* file = loc.file_name();
  const char* fn = loc.function_name();
  if (!file || !*file) return "???:???:0";
  return BaseName(file) + ":" + (fn && *fn ? fn : "???") + ":" + std::to_string(loc.line());
}

void RunSetupLocked(const Logger& l);

void EnsureSetup() {
  if (detail::setup_done.load(std::memory_order_acquire) || in_setup) return;
  std::lock_guard<std::mutex> g(setup_mu);
  if (detail::setup_done.load(std::memory_order_acquire)) return;
  RunSetupLocked(Logger{});
}

void ApplyLevel(int level) { detail::current_level.store(level, std::memory_order_relaxed); }

void WatchLevels(std::function<bool(std::string&)> next) {
  std::string text;
  while (next(text)) {
    (void)SetLogLevel(text);  // an unknown name is logged by SetLogLevel itself
  }
}

void RunSetupLocked(const Logger& l) {
  in_setup = true;
  if (!l.LogLevel.empty()) {
    (void)SetLogLevel(l.LogLevel);
    detail::setup_done.store(true, std::memory_order_release);
    in_setup = false;
    return;
  }
  LevelSource source;
  {
    std::lock_guard<std::mutex> g(state_mu);
    source = LevelSourceSlot();
  }
  tazuerr::Result<LevelWatch> w =
      source ? source() : tazuerr::Result<LevelWatch>(std::unexpected(tazuerr::Plain("no level source")));
  if (!w) {
    (void)SetLogLevel("debug");
    in_setup = false;
    return;
  }
  (void)SetLogLevel(w->level);
  if (w->next && watcher == nullptr) {
    watcher = new std::thread(WatchLevels, std::move(w->next));
  }
  detail::setup_done.store(true, std::memory_order_release);
  in_setup = false;
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level > kTrace) return "unknown";
  return kNames[level];
}

tazuerr::Result<int> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "warn") return kWarning;
  for (int i = 0; i <= kTrace; ++i) {
    if (lower == kNames[i]) return i;
  }
  return std::unexpected(tazuerr::Errorf("not a valid logrus Level: %q", name));
}

tazuerr::Err SetLogLevel(std::string_view name) {
  auto lvl = ParseLevel(name);
  if (lvl) {
    ApplyLevel(*lvl);
    return nullptr;
  }
  ApplyLevel(kError);
  LogFields{"CLOG", "SETLOGLEVEL", lvl.error()}.Error("Set to default log level Error");
  return lvl.error();
}

tazuerr::Err ClogInit(const Logger& l) {
  std::lock_guard<std::mutex> g(setup_mu);
  RunSetupLocked(l);
  return nullptr;
}

void SetCompName(std::string name) {
  std::lock_guard<std::mutex> g(state_mu);
  comp_name = std::move(name);
}

std::string CompName() {
  std::lock_guard<std::mutex> g(state_mu);
  return comp_name;
}

void SetLevelSource(LevelSource source) {
  std::lock_guard<std::mutex> g(state_mu);
  LevelSourceSlot() = std::move(source);
}

void SetSinkForTesting(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> g(write_mu);
  sink = std::move(s);
}

void ResetForTesting() {
  std::lock_guard<std::mutex> g(setup_mu);
  detail::setup_done.store(false, std::memory_order_release);
  detail::current_level.store(kDebug, std::memory_order_relaxed);
}

namespace detail {

std::string ListText(const First& first, const gofmt::Arg* rest, size_t n) {
  std::string out = "[";
  first.arg.Append(out, 'v', false);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(' ');
    rest[i].Append(out, 'v', false);
  }
  out.push_back(']');
  return out;
}

void Write(int level, const std::source_location& loc, std::string msg) {
  EnsureSetup();
  const int cur = current_level.load(std::memory_order_relaxed);
  if (level > cur) return;
  std::string line = "level=";
  AppendQuoted(line, LevelName(level));
  if (!msg.empty()) {
    line += " msg=";
    AppendQuoted(line, msg);
  }
  if (cur == kDebug) {
    line += " source=";
    AppendQuoted(line, TraceText(loc));
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> g(write_mu);
  if (sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void WriteFatal(const std::source_location& loc, std::string msg) {
  if (Enabled(kFatal)) Write(kFatal, loc, std::move(msg));
  {
    std::lock_guard<std::mutex> g(write_mu);
    std::fflush(stdout);
  }
  std::_Exit(1);
}

void WritePanic(const std::source_location& loc, std::string msg) {
  Write(kPanic, loc, msg);
  throw std::runtime_error(msg);
}

}  // namespace detail
}  // namespace clog
