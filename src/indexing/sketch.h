// Coarse copies of embeddings in 8-bit integers, for a first look at which of
// many stored embeddings could be alike enough to one face that its exact
// similarity matters. A sketch is the vector's values scaled to -127..127
// and rounded, with bounds on what the rounding lost; from the integer dot
// product of two sketches (exact, however it is summed) follows a ceiling
// that the exact similarity of the two vectors, as similarity() computes it
// in 32-bit floats, never exceeds. Whatever stays below a floor by that
// ceiling is known to stay below it without being measured; everything else
// is measured exactly, so a decision taken this way is the one measuring
// everything would take.
//
// Many sketches of one length are held together (SketchRows) sixteen to a
// lane group, four bytes of each in turn, so that one multiply-add of the
// integer lanes takes four values of sixteen of them at once; the products
// run in AVX-512 VNNI or AVX2 lanes where the processor has them, else one
// value at a time, and all of them give the same integers.
//
// Thread-safety: none; a SketchRows is read by several threads only while
// nobody changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/large_blocks.h"

namespace kavro::indexing {

// Bytes a sketch of `length` values takes: whole 64-byte lanes, the padding zero.
size_t sketch_width(size_t length);

struct SketchBounds {
  float scale = 0;     // the vector is scale x values, give or take `error`
  float error = 0;     // at least the length of vector - scale x values
  float norm = 0;      // at least the length of scale x values
  int32_t sum = 0;     // the sum of the values
  bool usable = false;  // false when a value is not finite: no ceiling, always measure
};

// Writes the sketch of `v` to `out` (sketch_width(v.size()) bytes, padding
// included) and returns its bounds.
SketchBounds make_sketch(std::span<const float> v, int8_t* out);

// The most that similarity() of two vectors of `length` values can be,
// given the integer dot product of their sketches. Infinity when either
// sketch is not usable.
double similarity_ceiling(int64_t dot, const SketchBounds& a, const SketchBounds& b, size_t length);

// A sketch held on its own, as the side that is compared with many stored
// ones: its values, and the same plus 128 for the lanes that multiply an
// unsigned byte by a signed one.
struct Probe {
  std::vector<int8_t> values;
  std::vector<uint8_t> biased;
  SketchBounds bounds;
  size_t length = 0;  // of the vector
};
Probe make_probe(std::span<const float> v);

enum class SketchLanes { widest, avx2, single };

// A stored sketch that a probe could come near: its row, the probe's place
// in the list, and their integer dot product.
struct NearRow {
  uint32_t row;
  uint32_t probe;
  int32_t dot;
};

class SketchRows {
 public:
  explicit SketchRows(size_t length = 0);

  size_t length() const { return length_; }
  size_t width() const { return width_; }
  size_t size() const { return count_; }

  // Appends the sketch of `v` (of length() values); its row.
  size_t add(std::span<const float> v);
  // Replaces a row's sketch by that of `v`, or by row `from` of `other`.
  void set(size_t row, std::span<const float> v);
  void set(size_t row, const SketchRows& other, size_t from);
  // Takes the last row away.
  void pop();
  const SketchBounds& bounds(size_t row) const { return bounds_[row]; }
  // The largest error and norm of the usable rows' bounds.
  float largest_error() const { return largest_error_; }
  float largest_norm() const { return largest_norm_; }
  // A probe of the same values as row `row`.
  Probe probe(size_t row) const;

  // Every (row, probe) among rows [first, first + count) with
  // float(dot) x row_scale[row] >= floor[p] in 32-bit floats, rows ascending
  // (for one row, probes ascending), appended to `out`. `row_scale` holds a
  // value for every row. Every probe has this length.
  void near(std::span<const Probe* const> probes, std::span<const float> floor, const float* row_scale, size_t first,
            size_t count, std::vector<NearRow>& out, SketchLanes lanes = SketchLanes::widest) const;

  // The dot products of one probe with rows [first, first + count).
  void dots(const Probe& probe, size_t first, size_t count, int32_t* out, SketchLanes lanes = SketchLanes::widest) const;

  // The scale at or below which float(dot) x row scale must stay for every
  // row's similarity() with `probe` to stay below `floor` by their ceiling
  // (minus infinity: no row can be passed over).
  float scaled_floor(const Probe& probe, double floor) const;

 private:
  static constexpr size_t kLanes = 16;       // rows to a lane group
  static constexpr size_t kGroups = 256;     // lane groups to a block of memory (2 MB of 512 values)
  int8_t* group(size_t g) { return blocks_[g / kGroups].get() + (g % kGroups) * width_ * kLanes; }
  const int8_t* group(size_t g) const { return blocks_[g / kGroups].get() + (g % kGroups) * width_ * kLanes; }
  void write(size_t row, const int8_t* values);

  size_t length_ = 0, width_ = 0, count_ = 0;
  // Blocks of lane groups, in huge pages where they are large (util::LargeBlocks).
  std::vector<util::LargeBlock<int8_t>> blocks_;
  std::vector<int8_t> scratch_;
  std::vector<int32_t> sums_;  // 128 times the sum of each row's values
  std::vector<SketchBounds> bounds_;
  float largest_error_ = 0, largest_norm_ = 0;
};

}  // namespace kavro::indexing
