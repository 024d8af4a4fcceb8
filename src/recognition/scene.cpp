#include "recognition/scene.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <opencv2/imgproc.hpp>

#include "recognition/resample.h"

namespace kavro::recognition {
namespace {

constexpr float kMaxOutOfImage = 0.12f;
// A face filling the photo: how much of its own region may lie outside.
constexpr float kMaxFaceOutside = 0.05f;
constexpr float kMinDetail = 0.18f;
constexpr float kMinEyeVariance = 90.0f;
constexpr int kLeftEyeColumn = 38;
constexpr int kRightEyeColumn = 74;
constexpr float kRepeatEdge = 0.42f;
constexpr float kRepeatEdgeMargin = 0.16f;
constexpr uint32_t kCropPixels = kCropSide * kCropSide;
// The centre face_detail compares: rows 24 to 103, columns 16 to 95.
constexpr int kDetailTop = 24;
constexpr int kDetailLeft = 16;
constexpr int kDetailSide = 80;

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

float luma(const uint8_t* p) {
  return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// std::floor to the same float, without the call into the maths library that
// the baseline instruction set (no rounding instruction) needs: floats from
// 2^23 up are whole and floor keeps them (and infinity, NaN and zeros of
// either sign) as they are; below, truncation is exact and one less
// corrects it on the negative side.
inline float floor_exact(float x) {
  if (!(std::abs(x) < 8388608.0f) || x == 0.0f) return x;
  const float t = static_cast<float>(static_cast<int32_t>(x));
  return t > x ? t - 1.0f : t;
}

}  // namespace

namespace {

// The edges beyond which the point (x0, y0) of a w x h photo lies, as bits
// of Edge; 0 inside.
inline unsigned edges_beyond(int64_t x0, int64_t y0, int64_t w, int64_t h) {
  return (x0 < 0 ? 1u << kLeftEdge : 0u) | (x0 >= w ? 1u << kRightEdge : 0u) | (y0 < 0 ? 1u << kTopEdge : 0u) |
         (y0 >= h ? 1u << kBottomEdge : 0u);
}

// One crop pixel (u, v) of align_face; returns the edges beyond which it
// sampled (0 inside the photo).
template <OutsideFill fill>
inline unsigned warp_pixel(const imaging::RgbImage& photo, const Similarity& s, float det, uint32_t u, uint32_t v,
                           uint8_t* dst) {
  const int64_t w = photo.width, h = photo.height;
  const uint8_t* src = photo.pixels.data();
  auto pixel = [&](int64_t x, int64_t y, int ch) -> float {
    if constexpr (fill == OutsideFill::nearest_edge) {
      x = std::clamp<int64_t>(x, 0, w - 1);
      y = std::clamp<int64_t>(y, 0, h - 1);
    } else if (x < 0 || y < 0 || x >= w || y >= h) {
      return 0.0f;
    }
    return src[(static_cast<size_t>(y) * w + x) * 3 + ch];
  };
  float du = static_cast<float>(u) - s.tx, dv = static_cast<float>(v) - s.ty;
  float x = (s.a * du + s.b * dv) / det;
  float y = (s.a * dv - s.b * du) / det;
  float fx0 = floor_exact(x), fy0 = floor_exact(y);
  float fx = x - fx0, fy = y - fy0;
  // Far-off points (or NaN from a broken transform) are simply outside.
  bool finite = std::isfinite(fx0) && std::isfinite(fy0) && std::abs(fx0) < 1e9f && std::abs(fy0) < 1e9f;
  int64_t x0 = finite ? static_cast<int64_t>(fx0) : -2;
  int64_t y0 = finite ? static_cast<int64_t>(fy0) : -2;
  if (!finite) fx = fy = 0;
  const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
    // All four neighbours inside: no edge checks.
    const uint8_t* p00 = src + (static_cast<size_t>(y0) * w + x0) * 3;
    const uint8_t* p01 = p00 + w * 3;
    for (int ch = 0; ch < 3; ++ch) {
      float value = w00 * p00[ch] + w10 * p00[3 + ch] + w01 * p01[ch] + w11 * p01[3 + ch];
      dst[ch] = round_to_byte(value);
    }
    return 0;
  }
  for (int ch = 0; ch < 3; ++ch) {
    float value = w00 * pixel(x0, y0, ch) + w10 * pixel(x0 + 1, y0, ch) + w01 * pixel(x0, y0 + 1, ch) +
                  w11 * pixel(x0 + 1, y0 + 1, ch);
    dst[ch] = round_to_byte(value);
  }
  return edges_beyond(x0, y0, w, h);
}

// Crop pixels (u .. u + 7, v) of align_face in AVX2 lanes, with warp_pixel's
// operations in its order (one multiply and one add each: AVX2 alone has no
// fused multiply-add), so the same bytes. Only when all eight read four
// neighbours inside the photo (none outside then), and the photo's offsets
// fit 32 bits; returns false otherwise, having written nothing.
// Byte c of each lane, as a float.
__attribute__((target("avx2"))) inline __m256 channel(__m256i g, int c) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(g, _mm_cvtsi32_si128(8 * c)), _mm256_set1_epi32(0xff)));
}

__attribute__((target("avx2"))) bool warp_eight(const imaging::RgbImage& photo, const Similarity& s, float det,
                                                uint32_t u, uint32_t v, uint8_t* dst) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 a = _mm256_set1_ps(s.a), b = _mm256_set1_ps(s.b), d = _mm256_set1_ps(det);
  const __m256 us = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(u)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 du = _mm256_sub_ps(us, _mm256_set1_ps(s.tx));
  const __m256 dv = _mm256_set1_ps(static_cast<float>(v) - s.ty);
  const __m256 x = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(a, du), _mm256_mul_ps(b, dv)), d);
  const __m256 y = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(a, dv), _mm256_mul_ps(b, du)), d);
  const __m256 fx0 = _mm256_floor_ps(x), fy0 = _mm256_floor_ps(y);
  // |f| < 1e9 holds for neither infinity nor NaN: warp_pixel's finite test.
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)), limit = _mm256_set1_ps(1e9f);
  const __m256 finite = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(fx0, magnitude), limit, _CMP_LT_OQ),
                                      _mm256_cmp_ps(_mm256_and_ps(fy0, magnitude), limit, _CMP_LT_OQ));
  if (_mm256_movemask_ps(finite) != 0xff) return false;
  const __m256i x0 = _mm256_cvttps_epi32(fx0), y0 = _mm256_cvttps_epi32(fy0);
  const int w = static_cast<int>(photo.width), h = static_cast<int>(photo.height);
  const __m256i minus_one = _mm256_set1_epi32(-1);
  // x0 >= 0, y0 >= 0, x0 + 1 < w, y0 + 1 < h.
  const __m256i inside = _mm256_and_si256(
      _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(y0, minus_one)),
      _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(w - 1), x0),
                       _mm256_cmpgt_epi32(_mm256_set1_epi32(h - 1), y0)));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(inside)) != 0xff) return false;
  // Four bytes from each neighbour's first: its three and one more, which
  // lies inside the photo unless the lower right neighbour is its last pixel.
  const __m256i top = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(w)), x0),
                                         _mm256_set1_epi32(3));
  const __m256i below = _mm256_add_epi32(top, _mm256_set1_epi32(3 * w));
  const __m256i last = _mm256_set1_epi32(static_cast<int>(photo.pixels.size()) - 7);
  if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(below, last))) != 0) return false;
  const int* base = reinterpret_cast<const int*>(photo.pixels.data());
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i g00 = _mm256_i32gather_epi32(base, top, 1), g10 = _mm256_i32gather_epi32(base, _mm256_add_epi32(top, three), 1);
  const __m256i g01 = _mm256_i32gather_epi32(base, below, 1), g11 = _mm256_i32gather_epi32(base, _mm256_add_epi32(below, three), 1);
  const __m256 fx = _mm256_sub_ps(x, fx0), fy = _mm256_sub_ps(y, fy0);
  const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
  const __m256 w00 = _mm256_mul_ps(gx, gy), w10 = _mm256_mul_ps(fx, gy), w01 = _mm256_mul_ps(gx, fy),
               w11 = _mm256_mul_ps(fx, fy);
  alignas(32) int32_t rounded[3][8];
  for (int c = 0; c < 3; ++c) {
    __m256 value = _mm256_add_ps(_mm256_mul_ps(w00, channel(g00, c)), _mm256_mul_ps(w10, channel(g10, c)));
    value = _mm256_add_ps(value, _mm256_mul_ps(w01, channel(g01, c)));
    value = _mm256_add_ps(value, _mm256_mul_ps(w11, channel(g11, c)));
    // round_to_byte in every lane.
    value = _mm256_min_ps(_mm256_max_ps(value, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256i whole = _mm256_cvttps_epi32(value);
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(value, _mm256_cvtepi32_ps(whole)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    _mm256_store_si256(reinterpret_cast<__m256i*>(rounded[c]),
                       _mm256_sub_epi32(whole, _mm256_castps_si256(up)));  // a true lane is -1
  }
  for (int i = 0; i < 8; ++i) {
    for (int c = 0; c < 3; ++c) dst[i * 3 + c] = static_cast<uint8_t>(rounded[c][i]);
  }
  return true;
}

bool warp_in_lanes() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

static_assert(kCropSide % 8 == 0, "crop rows go in eights");

namespace {

inline bool in_face_region(uint32_t u, uint32_t v) {
  // The template landmarks span columns 38.3 to 73.5 and rows 51.5 to 92.4.
  constexpr uint32_t left = 38 - kFaceRegionMargin, right = 74 + kFaceRegionMargin;
  constexpr uint32_t top = 51 - kFaceRegionMargin, bottom = 93 + kFaceRegionMargin;
  return u >= left && u <= right && v >= top && v <= bottom;
}

template <OutsideFill fill>
AlignedCrop warp(const imaging::RgbImage& photo, const Similarity& s) {
  AlignedCrop out;
  out.crop.width = out.crop.height = kCropSide;
  out.crop.pixels.assign(kCropPixels * 3, 0);
  const float det = s.a * s.a + s.b * s.b;
  // Lanes take 32-bit offsets into the photo.
  const bool lanes = warp_in_lanes() && photo.pixels.size() < (size_t{1} << 31) - 64 &&
                     photo.pixels.size() == static_cast<size_t>(photo.width) * photo.height * 3;
  uint8_t* dst = out.crop.pixels.data();
  for (uint32_t v = 0; v < kCropSide; ++v) {
    for (uint32_t u = 0; u < kCropSide; u += 8, dst += 24) {
      if (lanes && warp_eight(photo, s, det, u, v, dst)) continue;
      for (uint32_t i = 0; i < 8; ++i) {
        const unsigned edges = warp_pixel<fill>(photo, s, det, u + i, v, dst + 3 * i);
        if (!edges) continue;
        ++out.outside;
        out.face_outside += in_face_region(u + i, v);
        for (int e = 0; e < 4; ++e) out.beyond[e] += (edges >> e) & 1u;
      }
    }
  }
  return out;
}

}  // namespace

uint32_t face_region_pixels() {
  uint32_t n = 0;
  for (uint32_t v = 0; v < kCropSide; ++v)
    for (uint32_t u = 0; u < kCropSide; ++u) n += in_face_region(u, v);
  return n;
}

AlignedCrop align_face(const imaging::RgbImage& photo, const Similarity& s, OutsideFill fill) {
  return fill == OutsideFill::black ? warp<OutsideFill::black>(photo, s) : warp<OutsideFill::nearest_edge>(photo, s);
}

namespace {

// The photo point that crop pixel (u, v) samples, as warp_pixel computes it.
inline Point sample_point(const Similarity& s, float det, float u, float v) {
  const float du = u - s.tx, dv = v - s.ty;
  return {(s.a * du + s.b * dv) / det, (s.a * dv - s.b * du) / det};
}

// How far inside the photo's last pixel centres a moved crop keeps its
// samples, so that rounding cannot carry one outside.
constexpr double kInsideMargin = 0.01;

}  // namespace

bool crop_inside(const Similarity& s, uint32_t width, uint32_t height) {
  const float det = s.a * s.a + s.b * s.b;
  const float right = static_cast<float>(width) - 1, bottom = static_cast<float>(height) - 1;
  constexpr float last = kCropSide - 1;
  // The square's samples lie within its four corners' hull.
  for (float v : {0.0f, last}) {
    for (float u : {0.0f, last}) {
      const Point p = sample_point(s, det, u, v);
      if (!(p.x >= 0 && p.x <= right && p.y >= 0 && p.y <= bottom)) return false;
    }
  }
  return true;
}

Similarity kept_inside(const Similarity& s, uint32_t width, uint32_t height) {
  if (crop_inside(s, width, height)) return s;
  const double a = s.a, b = s.b, det = a * a + b * b;
  // A photo of two pixels or less across has no room to move a crop in.
  if (!(det > 0) || width < 3 || height < 3) return s;
  constexpr double mid = (kCropSide - 1) / 2.0;
  const double du = mid - s.tx, dv = mid - s.ty;
  const double cx = (a * du + b * dv) / det, cy = (a * dv - b * du) / det;
  // Half the side of the square's bounding box in the photo, on both axes
  // (the square is turned by the face's tilt).
  const double half = mid * (std::abs(a) + std::abs(b)) / det;
  const double room_x = (width - 1) / 2.0 - kInsideMargin, room_y = (height - 1) / 2.0 - kInsideMargin;
  const double shrink = std::min({1.0, room_x / half, room_y / half});
  if (!std::isfinite(shrink) || !(shrink > 0)) return s;
  const double kept = half * shrink;
  const double x = std::clamp(cx, kept + kInsideMargin, width - 1 - kInsideMargin - kept);
  const double y = std::clamp(cy, kept + kInsideMargin, height - 1 - kInsideMargin - kept);
  // A smaller square is a larger scale; the centre (x, y) maps to the crop's.
  const double a2 = a / shrink, b2 = b / shrink;
  Similarity moved;
  moved.a = static_cast<float>(a2);
  moved.b = static_cast<float>(b2);
  moved.tx = static_cast<float>(mid - (a2 * x - b2 * y));
  moved.ty = static_cast<float>(mid - (b2 * x + a2 * y));
  return moved;
}

imaging::RgbImage shown_crop(const imaging::RgbImage& photo, const Similarity& s) {
  if (crop_inside(s, photo.width, photo.height)) return align_face(photo, s).crop;
  // The edge fill only ever meets a rounding's sliver beyond the last pixel.
  return align_face(photo, kept_inside(s, photo.width, photo.height), OutsideFill::nearest_edge).crop;
}

float out_of_image_fraction(uint32_t outside) {
  return static_cast<float>(outside) / static_cast<float>(kCropPixels);
}

float face_detail(const imaging::RgbImage& crop) {
  // The four images are the same size every time: kept per thread, so that
  // the allocator neither hands back nor faults in their pages face after face.
  thread_local cv::Mat l(kCropSide, kCropSide, CV_32F), l1, l2, l3;
  for (uint32_t i = 0; i < kCropPixels; ++i) l.ptr<float>()[i] = luma(&crop.pixels[i * 3]);
  cv::GaussianBlur(l, l1, cv::Size(0, 0), 0.8);
  // Only the centre of the two coarser blurs is compared. Blurring that part
  // of l1 alone reads its neighbours as the whole image's blur does (a part
  // of a larger image is extended by the image around it, and mirrored only
  // at the image's own edges), so each sample is the same float.
  const cv::Rect centre(kDetailLeft, kDetailTop, kDetailSide, kDetailSide);
  cv::GaussianBlur(l1(centre), l2, cv::Size(0, 0), 1.6);
  cv::GaussianBlur(l1(centre), l3, cv::Size(0, 0), 4.0);
  float a = 0, b = 0;
  for (int row = 0; row < kDetailSide; ++row) {
    for (int col = 0; col < kDetailSide; ++col) {
      float v1 = l1.at<float>(kDetailTop + row, kDetailLeft + col);
      a += std::abs(v1 - l2.at<float>(row, col));
      b += std::abs(v1 - l3.at<float>(row, col));
    }
  }
  a /= 6400.0f;
  b /= 6400.0f;
  return a / (b + 1.0f);
}

float eye_patch_variance(const imaging::RgbImage& crop, int c) {
  float sum = 0, sum_sq = 0;
  for (int row = 44; row <= 59; ++row) {
    for (int col = c - 8; col <= c + 7; ++col) {
      float l = luma(&crop.pixels[(static_cast<size_t>(row) * kCropSide + col) * 3]);
      sum += l;
      sum_sq += l * l;
    }
  }
  float mean = sum / 256.0f;
  return sum_sq / 256.0f - mean * mean;
}

float eye_variance(const imaging::RgbImage& crop) {
  return (eye_patch_variance(crop, kLeftEyeColumn) + eye_patch_variance(crop, kRightEyeColumn)) / 2;
}

bool passes_quality_gates(float out_fraction, float detail, float eye_variance) {
  return out_fraction <= kMaxOutOfImage && detail >= kMinDetail && eye_variance >= kMinEyeVariance;
}

bool whole_face(const AlignedCrop& aligned) {
  if (out_of_image_fraction(aligned.outside) <= kMaxOutOfImage) return true;
  static const float region = static_cast<float>(face_region_pixels());
  if (static_cast<float>(aligned.face_outside) / region > kMaxFaceOutside) return false;
  const auto& b = aligned.beyond;
  return (b[kLeftEdge] > 0 && b[kRightEdge] > 0) || (b[kTopEdge] > 0 && b[kBottomEdge] > 0);
}

bool passes_quality_gates(const AlignedCrop& aligned, float detail, float eye_variance) {
  return whole_face(aligned) && detail >= kMinDetail && eye_variance >= kMinEyeVariance;
}

Result<std::vector<float>> unit_embedding(std::vector<float> raw) {
  if (raw.size() != kEmbeddingSize) return fail("Local recognizer returned an unexpected embedding size");
  float sum = 0;
  for (float v : raw) sum += v * v;
  float norm = std::sqrt(sum);
  if (!(norm >= 1e-6f) || !std::isfinite(norm)) return fail("Face recognizer produced an invalid embedding");
  for (float& v : raw) v /= norm;
  return raw;
}

float edge_score(const Bounds& b) {
  const float x = b[0], y = b[1], width = b[2], height = b[3];
  float cy = y + height / 2;
  float top = std::max(1 - clamp01(y / 0.14f), 1 - clamp01(cy / 0.24f));
  float left = std::min(std::max(0.06f - x, 0.0f) / 0.06f, 1.0f);
  float right = std::min(std::max(0.06f - std::max(1 - x - width, 0.0f), 0.0f) / 0.06f, 1.0f);
  return clamp01(0.8f * top + 0.2f * std::max(left, right));
}

float in_scene_score(const Bounds& b, float confidence) {
  const float x = b[0], y = b[1], width = b[2], height = b[3];
  float cy = y + height / 2;
  float s = std::pow(std::max(width * height, 1e-6f), 0.35f);
  float dx = x + width / 2 - 0.5f, dy = cy - 0.5f;
  float centrality = clamp01(1 - std::sqrt(dx * dx + dy * dy) / 1.4142135f);
  s = s * (0.2f + 0.8f * centrality);
  s = std::clamp(cy + 0.35f, 0.4f, 1.15f) * s;
  s = s * (1 - 0.65f * edge_score(b));
  return (0.75f + 0.25f * clamp01(confidence)) * s;
}

std::vector<size_t> identity_repeat_survivors(const std::vector<IndexedFace>& faces, float threshold) {
  std::vector<size_t> order(faces.size());
  std::vector<float> prominence(faces.size()), edge(faces.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    order[i] = i;
    prominence[i] = in_scene_score(faces[i].bounds, faces[i].confidence);
    edge[i] = edge_score(faces[i].bounds);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t l, size_t r) {
    if (total_greater(prominence[l], prominence[r])) return true;
    if (total_greater(prominence[r], prominence[l])) return false;
    return total_greater(faces[l].confidence, faces[r].confidence);
  });
  std::vector<size_t> survivors;
  for (size_t i : order) {
    const auto& e = faces[i].embedding;
    bool repeat = std::any_of(survivors.begin(), survivors.end(), [&](size_t k) {
      const auto& other = faces[k].embedding;
      return !e.empty() && e.size() == other.size() && dot(e, other) >= threshold &&
             edge[i] >= kRepeatEdge && edge[i] - edge[k] >= kRepeatEdgeMargin;
    });
    if (!repeat) survivors.push_back(i);
  }
  return survivors;
}

namespace {

// A detection's crop and the measures its gates take; no crop when its
// alignment is degenerate.
struct Measured {
  bool aligned = false;
  AlignedCrop crop;
  float detail = 0;
  float eyes = 0;
  // The picture stored for the face when it differs from the crop (shown_crop).
  std::optional<imaging::RgbImage> shown;
};

Measured measure(const imaging::RgbImage& photo, const Detection& d) {
  Measured m;
  auto sim = similarity_to_template(d.landmarks);
  if (!sim.ok() || sim->a * sim->a + sim->b * sim->b < 1e-6f) return m;
  m.aligned = true;
  m.crop = align_face(photo, *sim);
  // A face that fills the photo: the recognizer's crop shows the photo's edges
  // repeated outwards instead of black, closer to the faces it knows. A
  // crop within 12 % keeps its black (the faces found so far stay as they
  // were); the counts are the same either way.
  if (out_of_image_fraction(m.crop.outside) > kMaxOutOfImage && whole_face(m.crop)) {
    m.crop = align_face(photo, *sim, OutsideFill::nearest_edge);
  }
  m.detail = face_detail(m.crop.crop);
  m.eyes = eye_variance(m.crop.crop);
  // What people see of a face that reaches past the photo is cut from the
  // photo alone; the photo is not read after the measures.
  if (passes_quality_gates(m.crop, m.detail, m.eyes) && !crop_inside(*sim, photo.width, photo.height)) {
    m.shown = shown_crop(photo, *sim);
  }
  return m;
}

}  // namespace

Result<EmbeddedScene> embed_detections(const imaging::RgbImage& photo,
                                       const std::vector<Detection>& detections, const Embedder& embed,
                                       const std::function<void()>& measured_all) {
  EmbeddedScene scene;
  std::optional<std::string> remembered;
  const float w = static_cast<float>(photo.width), h = static_cast<float>(photo.height);

  // Each face's alignment and measures depend on nothing but the photo and
  // its detection: they run on OpenCV's worker threads (idle between the two
  // networks' runs), one face each; the embedding below keeps its order.
  std::vector<Measured> measured(detections.size());
  const int count = static_cast<int>(detections.size());
  if (count == 1) {
    measured[0] = measure(photo, detections[0]);
  } else if (count > 1) {
    cv::parallel_for_(
        cv::Range(0, count),
        [&](const cv::Range& r) {
          for (int i = r.start; i < r.end; ++i) measured[i] = measure(photo, detections[i]);
        },
        count);
  }
  if (measured_all) measured_all();

  for (size_t i = 0; i < detections.size(); ++i) {
    const Detection& d = detections[i];
    Measured& m = measured[i];
    Subject subject;
    subject.bounds = {clamp01(d.x / w), clamp01(d.y / h), clamp01(d.width / w), clamp01(d.height / h)};
    subject.confidence = d.score;
    subject.face_pixels = std::min(d.width, d.height);

    if (!m.aligned) {
      remembered = "Face alignment is degenerate";
      scene.subjects.push_back(subject);
      continue;
    }
    AlignedCrop& aligned = m.crop;
    subject.detail = m.detail;
    scene.subjects.push_back(subject);
    const size_t subject_index = scene.subjects.size() - 1;

    if (!passes_quality_gates(aligned, subject.detail, m.eyes)) {
      continue;
    }

    auto raw = embed(aligned.crop);
    if (!raw.ok()) {
      remembered = raw.error();
      continue;
    }
    auto unit = unit_embedding(std::move(raw).value());
    if (!unit.ok()) {
      remembered = unit.error();
      continue;
    }
    IndexedFace face;
    face.embedding = std::move(unit).value();
    face.crop = m.shown ? std::move(*m.shown) : std::move(aligned.crop);
    float left = clamp01(d.x / w), top = clamp01(d.y / h);
    float right = std::clamp((d.x + d.width) / w, left, 1.0f);
    float bottom = std::clamp((d.y + d.height) / h, top, 1.0f);
    face.bounds = {left, top, right - left, bottom - top};
    face.confidence = d.score;
    scene.faces.push_back(std::move(face));
    scene.subject_of.push_back(subject_index);
  }

  if (scene.faces.empty() && remembered) return fail(*remembered);
  return scene;
}

SceneAnalysis drop_repeats(EmbeddedScene embedded, float threshold) {
  SceneAnalysis scene;
  scene.subjects = std::move(embedded.subjects);
  std::vector<size_t> survivors = identity_repeat_survivors(embedded.faces, threshold);
  std::vector<bool> survived(embedded.faces.size(), false);
  for (size_t k = 0; k < survivors.size(); ++k) {
    size_t i = survivors[k];
    survived[i] = true;
    scene.subjects[embedded.subject_of[i]].face = k;
  }
  for (size_t i = 0; i < embedded.faces.size(); ++i) {
    if (!survived[i]) scene.subjects[embedded.subject_of[i]].reprint = true;
  }
  for (size_t i : survivors) scene.faces.push_back(std::move(embedded.faces[i]));
  return scene;
}

Result<SceneAnalysis> analyze_detections(const imaging::RgbImage& photo,
                                         const std::vector<Detection>& detections, const Embedder& embed) {
  KAVRO_ASSIGN_OR_RETURN(EmbeddedScene embedded, embed_detections(photo, detections, embed));
  return drop_repeats(std::move(embedded));
}

std::vector<uint8_t> encode_embedding(std::span<const float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(bits >> (8 * k));
  }
  return out;
}

std::optional<std::vector<float>> decode_embedding(std::span<const uint8_t> blob) {
  std::vector<float> values;
  if (!decode_embedding_into(blob, values)) return std::nullopt;
  return values;
}

bool decode_embedding_into(std::span<const uint8_t> blob, std::vector<float>& values) {
  if (blob.empty() || blob.size() % 4 != 0) return false;
  values.resize(blob.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(blob[i * 4 + k]) << (8 * k);
    float v = std::bit_cast<float>(bits);
    if (!std::isfinite(v)) return false;
    values[i] = v;
  }
  return true;
}

}  // namespace kavro::recognition
