// Photo decoding: one operation, decode_photo, turns a photo file into an
// upright image in memory for every consumer of pixels (previews, faces,
// composition, descriptions, covers).
//
// Files named *.heic / *.heif (any case) go through the HEIF decoder: the
// primary item with its grid, alpha, clean aperture, rotation and mirroring,
// always as 8-bit RGBA. Everything else goes through the general reader, which
// recognises JPEG, PNG, GIF, WebP, BMP and TIFF by their first bytes (falling
// back to the extension), applies the EXIF orientation and refuses images that
// would need more than 512 MiB.
//
// Thread-safety: holds no lock and touches no shared state; call it from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>

#include "imaging/image.h"
#include "util/result.h"

namespace kavro::imaging {

inline constexpr uint64_t kDecodeMemoryLimit = 512ULL * 1024 * 1024;

// The upright image, or one of "Could not read image: {}", "Could not decode
// image: {}", "Could not read image orientation: {}", "Could not decode HEIC
// image: {}" and "HEIC decoder returned an invalid pixel buffer".
Result<DecodedImage> decode_photo(const std::filesystem::path& path);

// The image as tightly packed 8-bit RGB: alpha dropped (not blended), grey
// expanded, 16-bit samples scaled by 1/257 and floats (0..1) by 255, rounded.
RgbImage to_rgb_image(const DecodedImage& image);

}  // namespace kavro::imaging
