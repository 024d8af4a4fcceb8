#include "imaging/preview.h"

#include <algorithm>
#include <cmath>
#include <malloc.h>
#include <mutex>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/reader.h"
#include "imaging/reduce.h"
#include "imaging/vips_support.h"
#include "util/text.h"

namespace kavro::imaging {

using namespace detail;

// libjpeg's decode-time scaling, used while at least a factor of 1.5 is left
// for the Lanczos3 step. Its scaled inverse transform filters well: on
// camera photos the result differs from Lanczos3 on the full-size pixels by
// a mean squared difference under 1 (in 8-bit levels) at 1/2, under 2 at 1/4
// and about 3 at 1/8, as little as with a factor of two left and a small
// part of what the JPEG encoding at quality 85 itself changes (20 to 80).
// Decoding a quarter of the pixels is what makes the preview of a
// 4032 x 3024 photo (a factor of 3.94) cheap.
int detail::jpeg_shrink_for(double factor) {
  if (factor >= 12) return 8;
  if (factor >= 6) return 4;
  if (factor >= 3) return 2;
  return 1;
}

namespace {

Error save_failure(const std::string& detail) { return fail(util::text::with_detail(kSaveError, detail)); }

uint32_t scaled_side(uint32_t side, double ratio) {
  double v = std::round(double(side) * ratio);  // halves away from zero
  return uint32_t(std::max(1.0, v));
}


// This thread's buffers for the preview of pixels held in memory, reused
// from photo to photo.
thread_local std::vector<uint8_t> t_preview_rgb;

// The preview of 8-bit pixels in memory (stored `orientation`, `target` the
// size of the stored image's preview) without a libvips pipeline: the same
// bytes as resizing, turning and encoding through libvips (see reduce.h).
// Nothing when this case is not one that road mirrors; the caller then takes
// libvips.
std::optional<std::string> direct_preview_jpeg(const PixelsView& pixels, ImageSize target, int orientation) {
  auto plan = plan_reduction(pixels.width, pixels.height, target.width, target.height);
  if (!plan) return std::nullopt;
  std::vector<uint8_t>& rgb = t_preview_rgb;
  reduce_to_rgb(pixels, *plan, rgb);
  uint32_t width = target.width, height = target.height;
  if (orientation != 1) orient_rgb(rgb, width, height, orientation);
  auto jpeg = encode_rgb_jpeg(rgb.data(), width, height, kPreviewQuality);
  if (rgb.capacity() > (size_t(8) << 20)) std::vector<uint8_t>().swap(rgb);
  return jpeg;
}

thread_local std::vector<uint8_t> t_plane_y, t_plane_cb, t_plane_cr;

// The preview of YCbCr planes: each plane reduced to the preview's size on
// its own (half-size chroma planes by half the factor), then turned into RGB
// at that size. Nothing when a chroma plane would have to grow (a 4:2:0 grid
// less than twice the preview's size) or the reduction cannot be planned;
// the caller then converts at full size.
std::optional<std::string> planes_preview_jpeg(const HeifPlanes& planes) {
  const ImageSize target = preview_size(planes.width, planes.height);
  if (planes.chroma_width < target.width || planes.chroma_height < target.height) return std::nullopt;
  auto luma = plan_reduction(planes.width, planes.height, target.width, target.height);
  const bool full_chroma = planes.chroma_width == planes.width && planes.chroma_height == planes.height;
  auto chroma = full_chroma ? luma : plan_reduction(planes.chroma_width, planes.chroma_height, target.width, target.height);
  if (!luma || !chroma) return std::nullopt;
  reduce_plane({planes.y, planes.width, planes.height, 1, planes.y_stride}, *luma, t_plane_y);
  reduce_plane({planes.cb, planes.chroma_width, planes.chroma_height, 1, planes.cb_stride}, *chroma, t_plane_cb);
  reduce_plane({planes.cr, planes.chroma_width, planes.chroma_height, 1, planes.cr_stride}, *chroma, t_plane_cr);
  std::vector<uint8_t>& rgb = t_preview_rgb;
  const size_t count = size_t(target.width) * target.height;
  rgb.resize(count * 3);
  ycbcr_to_rgb(t_plane_y.data(), t_plane_cb.data(), t_plane_cr.data(), count, planes.to_rgb, rgb.data());
  return encode_rgb_jpeg(rgb.data(), target.width, target.height, kPreviewQuality);
}

// The planes turned into RGB at full size, each chroma sample standing for
// the pixels it covers: libheif's own conversion of them.
std::vector<uint8_t> planes_to_rgb(const HeifPlanes& planes) {
  std::vector<uint8_t> rgb(size_t(planes.width) * planes.height * 3);
  std::vector<uint8_t> cb(planes.width), cr(planes.width);
  const int hs = planes.chroma_width == planes.width ? 0 : 1;
  const int vs = planes.chroma_height == planes.height ? 0 : 1;
  for (uint32_t y = 0; y < planes.height; ++y) {
    const uint8_t* cb_row = planes.cb + size_t(y >> vs) * planes.cb_stride;
    const uint8_t* cr_row = planes.cr + size_t(y >> vs) * planes.cr_stride;
    for (uint32_t x = 0; x < planes.width; ++x) {
      cb[x] = cb_row[x >> hs];
      cr[x] = cr_row[x >> hs];
    }
    ycbcr_to_rgb(planes.y + size_t(y) * planes.y_stride, cb.data(), cr.data(), planes.width, planes.to_rgb,
                 rgb.data() + size_t(y) * planes.width * 3);
  }
  return rgb;
}

// The HEIF road without the copy into a DecodedImage and without alpha, which
// the preview drops anyway. An 8-bit photo is reduced on its YCbCr planes and
// turned into RGB only at the preview's size, so that no full-size RGB image
// is ever made. Against converting first, the previews differ by a mean
// squared difference of a few tenths to 3 (in 8-bit levels) on camera photos,
// far below the 20 to 80 that the JPEG encoding itself changes. Deeper
// samples keep the RGB pixels libheif converts.
Status write_heif_preview(const std::filesystem::path& photo, const std::filesystem::path& destination) {
  KAVRO_ASSIGN_OR_RETURN(HeifPreviewSource source, decode_heif_for_preview(photo));
  if (!start_vips()) return save_failure("the image library did not start");
  std::vector<uint8_t> converted;
  if (source.planes) {
    if (auto jpeg = planes_preview_jpeg(*source.planes)) {
      std::vector<uint8_t>* kept[] = {&t_plane_y, &t_plane_cb, &t_plane_cr, &t_preview_rgb};
      for (auto* buffer : kept)
        if (buffer->capacity() > (size_t(8) << 20)) std::vector<uint8_t>().swap(*buffer);
      return write_jpeg_file(destination.string(), *jpeg);
    }
    converted = planes_to_rgb(*source.planes);
    source.rgb.plane = converted.data();
    source.rgb.width = source.planes->width;
    source.rgb.height = source.planes->height;
    source.rgb.channels = 3;
    source.rgb.stride = size_t(source.planes->width) * 3;
    source.planes.reset();
  }
  const HeifPixels& pixels = source.rgb;
  {
    PixelsView view{pixels.plane, pixels.width, pixels.height, 3, pixels.stride};
    if (auto jpeg = direct_preview_jpeg(view, preview_size(pixels.width, pixels.height), 1))
      return write_jpeg_file(destination.string(), *jpeg);
  }
  std::vector<uint8_t> packed;
  const uint8_t* data = pixels.plane;
  size_t row = size_t(pixels.width) * 3;
  if (pixels.stride != row) {
    packed.resize(row * pixels.height);
    for (uint32_t y = 0; y < pixels.height; ++y)
      std::memcpy(packed.data() + y * row, pixels.plane + y * pixels.stride, row);
    data = packed.data();
  }
  VipsImage* wrapped = vips_image_new_from_memory(data, row * pixels.height, int(pixels.width),
                                                  int(pixels.height), 3, VIPS_FORMAT_UCHAR);
  if (!wrapped) return save_failure(take_vips_error());
  ImagePtr image(wrapped);
  ImageSize size = preview_size(pixels.width, pixels.height);
  auto rgb = preview_pixels(image.get(), int(size.width), int(size.height));
  if (!rgb) return save_failure(rgb.error());
  auto jpeg = encode_jpeg(rgb->get(), kPreviewQuality);
  if (!jpeg) return save_failure(jpeg.error());
  return write_jpeg_file(destination.string(), *jpeg);
}

}  // namespace

namespace {

std::mutex preview_runs_mutex;
int preview_runs = 0;

}  // namespace

PreviewRun::PreviewRun() {
  start_vips();  // which sets the default first
  std::lock_guard lock(preview_runs_mutex);
  if (preview_runs++ == 0) reuse_large_blocks();
}

PreviewRun::~PreviewRun() {
  std::lock_guard lock(preview_runs_mutex);
  if (--preview_runs == 0) {
    return_large_blocks();
    malloc_trim(0);
  }
}

ImageSize preview_size(uint32_t width, uint32_t height) {
  if (width <= kPreviewMaxSide && height <= kPreviewMaxSide) return {width, height};
  double ratio = std::min(double(kPreviewMaxSide) / width, double(kPreviewMaxSide) / height);
  return {scaled_side(width, ratio), scaled_side(height, ratio)};
}

Status write_photo_preview(const DecodedImage& image, const std::filesystem::path& destination) {
  return run_vips([&]() -> Status {
    if (!start_vips()) return save_failure("the image library did not start");
    KAVRO_ASSIGN_OR_RETURN(ImagePtr wrapped, wrap(image));
    ImageSize size = preview_size(image.width, image.height);
    auto rgb = preview_pixels(wrapped.get(), int(size.width), int(size.height));
    if (!rgb) return save_failure(rgb.error());
    auto jpeg = encode_jpeg(rgb->get(), kPreviewQuality);
    if (!jpeg) return save_failure(jpeg.error());
    return write_jpeg_file(destination.string(), *jpeg);
  });
}

Status write_rgb_jpeg(const RgbImage& image, const std::filesystem::path& destination,
                      uint8_t quality) {
  return write_rgb_jpeg(image, destination, quality, *util::env::default_env());
}

Status write_rgb_jpeg(const RgbImage& image, const std::filesystem::path& destination, uint8_t quality,
                      util::env::Env& env) {
  return run_vips([&]() -> Status {
    if (!start_vips()) return save_failure("the image library did not start");
    KAVRO_ASSIGN_OR_RETURN(ImagePtr wrapped, wrap(image));
    VipsImage* srgb = nullptr;
    if (vips_copy(wrapped.get(), &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0)
      return save_failure(take_vips_error());
    ImagePtr rgb(srgb);
    auto jpeg = encode_jpeg(rgb.get(), quality);
    if (!jpeg) return save_failure(jpeg.error());
    std::error_code ec;
    auto file = env.open_for_writing(destination, true, ec);
    if (!file) return save_failure(ec.message());
    ec = file->write_at(0, jpeg->data(), jpeg->size());
    auto closed = file->close();
    if (ec || (ec = closed)) return save_failure(ec.message());
    return ok_status();
  });
}

namespace {

// The decoded pixels of this thread's last JPEG, kept for its next one so that
// a run of photos reuses one buffer instead of mapping fresh pages each time;
// a buffer for an unusually large photo is not kept.
constexpr size_t kKeptJpegPixels = size_t(32) << 20;
thread_local std::vector<uint8_t> t_jpeg_pixels;

std::vector<uint8_t>& jpeg_pixels() { return t_jpeg_pixels; }

void release_large_jpeg_pixels() {
  if (t_jpeg_pixels.capacity() > kKeptJpegPixels) std::vector<uint8_t>().swap(t_jpeg_pixels);
}

Status write_general_preview(const std::filesystem::path& photo, const std::filesystem::path& destination) {

  KAVRO_ASSIGN_OR_RETURN(GeneralPhoto source, open_general_photo(photo));
  auto decode_error = [](const std::string& detail) {
    return fail(util::text::with_detail(kDecodeError, detail));
  };
  // The preview's size is decided on the upright image; the resize runs on the
  // stored one, so the turn is applied to the small result only.
  const bool swaps = source.orientation >= 5;
  uint32_t stored_w = uint32_t(source.image->Xsize), stored_h = uint32_t(source.image->Ysize);
  ImageSize upright = swaps ? ImageSize{stored_h, stored_w} : ImageSize{stored_w, stored_h};
  ImageSize target = preview_size(upright.width, upright.height);
  ImageSize stored_target = swaps ? ImageSize{target.height, target.width} : target;

  ImagePtr image;
  if (source.format == Format::Jpeg) {
    double factor = std::max(double(stored_w) / stored_target.width,
                             double(stored_h) / stored_target.height);
    const int shrink = jpeg_shrink_for(factor);
    if (auto direct = decode_jpeg_into(source, shrink, jpeg_pixels())) {
      const VipsImage* decoded = direct->get();
      PixelsView view{jpeg_pixels().data(), uint32_t(decoded->Xsize), uint32_t(decoded->Ysize),
                      uint32_t(decoded->Bands), size_t(decoded->Xsize) * size_t(decoded->Bands)};
      if (auto jpeg = direct_preview_jpeg(view, stored_target, source.orientation))
        return write_jpeg_file(destination.string(), *jpeg);
      image = std::move(*direct);
    } else if (shrink > 1) {
      source.image.reset();
      auto shrunk = reload_jpeg_shrunk(source, shrink);
      if (!shrunk) return shrunk.take_error();
      image = std::move(shrunk).value();
    }
  }
  if (!image) image = std::move(source.image);
  auto normal = normalise(image.get());
  if (!normal) return decode_error(normal.error());
  auto rgb = preview_pixels(normal->get(), int(stored_target.width), int(stored_target.height));
  if (!rgb) return decode_error(rgb.error());
  ImagePtr out = std::move(rgb).value();
  if (source.orientation != 1) {
    VipsImage* held = vips_image_copy_memory(out.get());
    if (!held) return decode_error(take_vips_error());
    out.reset(held);
    auto turned = orient(out.get(), source.orientation);
    if (!turned) return decode_error(turned.error());
    out = std::move(turned).value();
  }
  // Encoding pulls the decode through the pipeline, so its failures are the
  // photo's; only the file write below can fail as a save.
  auto jpeg = encode_jpeg(out.get(), kPreviewQuality);
  if (!jpeg) return decode_error(jpeg.error());
  return write_jpeg_file(destination.string(), *jpeg);
}

}  // namespace

Status write_photo_preview_from_file(const std::filesystem::path& photo,
                                     const std::filesystem::path& destination) {
  return run_vips([&] {
    if (takes_heif_road(photo)) return write_heif_preview(photo, destination);
    Status written = write_general_preview(photo, destination);
    release_large_jpeg_pixels();
    return written;
  });
}

}  // namespace kavro::imaging
