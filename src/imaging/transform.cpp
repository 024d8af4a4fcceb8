/*
 * Turns decoded or RGB pixels into resized RGB images and JPEG bytes through libvips, and cuts
 * regions by plain row copies. The libvips entry points run inside run_vips: they lay a checked
 * view over the caller's buffer, build the steps on it and copy the result out before returning.
 * No result therefore refers to the input, but the input must live through the call.
 */
#include "imaging/transform.h"

#include <cstring>

#include "imaging/vips_support.h"

namespace kavro::imaging {

using namespace detail;

namespace {

Error library_failure() {
  std::string detail = take_vips_error();
  return fail(detail.empty() ? std::string("the image library failed") : detail);
}

// Staying within VIPS_MAX_COORD also keeps the later casts of these sizes to int from overflowing.
bool valid_size(uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && width <= uint32_t(VIPS_MAX_COORD) && height <= uint32_t(VIPS_MAX_COORD);
}

VipsBandFormat band_format(SampleFormat f) {
  return f == SampleFormat::U8 ? VIPS_FORMAT_UCHAR : f == SampleFormat::U16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_FLOAT;
}

// A view of pixels held by the caller, which must outlive it.
Result<ImagePtr> view(const uint8_t* data, uint64_t have, uint32_t width, uint32_t height, uint32_t bands,
                      SampleFormat format) {
  if (!start_vips()) return fail("the image library did not start");
  if (!valid_size(width, height) || bands < 1 || bands > 4) return fail("the image has no valid size or layout");
  // Counted in 64 bits: 4000 x 3000 with 3 bands of 2 bytes needs 72,000,000 bytes. A longer
  // buffer is accepted and its tail ignored.
  uint64_t need = uint64_t(width) * height * bands * sample_size(format);
  if (have < need) return fail("the pixel buffer is shorter than the image size");
  VipsImage* out =
      vips_image_new_from_memory(data, need, int(width), int(height), int(bands), band_format(format));
  if (!out) return library_failure();
  return ImagePtr(out);
}

// Writing to memory is what runs the pending libvips steps, so errors from earlier ones can appear
// here. The buffer belongs to GLib and is copied before g_free releases it.
Result<RgbImage> to_memory(VipsImage* rgb8) {
  size_t len = 0;
  void* buf = vips_image_write_to_memory(rgb8, &len);
  if (!buf) return library_failure();
  RgbImage out;
  out.width = uint32_t(rgb8->Xsize);
  out.height = uint32_t(rgb8->Ysize);
  out.pixels.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
  g_free(buf);
  // Holds only for three 8-bit bands, the layout RgbImage's users index by.
  if (out.pixels.size() != size_t(out.width) * out.height * 3) return fail("unexpected pixel layout after resizing");
  return out;
}

// Conversion to 8-bit RGB comes first, so the kernel works on three 8-bit bands whatever the input
// was, and alpha has no influence on the result. An image already at the target size is converted
// without resampling.
Result<RgbImage> resize_view(VipsImage* in, uint32_t width, uint32_t height, ResizeFilter filter) {
  if (!valid_size(width, height)) return fail("the target size is not valid");
  auto rgb = to_rgb8(in);
  if (!rgb) return fail(rgb.error());
  ImagePtr cur = std::move(rgb).value();
  if (uint32_t(cur->Xsize) != width || uint32_t(cur->Ysize) != height) {
    VipsImage* resized = nullptr;
    // Each axis has its own scale, so proportions may change: 4000 x 3000 to 1000 x 600 gives 0.25
    // across and 0.2 down.
    double hscale = double(width) / cur->Xsize;
    double vscale = double(height) / cur->Ysize;
    VipsKernel kernel = filter == ResizeFilter::Lanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
    if (vips_resize(cur.get(), &resized, hscale, "vscale", vscale, "kernel", kernel, "gap", 0.0, nullptr) != 0)
      return library_failure();
    cur.reset(resized);
    if (uint32_t(cur->Xsize) != width || uint32_t(cur->Ysize) != height) {
      // The scale factors round to the intended size; should they miss by a
      // pixel, take the exact size from the edge.
      VipsImage* fixed = nullptr;
      if (vips_gravity(cur.get(), &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, int(width), int(height), "extend",
                       VIPS_EXTEND_COPY, nullptr) != 0)
        return library_failure();
      cur.reset(fixed);
    }
  }
  return to_memory(cur.get());
}

}  // namespace

Result<RgbImage> resized_rgb(const DecodedImage& image, uint32_t width, uint32_t height, ResizeFilter filter) {
  return run_vips([&]() -> Result<RgbImage> {
    KAVRO_ASSIGN_OR_RETURN(ImagePtr in,
                           view(image.data.data(), image.data.size(), image.width, image.height, image.bands,
                                image.format));
    return resize_view(in.get(), width, height, filter);
  });
}

Result<RgbImage> resized_rgb(const RgbImage& image, uint32_t width, uint32_t height, ResizeFilter filter) {
  return run_vips([&]() -> Result<RgbImage> {
    KAVRO_ASSIGN_OR_RETURN(ImagePtr in, view(image.pixels.data(), image.pixels.size(), image.width, image.height,
                                             3, SampleFormat::U8));
    return resize_view(in.get(), width, height, filter);
  });
}

// Nothing is checked here, so the caller must keep the region inside the image. With an image 100
// pixels wide, x = 10 and y = 2, the first row is read from byte (2 * 100 + 10) * 3 = 630.
RgbImage cropped(const RgbImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 3);
  const size_t row = size_t(width) * 3;
  for (uint32_t r = 0; r < height; ++r)
    std::memcpy(out.pixels.data() + r * row, image.pixels.data() + ((size_t(y) + r) * image.width + x) * 3, row);
  return out;
}

Result<std::string> jpeg_bytes(const RgbImage& image, uint8_t quality) {
  return run_vips([&]() -> Result<std::string> {
    KAVRO_ASSIGN_OR_RETURN(ImagePtr in, view(image.pixels.data(), image.pixels.size(), image.width, image.height,
                                             3, SampleFormat::U8));
    // Raw memory says nothing about colour, so the bands are labelled sRGB for the saver; the copy
    // changes the header, not the samples. A quality outside 1..100 is clamped by encode_jpeg, so
    // 0 becomes 1.
    VipsImage* srgb = nullptr;
    if (vips_copy(in.get(), &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0)
      return library_failure();
    ImagePtr tagged(srgb);
    return encode_jpeg(tagged.get(), quality);
  });
}

}  // namespace kavro::imaging
