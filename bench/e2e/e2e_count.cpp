// A preloaded counter of heap allocations (malloc, calloc, realloc) and lock
// acquisitions (pthread_mutex_lock, pthread_rwlock_rdlock/wrlock), the same
// calls RequestCostTest and the store path tests count, for the service arm
// of run.sh. LD_PRELOAD reaches every program scripts/run starts; only the
// one whose executable's name is E2E_COUNT_EXE counts. Each thread counts in
// a slot of its own (no shared cache line on the hot path); a reader thread
// answers every line written to the FIFO E2E_COUNT_FIFO with
// "LINE ALLOCATIONS LOCKS" in the file E2E_COUNT_FIFO.out (written whole,
// then renamed), the sums over every thread that ran so far.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
}

namespace {

struct alignas(64) Slot {
  std::atomic<long> allocs{0};
  std::atomic<long> locks{0};
};

constexpr int kSlots = 4096;
Slot slots[kSlots];
Slot shared_slot;  // threads beyond kSlots share it (with atomic adds)
std::atomic<int> slots_used{0};
std::atomic<bool> active{false};

__attribute__((tls_model("initial-exec"))) thread_local Slot* mine = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool uncounted = false;

inline void Bump(bool alloc) {
  if (!active.load(std::memory_order_relaxed) || uncounted) return;
  Slot* s = mine;
  if (s == nullptr) {
    const int i = slots_used.fetch_add(1, std::memory_order_relaxed);
    s = mine = i < kSlots ? &slots[i] : &shared_slot;
  }
  std::atomic<long>& c = alloc ? s->allocs : s->locks;
  if (s == &shared_slot) {
    c.fetch_add(1, std::memory_order_relaxed);
  } else {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // only this thread writes it
  }
}

using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
MutexFn next_mutex_lock = nullptr;
RwFn next_rdlock = nullptr;
RwFn next_wrlock = nullptr;

template <class F>
F Next(F& f, const char* name) {
  if (f == nullptr) f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return f;
}

void Sums(long& allocs, long& locks) {
  allocs = shared_slot.allocs.load(std::memory_order_relaxed);
  locks = shared_slot.locks.load(std::memory_order_relaxed);
  const int n = slots_used.load(std::memory_order_relaxed);
  for (int i = 0; i < n && i < kSlots; ++i) {
    allocs += slots[i].allocs.load(std::memory_order_relaxed);
    locks += slots[i].locks.load(std::memory_order_relaxed);
  }
}

char fifo_path[512];
char out_path[540];
char tmp_path[548];

void* Reader(void*) {
  uncounted = true;
  for (;;) {
    const int fd = open(fifo_path, O_RDONLY);
    if (fd < 0) return nullptr;
    char line[64];
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) continue;
    line[n] = '\0';
    line[strcspn(line, "\n")] = '\0';
    long allocs = 0, locks = 0;
    Sums(allocs, locks);
    char text[160];
    const int len = snprintf(text, sizeof text, "%s %ld %ld\n", line, allocs, locks);
    const int out = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) continue;
    const bool whole = len > 0 && write(out, text, static_cast<size_t>(len)) == len;
    close(out);
    if (whole) rename(tmp_path, out_path);
  }
}

__attribute__((constructor)) void Start() {
  const char* want = getenv("E2E_COUNT_EXE");
  const char* fifo = getenv("E2E_COUNT_FIFO");
  if (want == nullptr || fifo == nullptr || strlen(fifo) >= sizeof fifo_path) return;
  char exe[512];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  if (strcmp(base, want) != 0) return;
  snprintf(fifo_path, sizeof fifo_path, "%s", fifo);
  snprintf(out_path, sizeof out_path, "%s.out", fifo);
  snprintf(tmp_path, sizeof tmp_path, "%s.out.tmp", fifo);
  (void)Next(next_mutex_lock, "pthread_mutex_lock");
  (void)Next(next_rdlock, "pthread_rwlock_rdlock");
  (void)Next(next_wrlock, "pthread_rwlock_wrlock");
  uncounted = true;  // the set-up's own thread start is not the service's
  pthread_t t;
  if (pthread_create(&t, nullptr, Reader, nullptr) == 0) pthread_detach(t);
  uncounted = false;
  active.store(true, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  Bump(true);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  Bump(true);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Bump(true);
  return __libc_realloc(p, n);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  Bump(false);
  return Next(next_mutex_lock, "pthread_mutex_lock")(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  Bump(false);
  return Next(next_rdlock, "pthread_rwlock_rdlock")(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  Bump(false);
  return Next(next_wrlock, "pthread_rwlock_wrlock")(l);
}
}
