// Lanczos3 shrinking of 8-bit RGB photos for the face detector's input.
// libvips' reduce does the same but costs more than the detector's own run
// on large photos; this one filters in floats with precomputed taps, on
// OpenCV's worker threads (idle while the detector is not running).
//
// Thread-safety: pure function; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace kavro::recognition {

// The photo resized to w x h (each no larger than the photo's side) with a
// Lanczos3 kernel widened by the shrink factor, edges extended by repeating
// the border pixels; samples rounded half away from zero. Returns packed RGB.
std::vector<uint8_t> shrink_lanczos3(const imaging::RgbImage& photo, uint32_t w, uint32_t h);

// The same samples written as floats into three planes (rows `row_stride`
// floats apart), the layout of the detector's input.
void shrink_lanczos3_to_planes(const imaging::RgbImage& photo, uint32_t w, uint32_t h, float* blue,
                               float* green, float* red, size_t row_stride);

}  // namespace kavro::recognition
