// An allocator for the large tables a task builds and drops again, such as
// a rescan's listing of previews and its catalogued rows: a block of 128 KiB
// or more is mapped on its own, in whole huge pages (2 MiB) aligned to one,
// and, where the system allows it, backed by them, so that filling it costs
// a page fault per 2 MiB instead of one per 4 KiB (each of which, in a
// virtual machine, costs about as much as reading a small file's status).
// Smaller blocks come from the ordinary allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace kavro::util {

template <class T>
struct LargeBlocks {
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kMapped = size_t{128} << 10;  // the smallest block mapped on its own

  LargeBlocks() = default;
  template <class U>
  LargeBlocks(const LargeBlocks<U>&) {}

  T* allocate(size_t n) {
    if (n > (SIZE_MAX - 2 * kHugePage) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return std::allocator<T>().allocate(n);
    const size_t length = rounded(bytes);
    // One huge page more than needed, so that an aligned start lies inside;
    // what lies before and after it is given back.
    void* p = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
    if (start > at) ::munmap(p, start - at);
    ::munmap(reinterpret_cast<void*>(start + length), at + kHugePage - start);
    (void)::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(start);
  }

  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, rounded(bytes));
  }

  template <class U>
  bool operator==(const LargeBlocks<U>&) const {
    return true;
  }

 private:
  static size_t rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
};

// One block of `n` values from LargeBlocks, not initialised (a block mapped
// on its own starts as zeros), given back when it goes.
template <class T>
class LargeBlock {
 public:
  explicit LargeBlock(size_t n) : n_(n), data_(LargeBlocks<T>().allocate(n)) {}
  LargeBlock(LargeBlock&& o) noexcept : n_(o.n_), data_(o.data_) { o.data_ = nullptr; }
  LargeBlock& operator=(LargeBlock&& o) noexcept {
    std::swap(n_, o.n_);
    std::swap(data_, o.data_);
    return *this;
  }
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;
  ~LargeBlock() {
    if (data_) LargeBlocks<T>().deallocate(data_, n_);
  }
  T* get() const { return data_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  T* data_;
};

}  // namespace kavro::util
