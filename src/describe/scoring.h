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

// Zeroed floats in a mapping of their own, asked to be backed by large
// pages: a library of a hundred thousand photos is some 300 MB, and filling it
// page by small page, copying it on every growth, cost seconds of page faults.
// It grows by moving its pages into a larger mapping, never by copying values.
class BlockMemory {
 public:
  BlockMemory() = default;
  BlockMemory(BlockMemory&& o) noexcept;
  BlockMemory& operator=(BlockMemory&& o) noexcept;
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;
  ~BlockMemory();

  // Appends `count` zeros. Throws std::bad_alloc when the memory is not there.
  void grow(size_t count);
  float* data() { return static_cast<float*>(base_); }
  const float* data() const { return static_cast<const float*>(base_); }
  size_t size() const { return size_; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;   // floats in use
  size_t mapped_ = 0;  // bytes mapped
};

class ScoringLibrary {
 public:
  static constexpr size_t kLanes = 8;

  class Builder {
   public:
    // Photos are added in ascending id order; each vector has kVectorSize values.
    void add(int64_t id, const std::vector<float>& values);
    // As add, from the kVectorSize little-endian binary16 values of a stored
    // vector, widened as decode_vector widens them.
    void add_binary16(int64_t id, const uint8_t* values);
    ScoringLibrary build() &&;

   private:
    // The photo's first value in its block; its next values follow kLanes apart.
    float* next_photo(int64_t id);

    std::vector<int64_t> ids_;
    BlockMemory blocks_;
  };

  size_t size() const { return ids_.size(); }
  const std::vector<int64_t>& ids() const { return ids_; }
  // The stored values of the i-th photo.
  std::vector<float> values(size_t i) const;
  // One score per photo, in id order.
  std::vector<Scored> score(const std::vector<float>& query) const;

 private:
  std::vector<int64_t> ids_;
  BlockMemory blocks_;
};

}  // namespace kavro::describe
