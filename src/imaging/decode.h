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
// Thread-safety: call it from any number of threads at once. A photo decodes
// on the calling thread and one of libvips', so its outcome depends on its
// bytes alone; a failure's reason is its own even when others fail at the same
// moment (see run_vips), which briefly holds the other decodes back.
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
// The same, taking over the pixel buffer of an 8-bit RGB or RGBA image (RGBA
// is packed down in place) instead of copying it.
RgbImage to_rgb_image(DecodedImage&& image);

// The photo as 8-bit RGB, the same pixels as to_rgb_image(decode_photo(path)),
// without a second full-size copy on the way: the face analysis of a 12 MP
// photo holds 36 MB instead of twice that. Errors are decode_photo's.
Result<RgbImage> decode_photo_rgb(const std::filesystem::path& path);
// The same, the pixels written into `storage` where the decoder can (its
// contents do not matter, its capacity is used): a worker that decodes photo
// after photo keeps one buffer instead of having a new one mapped and zeroed
// for each (a 12 MP photo is 9,000 pages of memory).
Result<RgbImage> decode_photo_rgb(const std::filesystem::path& path, std::vector<uint8_t>&& storage);

// Whether the photo takes the HEIF decoder (by its name, as decode_photo
// decides), whose decode briefly holds about twice the image it gives: the
// HEVC frame and its state, and libheif's own RGB image beside the copy.
bool decodes_through_heif(const std::filesystem::path& path);

}  // namespace kavro::imaging
