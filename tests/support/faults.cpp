// The switches of faults.h and the replacements they work through: the whole
// family of plain operator new and delete on malloc and free (aligned forms
// stay the library's, which pairs them itself), and pthread_create in front
// of the system's own.
#include "support/faults.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Checks each plain allocation against a process-wide size limit and each thread start against a
// count held per thread. The switch constructors arm these values and the destructors put back the
// resting ones, SIZE_MAX and -1. Refusal counts outlive a switch until the next of its kind clears
// them.
std::atomic<size_t> g_allocation_limit{SIZE_MAX};
std::atomic<size_t> g_allocations_refused{0};

// -1: this thread's starts are not watched.
thread_local int t_starts_allowed = -1;
thread_local int t_starts_refused = 0;

void* allocate(size_t n) {
  // Strictly greater: with a limit of 1024, 1024 bytes pass and 1025 throw. Nothing exceeds
  // SIZE_MAX.
  if (n > g_allocation_limit.load(std::memory_order_relaxed)) {
    g_allocations_refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for exhaustion here.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_or_null(size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  // With 2 allowed, the count goes 2, 1, 0, then starts are refused; -1 skips both branches.
  if (t_starts_allowed == 0) {
    ++t_starts_refused;
    return EAGAIN;
  }
  if (t_starts_allowed > 0) --t_starts_allowed;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the next definition after this one; calling pthread_create by name would
  // recurse.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}

namespace kavro::testing {

FailLargeAllocations::FailLargeAllocations(size_t bytes) {
  // Cleared before the limit drops, so no refusal under the new limit is wiped.
  g_allocations_refused.store(0);
  g_allocation_limit.store(bytes);
}
FailLargeAllocations::~FailLargeAllocations() { g_allocation_limit.store(SIZE_MAX); }
size_t FailLargeAllocations::refused() const { return g_allocations_refused.load(); }

FailThreadStarts::FailThreadStarts(int allowed) {
  // A negative argument becomes 0, since -1 would mean unwatched.
  t_starts_allowed = allowed < 0 ? 0 : allowed;
  t_starts_refused = 0;
}
FailThreadStarts::~FailThreadStarts() { t_starts_allowed = -1; }
// Reads the calling thread's own count.
int FailThreadStarts::refused() const { return t_starts_refused; }

}  // namespace kavro::testing
