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
// The dot products run in AVX-512 VNNI or AVX2 lanes where the processor has
// them, else one value at a time; all of them give the same integers.
//
// Thread-safety: pure functions over the caller's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// The dot products of every probe with each of `count` stored sketches of
// `width` bytes laid one after another at `rows` (the sketch's sum in
// sums[i]): out[i * probes.size() + p]. Every probe's width is `width`.
void sketch_dots(const int8_t* rows, const int32_t* sums, size_t count, size_t width,
                 std::span<const Probe* const> probes, int32_t* out, SketchLanes lanes = SketchLanes::widest);

}  // namespace kavro::indexing
