/*
 * Turns a photo into the detector's tensor and the detector's raw grids back into faces.
 * prepare_detector_input records the working size and the factors sx and sy; decode_detections
 * needs that same DetectorInput and side, because it maps anchors from working pixels to the photo
 * with them. An anchor passes score and size tests before the costlier landmark layout and
 * template fit, and suppress_overlaps then thins the survivors. No state is kept between calls.
 */
#include "recognition/detection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "recognition/resample.h"

namespace kavro::recognition {
namespace {

constexpr float kMinClass = 0.7f;
constexpr float kMinObjectness = 0.9f;
constexpr float kMinScore = 0.6f;
// Compared with box sizes after sx and sy are applied, so it counts photo pixels, not working
// pixels.
constexpr float kMinFacePixels = 32.0f;
constexpr float kMinAspect = 0.45f;
constexpr float kMaxAspect = 1.7f;
constexpr float kLandmarkMargin = 0.35f;
constexpr float kVerticalGap = 0.04f;
constexpr float kMinSpreadX = 0.18f;
constexpr float kMinSpreadY = 0.22f;
// In pixels of the 112 x 112 template, so the limit does not depend on how large the face is in
// the photo.
constexpr float kMaxTemplateError = 16.0f;
constexpr size_t kMaxCandidates = 5000;
constexpr float kOverlapLimit = 0.3f;
constexpr uint32_t kStrides[] = {8, 16, 32};

// The tests are negated comparisons so that a NaN is rejected as well; a 0 / 0 aspect fails this
// way.
bool layout_is_plausible(float X, float Y, float W, float H, const Landmarks& p) {
  float aspect = W / H;
  if (!(aspect >= kMinAspect && aspect <= kMaxAspect)) return false;
  float left = X - kLandmarkMargin * W, right = X + W + kLandmarkMargin * W;
  float top = Y - kLandmarkMargin * H, bottom = Y + H + kLandmarkMargin * H;
  float min_x = p[0].x, max_x = p[0].x, min_y = p[0].y, max_y = p[0].y;
  for (const auto& q : p) {
    if (!(q.x >= left && q.x <= right && q.y >= top && q.y <= bottom)) return false;
    min_x = std::min(min_x, q.x);
    max_x = std::max(max_x, q.x);
    min_y = std::min(min_y, q.y);
    max_y = std::max(max_y, q.y);
  }
  // y grows downward, so the mean eye height must lie above the nose by more than 4% of the box, 4
  // pixels for H = 100. The next line asks the same of nose and mouth, which rejects upside-down
  // faces.
  if (!((p[0].y + p[1].y) / 2 + kVerticalGap * H < p[2].y)) return false;
  if (!(p[2].y + kVerticalGap * H < (p[3].y + p[4].y) / 2)) return false;
  if (!(max_x - min_x >= kMinSpreadX * W)) return false;
  if (!(max_y - min_y >= kMinSpreadY * H)) return false;
  return true;
}

}  // namespace

bool total_greater(float a, float b) {
  // For negative values this flips all bits but the sign, so a larger magnitude gives a smaller
  // integer: -1.0f becomes 0xC07FFFFF and -2.0f becomes 0xBFFFFFFF, which compare correctly as
  // signed integers.
  auto key = [](float f) {
    auto i = std::bit_cast<int32_t>(f);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
  };
  return key(a) > key(b);
}

float Similarity::rmse_to_template(const Landmarks& landmarks) const {
  float sum = 0;
  for (size_t k = 0; k < 5; ++k) {
    Point q = apply(landmarks[k]);
    float dx = q.x - kTemplate[k].x, dy = q.y - kTemplate[k].y;
    sum += dx * dx + dy * dy;
  }
  return std::sqrt(sum / 5);
}

Result<Similarity> similarity_to_template(const Landmarks& landmarks) {
  Point g{0, 0};
  for (const auto& p : landmarks) {
    g.x += p.x;
    g.y += p.y;
  }
  g.x /= 5;
  g.y /= 5;
  // d is the landmarks' squared spread about their centroid; sa and sb are their dot and cross
  // products with the centred template. Landmarks at twice the template's size make d four times
  // and sa twice the template's own spread, so a = 0.5.
  float d = 0, sa = 0, sb = 0;
  for (size_t k = 0; k < 5; ++k) {
    float px = landmarks[k].x - g.x, py = landmarks[k].y - g.y;
    float u = kTemplateCentred[k].x, v = kTemplateCentred[k].y;
    d += px * px + py * py;
    sa += u * px + v * py;
    sb += v * px - u * py;
  }
  // Guards the divisions below; the negated form also catches a NaN.
  if (!(d >= 1e-6f)) return fail("Face landmarks are degenerate");
  Similarity s;
  s.a = sa / d;
  s.b = sb / d;
  // The translation is chosen so that the landmarks' centroid lands on the template's mean.
  s.tx = kTemplateMean.x - s.a * g.x + s.b * g.y;
  s.ty = kTemplateMean.y - s.b * g.x - s.a * g.y;
  return s;
}

Result<DetectorInput> prepare_detector_input(const imaging::RgbImage& photo, uint32_t side) {
  DetectorInput in;
  KAVRO_TRY(prepare_detector_input(photo, side, in));
  return in;
}

Status prepare_detector_input(const imaging::RgbImage& photo, uint32_t side, DetectorInput& in) {
  const uint32_t w = photo.width, h = photo.height;
  if (photo.pixels.size() != static_cast<size_t>(w) * h * 3) {
    return fail("The photo's pixel data does not match its size");
  }
  const size_t plane = static_cast<size_t>(side) * side;
  in.tensor.resize(3 * plane);
  // A reused input still holds the last photo's figures, so they are reset before the return for
  // an empty photo. With a working size of 0, no anchor centre passes decode_detections.
  in.working_width = in.working_height = 0;
  in.sx = in.sy = 1;
  if (w == 0 || h == 0) {
    std::fill(in.tensor.begin(), in.tensor.end(), 0.0f);
    return ok_status();
  }
  float scale = std::min(static_cast<float>(side) / static_cast<float>(std::max(w, h)), 1.0f);
  // The minimum of 1 keeps a thin photo from vanishing: 1281 x 1 at side 640 gives a height of
  // 0.4996, which rounds to 0.
  const uint32_t nw = std::max(static_cast<uint32_t>(std::round(static_cast<float>(w) * scale)), 1u);
  const uint32_t nh = std::max(static_cast<uint32_t>(std::round(static_cast<float>(h) * scale)), 1u);
  in.working_width = nw;
  in.working_height = nh;
  // Taken from the rounded sizes, so the axes can differ: 2000 x 1001 at 640 becomes 640 x 320,
  // with sx 6.25 and sy 3.128125.
  in.sx = static_cast<float>(w) / static_cast<float>(nw);
  in.sy = static_cast<float>(h) / static_cast<float>(nh);

  float* planes[3] = {in.tensor.data(), in.tensor.data() + plane, in.tensor.data() + 2 * plane};
  // Only the padding needs zeros; the picture overwrites the rest.
  for (float* p : planes) {
    for (uint32_t row = 0; row < nh; ++row) std::fill(p + row * side + nw, p + (row + 1) * side, 0.0f);
    std::fill(p + static_cast<size_t>(nh) * side, p + plane, 0.0f);
  }
  float *blue = planes[0], *green = planes[1], *red = planes[2];
  if (nw != w || nh != h) {
    shrink_lanczos3_to_planes(photo, nw, nh, blue, green, red, side);
    return ok_status();
  }
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* p = photo.pixels.data() + static_cast<size_t>(row) * w * 3;
    const size_t base = static_cast<size_t>(row) * side;
    for (uint32_t col = 0; col < w; ++col, p += 3) {
      red[base + col] = p[0];
      green[base + col] = p[1];
      blue[base + col] = p[2];
    }
  }
  return ok_status();
}

Result<std::vector<Detection>> decode_detections(const DetectorOutputs& outputs, uint32_t side,
                                                 const DetectorInput& input) {
  // The view array has twelve slots, so the count must be right before the loop indexes outputs.
  if (outputs.size() != 12) return fail("Local detector returned unexpected tensor dimensions");
  DetectorOutputViews views;
  for (size_t i = 0; i < views.size(); ++i) views[i] = outputs[i];
  return decode_detections(views, side, input);
}

Result<std::vector<Detection>> decode_detections(const DetectorOutputViews& outputs, uint32_t side,
                                                 const DetectorInput& input) {
  std::vector<Detection> found;
  const float nw = static_cast<float>(input.working_width);
  const float nh = static_cast<float>(input.working_height);
  const float sx = input.sx, sy = input.sy;
  for (size_t si = 0; si < 3; ++si) {
    const uint32_t stride = kStrides[si];
    // One anchor per cell: side 640 gives grids of 80, 40 and 20 cells a side, 8,400 anchors in
    // all.
    const size_t g = side / stride, n = g * g;
    const std::span<const float> cls = outputs[si];
    const std::span<const float> obj = outputs[3 + si];
    const std::span<const float> bbox = outputs[6 + si];
    const std::span<const float> kps = outputs[9 + si];
    if (cls.size() != n || obj.size() != n || bbox.size() != 4 * n || kps.size() != 10 * n) {
      return fail("Local detector returned unexpected tensor dimensions");
    }
    const float s = static_cast<float>(stride);
    for (size_t a = 0; a < n; ++a) {
      float c = std::clamp(cls[a], 0.0f, 1.0f);
      float o = std::clamp(obj[a], 0.0f, 1.0f);
      // Geometric mean of the two: 0.7 and 0.9 give about 0.79.
      float score = std::sqrt(c * o);
      if (!(c >= kMinClass && o >= kMinObjectness && score >= kMinScore && std::isfinite(score))) {
        continue;
      }
      // At stride 8 with g = 80, anchor 165 is column 5, row 2, and offsets of 0.5 put its centre
      // at (44, 20). Sizes are logarithms: 0 means 8 working pixels, or 50 photo pixels when sx is
      // 6.25.
      const float col = static_cast<float>(a % g), row = static_cast<float>(a / g);
      const float* box = &bbox[4 * a];
      float cx = (box[0] + col) * s, cy = (box[1] + row) * s;
      float bw = std::exp(box[2]) * s, bh = std::exp(box[3]) * s;
      if (!(std::isfinite(cx) && std::isfinite(cy) && std::isfinite(bw) && std::isfinite(bh))) continue;
      float W = bw * sx, H = bh * sy;
      if (W < kMinFacePixels || H < kMinFacePixels) continue;
      // The centre must lie on the picture, not in the zero padding.
      if (!(cx >= 0 && cx < nw && cy >= 0 && cy < nh)) continue;
      Landmarks lm;
      bool finite = true;
      const float* k = &kps[10 * a];
      for (size_t i = 0; i < 5; ++i) {
        lm[i] = {(k[2 * i] + col) * s * sx, (k[2 * i + 1] + row) * s * sy};
        finite = finite && std::isfinite(lm[i].x) && std::isfinite(lm[i].y);
      }
      if (!finite) continue;
      float X = (cx - bw / 2) * sx, Y = (cy - bh / 2) * sy;
      if (!layout_is_plausible(X, Y, W, H, lm)) continue;
      auto sim = similarity_to_template(lm);
      if (!sim.ok() || !(sim->rmse_to_template(lm) <= kMaxTemplateError)) continue;
      found.push_back({X, Y, W, H, lm, score});
    }
  }
  return found;
}

float intersection_over_union(const Detection& a, const Detection& b) {
  // Clamped at 0, since two negative extents would otherwise multiply into a positive overlap.
  float ow = std::max(std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x), 0.0f);
  float oh = std::max(std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y), 0.0f);
  float overlap = ow * oh;
  float uni = a.width * a.height + b.width * b.height - overlap;
  return overlap / std::max(uni, std::numeric_limits<float>::epsilon());
}

std::vector<Detection> suppress_overlaps(std::vector<Detection> detections) {
  // Sorting first makes the cut below drop the lowest scores. total_greater gives NaN a fixed
  // place too, which the sort needs for a consistent order.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& l, const Detection& r) { return total_greater(l.score, r.score); });
  if (detections.size() > kMaxCandidates) detections.resize(kMaxCandidates);
  std::vector<Detection> kept;
  for (const auto& d : detections) {
    // Only kept boxes are compared, so a dropped box cannot suppress another.
    bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const Detection& k) {
      return intersection_over_union(d, k) > kOverlapLimit;
    });
    if (!overlaps) kept.push_back(d);
  }
  return kept;
}

}  // namespace kavro::recognition
