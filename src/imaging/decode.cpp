#include "imaging/decode.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <setjmp.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "imaging/extensions.h"
#include "imaging/heif_planes.h"
#include "imaging/reader.h"
#include "util/files.h"
#include "util/io_retry.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::imaging {

namespace detail {

namespace {

// The extension without its dot, when it is valid UTF-8.
std::string extension_of(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!util::text::is_valid_utf8(ext)) return {};
  return util::text::ascii_lower(ext);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads the whole file, unless it holds more than `limit` bytes (by its size,
// or by what it gives while it is read): then `too_large` is set and nothing
// more is read. errno on failure.
std::error_code read_whole(int fd, std::string& out, uint64_t limit, bool& too_large) {
  too_large = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (uint64_t(st.st_size) > limit) {
      too_large = true;
      return {};
    }
    out.reserve(size_t(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) return {};
    if (out.size() + size_t(n) > limit) {
      too_large = true;
      out.clear();
      out.shrink_to_fit();
      return {};
    }
    out.append(buf, size_t(n));
  }
}

constexpr const char* kFileTooLarge = "the file is larger than 512 MiB";

std::string pixels_too_large(uint64_t width, uint64_t height) {
  return fmt::format("Memory limit exceeded: {} x {} pixels need more than 512 MiB", width, height);
}

// ---- HEIF ----

std::once_flag heif_once;

// The HEIF decoder's error in the words the interface knows.
std::string heif_detail(const heif_error& e) {
  // The decoder ends some of its messages with a line break: a failure
  // reason is one line.
  std::string msg = util::text::trim_white_space(e.message ? e.message : "");
  for (char& c : msg)
    if (c == '\n' || c == '\r') c = ' ';
  if (msg.empty()) msg = "unknown error";
  switch (e.code) {
    case heif_error_Input_does_not_exist:
      return "failed to read file: " + msg;
    case heif_error_Unsupported_filetype:
      return "not a HEIF/HEIC file: " + msg;
    case heif_error_Unsupported_feature:
      if (e.subcode == heif_suberror_Unsupported_codec)
        return "unsupported codec: " + msg + " (only HEVC/`hvc1` items are supported)";
      return "unsupported HEIF feature: " + msg;
    case heif_error_Decoder_plugin_error:
      return "HEVC decode failed: " + msg;
    case heif_error_Invalid_input:
      switch (e.subcode) {
        case heif_suberror_No_ftyp_box:
          return "not a HEIF/HEIC file: " + msg;
        case heif_suberror_End_of_data:
          return "truncated or corrupt file while reading " + msg;
        case heif_suberror_No_idat_box: case heif_suberror_No_meta_box:
        case heif_suberror_No_hdlr_box: case heif_suberror_No_hvcC_box:
        case heif_suberror_No_pitm_box: case heif_suberror_No_ipco_box:
        case heif_suberror_No_ipma_box: case heif_suberror_No_iloc_box:
        case heif_suberror_No_iinf_box: case heif_suberror_No_iprp_box:
        case heif_suberror_No_iref_box: case heif_suberror_No_pict_handler:
        case heif_suberror_No_infe_box: case heif_suberror_No_av1C_box:
          return "required box missing: " + msg;
        default:
          return "invalid HEIF structure: " + msg;
      }
    default:
      return "invalid HEIF structure: " + msg;
  }
}

struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

Error heif_failure(const heif_error& e) { return fail(util::text::with_detail(kHeicError, heif_detail(e))); }

// ---- general reader ----

Format sniff(const unsigned char* b, size_t n) {
  auto starts = [&](std::initializer_list<unsigned char> sig) {
    return n >= sig.size() && std::equal(sig.begin(), sig.end(), b);
  };
  if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'}))
    return Format::Gif;
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0)
    return Format::WebP;
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return Format::Tiff;
  if (starts({'B', 'M'})) return Format::Bmp;
  return Format::Unknown;
}

// The format the one list of extensions names (imaging/extensions.h); HEIF
// files take a road of their own.
Format format_from_extension(const std::string& ext) {
  const std::string_view format = image_format(ext);
  if (format == "jpeg") return Format::Jpeg;
  if (format == "png") return Format::Png;
  if (format == "gif") return Format::Gif;
  if (format == "webp") return Format::WebP;
  if (format == "bmp") return Format::Bmp;
  if (format == "tiff") return Format::Tiff;
  return Format::Unknown;
}

Error decode_failure() { return fail(util::text::with_detail(kDecodeError, take_vips_error())); }

// Creates the decoder for the recognised format. Decoding stops at real errors
// (a truncated file or a damaged chunk), not at warnings that common cameras
// produce.
Result<ImagePtr> create_decoder(GeneralPhoto& photo, int shrink) {
  VipsImage* out = nullptr;
  const auto seq = VIPS_ACCESS_SEQUENTIAL;
  const auto fail_on = VIPS_FAIL_ON_ERROR;
  VipsSource* src = photo.source.get();
  int rc = -1;
  switch (photo.format) {
    case Format::Jpeg:
      rc = vips_jpegload_source(src, &out, "access", seq, "fail_on", fail_on, "shrink", shrink,
                                nullptr);
      break;
    case Format::Png:
      rc = vips_pngload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case Format::Gif:
      rc = vips_gifload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case Format::WebP:
      rc = vips_webpload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case Format::Tiff:
      rc = vips_tiffload_source(src, &out, "access", seq, "fail_on", fail_on, nullptr);
      break;
    case Format::Bmp:
      rc = vips_magickload_buffer(photo.bytes.data(), photo.bytes.size(), &out, "access", seq,
                                  "fail_on", fail_on, nullptr);
      break;
    case Format::Unknown:
      return fail(util::text::with_detail(kDecodeError, "The image format could not be determined"));
  }
  if (rc != 0) return decode_failure();
  decode_on_one_thread(out);
  return ImagePtr(out);
}

}  // namespace

bool takes_heif_road(const std::filesystem::path& path) {
  return is_heif_extension(extension_of(path));
}

namespace {

// A HEIF file read and parsed, its primary image found and checked against
// the memory limit; nothing decoded yet. The context reads `bytes` in place.
struct HeifFile {
  std::string bytes;
  std::unique_ptr<heif_context, HeifContextFree> ctx;
  std::unique_ptr<heif_image_handle, HeifHandleRelease> handle;
};

Result<std::unique_ptr<HeifFile>> open_heif(const std::filesystem::path& path) {
  auto file = std::make_unique<HeifFile>();
  {
    std::error_code ec;
    Fd fd(util::files::open_regular_file(path, ec));
    bool too_large = false;
    if (fd.get() >= 0) ec = read_whole(fd.get(), file->bytes, kDecodeMemoryLimit, too_large);
    if (ec) return fail(util::text::with_detail(kHeicError, "failed to read file: " + ec.message()));
    if (too_large) return fail(util::text::with_detail(kHeicError, std::string("failed to read file: ") + kFileTooLarge));
  }
  std::call_once(heif_once, [] { heif_init(nullptr); });

  file->ctx.reset(heif_context_alloc());
  if (!file->ctx) return fail(util::text::with_detail(kHeicError, "invalid HEIF structure: out of memory"));
  heif_error err = heif_context_read_from_memory_without_copy(file->ctx.get(), file->bytes.data(),
                                                              file->bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return heif_failure(err);

  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(file->ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return heif_failure(err);
  file->handle.reset(raw_handle);
  // The same limit as the general reader, on the full RGBA size whichever
  // layout is asked for, before any pixel is decoded.
  const int w = heif_image_handle_get_width(raw_handle);
  const int h = heif_image_handle_get_height(raw_handle);
  if (w > 0 && h > 0 && uint64_t(w) * uint64_t(h) * 4 > kDecodeMemoryLimit)
    return fail(util::text::with_detail(kHeicError, pixels_too_large(uint64_t(w), uint64_t(h))));
  return file;
}

std::unique_ptr<heif_decoding_options, HeifOptionsFree> heif_options() {
  std::unique_ptr<heif_decoding_options, HeifOptionsFree> options(heif_decoding_options_alloc());
  options->ignore_transformations = 0;  // clean aperture, rotation and mirroring
  options->convert_hdr_to_8bit = 1;
  return options;
}

std::shared_ptr<void> hold(heif_image* image) {
  return std::shared_ptr<void>(image, [](void* i) { heif_image_release(static_cast<heif_image*>(i)); });
}

Result<HeifPixels> decode_rgb(const HeifFile& file, bool with_alpha) {
  heif_image* raw_image = nullptr;
  heif_error err = heif_decode_image(file.handle.get(), &raw_image, heif_colorspace_RGB,
                                     with_alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                     heif_options().get());
  if (err.code != heif_error_Ok) return heif_failure(err);
  HeifPixels out;
  out.image = hold(raw_image);

  int stride = 0;
  out.plane = heif_image_get_plane_readonly(raw_image, heif_channel_interleaved, &stride);
  int w = heif_image_get_width(raw_image, heif_channel_interleaved);
  int h = heif_image_get_height(raw_image, heif_channel_interleaved);
  out.channels = with_alpha ? 4 : 3;
  if (!out.plane || w <= 0 || h <= 0 || stride <= 0 ||
      heif_image_get_bits_per_pixel_range(raw_image, heif_channel_interleaved) != 8)
    return fail(kHeicBufferError);
  // The rows must hold width x channels bytes each; a longer row (padding) is
  // fine, a shorter one is a broken buffer.
  uint64_t row = uint64_t(w) * out.channels;
  if (uint64_t(stride) < row || row * uint64_t(h) > std::numeric_limits<size_t>::max())
    return fail(kHeicBufferError);
  out.width = uint32_t(w);
  out.height = uint32_t(h);
  out.stride = size_t(stride);
  return out;
}

// libheif's conversion of the planes it gave back: the matrix of the colour
// profile they carry (BT.601 without one), 8-bit coefficients as it rounds
// them. Nothing for what its integer 4:2:0 conversion does not take either
// (limited range; identity, YCgCo, ICtCp and chromaticity-derived matrices).
std::optional<YcbcrToRgb> rgb_conversion_of(const heif_image* image) {
  float r_cr = 1.402f, g_cb = -0.344136f, g_cr = -0.714136f, b_cb = 1.772f;
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_get_nclx_color_profile(image, &raw).code == heif_error_Ok && raw) {
    std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> nclx(raw, heif_nclx_color_profile_free);
    if (!nclx->full_range_flag) return std::nullopt;
    float kr = 0, kb = 0;
    switch (int(nclx->matrix_coefficients)) {
      case 0: case 8: case 11: case 12: case 13: case 14: return std::nullopt;
      case 1: kr = 0.2126f; kb = 0.0722f; break;
      case 4: kr = 0.30f; kb = 0.11f; break;
      case 5: case 6: kr = 0.299f; kb = 0.114f; break;
      case 7: kr = 0.212f; kb = 0.087f; break;
      case 9: case 10: kr = 0.2627f; kb = 0.0593f; break;
      default: break;  // unspecified: the defaults above
    }
    if (kr != 0 || kb != 0) {
      r_cr = 2 * (-kr + 1);
      g_cb = 2 * kb * (-kb + 1) / (kb + kr - 1);
      g_cr = 2 * kr * (-kr + 1) / (kb + kr - 1);
      b_cb = 2 * (-kb + 1);
    }
  }
  return YcbcrToRgb{int(std::lround(256 * r_cr)), int(std::lround(256 * g_cb)), int(std::lround(256 * g_cr)),
                    int(std::lround(256 * b_cb))};
}

// The planes of an 8-bit image as they came back: from the planes decoder
// (Y, Cb and Cr in the R, G and B planes of a 4:4:4 image, all at its size)
// or from libheif's own 4:2:0 conversion (chroma at half the width and
// height, rounded up); nothing when they are not laid out so.
std::optional<HeifPlanes> planes_of(std::shared_ptr<void> held, bool from_planes_decoder) {
  const auto* image = static_cast<const heif_image*>(held.get());
  const heif_colorspace colorspace = from_planes_decoder ? heif_colorspace_RGB : heif_colorspace_YCbCr;
  const heif_chroma chroma = from_planes_decoder ? heif_chroma_444 : heif_chroma_420;
  if (heif_image_get_colorspace(image) != colorspace || heif_image_get_chroma_format(image) != chroma)
    return std::nullopt;
  auto conversion = rgb_conversion_of(image);
  if (!conversion) return std::nullopt;
  HeifPlanes out;
  const heif_channel channels[3] = {from_planes_decoder ? heif_channel_R : heif_channel_Y,
                                    from_planes_decoder ? heif_channel_G : heif_channel_Cb,
                                    from_planes_decoder ? heif_channel_B : heif_channel_Cr};
  const uint8_t** data[3] = {&out.y, &out.cb, &out.cr};
  size_t* strides[3] = {&out.y_stride, &out.cb_stride, &out.cr_stride};
  int widths[3], heights[3];
  for (int c = 0; c < 3; ++c) {
    int stride = 0;
    *data[c] = heif_image_get_plane_readonly(image, channels[c], &stride);
    widths[c] = heif_image_get_width(image, channels[c]);
    heights[c] = heif_image_get_height(image, channels[c]);
    if (!*data[c] || widths[c] <= 0 || heights[c] <= 0 || stride < widths[c] ||
        heif_image_get_bits_per_pixel_range(image, channels[c]) != 8)
      return std::nullopt;
    *strides[c] = size_t(stride);
  }
  const int cw = from_planes_decoder ? widths[0] : (widths[0] + 1) / 2;
  const int ch = from_planes_decoder ? heights[0] : (heights[0] + 1) / 2;
  if (widths[1] != cw || widths[2] != cw || heights[1] != ch || heights[2] != ch) return std::nullopt;
  out.width = uint32_t(widths[0]);
  out.height = uint32_t(heights[0]);
  out.chroma_width = uint32_t(cw);
  out.chroma_height = uint32_t(ch);
  out.to_rgb = *conversion;
  out.image = std::move(held);
  return out;
}

}  // namespace

Result<HeifPixels> decode_heif_pixels(const std::filesystem::path& path, bool with_alpha) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<HeifFile> file, open_heif(path));
  return decode_rgb(*file, with_alpha);
}

Result<HeifPreviewSource> decode_heif_for_preview(const std::filesystem::path& path) {
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<HeifFile> file, open_heif(path));
  HeifPreviewSource out;
  const heif_image_handle* handle = file->handle.get();
  if (heif_image_handle_get_luma_bits_per_pixel(handle) == 8 && heif_image_handle_get_chroma_bits_per_pixel(handle) == 8) {
    heif_image* raw_image = nullptr;
    // One coded picture: its planes as the HEVC decoder gives them. Should
    // that fail in any way, libheif's own decoder decides the outcome.
    if (primary_item_type(file->bytes) == "hvc1") {
      auto options = heif_options();
      options->decoder_id = planes_decoder_id();
      if (heif_decode_image(handle, &raw_image, heif_colorspace_RGB, heif_chroma_444, options.get()).code ==
          heif_error_Ok) {
        out.planes = planes_of(hold(raw_image), true);
        if (out.planes) return out;
      }
      raw_image = nullptr;
    }
    heif_error err = heif_decode_image(handle, &raw_image, heif_colorspace_YCbCr, heif_chroma_420, heif_options().get());
    if (err.code != heif_error_Ok && err.subcode != heif_suberror_Unsupported_color_conversion)
      return heif_failure(err);
    if (err.code == heif_error_Ok) {
      out.planes = planes_of(hold(raw_image), false);
      if (out.planes) return out;
    }
  }
  KAVRO_ASSIGN_OR_RETURN(out.rgb, decode_rgb(*file, false));
  return out;
}

Result<DecodedImage> decode_heif(const std::filesystem::path& path) {
  KAVRO_ASSIGN_OR_RETURN(HeifPixels pixels, decode_heif_pixels(path, true));
  DecodedImage out;
  out.width = pixels.width;
  out.height = pixels.height;
  out.bands = 4;
  out.format = SampleFormat::U8;
  size_t row = size_t(pixels.width) * 4;
  out.data.resize(row * pixels.height);
  for (uint32_t y = 0; y < pixels.height; ++y)
    std::memcpy(out.data.data() + size_t(y) * row, pixels.plane + size_t(y) * pixels.stride, row);
  return out;
}

Result<GeneralPhoto> open_general_photo(const std::filesystem::path& path) {
  if (!start_vips()) return fail(util::text::with_detail(kDecodeError, "the image library did not start"));
  Fd fd;
  unsigned char head[16];
  ssize_t got = 0;
  std::error_code ec = util::io::retry_transient_io(
      [&]() -> std::error_code {
        fd.reset();
        std::error_code opened;
        int f = util::files::open_regular_file(path, opened);
        if (f < 0) return opened;
        fd = Fd(f);
        got = ::pread(f, head, sizeof head, 0);
        if (got < 0) return std::error_code(errno, std::generic_category());
        return {};
      });
  if (ec) return fail(util::text::with_detail(kReadError, ec.message()));

  GeneralPhoto photo;
  photo.format = sniff(head, size_t(got));
  photo.recognised = photo.format != Format::Unknown;
  if (!photo.recognised) photo.format = format_from_extension(extension_of(path));
  if (photo.format == Format::Bmp) {
    bool too_large = false;
    if (auto rec = read_whole(fd.get(), photo.bytes, kDecodeMemoryLimit, too_large))
      return fail(util::text::with_detail(kDecodeError, rec.message()));
    if (too_large) return fail(util::text::with_detail(kDecodeError, std::string("Memory limit exceeded: ") + kFileTooLarge));
  } else {
    VipsSource* src = vips_source_new_from_descriptor(fd.get());
    if (!src) return decode_failure();
    photo.source.reset(src);
  }
  fd.reset();

  auto decoder = create_decoder(photo, 1);
  if (!decoder.ok()) {
    // Bytes of no image format, called a photo only by their name (a text
    // file named .png): the decoder's own words, often none, would hide that.
    if (!photo.recognised && photo.format != Format::Unknown)
      return fail(util::text::with_detail(kDecodeError, util::text::lossy_utf8(path.filename().native()) +
                                                      " is not a JPEG, PNG, or HEIF file"));
    return decoder.take_error();
  }
  photo.image = std::move(*decoder);
  if (vips_image_get_typeof(photo.image.get(), VIPS_META_ORIENTATION) != 0) {
    int value = 1;
    if (vips_image_get_int(photo.image.get(), VIPS_META_ORIENTATION, &value) != 0)
      return fail(util::text::with_detail(kOrientationError, take_vips_error()));
    // Values outside 1..8 name no transform.
    photo.orientation = value >= 1 && value <= 8 ? value : 1;
  }
  // Checked before any pixel is decoded, on the full size even where the
  // preview road would decode at a fraction of it, so both roads agree.
  if (image_bytes(photo.image.get()) > kDecodeMemoryLimit)
    return fail(util::text::with_detail(kDecodeError, pixels_too_large(uint64_t(photo.image->Xsize),
                                                                 uint64_t(photo.image->Ysize))));

  return photo;
}

Result<ImagePtr> reload_jpeg_shrunk(GeneralPhoto& photo, int shrink) {
  return create_decoder(photo, shrink);
}

namespace {

// Copies one strip of a w x h image (rows top .. top + rows - 1 at `strip`,
// `px` bytes a pixel) to where EXIF orientation 2..8 puts it in `out`, an
// image of `out_row` bytes a row: the permutation of pixels orient (and
// orient_rgb) makes, done strip by strip.
template <size_t Px>
void place_turned_strip(const uint8_t* const* strip, int top, int rows, uint32_t w, uint32_t h, int orientation,
                        size_t px, size_t out_row, uint8_t* out) {
  const size_t size = Px ? Px : px;
  auto copy = [&](uint8_t* to, const uint8_t* from) {
    if constexpr (Px != 0) std::memcpy(to, from, Px);
    else std::memcpy(to, from, size);
  };
  // Where source pixel (0, sy) lands, and how far the next one along the row
  // lands from it.
  auto start = [&](uint32_t sy) -> uint8_t* {
    size_t x = 0, y = 0;
    switch (orientation) {
      case 2: x = w - 1; y = sy; break;
      case 3: x = w - 1; y = h - 1 - sy; break;
      case 4: x = 0; y = h - 1 - sy; break;
      case 5: x = sy; y = 0; break;
      case 6: x = h - 1 - sy; y = 0; break;
      case 7: x = h - 1 - sy; y = w - 1; break;
      default: x = sy; y = w - 1; break;  // 8
    }
    return out + y * out_row + x * size;
  };
  const ptrdiff_t step = orientation <= 4 ? (orientation == 4 ? ptrdiff_t(size) : -ptrdiff_t(size))
                                          : (orientation <= 6 ? ptrdiff_t(out_row) : -ptrdiff_t(out_row));
  if (orientation <= 4) {
    for (int r = 0; r < rows; ++r) {
      const uint8_t* from = strip[r];
      uint8_t* to = start(uint32_t(top + r));
      for (uint32_t sx = 0; sx < w; ++sx, from += size, to += step) copy(to, from);
    }
    return;
  }
  // A source row becomes an output column: the strip's rows are taken
  // column by column, so that each output row is written in one run.
  std::vector<const uint8_t*> from(static_cast<size_t>(rows));
  std::vector<uint8_t*> to(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    from[size_t(r)] = strip[r];
    to[size_t(r)] = start(uint32_t(top + r));
  }
  for (uint32_t sx = 0; sx < w; ++sx) {
    const ptrdiff_t along = ptrdiff_t(sx) * step;
    for (size_t r = 0; r < size_t(rows); ++r) copy(to[r] + along, from[r] + size_t(sx) * size);
  }
}

void place_turned(const uint8_t* const* strip, int top, int rows, uint32_t w, uint32_t h, int orientation, size_t px,
                  size_t out_row, uint8_t* out) {
  if (px == 3)
    place_turned_strip<3>(strip, top, rows, w, h, orientation, px, out_row, out);
  else if (px == 4)
    place_turned_strip<4>(strip, top, rows, w, h, orientation, px, out_row, out);
  else
    place_turned_strip<0>(strip, top, rows, w, h, orientation, px, out_row, out);
}

// libjpeg's errors and warnings both end the direct decode: the photo then
// takes libvips' loader, which reports them in its own words.
struct JpegAbort {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

[[noreturn]] void jpeg_abort_decode(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegAbort*>(cinfo->err)->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0) jpeg_abort_decode(cinfo);  // a warning: corrupt or truncated data
}

// Fills `pixels` with the first `height` rows, `width` pixels each, of the
// decode scaled by 1/`shrink` (libvips keeps the scaled size rounded down,
// libjpeg's rounds up: the last row or column it gives may be left out, and
// is then never read), turned by EXIF `orientation` (2..8) as they arrive,
// 64 rows at a time, when one is given. False if libjpeg gave up or warned,
// or the file is not of the kinds this road takes.
bool decode_jpeg_rows(const unsigned char* data, size_t size, int shrink, int bands, int width, int height,
                      std::vector<uint8_t>& pixels, int orientation = 1) {
  jpeg_decompress_struct cinfo{};
  JpegAbort abort{};
  cinfo.err = jpeg_std_error(&abort.manager);
  abort.manager.error_exit = jpeg_abort_decode;
  abort.manager.emit_message = jpeg_message;
  jpeg_create_decompress(&cinfo);
  struct Destroy {
    jpeg_decompress_struct& c;
    ~Destroy() { jpeg_destroy_decompress(&c); }
  } destroy{cinfo};
  // A longer row for libjpeg when it gives more columns than are kept, and
  // the rows of a turned photo before they go to their places; made before
  // setjmp so that no object is born between it and a jump.
  std::vector<uint8_t> wide_row, strip;
  if (setjmp(abort.jump)) return false;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  const bool colour = cinfo.out_color_space == JCS_RGB && cinfo.num_components == 3;
  const bool grey = cinfo.out_color_space == JCS_GRAYSCALE && cinfo.num_components == 1;
  if ((!colour && !grey) || jpeg_has_multiple_scans(&cinfo)) return false;
  cinfo.scale_num = 1;
  cinfo.scale_denom = unsigned(shrink);
  jpeg_start_decompress(&cinfo);
  if (int(cinfo.output_width) < width || int(cinfo.output_height) < height || cinfo.output_components != bands)
    return false;
  const size_t row = size_t(width) * size_t(bands);
  if (pixels.size() < row * size_t(height)) {
    // A buffer that holds the image already is used as it is (a decode
    // after decode of the same size zeroes and maps nothing anew).
    if (pixels.capacity() < row * size_t(height)) {
      pixels.clear();
      pixels.shrink_to_fit();
    }
    pixels.resize(row * size_t(height));
  }
  const bool narrower = int(cinfo.output_width) != width;
  if (narrower) wide_row.resize(size_t(cinfo.output_width) * size_t(bands));
  const bool turned = orientation >= 2 && orientation <= 8;
  constexpr JDIMENSION kRows = 64;
  if (turned) strip.resize(row * kRows);
  const size_t out_row = orientation >= 5 ? size_t(height) * size_t(bands) : row;
  while (int(cinfo.output_scanline) < height) {
    const JDIMENSION first = cinfo.output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(kRows, JDIMENSION(height) - first);
    JSAMPROW rows[kRows];
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = turned ? strip.data() + size_t(i) * row : pixels.data() + size_t(first + i) * row;
    if (narrower) {
      for (JDIMENSION i = 0; i < n; ++i) {
        JSAMPROW one = wide_row.data();
        if (jpeg_read_scanlines(&cinfo, &one, 1) != 1) return false;
        std::memcpy(rows[i], wide_row.data(), row);
      }
    } else {
      for (JDIMENSION done = 0; done < n;) {
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows + done, n - done);
        if (got == 0) return false;
        done += got;
      }
    }
    if (turned)
      place_turned(rows, int(first), int(n), uint32_t(width), uint32_t(height), orientation, size_t(bands), out_row,
                   pixels.data());
  }
  return true;
}

}  // namespace

std::optional<ImagePtr> decode_jpeg_into(GeneralPhoto& photo, int shrink, std::vector<uint8_t>& pixels) {
  VipsImage* header = photo.image.get();
  if (photo.format != Format::Jpeg || !photo.source || !header || header->BandFmt != VIPS_FORMAT_UCHAR ||
      header->Coding != VIPS_CODING_NONE || (header->Bands != 3 && header->Bands != 1))
    return std::nullopt;
  // The size libvips' loader gives at that factor.
  const int width = header->Xsize / shrink;
  const int height = header->Ysize / shrink;
  if (width < 1 || height < 1) return std::nullopt;
  size_t size = 0;
  const void* data = vips_source_map(photo.source.get(), &size);
  if (!data) {
    vips_error_clear();
    return std::nullopt;
  }
  if (!decode_jpeg_rows(static_cast<const unsigned char*>(data), size, shrink, header->Bands, width, height,
                        pixels))
    return std::nullopt;
  VipsImage* raw = vips_image_new_from_memory(pixels.data(), size_t(width) * height * header->Bands, width,
                                              height, header->Bands, VIPS_FORMAT_UCHAR);
  if (!raw) {
    vips_error_clear();
    return std::nullopt;
  }
  ImagePtr wrapped(raw);
  VipsImage* out = nullptr;
  if (vips_copy(wrapped.get(), &out, "interpretation", header->Type, "xres", header->Xres, "yres", header->Yres,
                nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  decode_on_one_thread(out);
  return ImagePtr(out);
}

Result<ImagePtr> normalise(VipsImage* in) {
  g_object_ref(in);
  ImagePtr cur(in);
  VipsImage* next = nullptr;
  // Takes over `next` once the call that set it has run.
  auto step = [&](int rc) -> Status {
    if (rc != 0) return fail(take_vips_error());
    cur.reset(std::exchange(next, nullptr));
    return ok_status();
  };
  if (cur->Type == VIPS_INTERPRETATION_CMYK && cur->Bands >= 4) {
    KAVRO_TRY(step(vips_colourspace(cur.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr)));
  }
  if (cur->Bands > 4) {
    KAVRO_TRY(step(vips_extract_band(cur.get(), &next, 0, "n", 4, nullptr)));
  }
  VipsBandFormat target = cur->BandFmt;
  switch (cur->BandFmt) {
    case VIPS_FORMAT_UCHAR: case VIPS_FORMAT_USHORT: case VIPS_FORMAT_FLOAT: break;
    case VIPS_FORMAT_CHAR: target = VIPS_FORMAT_UCHAR; break;
    case VIPS_FORMAT_SHORT: case VIPS_FORMAT_INT: case VIPS_FORMAT_UINT:
      target = VIPS_FORMAT_USHORT; break;
    default: target = VIPS_FORMAT_FLOAT; break;
  }
  if (target != cur->BandFmt) {
    KAVRO_TRY(step(vips_cast(cur.get(), &next, target, nullptr)));
  }
  return cur;
}

Result<DecodedImage> materialise(VipsImage* image, int orientation) {
  if (orientation < 2 || orientation > 8) orientation = 1;
  const uint32_t w = uint32_t(image->Xsize), h = uint32_t(image->Ysize);
  const bool swaps = orientation >= 5;
  DecodedImage out;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.bands = uint32_t(image->Bands);
  out.format = image->BandFmt == VIPS_FORMAT_USHORT  ? SampleFormat::U16
               : image->BandFmt == VIPS_FORMAT_FLOAT ? SampleFormat::F32
                                                     : SampleFormat::U8;
  out.data.resize(size_t(image_bytes(image)));
  // The pipeline runs on this thread, strip after strip from the top: a
  // decode needs no threads of libvips' pool, nor the region buffers each of
  // them would keep, and callers that decode on several threads at once (the
  // face workers) already use the cores. A turned photo is turned as its
  // strips arrive, so that it is held once, not decoded whole and then
  // copied turned.
  std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(vips_region_new(image),
                                                             [](VipsRegion* r) { g_object_unref(r); });
  if (!region) return fail(take_vips_error());
  const size_t row = size_t(VIPS_IMAGE_SIZEOF_LINE(image));
  const size_t px = size_t(VIPS_IMAGE_SIZEOF_PEL(image));
  const size_t out_row = size_t(out.width) * px;
  constexpr int kStrip = 64;
  for (int top = 0; top < image->Ysize; top += kStrip) {
    VipsRect strip{0, top, image->Xsize, std::min(kStrip, image->Ysize - top)};
    if (vips_region_prepare(region.get(), &strip) != 0) return fail(take_vips_error());
    if (orientation == 1) {
      for (int y = 0; y < strip.height; ++y)
        std::memcpy(out.data.data() + size_t(top + y) * row, VIPS_REGION_ADDR(region.get(), 0, top + y), row);
    } else {
      std::array<const uint8_t*, kStrip> rows;
      for (int y = 0; y < strip.height; ++y)
        rows[size_t(y)] = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, top + y));
      place_turned(rows.data(), top, strip.height, w, h, orientation, px, out_row, out.data.data());
    }
  }
  return out;
}

}  // namespace detail

namespace {

// The whole JPEG through libjpeg, upright (its EXIF orientation applied as
// its rows arrive): nothing for what decode_jpeg_into would not take.
std::optional<DecodedImage> decode_jpeg_upright(detail::GeneralPhoto& photo, std::vector<uint8_t>& storage) {
  VipsImage* header = photo.image.get();
  if (photo.format != detail::Format::Jpeg || !photo.source || !header || header->BandFmt != VIPS_FORMAT_UCHAR ||
      header->Coding != VIPS_CODING_NONE || (header->Bands != 3 && header->Bands != 1))
    return std::nullopt;
  const int width = header->Xsize, height = header->Ysize, bands = header->Bands;
  size_t size = 0;
  const void* data = vips_source_map(photo.source.get(), &size);
  if (!data) {
    vips_error_clear();
    return std::nullopt;
  }
  DecodedImage out;
  out.data = std::move(storage);
  if (!detail::decode_jpeg_rows(static_cast<const unsigned char*>(data), size, 1, bands, width, height, out.data,
                                photo.orientation)) {
    storage = std::move(out.data);
    return std::nullopt;
  }
  out.data.resize(size_t(width) * size_t(height) * size_t(bands));  // a larger buffer keeps its capacity
  const bool swaps = photo.orientation >= 5 && photo.orientation <= 8;
  out.width = uint32_t(swaps ? height : width);
  out.height = uint32_t(swaps ? width : height);
  out.bands = uint32_t(bands);
  out.format = SampleFormat::U8;
  return out;
}

Result<DecodedImage> decode_general(const std::filesystem::path& path, std::vector<uint8_t>& storage) {
  using namespace detail;
  KAVRO_ASSIGN_OR_RETURN(GeneralPhoto photo, open_general_photo(path));
  auto decode_error = [](std::string detail) { return fail(util::text::with_detail(kDecodeError, detail)); };
  // A JPEG is decoded by libjpeg straight into the image it becomes, to
  // libvips' bytes, without libvips' pipeline: no copy strip by strip, and
  // none of the rows its loader keeps for threads that a decode on one thread
  // never has (several megabytes a decode, more on more cores). A turned one
  // is turned as its rows arrive.
  if (photo.format == Format::Jpeg) {
    if (auto direct = decode_jpeg_upright(photo, storage)) return std::move(*direct);
    // What libjpeg would not take (a warning, progressive, CMYK) goes
    // through libvips' loader, whose outcome and messages are the photo's.
  }
  auto normal = normalise(photo.image.get());
  if (!normal) return decode_error(normal.error());
  ImagePtr image = std::move(normal).value();
  auto decoded = materialise(image.get(), photo.orientation);
  if (!decoded) return decode_error(decoded.error());
  return decoded;
}

}  // namespace

Result<DecodedImage> decode_photo(const std::filesystem::path& path) {
  using namespace detail;
  if (takes_heif_road(path)) return decode_heif(path);
  std::vector<uint8_t> none;
  return run_vips([&] { return decode_general(path, none); });
}

Result<RgbImage> decode_photo_rgb(const std::filesystem::path& path) { return decode_photo_rgb(path, {}); }

Result<RgbImage> decode_photo_rgb(const std::filesystem::path& path, std::vector<uint8_t>&& storage) {
  if (!detail::takes_heif_road(path)) {
    KAVRO_ASSIGN_OR_RETURN(DecodedImage decoded, detail::run_vips([&] { return decode_general(path, storage); }));
    return to_rgb_image(std::move(decoded));
  }
  // Without the alpha plane, which RGB drops anyway.
  KAVRO_ASSIGN_OR_RETURN(detail::HeifPixels pixels, detail::decode_heif_pixels(path, false));
  RgbImage out;
  out.width = pixels.width;
  out.height = pixels.height;
  const size_t row = size_t(pixels.width) * 3;
  out.pixels = std::move(storage);
  if (out.pixels.capacity() < row * pixels.height) out.pixels = {};
  out.pixels.resize(row * pixels.height);
  for (uint32_t y = 0; y < pixels.height; ++y)
    std::memcpy(out.pixels.data() + size_t(y) * row, pixels.plane + size_t(y) * pixels.stride, row);
  return out;
}

bool decodes_through_heif(const std::filesystem::path& path) { return detail::takes_heif_road(path); }

RgbImage to_rgb_image(DecodedImage&& image) {
  const size_t pixels = size_t(image.width) * image.height;
  if (image.format != SampleFormat::U8 || (image.bands != 3 && image.bands != 4) ||
      image.data.size() < pixels * image.bands)
    return to_rgb_image(static_cast<const DecodedImage&>(image));
  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels = std::move(image.data);
  if (image.bands == 4) {
    // Each RGB triple moves down to an offset at or below its RGBA one.
    uint8_t* p = out.pixels.data();
    for (size_t i = 0; i < pixels; ++i) {
      p[i * 3] = p[i * 4];
      p[i * 3 + 1] = p[i * 4 + 1];
      p[i * 3 + 2] = p[i * 4 + 2];
    }
  }
  out.pixels.resize(pixels * 3);
  image = DecodedImage{};
  return out;
}

RgbImage to_rgb_image(const DecodedImage& image) {
  RgbImage out;
  size_t sample = image.format == SampleFormat::U8 ? 1 : image.format == SampleFormat::U16 ? 2 : 4;
  size_t pixels = size_t(image.width) * image.height;
  if (image.bands < 1 || image.bands > 4 || image.data.size() < pixels * image.bands * sample)
    return out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(pixels * 3);
  auto value = [&](size_t index) -> uint8_t {
    const uint8_t* p = image.data.data() + index * sample;
    switch (image.format) {
      case SampleFormat::U8: return *p;
      case SampleFormat::U16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return uint8_t(std::min(255.0, v / 257.0 + 0.5));
      }
      case SampleFormat::F32: {
        float v;
        std::memcpy(&v, p, 4);
        double s = double(v) * 255.0 + 0.5;
        if (!(s > 0)) return 0;  // NaN too
        return uint8_t(std::min(s, 255.0));
      }
    }
    return 0;
  };
  bool grey = image.bands <= 2;
  for (size_t i = 0; i < pixels; ++i) {
    size_t base = i * image.bands;
    for (size_t c = 0; c < 3; ++c) out.pixels[i * 3 + c] = value(base + (grey ? 0 : c));
  }
  return out;
}

}  // namespace kavro::imaging
