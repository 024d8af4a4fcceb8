// FaceEngine: the face detector and the face recognizer prepared for running,
// and the detector size they were built for. Every user of face analysis
// builds its own engine and keeps it (building one prepares both networks).
//
// Thread-safety: an engine never changes after it is built. OpenCV's forward
// pass is not reentrant, so each network runs under its own lock: one engine
// may be shared by several threads, which then take turns; workers that must
// run in parallel build one engine each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "imaging/image.h"
#include "recognition/detection.h"
#include "recognition/network.h"
#include "recognition/scene.h"
#include "util/result.h"

namespace kavro::recognition {

// The twelve detector outputs, in the order the decoding expects.
extern const std::vector<std::string> kDetectorOutputs;

class FaceEngine {
 public:
  // An engine on the embedded networks. The detector size is 1280 only when
  // exactly 1280 is asked, 640 otherwise. Errors are load_model's, unchanged;
  // when the recognizer fails, the detector already built is released.
  static Result<std::unique_ptr<FaceEngine>> create(uint32_t detector_size);

  // The same on other network files (the tests' synthetic networks).
  static Result<std::unique_ptr<FaceEngine>> from_models(std::span<const uint8_t> detector,
                                                         std::span<const uint8_t> recognizer,
                                                         uint32_t detector_size);

  uint32_t detector_size() const { return detector_size_; }

  // Runs the detector once on a 1 x 3 x S x S tensor and returns its twelve
  // outputs as flat lists. Errors: "Face detection failed: {}", "Invalid face
  // detection output: {}".
  Result<DetectorOutputs> detect_region(std::span<const float> tensor) const;

  // The faces and subjects of one photo. Errors: the detector's (above),
  // "Local detector returned unexpected tensor dimensions", and, when no face
  // could be embedded, the last face's alignment or embedding error; "The
  // photo's pixel data does not match its size" for a malformed image.
  // Faces at least `repeat_threshold` alike to a more prominent one are
  // dropped as reprints when they lie near the frame's edge.
  Result<SceneAnalysis> analyze_scene(const imaging::RgbImage& photo,
                                      float repeat_threshold = kRepeatThreshold) const;

  // The same before any repeat is dropped (drop_repeats finishes it), with
  // the same errors; for a benchmark that tries other repeat thresholds.
  Result<EmbeddedScene> embed_scene(const imaging::RgbImage& photo) const;

  // The recognizer's raw output for one aligned 112 x 112 crop. Errors: "Face
  // recognition failed: {}", "Invalid face embedding: {}".
  Result<std::vector<float>> recognize(const imaging::RgbImage& crop) const;

 private:
  FaceEngine(Network detector, Network recognizer, uint32_t size)
      : detector_(std::move(detector)), recognizer_(std::move(recognizer)), detector_size_(size) {}

  // detect_region for a caller that already holds detector_lock_.
  Result<DetectorOutputs> run_detector(std::span<const float> tensor) const;
  // The same outputs as the network returns them: 32-bit floats, each
  // continuous; they stay valid until the detector's next run.
  Result<std::vector<cv::Mat>> run_network(std::span<const float> tensor) const;

  mutable Network detector_;
  mutable Network recognizer_;
  uint32_t detector_size_;
  mutable std::mutex detector_lock_;  // also guards scratch_
  mutable DetectorInput scratch_;     // the detector input; its tensor is freed after each run
  mutable std::mutex recognizer_lock_;
};

// The recognizer's input for a crop: planes blue, green, red, each byte v as
// (v - 127.5) / 127.5.
std::vector<float> recognizer_input(const imaging::RgbImage& crop);

}  // namespace kavro::recognition
