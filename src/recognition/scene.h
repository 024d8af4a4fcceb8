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
  imaging::RgbImage crop;        // the aligned 112 x 112 face as shown (shown_crop)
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

// The edges of the photo beyond which a crop pixel can sample.
enum Edge { kLeftEdge, kRightEdge, kTopEdge, kBottomEdge };

// The aligned crop of a face and how many of its pixels sampled outside the
// photo: in all, in the face's own region (the box of the template's five
// landmarks, eyes to mouth, widened by kFaceRegionMargin), and beyond each
// edge (a pixel beyond a corner counts for both).
struct AlignedCrop {
  imaging::RgbImage crop;
  uint32_t outside = 0;
  uint32_t face_outside = 0;
  std::array<uint32_t, 4> beyond{};  // by Edge
};

inline constexpr uint32_t kFaceRegionMargin = 0;
// Crop pixels of the face's region.
uint32_t face_region_pixels();

// What a crop shows where it samples outside the photo: black, or the
// photo's nearest edge pixel (the edge repeated outwards).
enum class OutsideFill { black, nearest_edge };

// Samples the photo through the inverse of `s` (bilinear, black or the
// nearest edge outside).
AlignedCrop align_face(const imaging::RgbImage& photo, const Similarity& s,
                       OutsideFill fill = OutsideFill::black);

// Whether the crop's square of sample points lies inside the photo (every
// sample reads only the photo's own pixels).
bool crop_inside(const Similarity& s, uint32_t width, uint32_t height);

// The alignment of `s` moved onto the photo: the same rotation, its square
// shifted inside a width x height photo by as little as it takes (so the face
// stays as near the centre as the photo allows), and shrunk around its centre
// first when the photo is too small for it. `s` itself when it is inside.
Similarity kept_inside(const Similarity& s, uint32_t width, uint32_t height);

// The face's picture as people see it (covers, review cards): cut from the
// photo alone, never black bars or edges repeated outwards. The aligned crop
// itself when it lies inside the photo; otherwise the crop of kept_inside.
// The recognizer keeps align_face's crop as its input.
imaging::RgbImage shown_crop(const imaging::RgbImage& photo, const Similarity& s);

// Share of the crop's 12,544 pixels that sampled outside the photo.
float out_of_image_fraction(uint32_t outside);

// Whether the crop shows the whole face. A face cut off by a side of the
// photo samples more than 12 % of its crop outside it; so does a face that
// fills the photo (a close-cropped portrait), whose template margins fall
// outside on every side while the face itself is inside. Past 12 % the face
// is whole when at most 5 % of its own region is outside and the crop
// reaches beyond two opposite edges of the photo (the face spans its width or
// its height): the outside part lies around the face, not on one side of it.
bool whole_face(const AlignedCrop& aligned);

// Fine detail against coarse structure of the crop's centre (blur measure).
float face_detail(const imaging::RgbImage& crop);

// Population variance of the luma of the 16 x 16 patch centred on column c,
// rows 44 to 59.
float eye_patch_variance(const imaging::RgbImage& crop, int c);

// The mean of the two eye patches' variances (columns 38 and 74).
float eye_variance(const imaging::RgbImage& crop);

// True when the crop is whole enough, sharp enough and shows the eyes; the
// first by its out-of-image fraction alone (at most 0.12), the second by
// whole_face.
bool passes_quality_gates(float out_fraction, float detail, float eye_variance);
bool passes_quality_gates(const AlignedCrop& aligned, float detail, float eye_variance);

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
// failed alignment or embedding: with the last such error. `measured`, when
// given, is called once every face is aligned and measured, before the first
// embedding: the photo is not read after it (the caller may free its pixels).
Result<EmbeddedScene> embed_detections(const imaging::RgbImage& photo,
                                       const std::vector<Detection>& detections, const Embedder& embed,
                                       const std::function<void()>& measured = {});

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
// The same into `values` (its storage reused): false where that gives nothing.
bool decode_embedding_into(std::span<const uint8_t> blob, std::vector<float>& values);

}  // namespace kavro::recognition
