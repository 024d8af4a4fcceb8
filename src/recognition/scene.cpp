#include "recognition/scene.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

namespace kavro::recognition {
namespace {

constexpr float kMaxOutOfImage = 0.12f;
constexpr float kMinDetail = 0.18f;
constexpr float kMinEyeVariance = 90.0f;
constexpr int kLeftEyeColumn = 38;
constexpr int kRightEyeColumn = 74;
constexpr float kRepeatSimilarity = 0.46f;
constexpr float kRepeatEdge = 0.42f;
constexpr float kRepeatEdgeMargin = 0.16f;
constexpr uint32_t kCropPixels = kCropSide * kCropSide;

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

}  // namespace

AlignedCrop align_face(const imaging::RgbImage& photo, const Similarity& s) {
  AlignedCrop out;
  out.crop.width = out.crop.height = kCropSide;
  out.crop.pixels.assign(kCropPixels * 3, 0);
  const float det = s.a * s.a + s.b * s.b;
  const int64_t w = photo.width, h = photo.height;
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
      // Far-off points (or NaN from a broken transform) are simply outside.
      bool finite = std::isfinite(fx0) && std::isfinite(fy0) && std::abs(fx0) < 1e9f && std::abs(fy0) < 1e9f;
      int64_t x0 = finite ? static_cast<int64_t>(fx0) : -2;
      int64_t y0 = finite ? static_cast<int64_t>(fy0) : -2;
      if (!finite) fx = fy = 0;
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

float out_of_image_fraction(uint32_t outside) {
  return static_cast<float>(outside) / static_cast<float>(kCropPixels);
}

float face_detail(const imaging::RgbImage& crop) {
  cv::Mat l(kCropSide, kCropSide, CV_32F);
  for (uint32_t i = 0; i < kCropPixels; ++i) l.ptr<float>()[i] = luma(&crop.pixels[i * 3]);
  cv::Mat l1, l2, l3;
  cv::GaussianBlur(l, l1, cv::Size(0, 0), 0.8);
  cv::GaussianBlur(l1, l2, cv::Size(0, 0), 1.6);
  cv::GaussianBlur(l1, l3, cv::Size(0, 0), 4.0);
  float a = 0, b = 0;
  for (int row = 24; row <= 103; ++row) {
    for (int col = 16; col <= 95; ++col) {
      float v1 = l1.at<float>(row, col);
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

std::vector<size_t> identity_repeat_survivors(const std::vector<IndexedFace>& faces) {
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
      return !e.empty() && e.size() == other.size() && dot(e, other) >= kRepeatSimilarity &&
             edge[i] >= kRepeatEdge && edge[i] - edge[k] >= kRepeatEdgeMargin;
    });
    if (!repeat) survivors.push_back(i);
  }
  return survivors;
}

Result<SceneAnalysis> analyze_detections(const imaging::RgbImage& photo,
                                         const std::vector<Detection>& detections, const Embedder& embed) {
  SceneAnalysis scene;
  std::vector<IndexedFace> embedded;
  std::vector<size_t> subject_of;  // per embedded face
  std::optional<std::string> remembered;
  const float w = static_cast<float>(photo.width), h = static_cast<float>(photo.height);

  for (const auto& d : detections) {
    Subject subject;
    subject.bounds = {clamp01(d.x / w), clamp01(d.y / h), clamp01(d.width / w), clamp01(d.height / h)};
    subject.confidence = d.score;
    subject.face_pixels = std::min(d.width, d.height);

    auto sim = similarity_to_template(d.landmarks);
    if (!sim.ok() || sim->a * sim->a + sim->b * sim->b < 1e-6f) {
      remembered = "Face alignment is degenerate";
      scene.subjects.push_back(subject);
      continue;
    }
    AlignedCrop aligned = align_face(photo, *sim);
    subject.detail = face_detail(aligned.crop);
    scene.subjects.push_back(subject);
    const size_t subject_index = scene.subjects.size() - 1;

    if (!passes_quality_gates(out_of_image_fraction(aligned.outside), subject.detail,
                              eye_variance(aligned.crop))) {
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
    face.crop = std::move(aligned.crop);
    float left = clamp01(d.x / w), top = clamp01(d.y / h);
    float right = std::clamp((d.x + d.width) / w, left, 1.0f);
    float bottom = std::clamp((d.y + d.height) / h, top, 1.0f);
    face.bounds = {left, top, right - left, bottom - top};
    face.confidence = d.score;
    embedded.push_back(std::move(face));
    subject_of.push_back(subject_index);
  }

  if (embedded.empty() && remembered) return fail(*remembered);

  std::vector<size_t> survivors = identity_repeat_survivors(embedded);
  std::vector<bool> survived(embedded.size(), false);
  for (size_t k = 0; k < survivors.size(); ++k) {
    size_t i = survivors[k];
    survived[i] = true;
    scene.subjects[subject_of[i]].face = k;
  }
  for (size_t i = 0; i < embedded.size(); ++i) {
    if (!survived[i]) scene.subjects[subject_of[i]].reprint = true;
  }
  for (size_t i : survivors) scene.faces.push_back(std::move(embedded[i]));
  return scene;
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
  if (blob.empty() || blob.size() % 4 != 0) return std::nullopt;
  std::vector<float> values(blob.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(blob[i * 4 + k]) << (8 * k);
    float v = std::bit_cast<float>(bits);
    if (!std::isfinite(v)) return std::nullopt;
    values[i] = v;
  }
  return values;
}

}  // namespace kavro::recognition
