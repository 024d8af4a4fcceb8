/*
 * Checks a photo's face analysis from the bottom up: single measures on synthetic crops, then the
 * warp and the blur measure against plainly written references, then embeddings, prominence and
 * repeats, and last whole photos run through analyze_detections. Images are seeded noise or flat
 * grey, so a crop's texture is known in advance: noise passes the detail and eye gates, flat grey
 * fails them. The recognizer is replaced by callbacks that return planned vectors and record the
 * crops they are given, which shows which faces reached it and in what order. Helpers defined
 * between the tests are shared by the tests below them.
 */
#include "recognition/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <tuple>

namespace kavro::recognition {
namespace {

// The standard fixes the output of std::mt19937, so a seed gives the same bytes on every platform.
// The tests rely on this: independent random bytes give the strong fine detail and the luma
// variance that a crop needs to get past the gates.
imaging::RgbImage noise(uint32_t w, uint32_t h, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  imaging::RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (auto& p : img.pixels) p = static_cast<uint8_t>(rng() & 0xff);
  return img;
}

// Has no texture at all, so its detail and eye variance are about 0 and any variance measured
// later comes from what a test paints on it.
imaging::RgbImage flat_crop(uint8_t v) {
  return {kCropSide, kCropSide, std::vector<uint8_t>(kCropSide * kCropSide * 3, v)};
}

// A checkerboard of grey v - d and v + d over the 16 x 16 eye patch at column c.
void checker_patch(imaging::RgbImage& crop, int c, int d) {
  // Rows 44 to 59 and columns c - 8 to c + 7 are exactly the patch that eye_patch_variance reads.
  // At columns 38 and 74 the patches cover 30 to 45 and 66 to 81, so painting one leaves the other
  // alone.
  for (int row = 44; row <= 59; ++row) {
    for (int col = c - 8; col <= c + 7; ++col) {
      // Half of the 256 cells lie d above 128 and half d below, so the mean stays 128 and the
      // population variance is d * d: d = 12 gives 144. The three channels are equal, which makes
      // the luma equal to the grey value.
      auto v = static_cast<uint8_t>(128 + (((row + col) & 1) ? d : -d));
      for (int ch = 0; ch < 3; ++ch) crop.pixels[(row * kCropSide + col) * 3 + ch] = v;
    }
  }
}

// The gate looks at the mean of the two patches and not at each one: a blank patch beside one of
// variance 196 passes with 98, while 169 beside a blank one fails with 84.5.
TEST(QualityGates, EyeVarianceIsTheMeanOfBothPatches) {
  auto grey = flat_crop(128);
  EXPECT_NEAR(eye_variance(grey), 0.0f, 1e-2f);
  EXPECT_FALSE(passes_quality_gates(0, 1, eye_variance(grey)));

  struct Case {
    int left, right;
    bool passes;
  } cases[] = {{12, 7, true} /* 144 and 49: mean 96.5 */,
               {10, 8, false} /* 100 and 64: 82 */,
               {0, 14, true} /* 0 and 196: 98 */,
               {13, 0, false} /* 169 and 0: 84.5 */};
  for (const auto& c : cases) {
    auto crop = flat_crop(128);
    checker_patch(crop, 38, c.left);
    checker_patch(crop, 74, c.right);
    float l = eye_patch_variance(crop, 38), r = eye_patch_variance(crop, 74);
    // The tolerance covers the luma weights, which are not exact in float; the mean two lines
    // below is compared far more tightly because it is built from the very values measured here.
    EXPECT_NEAR(l, static_cast<float>(c.left * c.left), 0.1f);
    EXPECT_NEAR(r, static_cast<float>(c.right * c.right), 0.1f);
    EXPECT_FLOAT_EQ(eye_variance(crop), (l + r) / 2);
    EXPECT_EQ(passes_quality_gates(0, 1, eye_variance(crop)), c.passes) << c.left << " " << c.right;
  }
  // The Part's own figures for the mean.
  EXPECT_TRUE(passes_quality_gates(0, 1, (150.0f + 40.0f) / 2));
  // A mean of 85 fails where 95 passes just above, so the limit is pinned between the two.
  EXPECT_FALSE(passes_quality_gates(0, 1, (100.0f + 70.0f) / 2));
}

// 12 % of 12,544 pixels is 1505.28, so 1505 outside pixels (0.11998) pass and 1506 (0.12006) fail.
// The detail limit of 0.18 is itself a pass.
TEST(QualityGates, OutOfImageAndDetailLimits) {
  EXPECT_TRUE(passes_quality_gates(out_of_image_fraction(1505), 1, 1000));
  EXPECT_FALSE(passes_quality_gates(out_of_image_fraction(1506), 1, 1000));
  EXPECT_TRUE(passes_quality_gates(0, 0.18f, 1000));
  EXPECT_FALSE(passes_quality_gates(0, 0.1799f, 1000));

  // Sharp texture has detail; the same texture blurred away has none.
  AlignedCrop sharp = align_face(noise(112, 112), Similarity{1, 0, 0, 0});
  // The identity alignment on a 112 x 112 photo copies it unchanged, so this measures the noise
  // itself, with no smoothing from interpolation.
  EXPECT_GT(face_detail(sharp.crop), 0.18f);
  // Blurring a constant image gives the same constant, so the differences between the blurs vanish
  // up to float rounding.
  EXPECT_NEAR(face_detail(flat_crop(90)), 0.0f, 1e-4f);
}

// The alignment maps photo to crop, so the warp has to run it backwards: with a translation of
// (-50, -20), crop pixel (0, 0) reads photo pixel (50, 20). Swapping the direction would read
// (-50, -20) and give black.
TEST(Alignment, WarpSamplesThePhotoThroughTheInverseTransform) {
  auto photo = noise(300, 200);
  auto px = [&](const imaging::RgbImage& img, uint32_t x, uint32_t y, int ch) {
    return img.pixels[(static_cast<size_t>(y) * img.width + x) * 3 + ch];
  };
  // A pure translation copies pixels.
  AlignedCrop moved = align_face(photo, Similarity{1, 0, -50, -20});
  // The last crop pixel reads (161, 131), still within 300 x 200, so nothing is counted as
  // outside.
  EXPECT_EQ(moved.outside, 0u);
  EXPECT_EQ(px(moved.crop, 0, 0, 0), px(photo, 50, 20, 0));
  EXPECT_EQ(px(moved.crop, 111, 111, 2), px(photo, 161, 131, 2));

  // Half scale: crop (u, v) reads photo (2u, 2v) exactly.
  AlignedCrop halved = align_face(photo, Similarity{0.5f, 0, 0, 0});
  EXPECT_EQ(px(halved.crop, 10, 30, 1), px(photo, 20, 60, 1));

  // Double scale: odd crop pixels fall halfway and average their neighbours,
  // rounded half away from zero.
  imaging::RgbImage two{2, 1, {10, 0, 0, 21, 0, 0}};
  // Crop column u reads photo column u / 2. Column 1 reads 0.5 and gives (10 + 21) / 2 = 15.5,
  // stored as 16; column 3 reads 1.5, halfway between the last pixel and black, and gives 10.5,
  // stored as 11.
  AlignedCrop up = align_face(two, Similarity{2, 0, 0, 0});
  EXPECT_EQ(px(up.crop, 0, 0, 0), 10);
  EXPECT_EQ(px(up.crop, 1, 0, 0), 16);  // 15.5
  EXPECT_EQ(px(up.crop, 3, 0, 0), 11);  // 21 and black beyond the edge: 10.5

  // 14 whole columns left of the photo are outside (1,568 pixels: too many),
  // 13 columns are not (1,456).
  AlignedCrop fourteen = align_face(photo, Similarity{1, 0, 14, 0});
  // Column u reads photo column u - 14, so columns 0 to 13 fall outside over all 112 rows. That is
  // 12.5 % of the crop; with 13 columns it is 11.6 %, which the gate still accepts.
  EXPECT_EQ(fourteen.outside, 14u * 112u);
  EXPECT_EQ(px(fourteen.crop, 5, 5, 0), 0);
  EXPECT_FALSE(passes_quality_gates(out_of_image_fraction(fourteen.outside), 1, 1000));
  AlignedCrop thirteen = align_face(photo, Similarity{1, 0, 13, 0});
  EXPECT_EQ(thirteen.outside, 13u * 112u);
  EXPECT_TRUE(passes_quality_gates(out_of_image_fraction(thirteen.outside), 1, 1000));
}

TEST(Alignment, NearestEdgeFillRepeatsTheBorderAndCountsAlike) {
  auto px = [](const imaging::RgbImage& img, uint32_t x, uint32_t y, int ch) {
    return img.pixels[(static_cast<size_t>(y) * img.width + x) * 3 + ch];
  };
  imaging::RgbImage two{2, 1, {10, 0, 0, 21, 0, 0}};
  AlignedCrop black = align_face(two, Similarity{2, 0, 0, 0});
  AlignedCrop edge = align_face(two, Similarity{2, 0, 0, 0}, OutsideFill::nearest_edge);
  EXPECT_EQ(px(black.crop, 3, 0, 0), 11);  // 21 and black beyond the edge
  EXPECT_EQ(px(edge.crop, 3, 0, 0), 21);   // 21 and 21 repeated
  EXPECT_EQ(px(edge.crop, 1, 0, 0), 16);   // inside: the same either way
  EXPECT_EQ(px(black.crop, 100, 50, 0), 0);
  // This pixel reads photo position (50, 25), beyond two edges at once. Both coordinates are
  // clamped, which leads to the photo's last pixel, 21.
  EXPECT_EQ(px(edge.crop, 100, 50, 0), 21);  // far beyond the right and bottom
  // The counts depend on where a pixel samples and not on what is filled in there. Were they to
  // change with the fill, the gates would judge the same face differently.
  EXPECT_EQ(black.outside, edge.outside);
  EXPECT_EQ(black.face_outside, edge.face_outside);
  EXPECT_EQ(black.beyond, edge.beyond);

  // 14 columns beyond the left edge: outside the crop, not the face's region.
  auto photo = noise(300, 200);
  AlignedCrop fourteen = align_face(photo, Similarity{1, 0, 14, 0});
  EXPECT_EQ(fourteen.outside, 14u * 112u);
  EXPECT_EQ(fourteen.face_outside, 0u);
  EXPECT_EQ(fourteen.beyond, (std::array<uint32_t, 4>{14u * 112u, 0, 0, 0}));
  // Half the face beyond the left edge: columns 0 to 55, of which the
  // region's columns 38 to 55 over its rows 51 to 93.
  AlignedCrop half = align_face(photo, Similarity{1, 0, 56, 0});
  // The shift of 56 puts crop columns 0 to 55 outside. The region spans columns 38 to 74, so 18 of
  // its 37 columns are lost over 43 rows: 774 of 1,591 pixels.
  EXPECT_EQ(half.face_outside, 18u * 43u);
  EXPECT_EQ(face_region_pixels(), 37u * 43u);
}

// The square a similarity's crop covers in the photo: its centre and the
// side of its (axis-aligned) bounding box.
struct Square {
  float cx, cy, side;
};
// The centre is crop point (55.5, 55.5) taken back through the inverse. First and last samples lie
// 111 steps apart, and turning the square widens its bounding box by |cos| + |sin|; as a and b
// already hold the scale, dividing by its square leaves photo pixels. For a = 0.5 and b = 0 the
// side is 111 * 0.5 / 0.25 = 222.
Square square_of(const Similarity& s) {
  const float det = s.a * s.a + s.b * s.b, du = 55.5f - s.tx, dv = 55.5f - s.ty;
  return {(s.a * du + s.b * dv) / det, (s.a * dv - s.b * du) / det,
          111 * (std::abs(s.a) + std::abs(s.b)) / det};
}

// A crop reaching past the photo is moved inside by as little as it takes,
// with the face's tilt and scale, and shrunk around its centre only when the
// photo is smaller than it; one inside is left as it is.
TEST(Alignment, ACropIsKeptInsideThePhoto) {
  const float tilt = 0.3f;  // a and b of a face turned by about 17 degrees
  const Similarity tilted{std::cos(tilt), std::sin(tilt), 0, 0};
  // tilted with the square's centre at (x, y)
  auto tilted_at = [&](float x, float y) {
    // Solves for the translation that sends photo point (x, y) to the crop's centre: rotate the
    // point first, then add what is lacking to 55.5.
    return Similarity{tilted.a, tilted.b, 55.5f - (tilted.a * x - tilted.b * y),
                      55.5f - (tilted.b * x + tilted.a * y)};
  };
  const float tilted_side = 111 * (std::cos(tilt) + std::sin(tilt));
  // The largest valid coordinate is the size minus 1, so at the right edge of a 300-wide photo the
  // centre stops at 299 - 55.5 = 243.5. The last row shows why shrinking comes before shifting:
  // the square of side 222 centred at row 71 shrinks to 149 and then needs to move only 3.5 down
  // to 74.5. Shifting first would have put the centre at 111.
  struct Case {
    const char* name;
    uint32_t w, h;
    Similarity s;
    Square expected;
  } cases[] = {
      {"inside", 300, 200, {1, 0, -50, -20}, {105.5f, 75.5f, 111}},
      {"14 columns past the left edge", 300, 200, {1, 0, 14, 0}, {55.5f, 55.5f, 111}},
      {"past the right and bottom edges", 300, 200, {1, 0, -250, -150}, {243.5f, 143.5f, 111}},
      {"tilted, past the top edge", 400, 400, tilted_at(200, 40), {200, tilted_side / 2, tilted_side}},
      {"larger than the photo", 180, 180, {0.56f, 0, 5.6f, 5.6f}, {89.5f, 89.5f, 179}},
      {"wider than the photo, which is tall", 150, 600, {0.5f, 0, -10, -100}, {74.5f, 311, 149}},
      {"wider than the photo and past its top", 150, 600, {0.5f, 0, -10, 20}, {74.5f, 74.5f, 149}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Similarity moved = kept_inside(c.s, c.w, c.h);
    EXPECT_TRUE(crop_inside(moved, c.w, c.h));
    const Square got = square_of(moved);
    // Within the hundredth of a pixel the moved square keeps from the edge.
    EXPECT_NEAR(got.cx, c.expected.cx, 0.03f);
    EXPECT_NEAR(got.cy, c.expected.cy, 0.03f);
    EXPECT_NEAR(got.side, c.expected.side, 0.03f);
    // The angle of (a, b) does not depend on their length, so this holds for the shrunk squares as
    // well as for the shifted ones.
    EXPECT_NEAR(std::atan2(moved.b, moved.a), std::atan2(c.s.b, c.s.a), 1e-5f) << "the tilt is kept";
  }
  const Similarity inside{1, 0, -50, -20};
  const Similarity same = kept_inside(inside, 300, 200);
  // Compared exactly, because an alignment that already fits must come back untouched. Even the
  // small margin kept from the edge would resample the crop and alter its pixels.
  EXPECT_EQ(std::make_tuple(same.a, same.b, same.tx, same.ty), std::make_tuple(1.0f, 0.0f, -50.0f, -20.0f));
}

// The cases set the counts directly, without an image, so each rule can be taken to its limit. Up
// to 12 % outside, the face region is not consulted: the first case passes with 900 region pixels
// lost. Beyond that, both the region limit and a pair of opposite edges are required.
TEST(QualityGates, WholeFaceByItsRegionAndOppositeEdges) {
  auto crop = [](uint32_t outside, uint32_t face, std::array<uint32_t, 4> beyond) {
    AlignedCrop c;
    c.outside = outside, c.face_outside = face, c.beyond = beyond;
    return c;
  };
  const uint32_t region = face_region_pixels();
  // 5 % of 1,591 is 79.55, so 79 lost region pixels are accepted (4.97 %) and 80 are not (5.03 %).
  const auto face_limit = static_cast<uint32_t>(std::floor(0.05 * region));  // 5 % of the region
  struct Case {
    const char* name;
    AlignedCrop c;
    bool whole;
  } cases[] = {
      {"up to 12 % outside on one side", crop(1505, 900, {1505, 0, 0, 0}), true},
      {"more on one side", crop(1506, 0, {1506, 0, 0, 0}), false},
      {"around the face, left and right", crop(3000, 0, {1500, 1500, 0, 0}), true},
      {"around the face, top and bottom", crop(3000, 0, {0, 0, 1500, 1500}), true},
      {"on every side", crop(4000, face_limit, {1000, 1000, 1000, 1000}), true},
      {"the face itself cut", crop(4000, face_limit + 1, {1000, 1000, 1000, 1000}), false},
      {"a corner: left and top are not opposite", crop(3000, 0, {2000, 0, 2000, 0}), false},
      {"one pixel beyond the lesser edge is enough", crop(3000, 0, {1, 2999, 0, 0}), true},
      {"none is one-sided", crop(3000, 0, {0, 3000, 0, 0}), false},
      {"top and bottom, the face cut", crop(3000, face_limit + 1, {0, 0, 1500, 1500}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_face(c.c), c.whole) << c.name;
    // With ample detail and eye variance, the gate's answer must equal whole_face's. The line
    // after lowers the detail to 0.1, which must reject even the whole faces.
    EXPECT_EQ(passes_quality_gates(c.c, 1, 1000), c.whole) << c.name;
    EXPECT_FALSE(passes_quality_gates(c.c, 0.1f, 1000)) << c.name;
  }
}

// The warp as plainly written: library floor and round, every neighbour
// checked against the edges.
AlignedCrop plain_warp(const imaging::RgbImage& photo, const Similarity& s) {
  // The counts for the face region and for the single edges stay 0 here, so results may be
  // compared by the outside count and the pixels alone.
  AlignedCrop out;
  out.crop = {kCropSide, kCropSide, std::vector<uint8_t>(kCropSide * kCropSide * 3, 0)};
  const float det = s.a * s.a + s.b * s.b;
  const int64_t w = photo.width, h = photo.height;
  // Each neighbour is checked on its own, so a sample between the last pixel and the outside fades
  // towards black instead of turning black at once.
  auto pixel = [&](int64_t x, int64_t y, int ch) -> float {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0.0f;
    return photo.pixels[(static_cast<size_t>(y) * w + x) * 3 + ch];
  };
  uint8_t* dst = out.crop.pixels.data();
  for (uint32_t v = 0; v < kCropSide; ++v) {
    for (uint32_t u = 0; u < kCropSide; ++u, dst += 3) {
      float du = static_cast<float>(u) - s.tx, dv = static_cast<float>(v) - s.ty;
      float x = (s.a * du + s.b * dv) / det;
      float y = (s.a * dv - s.b * du) / det;
      float fx0 = std::floor(x), fy0 = std::floor(y);
      float fx = x - fx0, fy = y - fy0;
      // Converting a NaN or a float beyond the integer's range to an integer is undefined
      // behaviour, so such positions must be caught before the casts below.
      bool finite = std::isfinite(fx0) && std::isfinite(fy0) && std::abs(fx0) < 1e9f && std::abs(fy0) < 1e9f;
      // At -2 both this neighbour and the next one, -1, lie outside, so a position that could not
      // be computed gives a black pixel that counts as outside.
      int64_t x0 = finite ? static_cast<int64_t>(fx0) : -2;
      int64_t y0 = finite ? static_cast<int64_t>(fy0) : -2;
      // A NaN weight would make the blended value NaN even over black neighbours, and that cannot
      // be converted to a byte.
      if (!finite) fx = fy = 0;
      // The upper left neighbour alone decides. A sample at -0.5 has it at -1 and counts as
      // outside although it still mixes in column 0; a sample half a pixel beyond the last column
      // counts as inside although it mixes in black.
      if (x0 < 0 || y0 < 0 || x0 >= w || y0 >= h) ++out.outside;
      for (int ch = 0; ch < 3; ++ch) {
        float value = (1 - fx) * (1 - fy) * pixel(x0, y0, ch) + fx * (1 - fy) * pixel(x0 + 1, y0, ch) +
                      (1 - fx) * fy * pixel(x0, y0 + 1, ch) + fx * fy * pixel(x0 + 1, y0 + 1, ch);
        dst[ch] = static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// Requires the same bytes and not merely close ones, since a one-level change in a crop would
// already change the recognizer's input.
TEST(Alignment, WarpGivesThePlainFormulasBytes) {
  auto photo = noise(301, 203, 11);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Similarity s;
  };
  // Each case aims at a place where a faster warp could drift. Around zero, -0.5 must go down to
  // -1, whereas a plain cast would give 0. In "mirrored" the negative a makes the photo column
  // fall as the crop column rises. At a scale of 1e-6, one crop step is a million photo pixels, so
  // only crop pixel (0, 0) still hits the photo. A NaN must give an entirely black crop, all of it
  // outside.
  const Case cases[] = {
      {"inside, rotated and scaled", {0.43f, 0.17f, -20.3f, -7.9f}},
      {"over the top-left corner", {0.9f, -0.2f, 30.25f, 41.5f}},
      {"over the bottom-right corner", {0.5f, 0.05f, -120.7f, -80.1f}},
      {"around zero from both sides", {1.0f, 0.0f, 0.5f, 0.5f}},
      {"whole-pixel steps", {1.0f, 0.0f, -17.0f, -3.0f}},
      {"mirrored", {-0.6f, 0.3f, 150.0f, 20.0f}},
      {"enlarging", {3.7f, 1.1f, -400.0f, -300.0f}},
      {"far off the photo", {1e-6f, 0.0f, 0.0f, 0.0f}},
      {"broken", {nan, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlignedCrop mine = align_face(photo, c.s), plain = plain_warp(photo, c.s);
    EXPECT_EQ(mine.outside, plain.outside);
    EXPECT_EQ(mine.crop.pixels, plain.crop.pixels);
  }
}

// The blur measure as plainly written: the three blurs over the whole crop,
// then the centre compared.
float plain_detail(const imaging::RgbImage& crop) {
  cv::Mat l(kCropSide, kCropSide, CV_32F);
  for (uint32_t i = 0; i < kCropSide * kCropSide; ++i) {
    const uint8_t* p = &crop.pixels[i * 3];
    l.ptr<float>()[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  }
  cv::Mat l1, l2, l3;
  cv::GaussianBlur(l, l1, cv::Size(0, 0), 0.8);
  cv::GaussianBlur(l1, l2, cv::Size(0, 0), 1.6);
  cv::GaussianBlur(l1, l3, cv::Size(0, 0), 4.0);
  float a = 0, b = 0;
  // Rows 24 to 103 and columns 16 to 95 are 80 x 80 pixels, the 6,400 divided by below. Float sums
  // depend on their order, so this row-by-row order is part of the result that is compared bit for
  // bit.
  for (int row = 24; row <= 103; ++row) {
    for (int col = 16; col <= 95; ++col) {
      float v1 = l1.at<float>(row, col);
      a += std::abs(v1 - l2.at<float>(row, col));
      b += std::abs(v1 - l3.at<float>(row, col));
    }
  }
  a /= 6400.0f;
  b /= 6400.0f;
  // The 1 keeps a flat crop, where both means are 0, from dividing by 0, and it holds the ratio
  // down where there is hardly any structure.
  return a / (b + 1.0f);
}

TEST(QualityGates, DetailGivesThePlainFormulasFloat) {
  std::vector<std::pair<std::string, imaging::RgbImage>> crops = {
      {"flat", flat_crop(90)}, {"black", flat_crop(0)}, {"white", flat_crop(255)}};
  for (uint32_t seed = 1; seed <= 40; ++seed) crops.push_back({"noise", noise(kCropSide, kCropSide, seed)});
  // Smooth and sharp structure reaching the crop's edges, where the blurs mirror.
  for (int period : {3, 7, 16, 41, 112}) {
    auto crop = flat_crop(0);
    for (uint32_t i = 0; i < kCropSide * kCropSide; ++i) {
      const int x = static_cast<int>(i % kCropSide), y = static_cast<int>(i / kCropSide);
      // The three channels differ on purpose: a smooth wave between 1 and 255, products that wrap
      // at 256 into abrupt jumps, and white bands along the bottom and left edges beside a
      // sawtooth. The last one may pass 255 for long periods and wraps in the cast.
      crop.pixels[i * 3] = static_cast<uint8_t>(128 + 127 * std::sin(6.2831853 * x / period));
      crop.pixels[i * 3 + 1] = static_cast<uint8_t>((x * y / period) & 0xff);
      crop.pixels[i * 3 + 2] = static_cast<uint8_t>(y > 100 || x < 5 ? 255 : (x + y) % period * 9);
    }
    crops.push_back({"pattern " + std::to_string(period), crop});
  }
  auto photo = noise(640, 480, 3);
  for (const Similarity& s : {Similarity{0.43f, 0.17f, -20.3f, -7.9f}, Similarity{1.7f, -0.4f, -300, -200},
                              Similarity{0.9f, 0.0f, 30, 41} /* over the corner */}) {
    crops.push_back({"aligned", align_face(photo, s).crop});
  }
  for (const auto& [name, crop] : crops) {
    SCOPED_TRACE(name);
    // Comparing bit patterns is stricter than comparing floats: it also tells 0 from -0 and would
    // accept only the very same NaN.
    EXPECT_EQ(std::bit_cast<uint32_t>(face_detail(crop)), std::bit_cast<uint32_t>(plain_detail(crop)));
  }
}

TEST(Embeddings, UnitLengthAndItsFailures) {
  std::vector<float> raw(512, 0.0f);
  // A 3-4-5 triangle: the length is exactly 5, so the scaled values are 0.6 and 0.8.
  raw[0] = 3, raw[1] = 4;
  auto unit = unit_embedding(raw);
  ASSERT_TRUE(unit.ok());
  EXPECT_FLOAT_EQ((*unit)[0], 0.6f);
  EXPECT_FLOAT_EQ((*unit)[1], 0.8f);

  // The size is checked first, with its own message. Of the right-sized vectors, 1e-8 is not zero,
  // but the length is about 2.3e-7, too small to divide by; 1e30 is finite, but its square lies
  // beyond the range of a float. Both count as invalid, like zeros and NaN.
  struct Case {
    std::vector<float> raw;
    const char* error;
  } cases[] = {
      {std::vector<float>(511, 1.0f), "Local recognizer returned an unexpected embedding size"},
      {std::vector<float>(513, 1.0f), "Local recognizer returned an unexpected embedding size"},
      {std::vector<float>(512, 0.0f), "Face recognizer produced an invalid embedding"},
      {std::vector<float>(512, 1e-8f), "Face recognizer produced an invalid embedding"},
      {std::vector<float>(512, std::numeric_limits<float>::quiet_NaN()),
       "Face recognizer produced an invalid embedding"},
      {std::vector<float>(512, 1e30f), "Face recognizer produced an invalid embedding"},
  };
  for (const auto& c : cases) {
    auto r = unit_embedding(c.raw);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Embeddings, BlobEncoding) {
  float one = 1.0f;
  // 1.0f has the bits 0x3f800000, stored lowest byte first.
  EXPECT_EQ(encode_embedding({&one, 1}), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3f}));

  std::vector<float> values(512);
  // Runs from -30 to 43 in steps of a seventh, so the values have both signs and full mantissas.
  // They must come back exactly, which a detour through text or rounding would not ensure.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 7 - 30;
  auto blob = encode_embedding(values);
  ASSERT_EQ(blob.size(), 2048u);
  auto back = decode_embedding(blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, values);

  // Eight zero bytes are two valid values of 0. Decoding checks the format alone; refusing a zero
  // vector is the task of unit_embedding.
  EXPECT_EQ(decode_embedding(std::vector<uint8_t>(8, 0))->size(), 2u);
  EXPECT_FALSE(decode_embedding({}).has_value());
  EXPECT_FALSE(decode_embedding(std::span(blob).first(2047)).has_value());
  float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(decode_embedding(encode_embedding({&nan, 1})).has_value());
  EXPECT_FALSE(decode_embedding(encode_embedding({&inf, 1})).has_value());
}

TEST(Prominence, InSceneScoreAndEdgeScore) {
  // The area is 0.2 * 0.2 = 0.04 and 0.04 to the power 0.35 is about 0.324; times 0.85 for this
  // position that makes 0.2755. Confidence 0 still keeps three quarters of it, so confidence
  // cannot outweigh size by much.
  float centred = in_scene_score({0.4f, 0.4f, 0.2f, 0.2f}, 1.0f);
  EXPECT_NEAR(centred, std::pow(0.04f, 0.35f) * 0.85f, 1e-6f);
  EXPECT_NEAR(centred, 0.2755f, 1e-4f);
  EXPECT_NEAR(in_scene_score({0.4f, 0.4f, 0.2f, 0.2f}, 0.0f), 0.75f * centred, 1e-6f);
  EXPECT_EQ(in_scene_score({0.4f, 0.4f, 0.2f, 0.2f}, 2.0f), centred) << "confidence is clamped";

  EXPECT_GE(edge_score({0.4f, 0.0f, 0.2f, 0.2f}), 0.8f);
  // The score for the top edge starts at 0.8 and falls in a straight line over the first 14 % of
  // the height: at 2 % it is 0.8 * 0.857, about 0.686. Touching a side edge adds far less, 0.2.
  EXPECT_NEAR(edge_score({0.45f, 0.02f, 0.1f, 0.1f}), 0.8f * (1 - 0.02f / 0.14f), 1e-6f);
  EXPECT_EQ(edge_score({0.4f, 0.4f, 0.2f, 0.2f}), 0.0f);
  EXPECT_NEAR(edge_score({0.0f, 0.5f, 0.1f, 0.1f}), 0.2f, 1e-6f) << "left edge";
  EXPECT_NEAR(edge_score({0.9f, 0.5f, 0.1f, 0.1f}), 0.2f, 1e-6f) << "right edge";
  EXPECT_EQ(edge_score({0.06f, 0.5f, 0.1f, 0.1f}), 0.0f) << "6 % inwards";

  // Larger and lower faces weigh more; a tiny box is floored, not zero.
  EXPECT_GT(in_scene_score({0.3f, 0.3f, 0.4f, 0.4f}, 1), centred);
  // The centres lie at heights 0.7 and 0.3, equally far from the middle, so the difference comes
  // from the lower one being favoured.
  EXPECT_GT(in_scene_score({0.4f, 0.6f, 0.2f, 0.2f}, 1), in_scene_score({0.4f, 0.2f, 0.2f, 0.2f}, 1));
  EXPECT_GT(in_scene_score({0.5f, 0.5f, 0.0f, 0.0f}, 1), 0.0f);
}

// Two different directions have cosine 0 and equal ones cosine 1, so a test picks the same index
// for one person and another index for a stranger.
std::vector<float> direction(size_t i) {
  std::vector<float> v(512, 0.0f);
  v[i] = 1;
  return v;
}

// A unit vector whose cosine with direction(0) is exactly c.
std::vector<float> with_cosine(float c) {
  std::vector<float> v(512, 0.0f);
  v[0] = c;
  // Fills the length up to 1 on a second axis, which direction(0) does not touch, so the dot
  // product stays exactly c.
  v[1] = std::sqrt(1 - c * c);
  return v;
}

IndexedFace indexed(Bounds b, std::vector<float> e, float confidence = 0.9f) {
  IndexedFace f;
  f.bounds = b;
  f.embedding = std::move(e);
  f.confidence = confidence;
  return f;
}

// A repeat needs both a matching embedding and a place near the frame's edge: two equal embeddings
// in the middle both survive. The result lists positions in the input, ordered by prominence, so
// in the first case the central face at position 1 survives. The threshold is inclusive, and
// std::nextafter supplies the largest float below it.
TEST(Repeats, FramedPictureOfTheSamePersonIsARepeat) {
  const Bounds centre{0.4f, 0.4f, 0.2f, 0.2f}, top{0.45f, 0.02f, 0.1f, 0.1f};
  struct Case {
    const char* name;
    std::vector<IndexedFace> faces;
    std::vector<size_t> survivors;
  } cases[] = {
      {"same person at the top edge", {indexed(top, direction(0)), indexed(centre, direction(0))}, {1}},
      {"the threshold is enough",
       {indexed(centre, direction(0)), indexed(top, with_cosine(kRepeatThreshold))},
       {0}},
      {"just below is not",
       {indexed(centre, direction(0)), indexed(top, with_cosine(std::nextafter(kRepeatThreshold, 0.0f)))},
       {0, 1}},
      {"side by side in the middle",
       {indexed({0.3f, 0.4f, 0.15f, 0.15f}, direction(0)),
        indexed({0.55f, 0.4f, 0.15f, 0.15f}, direction(0))},
       {0, 1}},
      {"different lengths never match",
       {indexed(centre, direction(0)), indexed(top, std::vector<float>(3, 0.5f))},
       {0, 1}},
      {"empty embeddings never match", {indexed(centre, {}), indexed(top, {})}, {0, 1}},
      // Equal prominence: the higher confidence goes first.
      {"ties by confidence",
       {indexed(centre, direction(1), 0.8f), indexed(centre, direction(2), 0.9f)},
       {1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_repeat_survivors(c.faces), c.survivors) << c.name;
  }
}

// Five landmarks laid on the box as the template lies on the crop.
Detection detection(float x, float y, float w, float h, float score = 0.9f) {
  Detection d;
  d.x = x, d.y = y, d.width = w, d.height = h, d.score = score;
  for (size_t k = 0; k < 5; ++k)
    d.landmarks[k] = {x + w * kTemplate[k].x / 112, y + h * kTemplate[k].y / 112};
  return d;
}

// An embedder that answers each call with the next planned result.
struct Planned {
  std::vector<Result<std::vector<float>>> answers;
  size_t calls = 0;
  std::vector<imaging::RgbImage> seen;  // the crops, in call order
  Embedder embedder() {
    return [this](const imaging::RgbImage& crop) -> Result<std::vector<float>> {
      EXPECT_EQ(crop.width, 112u);
      seen.push_back(crop);
      return answers.at(calls++);
    };
  }
};

// The second detection has the higher score, but it is smaller and 2 % from the top, so the first
// one stays. The dropped one keeps its measurements in its subject, which is marked as a reprint
// and points at no face.
TEST(SceneAnalysis, ReprintIsDroppedAndMarked) {
  auto photo = noise(1000, 1000);
  Planned plan{{direction(0), direction(0)}};
  auto scene = analyze_detections(
      photo, {detection(400, 400, 200, 200, 0.9f), detection(450, 20, 100, 100, 0.95f)}, plan.embedder());
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->faces.size(), 1u);
  EXPECT_FLOAT_EQ(scene->faces[0].bounds[1], 0.4f);
  ASSERT_EQ(scene->subjects.size(), 2u);
  EXPECT_EQ(scene->subjects[0].face, std::optional<size_t>(0));
  EXPECT_FALSE(scene->subjects[0].reprint);
  EXPECT_FALSE(scene->subjects[1].face.has_value());
  EXPECT_TRUE(scene->subjects[1].reprint);
  EXPECT_GT(scene->subjects[1].detail, 0.18f);
  EXPECT_FLOAT_EQ(scene->subjects[1].face_pixels, 100.0f);
}

// Faces are sorted by prominence while subjects keep the detections' order, so the positions cross
// here: subject 0 points at face 1 and subject 1 at face 0. The embeddings are orthogonal, so
// neither face is a repeat.
TEST(SceneAnalysis, FacesAreOrderedByProminenceAndSubjectsPointAtThem) {
  auto photo = noise(1000, 1000);
  Planned plan{{direction(0), direction(5)}};
  auto scene = analyze_detections(
      photo, {detection(50, 100, 100, 100, 0.95f), detection(400, 400, 200, 200, 0.9f)}, plan.embedder());
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->faces.size(), 2u);
  EXPECT_EQ(scene->faces[0].embedding, direction(5));
  EXPECT_EQ(scene->subjects[0].face, std::optional<size_t>(1));
  EXPECT_EQ(scene->subjects[1].face, std::optional<size_t>(0));
  for (const auto& f : scene->faces) {
    EXPECT_EQ(f.crop.width, 112u);
    EXPECT_EQ(f.crop.pixels.size(), 112u * 112u * 3u);
  }
}

TEST(SceneAnalysis, OneFailedFaceAmongGoodOnesIsInvisible) {
  auto photo = noise(1000, 1000);
  Planned plan{{direction(0), fail("Face recognition failed: out of memory")}};
  auto scene = analyze_detections(photo, {detection(100, 100, 200, 200), detection(600, 600, 200, 200)},
                                  plan.embedder());
  ASSERT_TRUE(scene.ok()) << scene.error();
  EXPECT_EQ(scene->faces.size(), 1u);
  // The failed face leaves no gap: positions refer to the faces that were embedded. Its subject
  // stays, without a face and without the reprint mark.
  EXPECT_EQ(scene->subjects[0].face, std::optional<size_t>(0));
  EXPECT_FALSE(scene->subjects[1].face.has_value());
  EXPECT_FALSE(scene->subjects[1].reprint);
}

// The errors come from two places, the embedder itself and unit_embedding's check of its output.
// When both occur, the later detection's error is reported, whichever kind it is.
TEST(SceneAnalysis, TheLastErrorFailsAPhotoWithoutEmbeddedFaces) {
  auto photo = noise(1000, 1000);
  struct Case {
    std::vector<Result<std::vector<float>>> answers;
    const char* error;
  } cases[] = {
      {{std::vector<float>(512, 0.0f)}, "Face recognizer produced an invalid embedding"},
      {{std::vector<float>(100, 1.0f)}, "Local recognizer returned an unexpected embedding size"},
      {{fail("Face recognition failed: x"), std::vector<float>(512, 0.0f)},
       "Face recognizer produced an invalid embedding"},
      {{std::vector<float>(512, 0.0f), fail("Invalid face embedding: y")}, "Invalid face embedding: y"},
  };
  for (auto& c : cases) {
    Planned plan{c.answers};
    std::vector<Detection> found;
    // The boxes stand 400 pixels apart and fully inside the photo, so each passes the gates and
    // uses up its planned answer.
    for (size_t i = 0; i < c.answers.size(); ++i) found.push_back(detection(100 + 400.0f * i, 100, 200, 200));
    auto scene = analyze_detections(photo, found, plan.embedder());
    ASSERT_FALSE(scene.ok());
    EXPECT_EQ(scene.error(), c.error);
  }

  Detection flat = detection(100, 100, 200, 200);
  // Five landmarks on one point have no extent, so no scale can be derived from them. The plan is
  // empty, which shows that this fails before the recognizer is called.
  flat.landmarks.fill({150, 150});
  Planned none{{}};
  auto degenerate = analyze_detections(photo, {flat}, none.embedder());
  ASSERT_FALSE(degenerate.ok());
  EXPECT_EQ(degenerate.error(), "Face alignment is degenerate");
}

TEST(SceneAnalysis, GateRejectionsAreSilent) {
  auto photo = noise(1000, 1000);
  imaging::RgbImage grey{1000, 1000, std::vector<uint8_t>(1000 * 1000 * 3, 120)};
  Planned plan{{}};
  // Cut off by the left edge; a face on a plain wall has no eyes to see.
  auto cut = analyze_detections(photo, {detection(-120, 300, 200, 200)}, plan.embedder());
  // A rejection by the gates is a normal result and not an error; it differs from a failed
  // alignment, which makes a photo without embedded faces fail.
  ASSERT_TRUE(cut.ok()) << cut.error();
  auto blank = analyze_detections(grey, {detection(300, 300, 200, 200)}, plan.embedder());
  ASSERT_TRUE(blank.ok()) << blank.error();
  EXPECT_EQ(plan.calls, 0u) << "the recognizer never runs for rejected faces";
  for (const auto* scene : {&*cut, &*blank}) {
    EXPECT_TRUE(scene->faces.empty());
    ASSERT_EQ(scene->subjects.size(), 1u);
    EXPECT_FALSE(scene->subjects[0].face.has_value());
    EXPECT_FALSE(scene->subjects[0].reprint);
  }
  // Subject bounds are clamped value by value.
  EXPECT_EQ(cut->subjects[0].bounds[0], 0.0f);
  // The start of -0.12 becomes 0 while the width stays 0.2, although only 0.08 of the box is
  // visible. These bounds are therefore not the box's overlap with the photo.
  EXPECT_FLOAT_EQ(cut->subjects[0].bounds[2], 0.2f);
}

// A photo cropped close around a face: the template's margins fall outside on
// every side, the face itself is inside. It is kept; the recognizer's crop
// repeats the photo's edge instead of showing black, and the crop stored and
// shown is the whole photo, shrunk onto the square.
TEST(SceneAnalysis, AFaceFillingThePhotoIsKept) {
  // The box overhangs each side by 10 pixels. At scale 0.56 crop columns 6 to 106 land inside, and
  // the same rows, so 12,544 - 101 * 101 = 2,343 pixels (18.7 %) are outside. That is over 12 %,
  // but the face region is wholly inside and opposite edges are passed.
  auto photo = noise(180, 180, 5);
  Planned plan{{direction(0)}};
  auto scene = analyze_detections(photo, {detection(-10, -10, 200, 200)}, plan.embedder());
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->faces.size(), 1u);
  EXPECT_EQ(plan.calls, 1u);
  ASSERT_EQ(plan.seen.size(), 1u);
  const auto pixel = [](const imaging::RgbImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
    return std::array<uint8_t, 3>{p[0], p[1], p[2]};
  };
  const std::array<uint8_t, 3> corner = pixel(photo, 0, 0);
  // The recognizer's crop pixels (0, 0) to (4, 4) lie beyond the photo's
  // top-left corner: its pixel repeated.
  for (uint32_t v = 0; v < 5; ++v)
    for (uint32_t u = 0; u < 5; ++u) EXPECT_EQ(pixel(plan.seen[0], u, v), corner) << u << "," << v;
  const auto& crop = scene->faces[0].crop;
  // Its corners are the photo's (a hundredth of a pixel inside, so within a
  // few levels), and the photo goes on inward.
  for (auto [u, x] : {std::pair{0u, 0u}, std::pair{111u, 179u}}) {
    for (auto [v, y] : {std::pair{0u, 0u}, std::pair{111u, 179u}}) {
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(pixel(crop, u, v)[ch], pixel(photo, x, y)[ch], 3) << u << "," << v;
    }
  }
  // The noise changes from pixel to pixel, so a crop with the edge repeated outwards would show
  // the corner's colour here and fail.
  for (uint32_t k = 1; k < 5; ++k) EXPECT_NE(pixel(crop, k, k), corner) << k;
  EXPECT_EQ(scene->faces[0].bounds, (Bounds{0, 0, 1, 1}));
  // The same face cut in half by the photo's left edge is dropped.
  auto half = analyze_detections(photo, {detection(-100, -10, 200, 200)}, plan.embedder());
  ASSERT_TRUE(half.ok()) << half.error();
  EXPECT_TRUE(half->faces.empty());
  EXPECT_EQ(plan.calls, 1u);
}

// The box ends at 1010 in a photo 1000 wide. Crop columns 104 to 111 are outside, about 7 %, so
// the face passes. Its own bounds are cut to the visible width of 0.12, while the subject keeps
// the full 0.13.
TEST(SceneAnalysis, FaceBoundsAreClippedToThePhoto) {
  auto photo = noise(1000, 1000);
  Planned plan{{direction(0)}};
  auto scene = analyze_detections(photo, {detection(880, 400, 130, 130)}, plan.embedder());
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->faces.size(), 1u);
  EXPECT_FLOAT_EQ(scene->faces[0].bounds[0], 0.88f);
  EXPECT_FLOAT_EQ(scene->faces[0].bounds[2], 1.0f - 0.88f);
  EXPECT_FLOAT_EQ(scene->subjects[0].bounds[2], 0.13f);
}

}  // namespace
}  // namespace kavro::recognition

namespace kavro::recognition {
namespace {

// The faces of a photo are aligned and measured side by side; each result is
// still the one its detection gives on its own, and the recognizer sees the
// crops in detection order.
TEST(SceneAnalysis, EachFaceIsMeasuredOnItsOwnCrop) {
  auto photo = noise(1200, 900, 11);
  for (uint32_t y = 500; y < 900; ++y) {
    for (uint32_t x = 0; x < 500; ++x) {
      for (int ch = 0; ch < 3; ++ch) photo.pixels[(static_cast<size_t>(y) * 1200 + x) * 3 + ch] = 90;
    }
  }
  Detection flat = detection(700, 100, 150, 150);
  flat.landmarks.fill({760, 160});
  const std::vector<Detection> found = {detection(100, 100, 200, 200),
                                        detection(-60, 300, 180, 180) /* cut off by the edge */,
                                        detection(50, 600, 300, 300) /* on the plain wall */,
                                        flat,
                                        detection(900, 40, 90, 90),
                                        detection(420, 380, 260, 240),
                                        detection(1100, 700, 160, 160)};
  std::vector<imaging::RgbImage> seen;
  Embedder embed = [&](const imaging::RgbImage& crop) -> Result<std::vector<float>> {
    seen.push_back(crop);
    // The answer depends on the call's number, counted after the crop is stored: the first call
    // gives direction(1). An embedding thus tells which call produced it.
    return direction(seen.size());
  };
  auto scene = embed_detections(photo, found, embed);
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->subjects.size(), found.size());
  // Copied now because the runs on single detections below use the same callback and append their
  // crops to the same list.
  const std::vector<imaging::RgbImage> all_at_once = seen;

  std::vector<imaging::RgbImage> expected;
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    auto alone = embed_detections(photo, {found[i]}, embed);
    auto sim = similarity_to_template(found[i].landmarks);
    // Such a detection has no usable alignment: alone it makes the run fail, among others it just
    // leaves a detail of 0.
    if (!sim.ok() || sim->a * sim->a + sim->b * sim->b < 1e-6f) {
      EXPECT_FALSE(alone.ok());
      EXPECT_EQ(scene->subjects[i].detail, 0.0f);
      continue;
    }
    ASSERT_TRUE(alone.ok()) << alone.error();
    AlignedCrop crop = align_face(photo, *sim);
    const float detail = face_detail(crop.crop);
    EXPECT_EQ(std::bit_cast<uint32_t>(scene->subjects[i].detail), std::bit_cast<uint32_t>(detail));
    EXPECT_EQ(std::bit_cast<uint32_t>(alone->subjects.at(0).detail), std::bit_cast<uint32_t>(detail));
    if (passes_quality_gates(out_of_image_fraction(crop.outside), detail, eye_variance(crop.crop))) {
      expected.push_back(crop.crop);
      ASSERT_EQ(alone->faces.size(), 1u);
      // The kept faces lie inside the photo, so the crop that is stored for display is the aligned
      // crop itself, unchanged.
      EXPECT_EQ(alone->faces[0].crop.pixels, crop.crop.pixels);
    }
  }
  // Keeps the comparisons below from passing on an empty list. Besides the three named in the next
  // message, the last box is turned away too, as it reaches 60 pixels past the right edge.
  ASSERT_GE(expected.size(), 3u);
  ASSERT_LE(expected.size(), found.size() - 3) << "the cut-off face, the plain wall and the degenerate one";
  ASSERT_EQ(all_at_once.size(), expected.size());
  ASSERT_EQ(scene->faces.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(all_at_once[k].pixels, expected[k].pixels) << k;
    EXPECT_EQ(scene->faces[k].crop.pixels, expected[k].pixels) << k;
    EXPECT_EQ(scene->faces[k].embedding, direction(k + 1)) << k;
  }
}

}  // namespace
}  // namespace kavro::recognition
