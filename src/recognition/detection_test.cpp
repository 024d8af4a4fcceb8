/*
 * Checks the geometry and selection around the detector with small, hand-computable inputs: the
 * fit onto the face template, the layout and size of the input tensor, overlap suppression and the
 * float ordering behind it. Solid-colour photos and bare boxes stand in for real pictures and
 * detections, so no network is needed. The helpers build these inputs, and the expected values
 * follow from the limits in the code under test.
 */
#include "recognition/detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro::recognition {
namespace {

// Scales about the origin first and shifts afterwards, so dx and dy are in pixels of the result.
Landmarks moved(const Landmarks& l, float scale, float dx, float dy) {
  Landmarks out;
  for (size_t k = 0; k < 5; ++k) out[k] = {l[k].x * scale + dx, l[k].y * scale + dy};
  return out;
}

TEST(FaceTemplate, SimilarityOfTemplateItselfAndMovedCopies) {
  auto on = similarity_to_template(kTemplate);
  ASSERT_TRUE(on.ok());
  EXPECT_NEAR(on->a, 1.0f, 1e-5f);
  EXPECT_NEAR(on->b, 0.0f, 1e-5f);
  EXPECT_NEAR(on->tx, 0.0f, 1e-3f);
  EXPECT_NEAR(on->ty, 0.0f, 1e-3f);
  EXPECT_NEAR(on->rmse_to_template(kTemplate), 0.0f, 1e-3f);

  // 100 pixels to the right and twice as large: half the scale, same error.
  Landmarks big = moved(kTemplate, 2.0f, 100.0f, 0.0f);
  auto s = similarity_to_template(big);
  ASSERT_TRUE(s.ok());
  EXPECT_NEAR(s->a, 0.5f, 1e-5f);
  EXPECT_NEAR(s->b, 0.0f, 1e-5f);
  EXPECT_NEAR(s->rmse_to_template(big), 0.0f, 1e-3f);

  // A rotated copy is undone by a rotation, never a reflection.
  Landmarks turned;
  // A quarter turn sends (x, y) to (-y, x). Undoing it takes a = 0 and b = -1, since apply then
  // returns (y, -x), which is the original point.
  for (size_t k = 0; k < 5; ++k) turned[k] = {-kTemplate[k].y, kTemplate[k].x};
  auto r = similarity_to_template(turned);
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r->a, 0.0f, 1e-5f);
  EXPECT_NEAR(r->b, -1.0f, 1e-5f);
  EXPECT_NEAR(r->rmse_to_template(turned), 0.0f, 1e-3f);

  // A mirrored face cannot be fitted exactly.
  Landmarks mirrored;
  for (size_t k = 0; k < 5; ++k) mirrored[k] = {-kTemplate[k].x, kTemplate[k].y};
  auto m = similarity_to_template(mirrored);
  ASSERT_TRUE(m.ok());
  // The best rotation and scale still leave about 23.6 template pixels, which is also beyond the
  // 16 that decoding accepts.
  EXPECT_GT(m->rmse_to_template(mirrored), 5.0f);
}

// With all five points equal, the spread about the centroid is 0, below the 1e-6 needed for the
// division.
TEST(FaceTemplate, CoincidingLandmarksAreDegenerate) {
  Landmarks same;
  same.fill({10.0f, 20.0f});
  auto s = similarity_to_template(same);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Face landmarks are degenerate");
}

imaging::RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  imaging::RgbImage img{w, h, {}};
  img.pixels.resize(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

TEST(DetectorInput, LargePhotoShrinksToFitAndPadsWithZero) {
  // The scale is 640 / 4000 = 0.16, so 3000 rows become 480 and each working pixel covers 6.25
  // photo pixels.
  auto in = prepare_detector_input(solid(4000, 3000, 200, 100, 50), 640);
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in->working_width, 640u);
  EXPECT_EQ(in->working_height, 480u);
  EXPECT_FLOAT_EQ(in->sx, 6.25f);
  EXPECT_FLOAT_EQ(in->sy, 6.25f);
  const size_t plane = 640 * 640;
  ASSERT_EQ(in->tensor.size(), 3 * plane);
  // Planes are blue, green, red; the picture fills rows 0 to 479.
  for (size_t row : {0u, 240u, 479u}) {
    // The last, first and a middle column are sampled, one per plane, so a resize that darkens the
    // borders or swaps channels shows up.
    EXPECT_FLOAT_EQ(in->tensor[row * 640 + 639], 50.0f);
    EXPECT_FLOAT_EQ(in->tensor[plane + row * 640], 100.0f);
    EXPECT_FLOAT_EQ(in->tensor[2 * plane + row * 640 + 320], 200.0f);
  }
  for (size_t row : {480u, 639u}) {
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(in->tensor[p * plane + row * 640 + 10], 0.0f);
  }
}

TEST(DetectorInput, SmallPhotoIsNotEnlarged) {
  auto photo = solid(300, 200, 1, 2, 3);
  // Marking one corner pixel shows whether rows are placed by the tensor's width of 1280 rather
  // than the photo's 300.
  photo.pixels[(199 * 300 + 299) * 3] = 255;  // red of the last pixel
  auto in = prepare_detector_input(photo, 1280);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->working_width, 300u);
  EXPECT_EQ(in->working_height, 200u);
  EXPECT_FLOAT_EQ(in->sx, 1.0f);
  const size_t plane = 1280 * 1280;
  // Exact comparison works here because the bytes are copied without resampling. The last two
  // checks look just right of the picture and just below it, where padding must begin.
  EXPECT_EQ(in->tensor[2 * plane + 199 * 1280 + 299], 255.0f);
  EXPECT_EQ(in->tensor[199 * 1280 + 299], 3.0f);
  EXPECT_EQ(in->tensor[199 * 1280 + 300], 0.0f);
  EXPECT_EQ(in->tensor[200 * 1280 + 0], 0.0f);
}

TEST(DetectorInput, WorkingSizeRoundsHalvesAwayFromZero) {
  // The halves are the point: 1280 x 3 scales to a height of 1.5 and must give 2, and 1280 x 5
  // scales to 2.5 and must give 3, where rounding to even would give 2. The 1281 x 1 case rounds
  // to 0 and is raised to 1.
  struct Case {
    uint32_t w, h, nw, nh;
  } cases[] = {{1920, 1080, 640, 360}, {1281, 1, 640, 1}, {641, 3, 640, 3},
               {2000, 1001, 640, 320}, {1280, 3, 640, 2}, {1280, 5, 640, 3}};
  for (const auto& c : cases) {
    auto in = prepare_detector_input(solid(c.w, c.h, 9, 9, 9), 640);
    ASSERT_TRUE(in.ok()) << in.error();
    EXPECT_EQ(in->working_width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(in->working_height, c.nh) << c.w << "x" << c.h;
  }
}

TEST(DetectorInput, PixelBufferMustMatchTheSize) {
  // A 10 x 10 photo needs 300 bytes; this one is a single byte short.
  imaging::RgbImage bad{10, 10, std::vector<uint8_t>(299)};
  EXPECT_FALSE(prepare_detector_input(bad, 640).ok());
}

// Landmarks stay at their defaults, since suppression reads only the box and the score.
Detection box(float x, float y, float w, float h, float score) {
  Detection d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.score = score;
  return d;
}

TEST(Suppression, EqualScoresKeepInputOrderAndOverlapMustExceedLimit) {
  // Equal scores: the earlier one wins and suppresses the later.
  auto kept = suppress_overlaps({box(0, 0, 10, 10, 0.8f), box(1, 0, 10, 10, 0.8f), box(2, 0, 10, 10, 0.9f)});
  // The 0.9 box overlaps the others by 90 / 110 and 80 / 120, both far above the limit, so it
  // alone remains.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].x, 2.0f);
  kept = suppress_overlaps({box(1, 0, 10, 10, 0.8f), box(0, 0, 10, 10, 0.8f)});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].x, 1.0f);

  // Intersection-over-union of exactly 0.3 keeps both; a little more drops one.
  EXPECT_EQ(intersection_over_union(box(0, 0, 10, 10, 1), box(0, 0, 10, 3, 1)), 0.3f);
  EXPECT_EQ(suppress_overlaps({box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 3, 0.8f)}).size(), 2u);
  // The overlap is 31 and the union 100, so 0.31 is just past the limit.
  EXPECT_EQ(suppress_overlaps({box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 3.1f, 0.8f)}).size(), 1u);

  // Disjoint boxes survive, highest score first.
  kept = suppress_overlaps({box(0, 0, 5, 5, 0.7f), box(50, 0, 5, 5, 0.9f), box(100, 0, 5, 5, 0.8f)});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].x, 50.0f);
  EXPECT_EQ(kept[1].x, 100.0f);
  EXPECT_EQ(kept[2].x, 0.0f);

  // Zero-area boxes divide by the floor, not by zero.
  EXPECT_EQ(intersection_over_union(box(0, 0, 0, 0, 1), box(0, 0, 0, 0, 1)), 0.0f);
}

TEST(Suppression, AtMostFiveThousandCandidates) {
  std::vector<Detection> many;
  // Boxes 10 wide and 20 apart never overlap, so only the cap can remove one, and it must be the
  // single box with score 0.1.
  for (int i = 0; i < 5001; ++i) many.push_back(box(i * 20.0f, 0, 10, 10, i == 5000 ? 0.1f : 0.5f));
  auto kept = suppress_overlaps(many);
  EXPECT_EQ(kept.size(), 5000u);
  EXPECT_EQ(kept.back().score, 0.5f);
}

TEST(TotalOrder, OrdersFloatsLikeTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(total_greater(1.0f, 0.5f));
  EXPECT_FALSE(total_greater(0.5f, 0.5f));
  // A plain > calls the two zeros equal; the bit order puts +0 above -0.
  EXPECT_TRUE(total_greater(0.0f, -0.0f));
  EXPECT_TRUE(total_greater(nan, inf));
  EXPECT_TRUE(total_greater(-1.0f, -2.0f));
  // The sign of a NaN counts: a negative one sorts below negative infinity, a positive one above
  // positive infinity.
  EXPECT_TRUE(total_greater(-inf, -nan));
}

}  // namespace
}  // namespace kavro::recognition
