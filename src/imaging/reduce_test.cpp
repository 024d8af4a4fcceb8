#include "imaging/reduce.h"

#include <gtest/gtest.h>
#include <vips/vector.h>

#include <cstring>
#include <string>
#include <vector>

#include "imaging/preview.h"
#include "imaging/vips_support.h"
#include "support/images.h"

namespace kavro::imaging::detail {
namespace {

using namespace kavro::testing;

enum class Content { Photo, Noise, Stripes };

// Interleaved 8-bit pixels of `bands` (1 or 3): a sample photo resized to
// the size, random bytes, or stripes of black and white a pixel wide in both
// directions (the largest sums of either sign the kernels meet).
std::vector<uint8_t> make_pixels(Content content, uint32_t w, uint32_t h, uint32_t bands, uint32_t seed) {
  std::vector<uint8_t> out(size_t(w) * h * bands);
  if (content == Content::Photo) {
    VipsImage* photo = vips_image_new_from_file(sample_photo(int(seed % 6) + 1).c_str(), nullptr);
    EXPECT_NE(photo, nullptr);
    VImage source(photo);
    VipsImage* sized = nullptr;
    EXPECT_EQ(vips_resize(photo, &sized, double(w) / photo->Xsize, "vscale", double(h) / photo->Ysize, "kernel",
                          VIPS_KERNEL_CUBIC, nullptr),
              0);
    VImage resized(sized);
    VipsImage* cut = nullptr;
    EXPECT_EQ(vips_gravity(sized, &cut, VIPS_COMPASS_DIRECTION_NORTH_WEST, int(w), int(h), "extend",
                           VIPS_EXTEND_COPY, nullptr),
              0);
    VImage exact(cut);
    VipsImage* banded = nullptr;
    if (bands == 1) EXPECT_EQ(vips_extract_band(cut, &banded, 1, nullptr), 0);
    else EXPECT_EQ(vips_copy(cut, &banded, nullptr), 0);
    VImage chosen(banded);
    size_t size = 0;
    void* mem = vips_image_write_to_memory(banded, &size);
    EXPECT_EQ(size, out.size());
    std::memcpy(out.data(), mem, std::min(size, out.size()));
    g_free(mem);
    return out;
  }
  uint32_t state = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t b = 0; b < bands; ++b) {
        uint8_t v;
        if (content == Content::Noise) {
          state = state * 1664525u + 1013904223u;
          v = uint8_t(state >> 24);
        } else {
          v = ((x + y + b) & 1) ? 255 : 0;
        }
        out[(size_t(y) * w + x) * bands + b] = v;
      }
  return out;
}

VImage wrap_pixels(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, uint32_t bands) {
  VipsImage* raw = vips_image_new_from_memory(pixels.data(), pixels.size(), int(w), int(h), int(bands),
                                              VIPS_FORMAT_UCHAR);
  VImage held(raw);
  VipsImage* typed = nullptr;
  EXPECT_EQ(vips_copy(raw, &typed, "interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                      nullptr),
            0);
  return VImage(typed);
}

struct Case {
  uint32_t w, h, bands;
  int orientation;
  Content content;
};

// What libvips makes of the pixels: the resized RGB (as held in memory before
// a turn) and the preview JPEG, through the preview's own libvips steps.
void libvips_preview(const std::vector<uint8_t>& pixels, const Case& c, ImageSize target, std::vector<uint8_t>& rgb,
                     std::string& jpeg) {
  VImage in = wrap_pixels(pixels, c.w, c.h, c.bands);
  auto resized = preview_pixels(in.get(), int(target.width), int(target.height));
  ASSERT_TRUE(resized.ok()) << resized.error();
  ImagePtr held(vips_image_copy_memory(resized->get()));
  ASSERT_TRUE(held);
  rgb.assign(static_cast<const uint8_t*>(VIPS_IMAGE_ADDR(held.get(), 0, 0)),
             static_cast<const uint8_t*>(VIPS_IMAGE_ADDR(held.get(), 0, 0)) + size_t(image_bytes(held.get())));
  // The JPEG as the preview road encodes it: straight from the pipeline when
  // upright, from the held copy turned otherwise.
  ImagePtr out;
  if (c.orientation == 1) {
    out = std::move(resized).value();
  } else {
    auto turned = orient(held.get(), c.orientation);
    ASSERT_TRUE(turned.ok());
    out = std::move(turned).value();
  }
  auto encoded = encode_jpeg(out.get(), kPreviewQuality);
  ASSERT_TRUE(encoded.ok());
  jpeg = std::move(*encoded);
}

class DirectPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    start_vips_for_tests();
    ASSERT_TRUE(start_vips());
    ASSERT_TRUE(vips_vector_isenabled()) << "libvips' vector path is off here";
  }
};

// Every case the direct road takes: the bytes of the resized pixels and of
// the JPEG are libvips' own. Sizes cover libvips' strips of 16 rows ending
// anywhere, kernels from 7 to 49 points each way, kept sides, one row, one
// column, all eight orientations, grey and colour.
TEST_F(DirectPreview, GivesTheBytesOfLibvips) {
  std::vector<Case> cases = {
      {2120, 1416, 3, 1, Content::Photo},   // a 12 MP photo decoded at 1/2
      {2121, 1415, 3, 6, Content::Photo},   {4240, 2832, 3, 1, Content::Photo},  // a HEIC photo, whole
      {8064, 1000, 3, 1, Content::Noise},   // 49 points across
      {1000, 8064, 1, 8, Content::Stripes}, // 49 points down
      {1100, 701, 3, 1, Content::Photo},    {1025, 1025, 3, 3, Content::Noise},
      {1025, 1, 3, 1, Content::Noise},      {2000, 1, 1, 1, Content::Noise},
      {1, 2000, 3, 1, Content::Noise},      {5000, 37, 3, 1, Content::Stripes},
      {37, 5000, 3, 6, Content::Stripes},   {1024, 1024, 3, 1, Content::Photo},  // nothing to reduce
      {300, 200, 1, 5, Content::Photo},     {2049, 1537, 3, 2, Content::Stripes},
      {2049, 1537, 3, 4, Content::Noise},   {2049, 1537, 1, 7, Content::Photo},
      {3001, 2003, 3, 5, Content::Photo},   {2003, 3001, 3, 8, Content::Stripes},
      // Rows whose sample positions differ by the strip they are counted from
      {1466, 1100, 3, 1, Content::Noise},   {1477, 1108, 3, 6, Content::Noise},
  };
  uint32_t state = 12345;
  auto next = [&](uint32_t lo, uint32_t hi) {
    state = state * 1103515245u + 12345u;
    return lo + (state >> 8) % (hi - lo + 1);
  };
  for (int i = 0; i < 24; ++i) {
    Case c{next(1030, 3600), next(200, 3600), next(0, 1) ? 3u : 1u, int(next(1, 8)),
           Content(next(0, 2))};
    cases.push_back(c);
  }
  uint32_t seed = 0;
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.bands) +
                             " orientation " + std::to_string(c.orientation) + " content " +
                             std::to_string(int(c.content));
    const auto pixels = make_pixels(c.content, c.w, c.h, c.bands, seed++);
    const bool swaps = c.orientation >= 5;
    ImageSize upright = preview_size(swaps ? c.h : c.w, swaps ? c.w : c.h);
    ImageSize target = swaps ? ImageSize{upright.height, upright.width} : upright;

    std::vector<uint8_t> want_rgb;
    std::string want_jpeg;
    libvips_preview(pixels, c, target, want_rgb, want_jpeg);

    auto plan = plan_reduction(c.w, c.h, target.width, target.height);
    ASSERT_TRUE(plan.has_value()) << name;
    PixelsView view{pixels.data(), c.w, c.h, c.bands, size_t(c.w) * c.bands};
    std::vector<uint8_t> rgb;
    reduce_to_rgb(view, *plan, rgb);
    ASSERT_EQ(rgb.size(), want_rgb.size()) << name;
    EXPECT_TRUE(rgb == want_rgb) << name;
    uint32_t w = target.width, h = target.height;
    orient_rgb(rgb, w, h, c.orientation);
    EXPECT_EQ(ImageSize(w, h), upright) << name;
    auto jpeg = encode_rgb_jpeg(rgb.data(), w, h, kPreviewQuality);
    ASSERT_TRUE(jpeg.has_value()) << name;
    EXPECT_TRUE(*jpeg == want_jpeg) << name;
  }
}

// Rows `stride` bytes apart with padding after each (as the HEIF decoder
// gives them) reduce as the same rows packed.
TEST_F(DirectPreview, PaddedRowsGiveThePackedRowsResult) {
  const uint32_t w = 2501, h = 1703, stride = w * 3 + 61;
  const auto packed = make_pixels(Content::Photo, w, h, 3, 4);
  std::vector<uint8_t> padded(size_t(stride) * h, 0xAB);
  for (uint32_t y = 0; y < h; ++y) std::memcpy(&padded[size_t(y) * stride], &packed[size_t(y) * w * 3], w * 3);
  ImageSize target = preview_size(w, h);
  auto plan = plan_reduction(w, h, target.width, target.height);
  ASSERT_TRUE(plan.has_value());
  std::vector<uint8_t> a, b;
  reduce_to_rgb(PixelsView{packed.data(), w, h, 3, size_t(w) * 3}, *plan, a);
  reduce_to_rgb(PixelsView{padded.data(), w, h, 3, stride}, *plan, b);
  EXPECT_TRUE(a == b);
}

// Where libvips would take another road of its own, the direct road stands
// aside: its vector path switched off, a vertical kernel longer than that path
// compiles, an enlargement, an empty side.
TEST_F(DirectPreview, StandsAsideWhereLibvipsWouldTakeAnotherRoad) {
  EXPECT_TRUE(plan_reduction(4240, 2832, 1024, 684).has_value());
  EXPECT_TRUE(plan_reduction(1000, 8064, 127, 1024).has_value());  // 49 points down
  EXPECT_FALSE(plan_reduction(1000, 9000, 114, 1024).has_value());  // 53 points down
  EXPECT_TRUE(plan_reduction(20000, 100, 1024, 100).has_value());  // long kernels across are fine
  EXPECT_FALSE(plan_reduction(1000, 1000, 1001, 500).has_value());
  EXPECT_FALSE(plan_reduction(1000, 1000, 0, 500).has_value());
  EXPECT_FALSE(plan_reduction(0, 1000, 10, 500).has_value());
  vips_vector_set_enabled(FALSE);
  const bool without_vectors = plan_reduction(4240, 2832, 1024, 684).has_value();
  const bool kept_height = plan_reduction(2000, 1, 1024, 1).has_value();
  vips_vector_set_enabled(TRUE);
  EXPECT_FALSE(without_vectors);
  EXPECT_TRUE(kept_height);  // no vertical kernel at all
}

}  // namespace
// A JPEG is decoded scaled down by libjpeg while at least 1.5 is left for
// the Lanczos3 step: a camera photo of 4032 x 3024 at half its size.
TEST(JpegShrink, LeavesAtLeastOneAndAHalfForLanczos3) {
  const struct {
    double factor;
    int shrink;
  } cases[] = {
      {1.0, 1},  {2.9, 1},  {3.0, 2},  {3.9375, 2},  // 4032 x 3024 to 1024 x 768
      {4.0, 2},  {5.99, 2}, {6.0, 4},  {11.9, 4},   {12.0, 8}, {40.0, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_shrink_for(c.factor), c.shrink) << c.factor;
}

}  // namespace kavro::imaging::detail
