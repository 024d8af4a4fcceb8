#include "recognition/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/core.hpp>

namespace kavro::recognition {
namespace {

constexpr double kLobes = 3;

double lanczos3(double t) {
  t = std::abs(t);
  if (t < 1e-9) return 1;
  if (t >= kLobes) return 0;
  const double pt = std::numbers::pi * t;
  return kLobes * std::sin(pt) * std::sin(pt / kLobes) / (pt * pt);
}

// For each output position: `count` input positions (clamped to the edge)
// and their weights, which sum to 1.
struct Taps {
  int count = 0;
  std::vector<int> index;
  std::vector<float> weight;
};

Taps taps(uint32_t in_size, uint32_t out_size) {
  Taps t;
  const double factor = static_cast<double>(in_size) / out_size;
  const double scale = std::max(factor, 1.0);
  const double support = kLobes * scale;
  t.count = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.index.resize(static_cast<size_t>(out_size) * t.count);
  t.weight.resize(t.index.size());
  std::vector<double> w(t.count);
  for (uint32_t o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * factor - 0.5;
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    double sum = 0;
    for (int k = 0; k < t.count; ++k) {
      w[k] = lanczos3((first + k - centre) / scale);
      sum += w[k];
    }
    for (int k = 0; k < t.count; ++k) {
      t.index[o * t.count + k] = std::clamp(first + k, 0, static_cast<int>(in_size) - 1);
      t.weight[o * t.count + k] = static_cast<float>(w[k] / sum);
    }
  }
  return t;
}

// Each output row: the weighted sum of whole input rows (long straight loops
// that vectorise), then the horizontal taps over that one row; `put` takes
// the rounded samples of output pixel (x, y).
template <class Put>
void shrink(const imaging::RgbImage& photo, uint32_t w, uint32_t h, Put put) {
  const Taps vertical = taps(photo.height, h);
  const Taps horizontal = taps(photo.width, w);
  const size_t in_row = static_cast<size_t>(photo.width) * 3;
  cv::parallel_for_(cv::Range(0, static_cast<int>(h)), [&](const cv::Range& r) {
    std::vector<float> row(in_row);
    for (int y = r.start; y < r.end; ++y) {
      // Bytes may alias anything: without restrict the loop would not vectorise.
      float* __restrict sum = row.data();
      std::fill(sum, sum + in_row, 0.0f);
      for (int k = 0; k < vertical.count; ++k) {
        const float wt = vertical.weight[y * vertical.count + k];
        const uint8_t* __restrict in =
            &photo.pixels[static_cast<size_t>(vertical.index[y * vertical.count + k]) * in_row];
        for (size_t j = 0; j < in_row; ++j) sum[j] += wt * static_cast<float>(in[j]);
      }
      for (uint32_t x = 0; x < w; ++x) {
        float acc[3] = {0, 0, 0};
        const int* idx = &horizontal.index[x * horizontal.count];
        const float* wt = &horizontal.weight[x * horizontal.count];
        for (int k = 0; k < horizontal.count; ++k) {
          const float* p = sum + static_cast<size_t>(idx[k]) * 3;
          acc[0] += wt[k] * p[0];
          acc[1] += wt[k] * p[1];
          acc[2] += wt[k] * p[2];
        }
        auto byte = [](float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
        put(x, static_cast<uint32_t>(y), byte(acc[0]), byte(acc[1]), byte(acc[2]));
      }
    }
  });
}

}  // namespace

std::vector<uint8_t> shrink_lanczos3(const imaging::RgbImage& photo, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
  shrink(photo, w, h, [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  });
  return out;
}

void shrink_lanczos3_to_planes(const imaging::RgbImage& photo, uint32_t w, uint32_t h, float* blue,
                               float* green, float* red, size_t row_stride) {
  shrink(photo, w, h, [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    const size_t at = static_cast<size_t>(y) * row_stride + x;
    blue[at] = b, green[at] = g, red[at] = r;
  });
}

}  // namespace kavro::recognition
