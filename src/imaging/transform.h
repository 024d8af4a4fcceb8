// Resizing and in-memory JPEG encoding, for answers that carry their images
// inline (data URLs) instead of as derivative files.
//
// Thread-safety: every function may run on many threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/image.h"
#include "util/result.h"

namespace kavro::imaging {

enum class ResizeFilter { Lanczos3, Triangle };

// The image (alpha dropped, grey expanded, deeper samples scaled to 8 bits)
// resized to exactly width x height. Errors are the image library's own text.
Result<RgbImage> resized_rgb(const DecodedImage& image, uint32_t width, uint32_t height,
                             ResizeFilter filter);
Result<RgbImage> resized_rgb(const RgbImage& image, uint32_t width, uint32_t height,
                             ResizeFilter filter);

// The region of `image` starting at (x, y), width x height, which must lie
// inside the image.
RgbImage cropped(const RgbImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Baseline JPEG bytes of the image at `quality` (1..100). Errors are the
// encoder's own text.
Result<std::string> jpeg_bytes(const RgbImage& image, uint8_t quality);

}  // namespace kavro::imaging
