/*
 * Runs the two networks behind face analysis and guards them for use from several threads. A photo
 * is shrunk into a reusable tensor, passed through the detector, decoded and thinned by
 * suppress_overlaps; the remaining faces go to embed_detections, which gets recognize as its
 * callback, and drop_repeats makes the final result. Engines made by sharing_detector hold the
 * same detector and therefore the same detector lock, while each has its own recognizer and spare
 * tensor. Exceptions thrown by a network run are turned into failed results.
 */
#include "recognition/engine.h"

#include <array>

#include "recognition/models.h"
#include "util/text.h"

namespace kavro::recognition {

// The order is a contract: decode_detections finds each kind at offsets 0, 3, 6 and 9 plus the
// stride's index, and run_network uses the position to name a bad output.
const std::vector<std::string> kDetectorOutputs = {"cls_8",   "cls_16", "cls_32", "obj_8",
                                                   "obj_16",  "obj_32", "bbox_8", "bbox_16",
                                                   "bbox_32", "kps_8",  "kps_16", "kps_32"};

Result<std::unique_ptr<FaceEngine>> FaceEngine::create(uint32_t detector_size) {
  return from_models(embedded_detector(), embedded_recognizer(), detector_size);
}

Result<std::unique_ptr<FaceEngine>> FaceEngine::from_models(std::span<const uint8_t> detector,
                                                            std::span<const uint8_t> recognizer,
                                                            uint32_t detector_size) {
  // The normalized size, not the requested one, goes to both the network and the engine, so tensor
  // length and decoding grids agree with the loaded model.
  const uint32_t size = normalized_detector_size(detector_size);
  KAVRO_ASSIGN_OR_RETURN(Network det, load_model(detector, size, kDetectorOutputs));
  KAVRO_ASSIGN_OR_RETURN(Network rec, load_model(recognizer, kCropSide));
  auto shared = std::make_shared<Detector>();
  shared->network = std::move(det);
  return std::unique_ptr<FaceEngine>(new FaceEngine(std::move(shared), std::move(rec), size));
}

// The new engine must take over detector_size_ along with the detector, because the shared network
// was loaded for that size.
Result<std::unique_ptr<FaceEngine>> FaceEngine::sharing_detector() const {
  KAVRO_ASSIGN_OR_RETURN(Network rec, load_model(embedded_recognizer(), kCropSide));
  return std::unique_ptr<FaceEngine>(new FaceEngine(detector_, std::move(rec), detector_size_));
}

// Returns copies, so the lists stay valid after the lock is released and the network runs again.
Result<DetectorOutputs> FaceEngine::detect_region(std::span<const float> tensor) const {
  std::lock_guard lock(detector_->lock);
  return run_detector(tensor);
}

// Takes no lock itself: the caller must hold detector_->lock during the call and for as long as it
// reads the returned matrices.
Result<std::vector<cv::Mat>> FaceEngine::run_network(std::span<const float> tensor) const {
  // At size 640 this is 1,228,800 floats. The 3ull makes the product 64-bit.
  if (tensor.size() != 3ull * detector_size_ * detector_size_) {
    return fail(util::text::with_detail("Face detection failed: {}", "the input tensor has the wrong size"));
  }
  std::vector<cv::Mat> outs;
  try {
    outs = detector_->network.run(tensor);
  } catch (const std::exception& e) {
    return fail(util::text::with_detail("Face detection failed: {}", engine_text(e)));
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    cv::Mat& m = outs[i];
    if (m.depth() != CV_32F) {
      return fail(util::text::with_detail("Invalid face detection output: {}",
                                    "output " + kDetectorOutputs[i] + " does not hold 32-bit floats"));
    }
    // values() reads a matrix as one flat run, so rows with gaps between them are first packed by
    // a clone.
    if (!m.isContinuous()) m = m.clone();
  }
  return outs;
}

namespace {

// Borrows the matrix's memory, so the span must not outlive it. The matrix must be continuous and
// hold floats, which run_network ensures. total() counts elements, hence the factor for channels.
std::span<const float> values(const cv::Mat& m) {
  return {m.ptr<float>(), m.total() * m.channels()};
}

}  // namespace

Result<DetectorOutputs> FaceEngine::run_detector(std::span<const float> tensor) const {
  KAVRO_ASSIGN_OR_RETURN(std::vector<cv::Mat> outs, run_network(tensor));
  DetectorOutputs lists;
  lists.reserve(outs.size());
  for (const cv::Mat& m : outs) {
    auto v = values(m);
    lists.emplace_back(v.begin(), v.end());
  }
  return lists;
}

// Reorders interleaved RGB into blue, green and red planes and maps bytes to -1..1: 0 becomes -1,
// 255 becomes 1. The crop must hold kCropSide x kCropSide pixels, as the loop goes by that size
// and not by the crop's own.
std::vector<float> recognizer_input(const imaging::RgbImage& crop) {
  // The 256 values a byte can become, computed as a sample would be: a table
  // instead of a division per sample, to the same floats.
  static const auto scaled = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = (static_cast<float>(v) - 127.5f) / 127.5f;
    return t;
  }();
  const size_t plane = static_cast<size_t>(kCropSide) * kCropSide;
  std::vector<float> input(3 * plane);
  for (size_t i = 0; i < plane; ++i) {
    const uint8_t* p = &crop.pixels[i * 3];
    input[i] = scaled[p[2]];
    input[plane + i] = scaled[p[1]];
    input[2 * plane + i] = scaled[p[0]];
  }
  return input;
}

Result<std::vector<float>> FaceEngine::recognize(const imaging::RgbImage& crop) const {
  std::vector<float> input = recognizer_input(crop);
  std::vector<cv::Mat> outs;
  try {
    std::lock_guard lock(recognizer_lock_);
    outs = recognizer_.run(input);
  } catch (const std::exception& e) {
    return fail(util::text::with_detail("Face recognition failed: {}", engine_text(e)));
  }
  if (outs.empty()) return fail("Local recognizer returned an unexpected embedding size");
  const cv::Mat& m = outs.front();
  if (m.depth() != CV_32F) {
    return fail(util::text::with_detail("Invalid face embedding: {}", "the output does not hold 32-bit floats"));
  }
  cv::Mat flat = m.isContinuous() ? m : m.clone();
  const float* p = flat.ptr<float>();
  return std::vector<float>(p, p + flat.total() * flat.channels());
}

Result<SceneAnalysis> FaceEngine::analyze_scene(const imaging::RgbImage& photo,
                                               float repeat_threshold) const {
  KAVRO_ASSIGN_OR_RETURN(EmbeddedScene embedded, embed_scene(photo));
  return drop_repeats(std::move(embedded), repeat_threshold);
}

Result<SceneAnalysis> FaceEngine::analyze_scene(imaging::RgbImage&& photo, float repeat_threshold,
                                               const std::function<void()>& released) const {
  // The lambda takes a pixel vector, which selects the overload below rather than this one again.
  return analyze_scene(std::move(photo), repeat_threshold, [&](std::vector<uint8_t>&& pixels) {
    // Swapping with an empty temporary frees the memory before released is called; clear() would
    // keep the capacity.
    std::vector<uint8_t>().swap(pixels);
    if (released) released();
  });
}

Result<SceneAnalysis> FaceEngine::analyze_scene(imaging::RgbImage&& photo, float repeat_threshold,
                                               const std::function<void(std::vector<uint8_t>&&)>& give_back) const {
  // Owned here so that the callback can empty it while embed still holds a reference to it.
  imaging::RgbImage taken = std::move(photo);
  // Once the callback has run, taken has no pixels, so embed_detections must call it only after
  // its last read of the photo. If embed fails before that stage, give_back is not called and the
  // pixels are freed with taken.
  KAVRO_ASSIGN_OR_RETURN(EmbeddedScene embedded, embed(taken, [&] {
                           std::vector<uint8_t> pixels = std::move(taken.pixels);
                           taken.pixels = {};
                           if (give_back) give_back(std::move(pixels));
                         }));
  return drop_repeats(std::move(embedded), repeat_threshold);
}

Result<EmbeddedScene> FaceEngine::embed_scene(const imaging::RgbImage& photo) const { return embed(photo, {}); }

Result<EmbeddedScene> FaceEngine::embed(const imaging::RgbImage& photo,
                                        const std::function<void()>& measured) const {
  // The resize runs outside the detector's lock: engines sharing the
  // detector shrink their photos at the same time and take turns only on
  // its pass.
  DetectorInput input;
  {
    std::lock_guard lock(spare_lock_);
    // Leaves an empty input in the spare's place, so a second thread arriving now allocates its
    // own tensor instead of sharing this one. The lock is held only for the swap.
    std::swap(input, spare_input_);
  }
  // Back for the next photo however this one ends (an engine used on several
  // threads at once keeps one of theirs).
  struct GiveBack {
    const FaceEngine& engine;
    DetectorInput& input;
    // Runs on early returns too, and before input is destroyed, since give_back is declared after
    // it.
    ~GiveBack() {
      std::lock_guard lock(engine.spare_lock_);
      std::swap(input, engine.spare_input_);
    }
  } give_back{*this, input};
  KAVRO_TRY(prepare_detector_input(photo, detector_size_, input));
  // Declared outside the locked block because detections own their values: suppression and
  // recognition can go on while another engine uses the detector.
  std::vector<Detection> found;
  {
    std::lock_guard lock(detector_->lock);
    KAVRO_ASSIGN_OR_RETURN(std::vector<cv::Mat> outs, run_network(input.tensor));
    // Decoded where the network left them (valid until its next run, which
    // the lock holds off), not copied into lists first.
    if (outs.size() != 12) return fail("Local detector returned unexpected tensor dimensions");
    DetectorOutputViews views;
    // These spans point into outs, so decoding has to finish inside this block.
    for (size_t i = 0; i < views.size(); ++i) views[i] = values(outs[i]);
    KAVRO_ASSIGN_OR_RETURN(found, decode_detections(views, detector_size_, input));
  }
  std::vector<Detection> kept = suppress_overlaps(std::move(found));
  return embed_detections(
      photo, kept, [this](const imaging::RgbImage& crop) { return recognize(crop); }, measured);
}

}  // namespace kavro::recognition
