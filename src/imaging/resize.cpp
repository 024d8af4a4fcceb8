/*
 * Cuts and resizes decoded images held in memory. Cutting copies rows directly, while resizing
 * wraps the pixels as a libvips image, builds the scaling steps on it and writes the result into a
 * new image. The wrapped image borrows the caller's pixels, so the input must stay alive and
 * unchanged until the resize returns.
 */
#include "imaging/resize.h"

#include <cstring>

#include "imaging/reader.h"
#include "imaging/vips_support.h"
#include "util/text.h"

namespace kavro::imaging {

using namespace detail;

namespace {

constexpr const char* kResizeError = "Could not resize image: {}";

Error resize_failure(const std::string& detail) { return fail(util::text::with_detail(kResizeError, detail)); }

}  // namespace

DecodedImage crop(const DecodedImage& image, uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  DecodedImage out;
  const size_t pel = size_t(image.bands) * sample_size(image.format);
  // The sums are taken in 64 bits because in 32 bits a left of 4294967295 plus a width of 2 would
  // wrap to 1 and pass. The buffer length is checked too, since the row copies below rely on it.
  if (uint64_t(left) + width > image.width || uint64_t(top) + height > image.height ||
      image.data.size() < size_t(image.width) * image.height * pel)
    return out;
  out.width = width;
  out.height = height;
  out.bands = image.bands;
  out.format = image.format;
  out.data.resize(size_t(width) * height * pel);
  const size_t in_row = size_t(image.width) * pel, out_row = size_t(width) * pel;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(out.data.data() + y * out_row, image.data.data() + (size_t(top) + y) * in_row + left * pel,
                out_row);
  return out;
}

namespace {

// Failures from wrap are replaced by a resize message, because wrap words its own as save errors.
Result<DecodedImage> catmull_rom(const DecodedImage& image, uint32_t width, uint32_t height) {
  if (!start_vips()) return resize_failure("the image library did not start");
  if (width == 0 || height == 0) return resize_failure("the target size is empty");
  auto wrapped = wrap(image);
  if (!wrapped) return resize_failure("the image has no valid size or layout");
  ImagePtr cur = std::move(wrapped).value();
  if (uint32_t(cur->Xsize) != width || uint32_t(cur->Ysize) != height) {
    VipsImage* resized = nullptr;
    // libvips' cubic kernel is Catmull-Rom; upsizing takes its bicubic
    // interpolator, which is the same curve.
    if (vips_resize(cur.get(), &resized, double(width) / cur->Xsize, "vscale", double(height) / cur->Ysize,
                    "kernel", VIPS_KERNEL_CUBIC, "gap", 0.0, nullptr) != 0)
      return resize_failure(take_vips_error());
    // The resized image holds its own reference to its source, so dropping ours here is fine.
    cur.reset(resized);
    if (uint32_t(cur->Xsize) != width || uint32_t(cur->Ysize) != height) {
      // The scale factors round to the intended size; should they ever miss by
      // a pixel, take the exact size from the edge.
      VipsImage* fixed = nullptr;
      if (vips_gravity(cur.get(), &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, int(width), int(height), "extend",
                       VIPS_EXTEND_COPY, nullptr) != 0)
        return resize_failure(take_vips_error());
      cur.reset(fixed);
    }
  }
  // libvips computes pixels on demand, so a failure in the steps above may only surface here.
  auto out = materialise(cur.get());
  if (!out) return resize_failure(out.error());
  return out;
}

}  // namespace

Result<DecodedImage> resize_catmull_rom(const DecodedImage& image, uint32_t width, uint32_t height) {
  return run_vips([&] { return catmull_rom(image, width, height); });
}

}  // namespace kavro::imaging
