#include "shared/clog/clog.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "shared/clog/internal/quote.h"

namespace clog {
namespace detail {
std::atomic<int> current_level{kDebug};
std::atomic<bool> setup_done{false};
}  // namespace detail

namespace {

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// The facade's process-wide state. Built on first use (other files register
// the level source from their static initialisers, which may run before this
// file's) and never destroyed, so that logging keeps working while the
// process exits and a watcher still blocked on its channel never outlives it.
struct State {
  std::mutex setup_mu;  // serialises the set-up; held while the level source runs
  std::mutex write_mu;  // one whole line at a time
  std::mutex state_mu;  // guards source and comp_name

  LevelSource source;               // guarded by state_mu
  std::string comp_name = "ORVEX";  // guarded by state_mu

  std::function<void(std::string_view)> sink;  // guarded by write_mu
  std::atomic<std::FILE*> file{nullptr};       // set by ClogInit; nullptr: stdout
};

State& S() {
  static State* s = new State;
  return *s;
}

// True on the thread that runs the set-up: its own lines (the unknown level
// line) must not start the set-up again.
thread_local bool in_setup = false;

struct InSetup {
  InSetup() { in_setup = true; }
  ~InSetup() { in_setup = false; }
};

// Applies every later level text of the channel until it ends. The thread
// is detached: its channel may never end (the configuration store's does
// only when the store's connection is closed, perhaps during exit), and it
// owns all it uses; the facade's state is never destroyed.
void StartWatcher(std::function<bool(std::string&)> next) {
  try {
    std::thread([next = std::move(next)] {
      try {
        std::string text;
        while (next(text)) {
          (void)SetLogLevel(text);  // an unknown name is logged by SetLogLevel itself
        }
      } catch (...) {
        // nothing may leave the thread; the level simply stops following
      }
    }).detach();
  } catch (const std::exception&) {
    // no thread: the level read at set-up stays
  }
}

void RunSetupLocked(const Logger& l) {
  InSetup guard;
  S().file.store(l.File);
  if (!l.LogLevel.empty()) {
    (void)SetLogLevel(l.LogLevel);  // an unknown name is logged by SetLogLevel
    detail::setup_done.store(true, std::memory_order_release);
    return;
  }
  LevelSource source;
  {
    std::lock_guard<std::mutex> g(S().state_mu);
    source = S().source;
  }
  tazuerr::Result<LevelWatch> w = std::unexpected(tazuerr::Plain("no level source"));
  if (source) {
    try {
      w = source();
    } catch (const std::exception& e) {
      w = std::unexpected(tazuerr::Plain(e.what()));
    } catch (...) {
      w = std::unexpected(tazuerr::Plain("level source failed"));
    }
  }
  if (!w) {
    // Not set up: debug until a later call reaches the store.
    (void)SetLogLevel("debug");
    return;
  }
  (void)SetLogLevel(w->level);
  if (w->next) StartWatcher(std::move(w->next));
  detail::setup_done.store(true, std::memory_order_release);
}

void EnsureSetup() {
  if (detail::setup_done.load(std::memory_order_acquire) || in_setup) return;
  std::lock_guard<std::mutex> g(S().setup_mu);
  if (detail::setup_done.load(std::memory_order_acquire)) return;
  RunSetupLocked(Logger{});
}

std::string BaseName(const char* path) {
  std::string_view p(path ? path : "");
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The "file:function" parts of source locations, by the compiler's function
// text (one static text per function). Never destroyed: lines are written
// while the process exits, after every thread's own storage is gone.
struct Places {
  std::shared_mutex mu;
  std::unordered_map<const char*, std::pair<const char*, std::string>> known;  // guarded by mu
};

Places& P() {
  static Places* p = new Places;
  return *p;
}

void AppendFileAndFunction(std::string& out, const char* file, const char* fn) {
  Places& p = P();
  {
    std::shared_lock<std::shared_mutex> l(p.mu);
    auto it = p.known.find(fn);
    if (it != p.known.end() && it->second.first == file) {
      out += it->second.second;
      return;
    }
  }
  std::string name = internal::FunctionName(fn ? fn : "");
  if (name.empty()) name = "???";
  std::string text = BaseName(file) + ":" + name;
  out += text;
  std::unique_lock<std::shared_mutex> l(p.mu);
  p.known[fn] = {file, std::move(text)};
}

std::string TraceText(const std::source_location& loc) {
  const char* file = loc.file_name();
  const char* fn = loc.function_name();
  if (!file || !*file) return "???:???:0";
  std::string out;
  AppendFileAndFunction(out, file, fn);
  out.push_back(':');
  out += std::to_string(loc.line());
  return out;
}

// The local time as 2006-01-02T15:04:05-07:00 (Z for UTC).
std::string TimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off / 60) % 60);
  return out + buf;
}

// Lines to standard output are kept in the log's own buffer (pending,
// under write_mu) and written by the flusher thread alone, outside write_mu,
// so that a reader who stops reading (a stuck journal, a full pipe) stalls
// the flusher, never a thread that logs: a server thread that logs a refusal
// goes on answering. Info and debug lines wait for the flusher at most
// kFlushInterval, so that a burst of lines costs one write; a warning or
// worse wakes it at once. The buffer is bounded: a line that finds it full
// while the flusher writes waits for the flusher to take it, so no line is
// lost and lines keep their order. At exit the flusher is stopped and
// joined and what it left is written under write_mu; from then on lines go
// straight to the file descriptor. A fatal signal writes what is buffered
// before the process dies, as much as the reader takes within a bound: a
// stalled reader never keeps a crashed process alive.
constexpr auto kFlushInterval = std::chrono::milliseconds(10);
constexpr size_t kBufferBytes = size_t{256} << 10;

struct Flusher {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> dirty{false};   // lines wait in pending
  std::atomic<bool> urgent{false};  // and one of them is a warning or worse
  bool stop = false;                // guarded by mu
  std::thread thread;               // started by the first line to stdout, joined at exit
  pid_t owner = 0;                  // the process whose thread it is (a forked child has none)
  // The thread takes what is pending: from its start until exit has joined
  // it; false in a forked child. Guarded by write_mu.
  bool running = false;
  std::once_flag started;
};

Flusher& F() {
  static Flusher* f = new Flusher;  // never destroyed: lines are written while the process exits
  return *f;
}

// The buffers of standard output. Never destroyed: lines are written while
// the process exits.
struct Out {
  std::string pending;  // guarded by write_mu: lines not yet taken by the flusher
  // Taken by the flusher: written outside write_mu while writing is true,
  // otherwise touched under write_mu only.
  std::string taken;
  bool writing = false;  // guarded by write_mu
  // Of taken, while writing: the end of what the flusher has written or is
  // writing. A piece is claimed before its write; a fatal-signal handler
  // claims the rest at once (kTakenOver), so no byte is written twice.
  std::atomic<size_t> claimed{0};
  // Set by a fatal-signal handler: the flusher takes nothing more.
  std::atomic<bool> taken_over{false};
  std::condition_variable_any done;  // with write_mu: writing ended, or pending was taken
};

Out& O() {
  static Out* o = new Out;
  return *o;
}

// True on a thread that holds write_mu, so that a fatal signal raised while
// a line is being written does not wait for the lock this thread holds.
thread_local bool holds_write_mu = false;

class WriteLock {
 public:
  WriteLock() : l_(S().write_mu) { holds_write_mu = true; }
  ~WriteLock() { holds_write_mu = false; }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Waits on `cv` with write_mu released meanwhile.
  template <class Pred>
  void Wait(std::condition_variable_any& cv, Pred pred) {
    holds_write_mu = false;
    cv.wait(l_, pred);
    holds_write_mu = true;
  }

 private:
  std::unique_lock<std::mutex> l_;
};

// After exit began: write(2) each line, nothing stays in the buffer.
bool direct = false;  // guarded by write_mu

constexpr size_t kTakenOver = static_cast<size_t>(-1);

// Writes all of [p, p + n) to fd. A failure drops the rest: the log's own
// failures are not reported.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The length of the next piece of [p, p + n) of at most `max` bytes: whole
// lines when one fits, so that a piece a pipe takes whole is whole lines.
size_t PieceLength(const char* p, size_t n, size_t max) {
  if (n <= max) return n;
  const void* nl = ::memrchr(p, '\n', max);
  return nl == nullptr ? max : static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
}

// The flusher's pieces: to a pipe or a socket at most PIPE_BUF bytes, which
// a pipe takes whole or not at all, so that what a handler takes over after
// a piece stuck on a stalled reader was never begun; elsewhere all at once.
size_t PieceSize() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return PIPE_BUF;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? PIPE_BUF : kTakenOver;
}

bool FlusherRunsLocked() { return F().running; }

// On the flusher: takes what is pending and writes it with write_mu
// released, so that lines go on being logged meanwhile.
void WriteTaken() {
  static const size_t piece = PieceSize();
  Out& o = O();
  {
    WriteLock g;
    // Once the fatal handler took over it owns pending (it writes and
    // clears it without write_mu): not even read here.
    if (direct || o.taken_over.load(std::memory_order_acquire) || o.pending.empty()) return;
    o.taken.swap(o.pending);
    o.claimed.store(0, std::memory_order_relaxed);
    o.writing = true;
  }
  o.done.notify_all();  // room in pending
  const size_t n = o.taken.size();
  for (size_t at = 0; at < n;) {
    const size_t end = at + PieceLength(o.taken.data() + at, n - at, piece);
    size_t expected = at;
    // Taken over: the handler writes the rest of taken and owns it (and
    // writing) from here; the process ends with it.
    if (!o.claimed.compare_exchange_strong(expected, end, std::memory_order_acq_rel)) return;
    WriteAll(STDOUT_FILENO, o.taken.data() + at, end - at);
    at = end;
  }
  {
    WriteLock g;
    o.taken.clear();
    o.writing = false;
  }
  o.done.notify_all();
}

void FlushLoop() {
  // Started by whichever thread logs first, perhaps before the process
  // blocked its stop signals: this thread takes none of them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Flusher& f = F();
  std::unique_lock<std::mutex> l(f.mu);
  for (;;) {
    f.cv.wait(l, [&] { return f.stop || f.dirty.load(std::memory_order_acquire); });
    if (f.stop) return;
    // Lines of the next moment join this write, unless one is urgent.
    if (f.cv.wait_for(l, kFlushInterval, [&] { return f.stop || f.urgent.load(std::memory_order_acquire); }) &&
        f.stop) {
      return;
    }
    f.dirty.store(false, std::memory_order_release);
    f.urgent.store(false, std::memory_order_release);
    l.unlock();
    WriteTaken();
    l.lock();
  }
}

// Under write_mu: waits for the flusher's write in progress, then writes
// what is pending; the flusher does not take it meanwhile.
void DrainLocked(WriteLock& g) {
  Out& o = O();
  if (FlusherRunsLocked()) g.Wait(o.done, [&] { return !o.writing; });
  WriteAll(STDOUT_FILENO, o.pending.data(), o.pending.size());
  o.pending.clear();
}

// At exit, before the C library's own flush of stdio buffers.
void StopFlusherAtExit() {
  Flusher& f = F();
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.stop = true;
  }
  f.cv.notify_all();
  bool ours;
  {
    WriteLock g;  // the thread was started under it
    ours = f.thread.joinable() && f.owner == ::getpid();
  }
  if (ours) f.thread.join();
  WriteLock g;
  // The flusher has ended: nothing is being written.
  f.running = false;
  O().writing = false;
  WriteAll(STDOUT_FILENO, O().pending.data(), O().pending.size());
  O().pending.clear();
  std::fflush(stdout);
  direct = true;
  O().done.notify_all();  // lines waiting for room now go straight out
}

// The fatal signals whose lines are saved, and the handlers they had before.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_action[std::size(kFatalSignals)];

// How long a fatal-signal handler waits for the reader to take the lines:
// past it the rest is dropped and the process ends.
constexpr long kFatalWriteMillis = 1000;

long MillisSince(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Standard output as a fatal-signal handler writes to it without ever
// blocking: a pipe opened anew without blocking (its own open file
// description: the flags of the one it shares are left alone), a socket
// sent to without waiting; anything else (a file, a terminal) as it is.
struct FatalOut {
  int fd = STDOUT_FILENO;
  bool socket = false;
  bool own = false;
  FatalOut() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;
    socket = S_ISSOCK(st.st_mode);
    if (!S_ISFIFO(st.st_mode)) return;
    const int again = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0) {
      fd = again;
      own = true;
    }
  }
  ~FatalOut() {
    if (own) ::close(fd);
  }
  FatalOut(const FatalOut&) = delete;
  FatalOut& operator=(const FatalOut&) = delete;

  // Writes what the reader takes of [p, p + n) until `kFatalWriteMillis`
  // after `start`; safe in a signal handler.
  void Write(const char* p, size_t n, const timespec& start) {
    while (n > 0) {
      const long left = kFatalWriteMillis - MillisSince(start);
      if (left <= 0) return;
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (pfd.revents & POLLOUT) == 0) return;
      const size_t piece = PieceLength(p, n, PIPE_BUF);
      const ssize_t w = socket ? ::send(fd, p, piece, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, p, piece);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Ready, yet not room for the whole piece: a moment for the reader.
        const timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
};

// Writes what is buffered, whole lines only when no other thread is inside
// a line and the flusher is not writing (they are given a moment to
// finish), then hands the signal to the handler that was there before. A
// fault repeats when the faulting instruction runs again; a signal that was
// sent is raised again. What a stalled reader does not take within the
// bound is dropped: the process ends all the same. A flusher still writing
// keeps the piece it is writing; the handler takes over the rest of it.
void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &previous_action[i], nullptr);
  }
  Out& o = O();
  o.taken_over.store(true, std::memory_order_seq_cst);
  bool locked = false;
  if (!holds_write_mu) {
    for (int i = 0; i < 100; ++i) {
      if (S().write_mu.try_lock()) {
        if (!o.writing) {
          locked = true;
          break;
        }
        S().write_mu.unlock();  // the flusher needs it to end its write
      }
      const timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (!direct) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    FatalOut out;
    if (o.writing) {
      // The flusher did not finish in time: the rest of what it took.
      const size_t at = o.claimed.exchange(kTakenOver, std::memory_order_acq_rel);
      if (at < o.taken.size()) out.Write(o.taken.data() + at, o.taken.size() - at, start);
    }
    out.Write(o.pending.data(), o.pending.size(), start);
    o.pending.clear();
  }
  if (locked) S().write_mu.unlock();
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

// The fatal-signal handler runs on an alternate stack, so that a thread
// that overflowed its own stack still writes the buffered lines. The main
// thread gets one before main runs; every other thread on its first line to
// stdout (a thread that never logged to stdout runs the handler on its own
// stack). A thread that already has one (a sanitizer's) keeps it.
size_t AltStackSize() {
  const long min = ::sysconf(_SC_MINSIGSTKSZ);
  return std::max<size_t>(size_t{64} << 10, min > 0 ? static_cast<size_t>(min) * 4 : 0);
}

// Gives the calling thread an alternate stack unless it has one; returns the
// mapping made, or nullptr. Its owner must take it down with DropAltStack.
void* SetAltStack() {
  stack_t old{};
  if (::sigaltstack(nullptr, &old) != 0 || (old.ss_flags & SS_DISABLE) == 0) return nullptr;
  const size_t size = AltStackSize();
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(p, size);
    return nullptr;
  }
  return p;
}

// Only while the calling thread is not on that stack (never inside the
// handler).
void DropAltStack(void* p) {
  if (p == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) == 0) ::munmap(p, AltStackSize());
}

// The main thread's, made during static initialisation (on the main thread)
// and kept for the life of the process: lines are written while it exits.
[[maybe_unused]] void* const main_alt_stack = SetAltStack();

// A thread's own, from its first line to stdout until the thread ends.
struct ThreadAltStack {
  void* stack = SetAltStack();
  ~ThreadAltStack() { DropAltStack(stack); }
};

// Asks which thread this is once per thread, not once per line: getpid and
// gettid are system calls, and this runs under write_mu.
void EnsureAltStack() {
  thread_local bool checked = false;
  if (checked) return;
  checked = true;
  if (::getpid() == ::gettid()) return;  // the main thread has its own
  thread_local ThreadAltStack mine;
  (void)mine;
}

void InstallFatalSignalHandlers() {
  struct sigaction sa {};
  sa.sa_sigaction = &OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &sa, &previous_action[i]);
  }
}

// On the first line to stdout: the flusher, its stop at exit and the
// fatal-signal handlers. Runs under write_mu.
void PrepareStdoutLocked() {
  Flusher& f = F();
  std::call_once(f.started, [&f] {
    try {
      f.thread = std::thread(FlushLoop);
      f.owner = ::getpid();
      f.running = true;
      // A forked child has no flusher: its lines are written by their
      // threads. (It runs with one thread, and write_mu as fork left it.)
      ::pthread_atfork(nullptr, nullptr, [] { F().running = false; });
    } catch (const std::exception&) {
      // no thread: each line is written by its own thread
    }
    std::atexit(StopFlusherAtExit);
    InstallFatalSignalHandlers();
  });
}

// Runs under write_mu. The flusher is woken when lines start waiting, and
// again when the first urgent one joins them.
void MarkDirtyLocked(bool urgent) {
  Flusher& f = F();
  bool wake = !f.dirty.load(std::memory_order_relaxed) && !f.dirty.exchange(true, std::memory_order_acq_rel);
  if (urgent && !f.urgent.load(std::memory_order_relaxed) && !f.urgent.exchange(true, std::memory_order_acq_rel)) {
    wake = true;
  }
  if (!wake) return;
  { std::lock_guard<std::mutex> l(f.mu); }
  f.cv.notify_one();
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level > kTrace) return "unknown";
  return kNames[level];
}

tazuerr::Result<int> ParseLevel(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "warn") return kWarning;
  for (int i = 0; i <= kTrace; ++i) {
    if (lower == kNames[i]) return i;
  }
  return std::unexpected(tazuerr::Errorf("not a valid log level: %q", name));
}

tazuerr::Err SetLogLevel(std::string_view name) {
  auto lvl = ParseLevel(name);
  if (lvl) {
    detail::current_level.store(*lvl, std::memory_order_relaxed);
    return nullptr;
  }
  detail::current_level.store(kError, std::memory_order_relaxed);
  LogFields{"CLOG", "SETLOGLEVEL", lvl.error()}.Error("Set to default log level Error");
  return lvl.error();
}

tazuerr::Err ClogInit(const Logger& l) {
  if (in_setup) return nullptr;  // the set-up's own lines: it is running already
  std::lock_guard<std::mutex> g(S().setup_mu);
  RunSetupLocked(l);
  return nullptr;
}

void SetCompName(std::string name) {
  std::lock_guard<std::mutex> g(S().state_mu);
  S().comp_name = std::move(name);
}

std::string CompName() {
  std::lock_guard<std::mutex> g(S().state_mu);
  return S().comp_name;
}

void SetLevelSource(LevelSource source) {
  std::lock_guard<std::mutex> g(S().state_mu);
  S().source = std::move(source);
}

void Flush() {
  WriteLock g;
  if (!direct) DrainLocked(g);
}

void SetSinkForTesting(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> g(S().write_mu);
  S().sink = std::move(s);
}

void ResetForTesting() {
  std::lock_guard<std::mutex> g(S().setup_mu);
  S().file.store(nullptr);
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
  std::FILE* const file = S().file.load();
  std::string line;
  // Room for the pairs at once: the message, a few escapes in it, the keys,
  // the level and the source.
  line.reserve(msg.size() + msg.size() / 8 + 160);
  auto pair = [&](std::string_view key, std::string_view value) {
    if (!line.empty()) line.push_back(' ');
    line += key;
    line.push_back('=');
    if (file) {
      internal::AppendValueIfNeeded(line, value);
    } else {
      internal::AppendQuoted(line, value);
    }
  };
  if (file) pair("time", TimeText());
  pair("level", LevelName(level));
  if (!msg.empty()) pair("msg", msg);
  if (cur == kDebug) pair("source", TraceText(loc));
  line.push_back('\n');

  WriteLock g;
  if (S().sink) {
    try {
      S().sink(line);
    } catch (...) {
      // a failing sink is the logger's own failure: not reported
    }
    return;
  }
  if (file) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    return;
  }
  EnsureAltStack();
  PrepareStdoutLocked();
  Out& o = O();
  if (!direct && !FlusherRunsLocked()) {
    // No flusher to hand the line to (it could not be started, or this is a
    // forked child): written here.
    DrainLocked(g);
    WriteAll(STDOUT_FILENO, line.data(), line.size());
    return;
  }
  if (!direct && !o.pending.empty() && o.pending.size() + line.size() > kBufferBytes) {
    // Full: wait for the flusher to take it (or for exit's switch to direct
    // writes).
    MarkDirtyLocked(true);
    g.Wait(o.done, [&] { return direct || o.pending.empty() || o.pending.size() + line.size() <= kBufferBytes; });
  }
  if (direct) {
    WriteAll(STDOUT_FILENO, line.data(), line.size());
    return;
  }
  if (o.pending.capacity() < kBufferBytes) o.pending.reserve(kBufferBytes);
  o.pending += line;
  MarkDirtyLocked(level <= kWarning);
}

void WriteFatal(const std::source_location& loc, std::string msg) {
  if (Enabled(kFatal)) Write(kFatal, loc, std::move(msg));
  // Held until the end: no other line starts after the flush.
  auto* g = new WriteLock;  // never released: the process ends here
  if (!direct) DrainLocked(*g);
  std::fflush(stdout);
  if (std::FILE* f = S().file.load()) std::fflush(f);
  std::fflush(stderr);
  std::_Exit(1);
}

void WritePanic(const std::source_location& loc, std::string msg) {
  Write(kPanic, loc, msg);
  throw std::runtime_error(msg);
}

}  // namespace detail
}  // namespace clog
