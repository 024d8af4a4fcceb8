// The second half of a photo's face analysis: each detection is warped onto
// the 112 x 112 template, measured (cut off by the photo's edge? blurred? eyes
// visible?), embedded by the recognizer when it passes, and repeated
// appearances of one identity near the frame's edges (a printed picture on
// the wall) are dropped as reprints. Also the embedding's storage format and
// the prominence measure that ranks the faces of one photo.
//
// Thread-safety: pure functions; the embedder callback is called on the
// caller's thread (embed_detections aligns and measures the faces on
// OpenCV's worker threads first).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "recognition/detection.h"
#include "recognition/thresholds.h"
#include "util/result.h"

namespace kavro::recognition {

inline constexpr uint32_t kCropSide = 112;
inline constexpr size_t kEmbeddingSize = 512;

// A box as fractions of the photo: x, y, width, height.
using Bounds = std::array<float, 4>;

struct IndexedFace {
  std::vector<float> embedding;  // 512 values of length 1
  imaging::RgbImage crop;        // the aligned 112 x 112 face
  Bounds bounds{};               // clipped to the photo
  float confidence = 0;
};

struct Subject {
  std::optional<size_t> face;  // position in SceneAnalysis::faces
  Bounds bounds{};             // each value clamped to [0, 1] on its own
  float confidence = 0;
  float face_pixels = 0;  // shorter side of the box, full-resolution pixels
  float detail = 0;       // 0 when the face could not be aligned
  bool reprint = false;
};

struct SceneAnalysis {
  std::vector<IndexedFace> faces;  // most prominent first
  std::vector<Subject> subjects;   // one per detection, highest score first
};

// The aligned crop of a face and how many of its pixels sampled outside the photo.
struct AlignedCrop {
  imaging::RgbImage crop;
  uint32_t outside = 0;
};

// Samples the photo through the inverse of `s` (bilinear, black outside).
AlignedCrop align_face(const imaging::RgbImage& photo, const Similarity& s);

// Share of the crop's 12,544 pixels that sampled outside the photo.
float out_of_image_fraction(uint32_t outside);

// Fine detail against coarse structure of the crop's centre (blur measure).
float face_detail(const imaging::RgbImage& crop);

// Population variance of the luma of the 16 x 16 patch centred on column c,
// rows 44 to 59.
float eye_patch_variance(const imaging::RgbImage& crop, int c);

// The mean of the two eye patches' variances (columns 38 and 74).
float eye_variance(const imaging::RgbImage& crop);

// True when the crop is whole enough, sharp enough and shows the eyes.
bool passes_quality_gates(float out_fraction, float detail, float eye_variance);

// The recognizer's raw output for one crop, or the run's error text.
using Embedder = std::function<Result<std::vector<float>>(const imaging::RgbImage& crop)>;

// Checks the raw output (512 finite values, not all zero) and scales it to
// length 1. Errors: "Local recognizer returned an unexpected embedding size",
// "Face recognizer produced an invalid embedding".
Result<std::vector<float>> unit_embedding(std::vector<float> raw);

// A photo's embedded faces before repeats are dropped: one subject per
// detection (none of them points at a face yet) and the embedded faces in
// detection order, each with the position of its subject.
struct EmbeddedScene {
  std::vector<IndexedFace> faces;
  std::vector<size_t> subject_of;  // parallel to faces
  std::vector<Subject> subjects;
};

// Alignment, gates and embedding of the detections (in their suppression
// order) of a photo. Fails only when no face was embedded and some face
// failed alignment or embedding: with the last such error.
Result<EmbeddedScene> embed_detections(const imaging::RgbImage& photo,
                                       const std::vector<Detection>& detections, const Embedder& embed);

// Drops the repeats (identity_repeat_survivors at `threshold`): the survivors
// become the faces, in survivor order, their subjects point at them, and the
// subjects of the dropped faces are marked as reprints.
SceneAnalysis drop_repeats(EmbeddedScene scene, float threshold = kRepeatThreshold);

// Both, as a photo's analysis does them.
Result<SceneAnalysis> analyze_detections(const imaging::RgbImage& photo,
                                         const std::vector<Detection>& detections, const Embedder& embed);

// Edge score of a box: 1 at the top or a side edge of the frame, 0 well inside.
float edge_score(const Bounds& b);

// Prominence of a face: larger, more central, lower and away from the edges
// weighs more.
float in_scene_score(const Bounds& b, float confidence);

// Positions of the faces that are not repeats of a more prominent face of the
// same identity (embeddings at least `threshold` alike), in survivor
// (prominence) order.
std::vector<size_t> identity_repeat_survivors(const std::vector<IndexedFace>& faces,
                                              float threshold = kRepeatThreshold);

// Four little-endian bytes per value.
std::vector<uint8_t> encode_embedding(std::span<const float> values);
// The values of a blob, or nothing when it is empty, not a multiple of 4
// bytes, or holds an infinite or NaN value.
std::optional<std::vector<float>> decode_embedding(std::span<const uint8_t> blob);

}  // namespace kavro::recognition
