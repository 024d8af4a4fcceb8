#include "describe/scoring.h"

#include <cstring>

#include "describe/embedder.h"

namespace kavro::describe {

namespace {
constexpr size_t kDim = kVectorSize;
constexpr size_t kLanes = ScoringLibrary::kLanes;
constexpr size_t kBlock = kDim * kLanes;

typedef float v4 __attribute__((vector_size(16)));

inline v4 load(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

void ScoringLibrary::Builder::add(int64_t id, const std::vector<float>& values) {
  const size_t lane = ids_.size() % kLanes;
  if (lane == 0) blocks_.resize(blocks_.size() + kBlock, 0.0f);
  float* block = blocks_.data() + blocks_.size() - kBlock;
  for (size_t i = 0; i < kDim && i < values.size(); ++i) block[i * kLanes + lane] = values[i];
  ids_.push_back(id);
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
