// The preview's own road for 8-bit photos held in memory: the Lanczos3
// reduction, the orientation and the JPEG encoding that libvips would apply,
// done straight on the pixels, to the byte what libvips gives (its resize with
// gap 0, then its rot/flip, then its JPEG saver at quality Q with metadata
// stripped), without building a libvips pipeline for every photo.
//
// libvips reduces vertically first, with 2.6 fixed-point coefficients summed
// in saturating 16-bit arithmetic when its vector path is on (12-bit ones in
// 32-bit otherwise), then horizontally with 12-bit coefficients; the sample
// positions accumulate in doubles from the top of each 16-row strip it is
// asked for, and from the left edge of each row. All of that is mirrored
// here. Where a case would take another road inside libvips (its vector path
// off, or a vertical kernel longer than that path compiles), plan_reduction
// answers nothing and the caller keeps to libvips.
//
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::imaging::detail {

// Interleaved 8-bit pixels, 1 (grey) or 3 (RGB) bands, `stride` bytes a row.
struct PixelsView {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bands = 3;
  size_t stride = 0;
};

// One axis of a reduction from `in` samples to `out` (out < in): the kernel's
// length, its shrink factor and offset, and its 65 coefficient tables.
struct ReduceAxis {
  uint32_t in = 0;
  uint32_t out = 0;
  double shrink = 1;
  double offset = 0;
  int points = 0;
  int margin = 0;                  // extra samples copied before the first
  std::vector<int16_t> tables;     // 65 x `padded`
  int padded = 0;                  // points rounded up to a multiple of 16
  bool fixed_2_6 = false;          // 2.6 coefficients, saturating 16-bit sums
};

struct Reduction {
  ReduceAxis vertical;    // out == in when the height is kept
  ReduceAxis horizontal;  // out == in when the width is kept
};

// The reduction libvips' resize (Lanczos3, gap 0) performs from `width` x
// `height` to `out_width` x `out_height`, or nothing if this module cannot
// mirror it exactly. Must run after libvips started.
std::optional<Reduction> plan_reduction(uint32_t width, uint32_t height, uint32_t out_width,
                                        uint32_t out_height);

// The factor (1, 2, 4 or 8) by which libjpeg scales a JPEG down while it
// decodes it for a preview `factor` times smaller than the stored photo:
// the largest that still leaves at least 1.5 for the Lanczos3 reduction.
int jpeg_shrink_for(double factor);

// Reduces `in` as planned into tightly packed 8-bit RGB (grey repeated into
// the three bands, as the preview's conversion does). `out` is resized.
void reduce_to_rgb(const PixelsView& in, const Reduction& plan, std::vector<uint8_t>& out);

// Reduces one plane of 8-bit samples (`in.bands` 1) as planned into tightly
// packed samples, one a pixel, with the same arithmetic as reduce_to_rgb gives
// each band. `out` is resized.
void reduce_plane(const PixelsView& in, const Reduction& plan, std::vector<uint8_t>& out);

// The integer YCbCr to RGB conversion libheif applies to 8-bit full-range
// samples: each coefficient times 256, rounded; R = Y + (r_cr Cr' + 128) >> 8,
// G = Y + (g_cb Cb' + g_cr Cr' + 128) >> 8, B = Y + (b_cb Cb' + 128) >> 8 with
// Cb' = Cb - 128 and Cr' = Cr - 128, each clipped to 0..255.
struct YcbcrToRgb {
  int r_cr = 0;
  int g_cb = 0;
  int g_cr = 0;
  int b_cb = 0;
};

// `count` pixels of three planes of the same size into packed RGB (`rgb`
// holds 3 x count bytes).
void ycbcr_to_rgb(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, size_t count, const YcbcrToRgb& k,
                  uint8_t* rgb);

// Turns tightly packed RGB by EXIF orientation 2..8 as libvips' rot and flip
// do (see orient in vips_support.h); `width` and `height` become the result's.
void orient_rgb(std::vector<uint8_t>& rgb, uint32_t& width, uint32_t& height, int orientation);

// The baseline JPEG libvips' saver writes for tightly packed RGB at `quality`
// with metadata stripped, Huffman tables not optimised; nothing if libjpeg
// failed.
std::optional<std::string> encode_rgb_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality);

}  // namespace kavro::imaging::detail
