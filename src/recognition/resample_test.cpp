#include "recognition/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "support/photos.h"

namespace kavro::recognition {
namespace {

TEST(Lanczos3, FlatStaysFlatAndEdgesRepeat) {
  imaging::RgbImage flat{301, 77, std::vector<uint8_t>(301 * 77 * 3)};
  for (size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = static_cast<uint8_t>(40 * (i % 3) + 7);
  auto out = shrink_lanczos3(flat, 100, 25);
  ASSERT_EQ(out.size(), 100u * 25u * 3u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 40 * (i % 3) + 7) << i;
}

TEST(Lanczos3, ShrinksAPhotoLikeAnAreaAverageAndMirrorsExactly) {
  auto photo = testing::load_sample_photo(2);
  ASSERT_GT(photo.width, 0u) << "run scripts/fetch-assets";
  const uint32_t w = 640, h = static_cast<uint32_t>(std::lround(photo.height * 640.0 / photo.width));
  auto mine = shrink_lanczos3(photo, w, h);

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
        worst = std::max(
            worst, std::abs(int(mine[(y * w + x) * 3 + c]) - int(flipped[(y * w + (w - 1 - x)) * 3 + c])));
      }
    }
  }
  EXPECT_LE(worst, 1) << "only float rounding may differ";
}

}  // namespace
}  // namespace kavro::recognition
