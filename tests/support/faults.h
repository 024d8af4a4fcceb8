// Fault injection for tests: allocations and thread starts that fail on
// demand, so that a test watches the real code meet the faults a loaded
// machine raises. The test binary replaces operator new and pthread_create
// with versions that consult these switches (faults.cpp); while no switch is
// alive both behave as usual.
//
// Thread-safety: FailLargeAllocations acts on every thread; FailThreadStarts
// only on the thread that made it. Neither may be nested with its own kind.
#pragma once

#include <cstddef>

namespace kavro::testing {

// While alive, every single allocation through operator new of more than
// `bytes` bytes throws std::bad_alloc, on any thread.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(size_t bytes);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
  // The allocations refused so far.
  size_t refused() const;
};

// While alive, the calling thread may start `allowed` more threads; every
// later start fails with EAGAIN, as when the system has no room for one.
class FailThreadStarts {
 public:
  explicit FailThreadStarts(int allowed);
  ~FailThreadStarts();
  FailThreadStarts(const FailThreadStarts&) = delete;
  FailThreadStarts& operator=(const FailThreadStarts&) = delete;
  // The starts refused so far.
  int refused() const;
};

}  // namespace kavro::testing
