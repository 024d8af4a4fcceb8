/*
 * Checks the square pickers against worked-out numbers and square_cover against small synthetic
 * images. The pickers return plain structs, so their cases are tables compared with Square's own
 * ==. The cover tests build an image with make, run it through square_cover and read single pixels
 * back with pixel. Sample points stay away from colour boundaries inside the cut square, because
 * the resize blends neighbouring source pixels there.
 */
#include "covers/square.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kavro::covers {
namespace {

using imaging::DecodedImage;
using imaging::SampleFormat;

// A w x h image of `bands` 8-bit bands whose pixel (x, y) is fill(x, y, band).
template <class F>
DecodedImage make(uint32_t w, uint32_t h, uint32_t bands, F fill) {
  DecodedImage img{w, h, bands, SampleFormat::U8, std::vector<uint8_t>(size_t(w) * h * bands)};
  // Samples are interleaved: band b of pixel (x, y) sits at (y * w + x) * bands + b.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t b = 0; b < bands; ++b) img.data[(size_t(y) * w + x) * bands + b] = fill(x, y, b);
  return img;
}

// Points at the first of three bytes, R, G, B; the pointer is valid as long as img keeps its
// pixels.
const uint8_t* pixel(const imaging::RgbImage& img, uint32_t x, uint32_t y) {
  return img.pixels.data() + (size_t(y) * img.width + x) * 3;
}

TEST(CoverSquare, CentredSquareKeepsTheUpperMiddle) {
  struct Case {
    uint32_t w, h;
    Square expected;
  };
  const Case cases[] = {
      {4000, 3000, {500, 0, 3000}},   // landscape: from the top edge, centred across
      {3000, 4000, {0, 100, 3000}},   // portrait: centre at 40 % of the height
      {1000, 4000, {0, 1100, 1000}},  // 1600 - 500
      {128, 128, {0, 0, 128}},
      {129, 128, {0, 0, 128}},        // the odd column is dropped on the right
      {200, 201, {0, 0, 200}},        // 80.4 - 100 is clamped to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(centred_square(c.w, c.h), c.expected);
  }
}

TEST(CoverSquare, FaceSquareFramesTheFaceInsideThePhoto) {
  struct Case {
    const char* name;
    uint32_t w, h;
    FaceBox face;
    Square expected;
  };
  // First row: the face is 400 pixels wide, so the side is 3.2 * 400 = 1280; left is 2000 - 640 =
  // 1360 and top is 1350 + 102.4 - 640 = 812.4, rounded to 812. In the bottom-right row, left
  // would be 3748 and is held at 4000 - 384 = 3616.
  const Case cases[] = {
      {"3.2 times the face", 4000, 3000, {0.45f, 0.40f, 0.10f, 0.10f}, {1360, 812, 1280}},
      {"small face: at least 320", 4000, 3000, {0.50f, 0.50f, 0.01f, 0.01f}, {1860, 1381, 320}},
      {"near the top-left corner", 4000, 3000, {0.0f, 0.0f, 0.05f, 0.05f}, {0, 0, 640}},
      {"near the bottom-right corner", 4000, 3000, {0.97f, 0.96f, 0.03f, 0.04f}, {3616, 2616, 384}},
      {"large face: at most the shorter side", 1000, 800, {0.3f, 0.3f, 0.4f, 0.5f}, {100, 0, 800}},
      {"photo under 320 pixels", 300, 200, {0.4f, 0.4f, 0.1f, 0.1f}, {35, 0, 200}},
      {"taller box decides", 1000, 2000, {0.5f, 0.5f, 0.05f, 0.1f}, {205, 831, 640}},
      {"box outside the photo", 1000, 1000, {1.5f, -2.0f, 0.1f, 0.1f}, {680, 0, 320}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(face_square(c.w, c.h, c.face), c.expected);
  }
}

TEST(CoverSquare, SmallestAcceptedSideIs128) {
  // One short side is enough to decide, so both orientations are tried at 128 and, below, at 127.
  for (auto [w, h] : {std::pair{128u, 128u}, {128u, 900u}, {900u, 128u}}) {
    auto cover = square_cover(make(w, h, 3, [](auto, auto, auto) { return uint8_t(90); }));
    ASSERT_TRUE(cover.ok()) << cover.error();
    EXPECT_EQ(cover->width, 512u);
    EXPECT_EQ(cover->height, 512u);
    EXPECT_EQ(cover->pixels.size(), 512u * 512u * 3u);
    EXPECT_EQ(pixel(*cover, 300, 300)[1], 90);
  }
  for (auto [w, h] : {std::pair{127u, 127u}, {127u, 900u}, {900u, 127u}}) {
    auto cover = square_cover(make(w, h, 3, [](auto, auto, auto) { return uint8_t(90); }));
    ASSERT_FALSE(cover.ok());
    EXPECT_EQ(cover.error(), "That image is too small for a cover. Choose one at least 128 pixels on each side.");
  }
}

TEST(CoverSquare, CutsTheCentredSquareOfAWideImage) {
  // Left and right quarters red, the middle half green: only green is left.
  auto wide = make(800, 400, 3, [](uint32_t x, auto, uint32_t b) {
    // The centred cut starts at (800 - 400) / 2 = 200 and is 400 wide, exactly the green columns.
    const bool middle = x >= 200 && x < 600;
    return uint8_t(b == (middle ? 1u : 0u) ? 255 : 0);
  });
  auto cover = square_cover(wide);
  ASSERT_TRUE(cover.ok()) << cover.error();
  // These points lie close to the cut's edges, where red would show first if the crop were off or
  // the resize ran before it.
  for (auto [x, y] : {std::pair{2u, 2u}, {509u, 256u}, {256u, 509u}}) {
    EXPECT_LE(pixel(*cover, x, y)[0], 3) << x << "," << y;
    EXPECT_GE(pixel(*cover, x, y)[1], 252) << x << "," << y;
  }
}

TEST(CoverSquare, TransparencyBecomesWhite) {
  // Blue; the left half fully transparent, the bottom-right quarter half see-through.
  auto rgba = make(300, 300, 4, [](uint32_t x, uint32_t y, uint32_t b) -> uint8_t {
    // Band 3 is alpha: 0 left of column 150, and on the right 255 above row 150 and 128 from there
    // down.
    if (b == 3) return x < 150 ? 0 : y >= 150 ? 128 : 255;
    return b == 2 ? 200 : 0;
  });
  auto cover = square_cover(rgba);
  ASSERT_TRUE(cover.ok()) << cover.error();
  const uint8_t* clear = pixel(*cover, 60, 60);
  EXPECT_EQ(std::vector<int>(clear, clear + 3), (std::vector<int>{255, 255, 255}));
  const uint8_t* opaque = pixel(*cover, 450, 60);
  EXPECT_EQ(std::vector<int>(opaque, opaque + 3), (std::vector<int>{0, 0, 200}));
  // ((255 - 128) * 255 + 128 * c) / 255, truncated: 127 for 0 and 227 for 200.
  const uint8_t* half = pixel(*cover, 450, 450);
  EXPECT_EQ(std::vector<int>(half, half + 3), (std::vector<int>{127, 127, 227}));

  // Grey with alpha, in 16 bits: the same rule after scaling to 8 bits.
  DecodedImage grey{200, 200, 2, SampleFormat::U16, std::vector<uint8_t>(200 * 200 * 2 * 2)};
  // Two bands of two bytes make four bytes per pixel. Grey 100 * 257 comes back as 100 in 8 bits;
  // alpha is 0 in the left half and full in the right.
  for (size_t i = 0; i < 200 * 200; ++i) {
    const uint16_t v[2] = {uint16_t(100 * 257), uint16_t(i % 200 < 100 ? 0 : 65535)};
    std::memcpy(grey.data.data() + i * 4, v, 4);
  }
  auto flat = square_cover(grey);
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(std::vector<int>(pixel(*flat, 20, 20), pixel(*flat, 20, 20) + 3), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(std::vector<int>(pixel(*flat, 490, 20), pixel(*flat, 490, 20) + 3), (std::vector<int>{100, 100, 100}));
}

}  // namespace
}  // namespace kavro::covers
