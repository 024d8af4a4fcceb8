// The two roads into a photo file, shared by decode_photo and the preview
// road that decodes only as much as a preview needs. Not for other modules.
//
// Thread-safety: as decode_photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/reduce.h"
#include "imaging/vips_support.h"
#include "util/result.h"

namespace kavro::imaging::detail {

inline constexpr const char* kReadError = "Could not read image: {}";
inline constexpr const char* kDecodeError = "Could not decode image: {}";
inline constexpr const char* kOrientationError = "Could not read image orientation: {}";
inline constexpr const char* kHeicError = "Could not decode HEIC image: {}";
inline constexpr const char* kHeicBufferError = "HEIC decoder returned an invalid pixel buffer";

// Only the extension decides (heic or heif, any ASCII case).
bool takes_heif_road(const std::filesystem::path& path);

// The primary image of a HEIF file as the decoder holds it: 8-bit interleaved
// RGBA (or RGB when alpha is not wanted), `stride` bytes a row.
struct HeifPixels {
  std::shared_ptr<void> image;  // keeps the decoder's buffer alive
  const uint8_t* plane = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 4;
  size_t stride = 0;
};

Result<HeifPixels> decode_heif_pixels(const std::filesystem::path& path, bool with_alpha);

// The primary image of a HEIF file as 8-bit YCbCr planes: luma at full size,
// the two chroma planes at its size too (each sample repeated over the pixels
// it stands for) or at half its width and height, rounded up; with the
// conversion libheif would apply to turn them into RGB.
struct HeifPlanes {
  std::shared_ptr<void> image;  // keeps the decoder's planes alive
  const uint8_t* y = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  size_t y_stride = 0;
  size_t cb_stride = 0;
  size_t cr_stride = 0;
  uint32_t width = 0;  // of the luma plane: the image's size
  uint32_t height = 0;
  uint32_t chroma_width = 0;
  uint32_t chroma_height = 0;
  YcbcrToRgb to_rgb;
};

// What the preview starts from: the planes of an 8-bit photo, which can be
// scaled before their conversion to RGB (a photo that is one coded picture
// straight from the HEVC decoder, see heif_planes.h; a grid through libheif's
// 4:2:0 conversion), and otherwise (deeper samples, a colour matrix libheif's
// integer conversion does not take) the RGB pixels of decode_heif_pixels
// without alpha. Errors are decode_heif's.
struct HeifPreviewSource {
  std::optional<HeifPlanes> planes;
  HeifPixels rgb;  // when there are no planes
};

Result<HeifPreviewSource> decode_heif_for_preview(const std::filesystem::path& path);

Result<DecodedImage> decode_heif(const std::filesystem::path& path);

enum class Format { Unknown, Jpeg, Png, Gif, WebP, Bmp, Tiff };

// A photo on the general road with its decoder created and its header read;
// pixels are decoded on demand.
struct GeneralPhoto {
  std::string bytes;  // the whole file, only for the one loader that needs it (BMP)
  SourcePtr source;
  ImagePtr image;     // header only
  Format format = Format::Unknown;
  bool recognised = false;  // the first bytes named the format, not only the name
  int orientation = 1;
};

// Opens and recognises the file (with the transient-I/O retries), creates the
// decoder, checks the memory limit and reads the orientation.
Result<GeneralPhoto> open_general_photo(const std::filesystem::path& path);

// A new JPEG decoder on the same file that lets libjpeg scale down by
// `shrink` (2, 4 or 8) while decoding.
Result<ImagePtr> reload_jpeg_shrunk(GeneralPhoto& photo, int shrink);

// Decodes a JPEG whose header `photo` holds straight through libjpeg, scaled
// down by `shrink` (1, 2, 4 or 8) while it decodes, into `pixels` (grown as
// needed, never shrunk, so that one buffer serves photo after photo), and
// answers an image over those pixels that carries the header's resolution.
// The pixels are libvips' own JPEG loader's to the byte: the same library
// with the same settings. Only a single-scan colour (YCbCr or RGB) or grey
// JPEG that decodes without a warning goes this way; for anything else it
// answers nothing and the caller takes reload_jpeg_shrunk, whose outcome and
// messages are then the photo's.
std::optional<ImagePtr> decode_jpeg_into(GeneralPhoto& photo, int shrink, std::vector<uint8_t>& pixels);

// 1 to 4 bands of 8-bit, 16-bit or float samples, CMYK turned into RGB.
Result<ImagePtr> normalise(VipsImage* in);

// Runs the pipeline and copies its pixels out, turned by EXIF `orientation`
// (2..8; anything else leaves them as they are) as orient would turn them.
Result<DecodedImage> materialise(VipsImage* image, int orientation = 1);

}  // namespace kavro::imaging::detail
