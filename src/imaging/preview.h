// Derivative images: previews of photos (at most 1024 pixels on the longer
// side, Lanczos3, JPEG quality 85) and the one JPEG writer that face crops and
// covers use too.
//
// Thread-safety: every function may run on many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>

#include "imaging/image.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::imaging {

inline constexpr uint32_t kPreviewMaxSide = 1024;
inline constexpr uint8_t kPreviewQuality = 85;

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The size of the preview of an upright image: unchanged up to 1024 x 1024
// (never enlarged), otherwise fitted inside it keeping the aspect ratio, each
// side rounded half away from zero and at least 1.
ImageSize preview_size(uint32_t width, uint32_t height);

// Writes the preview of a decoded photo to `destination` (the caller picks a
// staging name and renames it into place). Errors are those of write_rgb_jpeg.
Status write_photo_preview(const DecodedImage& image, const std::filesystem::path& destination);

// Creates or truncates `destination` (0666 less the umask) and writes `image`
// as a baseline JPEG at `quality` (1..100). "Could not save JPEG: {}" on
// failure. The JPEG is encoded before the file is touched, so a failed encoding
// leaves any file already at the path as it was.
Status write_rgb_jpeg(const RgbImage& image, const std::filesystem::path& destination,
                      uint8_t quality);

// The same, opening, writing and closing the file through `env`; a refused
// step is "Could not save JPEG: {}" with the system's error text. What was
// written before a failure stays for the caller to remove.
Status write_rgb_jpeg(const RgbImage& image, const std::filesystem::path& destination, uint8_t quality,
                      util::env::Env& env);

// Held while many previews are made one after another (a scan's workers):
// the allocator then keeps blocks of up to 32 MiB (decoded planes, the HEVC
// decoder's frames) in its heap for the next photo instead of giving their
// pages back and faulting fresh ones in for every photo; when the last holder
// ends, blocks of 1 MiB or more go back to having pages of their own again
// (what a run that holds several full-size photos at once, the face pass,
// needs to peak low) and what the heap holds free is returned. Holders may
// overlap; nothing else changes.
class PreviewRun {
 public:
  PreviewRun();
  ~PreviewRun();
  PreviewRun(const PreviewRun&) = delete;
  PreviewRun& operator=(const PreviewRun&) = delete;
};

// The scan's road: decode_photo followed by write_photo_preview, with the same
// outcome and the same messages, but decoding only as much as the preview
// needs: a large JPEG is scaled down by libjpeg while it decodes, PNG, WebP,
// GIF and TIFF stream through the resize without ever holding the full image,
// and the orientation is applied to the small result. HEIC/HEIF photos are
// decoded whole; an 8-bit one is reduced on its YCbCr planes and turned into
// RGB at the preview's size (a mean squared difference of a few 8-bit levels
// at most from converting first, far below the JPEG encoding's own), others
// from the RGB pixels decode_photo gives. The pixels of a JPEG decoded by
// libjpeg itself and of a HEIC photo are resized, turned and encoded without a
// libvips pipeline, each plane or image to the byte what libvips would give
// (imaging/reduce.h). Nothing is written unless decoding succeeded.
Status write_photo_preview_from_file(const std::filesystem::path& photo,
                                     const std::filesystem::path& destination);

}  // namespace kavro::imaging
