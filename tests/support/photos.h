// The sample photos with real faces, decoded with OpenCV for the face tests.
#pragma once

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "imaging/image.h"
#include "support/paths.h"

namespace kavro::testing {

// Turns numbered sample photos into RgbImage values with three bytes per pixel: load_sample_photo
// decodes the file and hands the BGR result to rgb_from_mat, and mirrored flips such an image left
// to right.
inline std::filesystem::path sample_photo_path(int i) {
  return source_dir() / "tests/data/downloads/photos" /
         ("sample" + std::to_string(i) + ".jpg");
}

inline imaging::RgbImage rgb_from_mat(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  imaging::RgbImage img;
  img.width = static_cast<uint32_t>(rgb.cols);
  img.height = static_cast<uint32_t>(rgb.rows);
  // cvtColor allocates rgb itself, so its rows have no padding and one copy takes them all: 4 x 2
  // pixels are 24 bytes.
  img.pixels.assign(rgb.data, rgb.data + rgb.total() * 3);
  return img;
}

// Empty (0 x 0) when the photo is missing.
inline imaging::RgbImage load_sample_photo(int i) {
  cv::Mat bgr = cv::imread(sample_photo_path(i).string(), cv::IMREAD_COLOR);
  if (bgr.empty()) return {};
  return rgb_from_mat(bgr);
}

inline imaging::RgbImage mirrored(const imaging::RgbImage& img) {
  imaging::RgbImage out = img;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Reads from img because out is already partly overwritten. At width 4, column 0 takes
        // column 3.
        out.pixels[(static_cast<size_t>(y) * img.width + x) * 3 + c] =
            img.pixels[(static_cast<size_t>(y) * img.width + (img.width - 1 - x)) * 3 + c];
      }
    }
  }
  return out;
}

}  // namespace kavro::testing
