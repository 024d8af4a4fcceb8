// Face detection: the detector's input tensor, the decoding of its three
// anchor grids into faces with five landmarks, the plausibility checks that
// keep only face-shaped results, and non-maximum suppression. Also the
// five-point face template and the similarity transform onto it, which the
// alignment uses again.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/image.h"
#include "util/result.h"

namespace kavro::recognition {

struct Point {
  float x = 0;
  float y = 0;
};

using Landmarks = std::array<Point, 5>;

// The five template points in the 112 x 112 crop, in landmark order (eye on
// the image's left, eye on the right, nose, mouth corner left, right).
inline constexpr Landmarks kTemplate = {{{38.2946f, 51.6963f},
                                         {73.5318f, 51.5014f},
                                         {56.0252f, 71.7366f},
                                         {41.5493f, 92.3655f},
                                         {70.7299f, 92.2041f}}};
inline constexpr Landmarks kTemplateCentred = {{{-17.73156f, -20.20448f},
                                                {17.505638f, -20.39938f},
                                                {-0.0009613037f, -0.16417694f},
                                                {-14.47686f, 20.464722f},
                                                {14.703735f, 20.303322f}}};
inline constexpr Point kTemplateMean = {56.02616f, 71.90078f};

// Maps a photo point (x, y) to (a x - b y + tx, b x + a y + ty): rotation,
// uniform scale and translation, never a reflection.
struct Similarity {
  float a = 0;
  float b = 0;
  float tx = 0;
  float ty = 0;

  Point apply(Point p) const { return {a * p.x - b * p.y + tx, b * p.x + a * p.y + ty}; }
  // Root-mean-square distance, in template pixels, between the transformed
  // landmarks and the template.
  float rmse_to_template(const Landmarks& landmarks) const;
};

// The least-squares similarity onto the template, or "Face landmarks are
// degenerate" when the points (nearly) coincide.
Result<Similarity> similarity_to_template(const Landmarks& landmarks);

// One face in pixels of the full-resolution photo.
struct Detection {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  Landmarks landmarks{};
  float score = 0;
};

// The detector's input: planes blue, green, red of the photo shrunk to fit
// S x S (never enlarged), raw 0..255, in the top-left corner; zero elsewhere.
struct DetectorInput {
  std::vector<float> tensor;  // 3 * S * S
  uint32_t working_width = 0;
  uint32_t working_height = 0;
  float sx = 1;  // full-resolution pixels per working pixel
  float sy = 1;
};

// Fails only when the pixel buffer does not match the photo's size.
Result<DetectorInput> prepare_detector_input(const imaging::RgbImage& photo, uint32_t side);

// The same into `input`, reusing its tensor: a fresh 20 MB tensor per photo
// (at 1280) costs more in page faults than the resize itself.
Status prepare_detector_input(const imaging::RgbImage& photo, uint32_t side, DetectorInput& input);

// The twelve detector outputs in the order cls, obj, bbox, kps, each for the
// strides 8, 16, 32; flat row-major lists.
using DetectorOutputs = std::vector<std::vector<float>>;

// Every anchor that passes the score, size, position, landmark-layout and
// template-fit checks, in the order stride 8, 16, 32 and anchor number.
// Fails with "Local detector returned unexpected tensor dimensions" when a
// list has the wrong length for its grid.
Result<std::vector<Detection>> decode_detections(const DetectorOutputs& outputs, uint32_t side,
                                                 const DetectorInput& input);

// The same on the twelve lists where they lie (the network's own outputs),
// without copying them first.
using DetectorOutputViews = std::array<std::span<const float>, 12>;
Result<std::vector<Detection>> decode_detections(const DetectorOutputViews& outputs, uint32_t side,
                                                 const DetectorInput& input);

float intersection_over_union(const Detection& a, const Detection& b);

// Highest score first (stable, so ties keep decoding order); at most 5,000
// candidates; a candidate overlapping a kept one by IoU > 0.3 is dropped.
std::vector<Detection> suppress_overlaps(std::vector<Detection> detections);

// Total order of 32-bit floats (as IEEE 754 totalOrder): true when a > b.
bool total_greater(float a, float b);

}  // namespace kavro::recognition
