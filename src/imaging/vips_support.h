// The imaging module's own small layer over libvips: one-time start-up,
// owning pointers, the error text of a failed call, and the steps that the
// full decode and the preview road share. Not for other modules.
//
// Thread-safety: every function may run on many threads at once. libvips keeps
// one process-wide error buffer, so when two calls fail at the same moment a
// message may carry the other's line too; nothing else is shared.
#pragma once

#include <glib-object.h>
#include <vips/vips.h>

#include <memory>
#include <string>

#include "imaging/image.h"
#include "util/result.h"

namespace kavro::imaging::detail {

// The sentence of a JPEG that could not be written.
inline constexpr const char* kSaveError = "Could not save JPEG: {}";

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

// Starts libvips once per process. Its operation cache stays off: photos change
// on disk under the same name, and a long-running program must not see stale
// pixels or keep files open.
bool start_vips();

// The text of the last libvips failure on this call's road, lines joined by
// "; ", without the trailing newline; the buffer is cleared.
std::string take_vips_error();

// The bytes one image of that size and layout needs in memory.
uint64_t image_bytes(const VipsImage* image);

// A VipsImage over the pixels of `image`, which must outlive it. Fails when the
// buffer is shorter than its size says.
Result<ImagePtr> wrap(const DecodedImage& image);
Result<ImagePtr> wrap(const RgbImage& image);

// Applies EXIF orientation 2..8 to an image held in memory.
Result<ImagePtr> orient(VipsImage* in, int orientation);

// The colour bands (alpha dropped), resized to `width` x `height` with
// Lanczos3 when that differs from the image's size, and as 8-bit RGB.
Result<ImagePtr> preview_pixels(VipsImage* in, int width, int height);

// The image as 8-bit RGB: alpha dropped, grey expanded, deeper samples scaled.
Result<ImagePtr> to_rgb8(VipsImage* in);

// Baseline JPEG bytes of an 8-bit RGB image; pulls the whole pipeline behind it.
Result<std::string> encode_jpeg(VipsImage* rgb8, int quality);

// Creates or truncates `path` (0666 less the umask) and writes `bytes`;
// failures are "Could not save JPEG: {}".
Status write_jpeg_file(const std::string& path, const std::string& bytes);

}  // namespace kavro::imaging::detail
