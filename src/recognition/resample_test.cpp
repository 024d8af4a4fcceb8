/*
 * Checks the Lanczos3 shrink from both sides: its picture against known results, and its vector
 * paths against the scalar one. The first two tests need no reference kernel: they use a flat
 * image, OpenCV's area average and a mirrored photo. The last two take the bytes of
 * ShrinkLanes::single as the reference and demand that the wider lanes, and the planar output,
 * match them exactly. The sample photos must be on disk for all but the flat test, and large
 * enough for the cuts taken from them.
 */
#include "recognition/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "support/photos.h"

namespace kavro::recognition {
namespace {

TEST(Lanczos3, FlatStaysFlatAndEdgesRepeat) {
  imaging::RgbImage flat{301, 77, std::vector<uint8_t>(301 * 77 * 3)};
  // The three channels get 7, 47 and 87, so a swapped or blended channel shows as a wrong value.
  for (size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = static_cast<uint8_t>(40 * (i % 3) + 7);
  auto out = shrink_lanczos3(flat, 100, 25);
  ASSERT_EQ(out.size(), 100u * 25u * 3u);
  // Equality holds at the borders too: taps beyond the edge are clamped to the border pixel and
  // the weights sum to 1, so float error stays far below the half level that would change a byte.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 40 * (i % 3) + 7) << i;
}

TEST(Lanczos3, ShrinksAPhotoLikeAnAreaAverageAndMirrorsExactly) {
  auto photo = testing::load_sample_photo(2);
  ASSERT_GT(photo.width, 0u) << "run scripts/fetch-assets";
  // Height follows the width's factor: a 4000 x 3000 photo would give 640 x 480.
  const uint32_t w = 640, h = static_cast<uint32_t>(std::lround(photo.height * 640.0 / photo.width));
  auto mine = shrink_lanczos3(photo, w, h);

  // src borrows the photo's tightly packed rows without copying, so the photo must outlive it.
  // Channel order does not matter, as each channel is averaged on its own.
  cv::Mat src(static_cast<int>(photo.height), static_cast<int>(photo.width), CV_8UC3, photo.pixels.data()),
      area;
  cv::resize(src, area, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_AREA);
  double diff = 0;
  for (size_t i = 0; i < mine.size(); ++i) diff += std::abs(int(mine[i]) - int(area.data[i]));
  EXPECT_LT(diff / static_cast<double>(mine.size()), 2.0) << "a sharper kernel, but the same picture";

  auto flipped = shrink_lanczos3(testing::mirrored(photo), w, h);
  int worst = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Column x pairs with w - 1 - x, so 0 meets 639. Mirroring reverses the order in which the
        // horizontal taps are added, which can tip a sum across a rounding boundary and move a
        // byte by one.
        worst = std::max(
            worst, std::abs(int(mine[(y * w + x) * 3 + c]) - int(flipped[(y * w + (w - 1 - x)) * 3 + c])));
      }
    }
  }
  EXPECT_LE(worst, 1) << "only float rounding may differ";
}

// Random bytes, so that every tap's weight shows in the result.
imaging::RgbImage random_bytes(uint32_t w, uint32_t h, uint32_t seed) {
  imaging::RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (auto& v : img.pixels) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same picture on every run. The
    // byte comes from the top bits because the low bits of such a generator repeat with short
    // periods.
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  return img;
}

// The top-left w x h of a photo.
imaging::RgbImage top_left(const imaging::RgbImage& photo, uint32_t w, uint32_t h) {
  // w and h must not exceed the photo's sides, or the row copies would run into the next row or
  // past the end.
  imaging::RgbImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (uint32_t y = 0; y < h; ++y) {
    std::copy_n(&photo.pixels[static_cast<size_t>(y) * photo.width * 3], static_cast<size_t>(w) * 3,
                &out.pixels[static_cast<size_t>(y) * w * 3]);
  }
  return out;
}

TEST(Lanczos3, RowsInLanesGiveTheBytesOfOneRowAtATime) {
  auto photo = testing::load_sample_photo(2);
  ASSERT_GT(photo.width, 0u) << "run scripts/fetch-assets";
  struct Case {
    const char* name;
    imaging::RgbImage in;
    uint32_t w, h;
  };
  // The heights leave the last group partly filled: 359 rows are 22 groups of sixteen and 7 more.
  // With 5 rows the spare lanes repeat the last row and their results are dropped. Widths below
  // eight, such as 1, go wholly through the pixel-by-pixel tail of the planar writer.
  const Case cases[] = {
      {"a photo to the detector's 640", photo, 640,
       static_cast<uint32_t>(std::lround(photo.height * 640.0 / photo.width))},
      {"a photo to 1280", photo, 1280,
       static_cast<uint32_t>(std::lround(photo.height * 1280.0 / photo.width))},
      {"odd sides, rows not a multiple of eight", top_left(photo, 1917, 1075), 639, 359},
      {"width kept, height shrunk", top_left(photo, 641, 1001), 641, 367},
      {"height kept, width shrunk", top_left(photo, 999, 13), 333, 13},
      {"fewer rows than lanes", random_bytes(301, 77, 1), 100, 5},
      {"one row", random_bytes(300, 40, 2), 120, 1},
      {"one column", random_bytes(50, 300, 3), 1, 97},
      {"one pixel", random_bytes(3, 3, 4), 1, 1},
      {"a mild shrink of noise", random_bytes(1003, 701, 5), 1001, 699},
      {"a strong shrink of noise", random_bytes(2999, 2001, 6), 97, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = shrink_lanczos3(c.in, c.w, c.h, ShrinkLanes::single);
    auto lanes = shrink_lanczos3(c.in, c.w, c.h, ShrinkLanes::widest);
    ASSERT_EQ(one.size(), static_cast<size_t>(c.w) * c.h * 3);
    ASSERT_EQ(lanes.size(), one.size());
    size_t differ = 0;
    // Differences are counted rather than asserted one by one, so a failure reports how many bytes
    // are off.
    for (size_t i = 0; i < one.size(); ++i) differ += one[i] != lanes[i];
    EXPECT_EQ(differ, 0u);

    // The planes take the same samples, row_stride apart, as floats.
    for (auto way : {ShrinkLanes::widest, ShrinkLanes::single}) {
      const size_t stride = c.w + 3;
      // Samples lie in 0 to 255, so -1 marks floats never written. For a width of 100 the stride
      // is 103, and floats 100 to 102 of each row are padding.
      std::vector<float> planes(3 * stride * c.h, -1.0f);
      float* blue = planes.data();
      float* green = blue + stride * c.h;
      float* red = green + stride * c.h;
      shrink_lanczos3_to_planes(c.in, c.w, c.h, blue, green, red, stride, way);
      size_t mismatched = 0;
      for (uint32_t y = 0; y < c.h; ++y) {
        for (uint32_t x = 0; x < c.w; ++x) {
          const uint8_t* p = &one[(static_cast<size_t>(y) * c.w + x) * 3];
          const size_t at = y * stride + x;
          // The bytes are packed red, green, blue while the planes lie blue first. Floats hold 0
          // to 255 exactly, so plain comparison is enough.
          mismatched += red[at] != p[0] || green[at] != p[1] || blue[at] != p[2];
        }
        for (size_t x = c.w; x < stride; ++x) mismatched += blue[y * stride + x] != -1.0f;
      }
      EXPECT_EQ(mismatched, 0u) << (way == ShrinkLanes::widest ? "in lanes" : "one row at a time");
    }
  }
}

// The widest lanes are sixteen rows where the processor has AVX-512F and
// eight where it has AVX2 only; `eight` holds to eight there too, so both
// widths this processor has are compared with one row at a time, on real
// photos cut to sizes that end sixteen-row groups and 64-column chunks
// anywhere, to the detector's sizes and to odd ones.
TEST(Lanczos3, EveryLaneWidthGivesTheBytesOfOneRowAtATime) {
  auto photo = testing::load_sample_photo(2);
  auto other = testing::load_sample_photo(5);
  ASSERT_GT(photo.width, 0u) << "run scripts/fetch-assets";
  ASSERT_GT(other.width, 0u) << "run scripts/fetch-assets";
  // Scales the longer side to `side` and keeps the proportions: 3000 x 4000 fitted to 640 gives
  // 480 x 640.
  auto fit = [](const imaging::RgbImage& in, uint32_t side) {
    const double scale = static_cast<double>(side) / std::max(in.width, in.height);
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(std::lround(in.width * scale)),
                                         static_cast<uint32_t>(std::lround(in.height * scale))};
  };
  struct Case {
    const char* name;
    imaging::RgbImage in;
    std::pair<uint32_t, uint32_t> size;
  };
  // 401 rows are 25 groups of sixteen and one row, and 17 leave one row over in either lane width.
  // Fifteen rows never fill a sixteen-row group, but in eights make one full group and one of
  // seven.
  const Case cases[] = {
      {"a photo to 640", other, fit(other, 640)},
      {"a photo to 1280", other, fit(other, 1280)},
      {"one row past a sixteen-row group, columns past the last chunk",
       top_left(photo, 1601, 1203),
       {533, 401}},
      {"fifteen rows", top_left(photo, 1283, 97), {427, 15}},
      {"seventeen rows from a tall cut", top_left(other, 211, 1301), {37, 17}},
      {"a mild shrink of an odd cut", top_left(other, 1001, 751), {999, 749}},
      {"a strong shrink of an odd cut", top_left(photo, 1919, 1079), {61, 33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [w, h] = c.size;
    const auto one = shrink_lanczos3(c.in, w, h, ShrinkLanes::single);
    ASSERT_EQ(one.size(), static_cast<size_t>(w) * h * 3);
    // Both ways run the same eight-lane code where the processor has AVX2 but not AVX-512F, and
    // the one-row code where it has neither.
    for (auto way : {ShrinkLanes::widest, ShrinkLanes::eight}) {
      const char* name = way == ShrinkLanes::widest ? "the widest lanes" : "eight lanes";
      const auto lanes = shrink_lanczos3(c.in, w, h, way);
      ASSERT_EQ(lanes.size(), one.size()) << name;
      size_t differ = 0;
      for (size_t i = 0; i < one.size(); ++i) differ += one[i] != lanes[i];
      EXPECT_EQ(differ, 0u) << name;

      const size_t stride = w + 5;
      std::vector<float> planes(3 * stride * h, -1.0f);
      float* blue = planes.data();
      float* green = blue + stride * h;
      float* red = green + stride * h;
      shrink_lanczos3_to_planes(c.in, w, h, blue, green, red, stride, way);
      size_t mismatched = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* p = &one[(static_cast<size_t>(y) * w + x) * 3];
          const size_t at = y * stride + x;
          mismatched += red[at] != p[0] || green[at] != p[1] || blue[at] != p[2];
        }
        // A vector store running past the row's last pixel would overwrite this padding.
        for (size_t x = w; x < stride; ++x) mismatched += blue[y * stride + x] != -1.0f;
      }
      EXPECT_EQ(mismatched, 0u) << name << ", as planes";
    }
  }
}

}  // namespace
}  // namespace kavro::recognition
