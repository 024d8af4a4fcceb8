// The picture of a chosen cover: which square of a photo or image it shows,
// and turning that square into the 512 x 512 RGB cover.
//
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>

#include "imaging/image.h"
#include "util/result.h"

namespace kavro::covers {

inline constexpr uint32_t kCoverSide = 512;
inline constexpr uint32_t kMinCoverSource = 128;
inline constexpr char kTooSmall[] =
    "That image is too small for a cover. Choose one at least 128 pixels on each side.";

struct Square {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t side = 0;
  bool operator==(const Square&) const = default;
};

// A face box, normalised to 0..1 of the upright photo.
struct FaceBox {
  float x = 0, y = 0, width = 0, height = 0;
};

// The largest square of a width x height image, centred across and with its
// centre at 40 % of the height where it fits (so a landscape image is cut
// from its top edge).
Square centred_square(uint32_t width, uint32_t height);

// The square around a face: 3.2 times the face's larger side, at least 320
// pixels and at most the photo's shorter side, with the face's centre 8 % of
// the side above the square's centre, pushed inside the photo.
Square face_square(uint32_t width, uint32_t height, const FaceBox& face);

// The centred square of `image` scaled to 512 x 512 with Catmull-Rom, as 8-bit
// RGB; transparent pixels are laid onto white. Failure: the sentence on the
// minimum size when the image's shorter side is under 128 pixels, or the
// resize's own.
Result<imaging::RgbImage> square_cover(const imaging::DecodedImage& image);

}  // namespace kavro::covers
