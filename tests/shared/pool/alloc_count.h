// Counts of allocations and lock acquisitions on the thread that asks for
// them, by wrappers put in front of glibc's malloc and pthread locks. Include
// it in exactly one file of a test binary: it defines malloc itself. Sanitizer
// builds bring their own allocator and interceptors, so there it defines
// nothing and ALLOC_COUNT_AVAILABLE stays undefined.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

#define ALLOC_COUNT_AVAILABLE 1

namespace alloccount {
// Only a thread that sets counting counts; initial-exec TLS of plain
// integers, so reading them allocates nothing.
inline thread_local bool counting = false;
inline thread_local long mallocs = 0;
inline thread_local long locks = 0;
}  // namespace alloccount

namespace {

// glibc's lock functions, looked up once when the binary loads (dlsym takes
// no pthread lock of its own).
template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
MutexFn next_mutex_lock = Next<MutexFn>("pthread_mutex_lock");
RwFn next_rdlock = Next<RwFn>("pthread_rwlock_rdlock");
RwFn next_wrlock = Next<RwFn>("pthread_rwlock_wrlock");
}  // namespace

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);

void* malloc(size_t n) {
  if (alloccount::counting) ++alloccount::mallocs;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (alloccount::counting) ++alloccount::mallocs;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  if (alloccount::counting) ++alloccount::mallocs;
  return __libc_realloc(p, n);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  if (alloccount::counting) ++alloccount::locks;
  if (next_mutex_lock == nullptr) next_mutex_lock = Next<MutexFn>("pthread_mutex_lock");
  return next_mutex_lock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  if (alloccount::counting) ++alloccount::locks;
  if (next_rdlock == nullptr) next_rdlock = Next<RwFn>("pthread_rwlock_rdlock");
  return next_rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  if (alloccount::counting) ++alloccount::locks;
  if (next_wrlock == nullptr) next_wrlock = Next<RwFn>("pthread_rwlock_wrlock");
  return next_wrlock(l);
}
}

#endif
