// Linked into the ThreadSanitizer build only. glibc's C11 thread calls
// (thrd_create, mtx_lock, cnd_wait, call_once, ...) reach the pthread code
// without going through the pthread functions the sanitizer intercepts: it
// never learns of a thread made by thrd_create (and faults on its first
// instrumented call), and sees none of the ordering done with mtx_t, cnd_t
// and once_flag. librdkafka uses them for all its threads, queues and its
// one-time set-ups. These definitions, found before glibc's, route every
// such call through the intercepted pthread functions. glibc's mtx_t, cnd_t
// and once_flag have the layout of pthread_mutex_t, pthread_cond_t and
// pthread_once_t.
#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

namespace {

struct Start {
  thrd_start_t func;
  void* arg;
};

void* Run(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(s.func(s.arg)));
}

}  // namespace

extern "C" int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* s = new (std::nothrow) Start{func, arg};
  if (s == nullptr) return thrd_nomem;
  pthread_t t;
  const int rc = pthread_create(&t, nullptr, &Run, s);
  if (rc != 0) {
    delete s;
    return rc == EAGAIN ? thrd_nomem : thrd_error;
  }
  *thr = t;
  return thrd_success;
}

extern "C" int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  if (pthread_join(thr, &out) != 0) return thrd_error;
  if (res) *res = static_cast<int>(reinterpret_cast<intptr_t>(out));
  return thrd_success;
}

extern "C" int thrd_detach(thrd_t thr) { return pthread_detach(thr) == 0 ? thrd_success : thrd_error; }

namespace {

pthread_mutex_t* M(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* C(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }
int Result(int rc) {
  if (rc == 0) return thrd_success;
  if (rc == ETIMEDOUT) return thrd_timedout;
  if (rc == EBUSY) return thrd_busy;
  if (rc == ENOMEM) return thrd_nomem;
  return thrd_error;
}

}  // namespace

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t));

extern "C" int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if (type & mtx_recursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(M(m), &a);
  pthread_mutexattr_destroy(&a);
  return Result(rc);
}
extern "C" int mtx_lock(mtx_t* m) { return Result(pthread_mutex_lock(M(m))); }
extern "C" int mtx_trylock(mtx_t* m) { return Result(pthread_mutex_trylock(M(m))); }
extern "C" int mtx_timedlock(mtx_t* m, const struct timespec* t) { return Result(pthread_mutex_timedlock(M(m), t)); }
extern "C" int mtx_unlock(mtx_t* m) { return Result(pthread_mutex_unlock(M(m))); }
extern "C" void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(M(m)); }

extern "C" int cnd_init(cnd_t* c) { return Result(pthread_cond_init(C(c), nullptr)); }
extern "C" int cnd_signal(cnd_t* c) { return Result(pthread_cond_signal(C(c))); }
extern "C" int cnd_broadcast(cnd_t* c) { return Result(pthread_cond_broadcast(C(c))); }
extern "C" int cnd_wait(cnd_t* c, mtx_t* m) { return Result(pthread_cond_wait(C(c), M(m))); }
extern "C" int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* t) {
  return Result(pthread_cond_timedwait(C(c), M(m), t));
}
extern "C" void cnd_destroy(cnd_t* c) { pthread_cond_destroy(C(c)); }

static_assert(sizeof(once_flag) == sizeof(pthread_once_t));

extern "C" void call_once(once_flag* flag, void (*func)(void)) {
  pthread_once(reinterpret_cast<pthread_once_t*>(flag), func);
}
