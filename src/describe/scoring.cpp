#include "describe/scoring.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "describe/embedder.h"
#include "describe/pass.h"

namespace kavro::describe {

namespace {
constexpr size_t kDim = kVectorSize;
constexpr size_t kLanes = ScoringLibrary::kLanes;
constexpr size_t kBlock = kDim * kLanes;

typedef float v4 __attribute__((vector_size(16)));

constexpr size_t kLargePage = size_t(2) << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// `bytes` (a multiple of kLargePage) of zeroed memory, aligned to a large page
// so that the kernel can back it with large pages.
void* map_aligned(size_t bytes) {
  void* raw = ::mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = round_up(at, kLargePage);
  const size_t head = start - at;
  if (head) ::munmap(raw, head);
  if (kLargePage - head) ::munmap(reinterpret_cast<void*>(start + bytes), kLargePage - head);
  (void)::madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);  // a wish: small pages work too
  return reinterpret_cast<void*>(start);
}

inline v4 load(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

BlockMemory::BlockMemory(BlockMemory&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(std::exchange(o.mapped_, 0)) {}

BlockMemory& BlockMemory::operator=(BlockMemory&& o) noexcept {
  if (this != &o) {
    if (base_) ::munmap(base_, mapped_);
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

BlockMemory::~BlockMemory() {
  if (base_) ::munmap(base_, mapped_);
}

void BlockMemory::grow(size_t count) {
  const size_t needed = (size_ + count) * sizeof(float);
  if (needed > mapped_) {
    const size_t bytes = round_up(std::max(needed, mapped_ * 2), kLargePage);
    void* fresh = map_aligned(bytes);
    if (base_) {
      // The pages move over (the fresh mapping's start is replaced); only
      // where moving fails are the values copied.
      if (::mremap(base_, mapped_, mapped_, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) == MAP_FAILED) {
        std::memcpy(fresh, base_, size_ * sizeof(float));
        ::munmap(base_, mapped_);
      }
    }
    base_ = fresh;
    mapped_ = bytes;
  }
  size_ += count;  // fresh pages are zero, and the floats past size_ were never written
}

float* ScoringLibrary::Builder::next_photo(int64_t id) {
  const size_t lane = ids_.size() % kLanes;
  if (lane == 0) blocks_.grow(kBlock);
  ids_.push_back(id);
  return blocks_.data() + blocks_.size() - kBlock + lane;
}

void ScoringLibrary::Builder::add(int64_t id, const std::vector<float>& values) {
  float* out = next_photo(id);
  for (size_t i = 0; i < kDim && i < values.size(); ++i) out[i * kLanes] = values[i];
}

void ScoringLibrary::Builder::add_binary16(int64_t id, const uint8_t* values) {
  // Every binary16 value's float, from from_half itself: a lookup per value
  // instead of a call, with the very same results.
  static const std::vector<float> widened = [] {
    std::vector<float> table(size_t(1) << 16);
    for (size_t h = 0; h < table.size(); ++h) table[h] = from_half(static_cast<uint16_t>(h));
    return table;
  }();
  const float* table = widened.data();
  float* out = next_photo(id);
  for (size_t i = 0; i < kDim; ++i) out[i * kLanes] = table[values[2 * i] | (values[2 * i + 1] << 8)];
}

ScoringLibrary ScoringLibrary::Builder::build() && {
  ScoringLibrary lib;
  lib.ids_ = std::move(ids_);
  lib.blocks_ = std::move(blocks_);
  return lib;
}

std::vector<float> ScoringLibrary::values(size_t i) const {
  std::vector<float> v(kDim);
  const float* block = blocks_.data() + (i / kLanes) * kBlock;
  for (size_t k = 0; k < kDim; ++k) v[k] = block[k * kLanes + i % kLanes];
  return v;
}

std::vector<Scored> ScoringLibrary::score(const std::vector<float>& query) const {
  std::vector<Scored> out(ids_.size());
  if (ids_.empty() || query.size() < kDim) return out;
  const size_t blocks = blocks_.size() / kBlock;
  float sums[2 * kLanes];
  // Two blocks at a time: four independent running sums of four photos each,
  // enough to keep the adds from waiting on one another.
  for (size_t b = 0; b < blocks; b += 2) {
    const float* p = blocks_.data() + b * kBlock;
    const float* r = b + 1 < blocks ? p + kBlock : p;
    v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i < kDim; ++i) {
      const float qi = query[i];
      const v4 q = {qi, qi, qi, qi};
      // Products rounded to float, then added: never fused.
      v4 m0 = load(p + i * kLanes) * q;
      v4 m1 = load(p + i * kLanes + 4) * q;
      v4 m2 = load(r + i * kLanes) * q;
      v4 m3 = load(r + i * kLanes + 4) * q;
      a0 += m0;
      a1 += m1;
      a2 += m2;
      a3 += m3;
    }
    std::memcpy(sums, &a0, 16);
    std::memcpy(sums + 4, &a1, 16);
    std::memcpy(sums + 8, &a2, 16);
    std::memcpy(sums + 12, &a3, 16);
    for (size_t k = 0; k < 2 * kLanes; ++k) {
      const size_t photo = b * kLanes + k;
      if (photo >= ids_.size()) break;
      out[photo] = Scored{ids_[photo], sums[k]};
    }
  }
  return out;
}

}  // namespace kavro::describe
