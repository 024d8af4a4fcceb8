// Lanczos3 shrinking of 8-bit RGB photos for the face detector's input.
// libvips' reduce does the same but costs more than the detector's own run
// on large photos; this one filters in floats with precomputed taps, on
// OpenCV's worker threads (idle while the detector is not running), sixteen
// output rows at once in AVX-512 lanes or eight in AVX2 lanes where the
// processor has them.
//
// Thread-safety: pure function; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace kavro::recognition {

// std::round of v (halves away from zero) clamped to [0, 255], as a byte,
// without a call into the maths library: below 2^23 a float's fraction
// v - trunc(v) is exact, so comparing it with 0.5 rounds exactly.
inline uint8_t round_to_byte(float v) {
  v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
  const int whole = static_cast<int>(v);
  return static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// How the samples are computed: `widest` takes sixteen output rows at once
// where the processor has AVX-512F, eight where it has AVX2 (one row at a
// time elsewhere); `eight` takes eight where it has AVX2, never sixteen;
// `single` one row at a time everywhere. Each sample takes the same float
// operations in the same order every way (a multiply and an add, never
// fused), so all give the same bytes.
enum class ShrinkLanes { widest, eight, single };

// The photo resized to w x h (each no larger than the photo's side) with a
// Lanczos3 kernel widened by the shrink factor, edges extended by repeating
// the border pixels; samples rounded half away from zero. Returns packed RGB.
std::vector<uint8_t> shrink_lanczos3(const imaging::RgbImage& photo, uint32_t w, uint32_t h,
                                     ShrinkLanes lanes = ShrinkLanes::widest);

// The same samples written as floats into three planes (rows `row_stride`
// floats apart), the layout of the detector's input.
void shrink_lanczos3_to_planes(const imaging::RgbImage& photo, uint32_t w, uint32_t h, float* blue,
                               float* green, float* red, size_t row_stride,
                               ShrinkLanes lanes = ShrinkLanes::widest);

}  // namespace kavro::recognition
