// Cutting and exact-size resizing of decoded images, for pictures that must
// come out at a fixed size (person covers).
//
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>

#include "imaging/image.h"
#include "util/result.h"

namespace kavro::imaging {

// The width x height area at (left, top) as an image of its own, in the same
// bands and sample format. The area must lie inside the image; the result is
// empty (0 x 0) when it does not.
DecodedImage crop(const DecodedImage& image, uint32_t left, uint32_t top, uint32_t width, uint32_t height);

// The image resized to exactly width x height with the Catmull-Rom filter
// (over the whole reduction, no box pre-shrink), keeping its bands and sample
// format; edges extend by repeating the border pixels. Failure: "Could not
// resize image: {}".
Result<DecodedImage> resize_catmull_rom(const DecodedImage& image, uint32_t width, uint32_t height);

}  // namespace kavro::imaging
