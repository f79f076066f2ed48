// A process that logs the way the service does (to standard output, the
// level from the level source) and then ends in the way its first argument names. clog_test runs it with its
// standard output on a pipe and reads what arrives.
//
//   log_child burst N      N info lines, a pause, then main returns
//   log_child exit N       N info lines from a thread that then calls exit(0)
//   log_child fatal N      N info lines, then a fatal line (exit status 1)
//   log_child ended-watch  one info line with a level channel that ends at
//                          once, a pause, then main returns
//   log_child linger       one info line, a mark on stderr, then waits
//                          until stdin ends
//   log_child die KIND N   N info lines, then dies by KIND: abort, terminate,
//                          segv, bus, fpe, ill, raise (SIGILL sent), overflow
//                          (of the main thread's stack) or thread-overflow
//                          (lines and overflow on another thread) or
//                          small-thread-overflow (the same on a thread of
//                          a small stack of its own, 1.25 MiB above a
//                          guard, which overflows before the flusher's
//                          next write)
//   log_child stalled N    with its standard output's pipe shrunk to a
//                          page: N info lines, 5 error lines, a mark on
//                          stderr, then waits until stdin ends
//   log_child stalled-large  the same with one info line of 8,000 bytes
//                          (more than the pipe holds) and one of 256,000
//                          (which fits the buffer only once the flusher has
//                          taken the first) in place of the N lines
//   log_child exit-busy N  N threads log numbered lines without end; the
//                          main thread calls exit(0) once each has logged
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "shared/clog/clog.h"

namespace {

const clog::LogFields kLog{"MDATA", "INIT", nullptr};

// Numbered lines the reader can check one by one; long enough that a burst
// fills the pipe and the buffer many times over.
void Lines(int n) {
  const std::string pad(80, 'x');
  for (int i = 0; i < n; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%06d", i);
    kLog.Infof("line %s %s", num, pad);
  }
}

volatile int overflow_stop = -1;  // never reached: the compiler must keep each frame

int Deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == overflow_stop) return frame[0];
  return Deeper(depth + 1) + frame[0];
}

// Not checked by UndefinedBehaviorSanitizer, which would end the process at
// the null store or the division itself: the faults must reach the signal.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void Die(std::string_view kind) {
  if (kind == "abort") std::abort();
  if (kind == "terminate") std::terminate();
  if (kind == "segv") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (kind == "bus") {
    // A mapping past the end of its file faults with SIGBUS when touched.
    char path[] = "/tmp/log_child_XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) (void)*static_cast<volatile char*>(p);
  } else if (kind == "fpe") {
    volatile int zero = 0;
    volatile int one = 1;
    volatile int q = one / zero;
    (void)q;
  } else if (kind == "ill") {
    __builtin_trap();
  } else if (kind == "overflow") {
    (void)Deeper(0);
  } else if (kind == "raise") {
    std::raise(SIGILL);  // sent, not a fault: nothing repeats it
  }
  std::_Exit(9);  // the fault did not happen
}

}  // namespace

int main(int argc, char** argv) {
  clog::SetLevelSource([]() -> tazuerr::Result<clog::LevelWatch> { return clog::LevelWatch{"info", nullptr}; });

  const std::string_view mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[argc - 1]) : 0;
  if (mode == "burst") {
    Lines(n);
    // The flusher is now writing into the pipe its reader does not empty yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  if (mode == "exit") {
    std::thread([n] {
      Lines(n);
      std::exit(0);
    }).join();
  }
  if (mode == "fatal") {
    Lines(n);
    kLog.Fatalf("last %d", n);
  }
  if (mode == "ended-watch") {
    // A level channel that ends at once: the watcher thread returns.
    clog::SetLevelSource([]() -> tazuerr::Result<clog::LevelWatch> {
      return clog::LevelWatch{"info", [](std::string&) { return false; }};
    });
    kLog.Infof("watched");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  }
  if (mode == "linger") {
    kLog.Infof("alone");
    const char mark[] = "logged\n";
    (void)!::write(2, mark, sizeof mark - 1);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "stalled" || mode == "stalled-large") {
    // The reader reads nothing until the mark: the lines overfill the pipe.
    (void)::fcntl(1, F_SETPIPE_SZ, 4096);
    if (mode == "stalled") {
      Lines(n);
    } else {
      kLog.Infof("%s", std::string(8000, 'a'));
      kLog.Infof("%s", std::string(256000, 'b'));
    }
    for (int i = 0; i < 5; ++i) kLog.Errorf("stalled %d", i);
    const char mark[] = "logged\n";
    (void)!::write(2, mark, sizeof mark - 1);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "exit-busy") {
    // Each writer's lines carry its number and a count, so the reader can
    // tell a line lost, repeated or out of its writer's order.
    std::atomic<int> started{0};
    for (int w = 0; w < n; ++w) {
      std::thread([w, &started] {
        const clog::LogFields log{"MDATA", "INIT", nullptr};
        for (long i = 0;; ++i) {
          log.Infof("writer %d line %d", w, i);
          if (i == 0) started.fetch_add(1);
        }
      }).detach();
    }
    while (started.load() < n) std::this_thread::yield();
    std::exit(0);
  }
  if (mode == "die" && argc > 3) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const std::string_view kind = argv[2];
    if (kind == "small-thread-overflow") {
      // A stack of our own above a wide guard that nothing may touch: the frames
      // run into that guard and fault. Under AddressSanitizer a stack that
      // the thread library placed may lie just above memory the sanitizer
      // counts as its heap, and it reports the overflow itself, before any
      // signal.
      // 256 KiB for the frames, and room for what ThreadSanitizer keeps at
      // the top of a stack it is given (its thread-local storage, about
      // 900 KiB): without it the thread does not start.
      constexpr size_t kStack = (size_t{256} << 10) + (size_t{1} << 20);
      constexpr size_t kGuard = size_t{64} << 10;
      void* const region =
          ::mmap(nullptr, kGuard + kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (region == MAP_FAILED || ::mprotect(region, kGuard, PROT_NONE) != 0) return 3;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstack(&attr, static_cast<char*>(region) + kGuard, kStack);
      pthread_t t;
      if (pthread_create(
              &t, &attr,
              [](void* arg) -> void* {
                Lines(*static_cast<int*>(arg));
                Die("overflow");
              },
              const_cast<int*>(&n)) != 0) {
        return 3;
      }
      pthread_join(t, nullptr);
    }
    if (kind == "thread-overflow") {
      std::thread([n] {
        Lines(n);
        Die("overflow");
      }).join();
    }
    Lines(n);
    Die(kind);
  }
  return 2;
}
