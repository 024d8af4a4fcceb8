// The photo vectors of one load, laid out for scoring: the dot product of a
// query vector with every photo's 768 values, in 32-bit floats, each photo's
// products summed in index order. The values are kept in blocks of eight
// photos, value by value, so that one pass reads them once, in order, and
// sums eight photos side by side; each photo's sum is still formed in index
// order, so the scores are exactly those of a plain loop.
//
// Thread-safety: a built library never changes and may be read by any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::describe {

struct Scored {
  int64_t photo_id = 0;
  float score = 0;
};

class ScoringLibrary {
 public:
  static constexpr size_t kLanes = 8;

  class Builder {
   public:
    // Photos are added in ascending id order; each vector has kVectorSize values.
    void add(int64_t id, const std::vector<float>& values);
    ScoringLibrary build() &&;

   private:
    std::vector<int64_t> ids_;
    std::vector<float> blocks_;
  };

  size_t size() const { return ids_.size(); }
  const std::vector<int64_t>& ids() const { return ids_; }
  // The stored values of the i-th photo.
  std::vector<float> values(size_t i) const;
  // One score per photo, in id order.
  std::vector<Scored> score(const std::vector<float>& query) const;

 private:
  std::vector<int64_t> ids_;
  std::vector<float> blocks_;
};

}  // namespace kavro::describe
