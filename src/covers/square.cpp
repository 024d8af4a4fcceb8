/*
 * Picks a square region of a picture and turns it into cover pixels. Both square pickers compute
 * in float and hand over to round_into, which brings the result back to whole pixels inside the
 * image. square_cover chains the steps: size check, centred square, crop, resize, then flatten,
 * which reads samples through sample8 whatever their stored format. Nothing is kept between calls.
 */
#include "covers/square.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/resize.h"

namespace kavro::covers {

namespace {

// Rounds half away from zero into 0..max; what is not a number counts as 0.
uint32_t round_into(float v, uint32_t max) {
  if (!std::isfinite(v) || v <= 0.0f) return 0;
  const float r = std::round(v);
  // Comparing before the cast keeps it defined: a float beyond the uint32_t range must not be
  // converted.
  return r >= float(max) ? max : uint32_t(r);
}

// The 8-bit value of one sample: 16-bit scaled by 1/257 and floats (0..1) by
// 255, rounded.
uint8_t sample8(const imaging::DecodedImage& image, size_t index) {
  switch (image.format) {
    case imaging::SampleFormat::U8: return image.data[index];
    case imaging::SampleFormat::U16: {
      uint16_t v;
      std::memcpy(&v, image.data.data() + index * 2, 2);
      // 65535 / 257 is 255, so the ends of both ranges meet; 25700 gives 100.5, cut to 100.
      return uint8_t(std::min(255.0, v / 257.0 + 0.5));
    }
    case imaging::SampleFormat::F32: {
      float v;
      std::memcpy(&v, image.data.data() + index * 4, 4);
      // Written as a negation so that NaN also lands here and never reaches the integer cast.
      if (!(v > 0.0f)) return 0;
      return uint8_t(std::min(255.0, double(v) * 255.0 + 0.5));
    }
  }
  return 0;
}

// 8-bit RGB with alpha laid onto white in integer arithmetic.
imaging::RgbImage flatten(const imaging::DecodedImage& image) {
  imaging::RgbImage out;
  out.width = image.width;
  out.height = image.height;
  const size_t pixels = size_t(image.width) * image.height;
  out.pixels.resize(pixels * 3);
  const uint32_t bands = image.bands;
  const bool grey = bands <= 2, alpha = bands == 2 || bands == 4;
  for (size_t i = 0; i < pixels; ++i) {
    const size_t base = i * bands;
    const unsigned a = alpha ? sample8(image, base + bands - 1) : 255;
    for (int c = 0; c < 3; ++c) {
      const unsigned v = sample8(image, base + (grey ? 0 : size_t(c)));
      out.pixels[i * 3 + size_t(c)] = alpha ? uint8_t(((255 - a) * 255 + a * v) / 255) : uint8_t(v);
    }
  }
  return out;
}

}  // namespace

Square centred_square(uint32_t width, uint32_t height) {
  const uint32_t m = std::min(width, height);
  const uint32_t left = (width - m) / 2;
  // For 3000 x 4000 this is 1600 - 1500 = 100; for 4000 x 3000 it is -300, which round_into lifts
  // to 0.
  const float top = 0.4f * float(height) - 0.5f * float(m);
  return {left, round_into(top, height - m), m};
}

Square face_square(uint32_t width, uint32_t height, const FaceBox& face) {
  const float W = float(width), H = float(height);
  const float s = std::fmax(face.width * W, face.height * H);
  // fmax and fmin pass over a NaN operand, so a face size that is not a number yields 320, or the
  // photo's shorter side if that is less.
  float side_f = std::floor(std::fmin(std::fmax(3.2f * s, 320.0f), std::fmin(W, H)));
  if (!std::isfinite(side_f) || side_f < 0.0f) side_f = 0.0f;
  const uint32_t side = uint32_t(side_f);
  const float left = (face.x + face.width / 2.0f) * W - side_f / 2.0f;
  const float top = (face.y + face.height / 2.0f) * H + 0.08f * side_f - side_f / 2.0f;
  auto clamp = [](float v, float hi) { return std::isfinite(v) ? std::clamp(v, 0.0f, hi) : 0.0f; };
  return {round_into(clamp(left, W - side_f), width - side), round_into(clamp(top, H - side_f), height - side),
          side};
}

Result<imaging::RgbImage> square_cover(const imaging::DecodedImage& image) {
  if (std::min(image.width, image.height) < kMinCoverSource) return fail(kTooSmall);
  const Square sq = centred_square(image.width, image.height);
  const bool whole = sq.side == image.width && sq.side == image.height;
  const imaging::DecodedImage cut = whole ? imaging::DecodedImage{} : imaging::crop(image, sq.left, sq.top, sq.side, sq.side);
  // Both arms are const lvalues, so an already square image is resized without a copy.
  KAVRO_ASSIGN_OR_RETURN(auto scaled, imaging::resize_catmull_rom(whole ? image : cut, kCoverSide, kCoverSide));
  return flatten(scaled);
}

}  // namespace kavro::covers
