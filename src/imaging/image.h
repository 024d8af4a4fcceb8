// In-memory images shared by decoding, previews, the face engine and covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::imaging {

// Tightly packed 8-bit R, G, B triples, row by row.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes
};

enum class SampleFormat { U8, U16, F32 };

// Bytes of one sample of that format.
inline size_t sample_size(SampleFormat f) { return f == SampleFormat::U8 ? 1 : f == SampleFormat::U16 ? 2 : 4; }

// An upright decoded photo in the layout its decoder produced: 1 to 4 bands
// (grey, grey + alpha, RGB, RGBA), interleaved, samples of `format` in native
// byte order (U16 0..65535, F32 0..1). HEIC/HEIF photos are always RGBA U8.
// to_rgb_image (imaging/decode.h) turns any of them into an RgbImage.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bands = 0;
  SampleFormat format = SampleFormat::U8;
  std::vector<uint8_t> data;
};

}  // namespace kavro::imaging
