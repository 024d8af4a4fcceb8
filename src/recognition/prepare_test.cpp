// The recognizer embedded in the program is the original network rewritten for
// blue-green-red input in [-1, 1] with a free batch; it must describe faces as
// the original does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/dnn.hpp>

#include "recognition/engine.h"
#include "recognition/models.h"
#include "support/paths.h"
#include "support/photos.h"

namespace kavro::recognition {
namespace {

// The original network's own input: red, green, blue planes, (v - 127) / 128.
cv::Mat original_input(const imaging::RgbImage& crop) {
  int shape[] = {1, 3, 112, 112};
  cv::Mat blob(4, shape, CV_32F);
  float* p = blob.ptr<float>();
  const size_t plane = 112 * 112;
  for (size_t i = 0; i < plane; ++i) {
    for (size_t c = 0; c < 3; ++c)
      p[c * plane + i] = (static_cast<float>(crop.pixels[i * 3 + c]) - 127.0f) / 128.0f;
  }
  return blob;
}

std::vector<float> normalized(const float* p, size_t n) {
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i] * p[i];
  std::vector<float> v(p, p + n);
  for (auto& x : v) x /= std::sqrt(s);
  return v;
}

float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

TEST(RecognizerInput, PlanesBlueGreenRedScaledToPlusMinusOne) {
  // Every byte value in every channel, each at its own place.
  imaging::RgbImage crop{kCropSide, kCropSide, std::vector<uint8_t>(kCropSide * kCropSide * 3)};
  for (size_t i = 0; i < crop.pixels.size(); ++i) crop.pixels[i] = static_cast<uint8_t>((i * 7 + i / 3) % 256);
  auto in = recognizer_input(crop);
  const size_t plane = kCropSide * kCropSide;
  ASSERT_EQ(in.size(), 3 * plane);
  size_t differ = 0;
  for (size_t i = 0; i < plane; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      const float want = (static_cast<float>(crop.pixels[i * 3 + (2 - c)]) - 127.5f) / 127.5f;
      differ += std::memcmp(&in[c * plane + i], &want, sizeof want) != 0;
    }
  }
  EXPECT_EQ(differ, 0u) << "the same floats, bit for bit";
}

TEST(PreparedRecognizer, MatchesTheOriginalOnAlignedCrops) {
  auto engine = FaceEngine::create(640);
  ASSERT_TRUE(engine.ok()) << engine.error();
  cv::dnn::Net original = cv::dnn::readNetFromONNX(testing::original_recognizer().string());
  cv::dnn::Net prepared = cv::dnn::readNetFromONNX(
      reinterpret_cast<const char*>(embedded_recognizer().data()), embedded_recognizer().size());

  std::vector<imaging::RgbImage> crops;
  for (int i = 1; i <= 6; ++i) {
    auto scene = (*engine)->analyze_scene(testing::load_sample_photo(i));
    ASSERT_TRUE(scene.ok()) << scene.error();
    for (auto& f : scene->faces) crops.push_back(std::move(f.crop));
  }
  ASSERT_GE(crops.size(), 20u);

  float worst = 1, largest_difference = 0;
  std::vector<std::vector<float>> singles;
  for (const auto& crop : crops) {
    original.setInput(original_input(crop));
    cv::Mat theirs = original.forward();
    ASSERT_EQ(theirs.total(), 512u);
    auto raw = (*engine)->recognize(crop);
    ASSERT_TRUE(raw.ok()) << raw.error();
    ASSERT_EQ(raw->size(), 512u);
    auto a = normalized(theirs.ptr<float>(), 512), b = normalized(raw->data(), 512);
    worst = std::min(worst, similarity(a, b));
    for (size_t k = 0; k < 512; ++k) largest_difference = std::max(largest_difference, std::abs(a[k] - b[k]));
    singles.push_back(b);
  }
  RecordProperty("worst_cosine", std::to_string(worst));
  // Only the one-pixel zero padding of the first layer differs (half a grey level).
  EXPECT_GT(worst, 0.9999f);
  EXPECT_LT(largest_difference, 0.01f);

  // The free batch: four crops at once give the same embeddings as one by one.
  const size_t batch = 4, plane = 3 * 112 * 112;
  int shape[] = {static_cast<int>(batch), 3, 112, 112};
  cv::Mat blob(4, shape, CV_32F);
  for (size_t n = 0; n < batch; ++n) {
    auto in = recognizer_input(crops[n]);
    std::copy(in.begin(), in.end(), blob.ptr<float>() + n * plane);
  }
  prepared.setInput(blob);
  cv::Mat out = prepared.forward();
  ASSERT_EQ(out.total(), batch * 512);
  for (size_t n = 0; n < batch; ++n) {
    auto v = normalized(out.ptr<float>() + n * 512, 512);
    for (size_t k = 0; k < 512; ++k) EXPECT_NEAR(v[k], singles[n][k], 1e-5f);
  }
}

}  // namespace
}  // namespace kavro::recognition
