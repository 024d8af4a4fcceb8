// FaceEngine: the face detector and the face recognizer prepared for running,
// and the detector size they were built for. Every user of face analysis
// builds its own engine and keeps it (building one prepares both networks);
// workers of one run may instead share one detector, each engine then holding
// only a recognizer of its own.
//
// Thread-safety: an engine never changes after it is built. OpenCV's forward
// pass is not reentrant, so each network runs under its own lock: one engine
// may be shared by several threads, which then take turns; workers that must
// run in parallel build one engine each, or engines sharing the detector,
// which then take turns on the detector's pass alone (the resize before it,
// the crops and the recognizer run in parallel).
#pragma once

#include <cstdint>
#include <functional>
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

  // An engine on this one's detector, with the embedded recognizer of its
  // own: its pixels and faces are the same as this engine's. The detector (22
  // MB at 640, most of it the pass's intermediate results) is kept once for
  // all the engines that share it, as long as any of them lives. Errors are
  // load_model's.
  Result<std::unique_ptr<FaceEngine>> sharing_detector() const;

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

  // The same for a photo the caller hands over: its pixels are freed as soon
  // as the faces' crops are taken, before the recognizer runs, and
  // `released` (when given) is called then, once, even when no face was
  // found; on a failure before that, the pixels go when the call returns.
  // The faces are the same as the other overload's.
  Result<SceneAnalysis> analyze_scene(imaging::RgbImage&& photo, float repeat_threshold,
                                      const std::function<void()>& released) const;
  // The same, handing the pixels' storage to `give_back` at that moment
  // instead of freeing it, for a caller that decodes the next photo into it.
  Result<SceneAnalysis> analyze_scene(imaging::RgbImage&& photo, float repeat_threshold,
                                      const std::function<void(std::vector<uint8_t>&&)>& give_back) const;

  // The same before any repeat is dropped (drop_repeats finishes it), with
  // the same errors; for a benchmark that tries other repeat thresholds.
  Result<EmbeddedScene> embed_scene(const imaging::RgbImage& photo) const;

  // The recognizer's raw output for one aligned 112 x 112 crop. Errors: "Face
  // recognition failed: {}", "Invalid face embedding: {}".
  Result<std::vector<float>> recognize(const imaging::RgbImage& crop) const;

 private:
  // The detector network and the lock its runs take, shared by the engines
  // made with sharing_detector.
  struct Detector {
    Network network;
    std::mutex lock;
  };

  FaceEngine(std::shared_ptr<Detector> detector, Network recognizer, uint32_t size)
      : detector_(std::move(detector)), recognizer_(std::move(recognizer)), detector_size_(size) {}

  // detect_region for a caller that already holds the detector's lock.
  Result<DetectorOutputs> run_detector(std::span<const float> tensor) const;
  // The same outputs as the network returns them: 32-bit floats, each
  // continuous; they stay valid until the detector's next run.
  Result<std::vector<cv::Mat>> run_network(std::span<const float> tensor) const;
  // embed_scene, calling `measured` once the photo is no longer read.
  Result<EmbeddedScene> embed(const imaging::RgbImage& photo, const std::function<void()>& measured) const;

  std::shared_ptr<Detector> detector_;
  mutable Network recognizer_;
  uint32_t detector_size_;
  mutable std::mutex recognizer_lock_;
  // The detector input of the last photo, kept for the next one: a fresh
  // tensor is 1,200 pages (at 640) to map and zero for every photo.
  mutable std::mutex spare_lock_;
  mutable DetectorInput spare_input_;
};

// The recognizer's input for a crop: planes blue, green, red, each byte v as
// (v - 127.5) / 127.5.
std::vector<float> recognizer_input(const imaging::RgbImage& crop);

}  // namespace kavro::recognition
