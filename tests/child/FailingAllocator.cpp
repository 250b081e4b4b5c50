#include "FailingAllocator.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

// What malloc and calloc hand on to: the sanitizer's interceptors where a
// sanitizer supplies the allocator (the build says so: this file itself is
// not instrumented), else the C library's own.
#ifdef SANITIZER_ALLOCATOR
extern "C" void* __interceptor_malloc(std::size_t);
extern "C" void* __interceptor_calloc(std::size_t, std::size_t);
#define REAL_MALLOC __interceptor_malloc
#define REAL_CALLOC __interceptor_calloc
#else
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
#define REAL_MALLOC __libc_malloc
#define REAL_CALLOC __libc_calloc
#endif

namespace {

enum : int { Off, Workers, OneThread, NthInWorkers, CountWorkers };
std::atomic<int> Mode{Off};
std::atomic<pid_t> Victim{0};
std::atomic<unsigned long> Refused{0};
std::atomic<unsigned long> Nth{0}, Most{0};
// Each arming starts every thread's count afresh. Plain thread-locals: one
// with a destructor would need the heap to register it.
std::atomic<unsigned> Generation{0};
thread_local unsigned CountedGeneration = 0;
thread_local unsigned long Counted = 0;

bool IsWorker() noexcept {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name);
  return std::strncmp(name, "pelcomm-", 8) == 0;
}

// This worker's count, with this allocation.
unsigned long CountThis() noexcept {
  const unsigned generation = Generation.load(std::memory_order_acquire);
  if (CountedGeneration != generation) {
    CountedGeneration = generation;
    Counted = 0;
  }
  const unsigned long n = ++Counted;
  for (unsigned long most = Most.load(); n > most && !Most.compare_exchange_weak(most, n);) {
  }
  return n;
}

bool Refuse() noexcept {
  const int mode = Mode.load(std::memory_order_acquire);
  if (mode == Off) return false;
  bool refuse;
  if (mode == OneThread) {
    refuse = ::gettid() == Victim.load(std::memory_order_relaxed);
  } else if (mode == Workers) {
    refuse = IsWorker();
  } else {
    if (!IsWorker()) return false;
    const unsigned long n = CountThis();
    refuse = mode == NthInWorkers && n == Nth.load(std::memory_order_relaxed);
  }
  if (refuse) Refused.fetch_add(1, std::memory_order_relaxed);
  return refuse;
}

void Arm(int mode, unsigned long n) {
  Refused = 0;
  Most = 0;
  Nth = n;
  Generation.fetch_add(1, std::memory_order_acq_rel);
  Mode.store(mode, std::memory_order_release);
}

void* Allocate(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace faults {

void FailInWorkers() {
  Refused = 0;
  Mode.store(Workers, std::memory_order_release);
}

void FailInThisThread() {
  Refused = 0;
  Victim = ::gettid();
  Mode.store(OneThread, std::memory_order_release);
}

void FailNthInWorkers(unsigned long n) { Arm(NthInWorkers, n); }

void CountInWorkers() { Arm(CountWorkers, 0); }

unsigned long MostInAWorker() { return Most.load(); }

unsigned long Disarm() {
  Mode.store(Off, std::memory_order_release);
  return Refused.load();
}

}  // namespace faults

extern "C" void* malloc(std::size_t size) {
  if (Refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return REAL_MALLOC(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (Refuse()) {
    errno = ENOMEM;
    return nullptr;
  }
  return REAL_CALLOC(count, size);
}

// Every form that may meet memory from these, so that what new gave (from
// malloc) is always given back with free.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
