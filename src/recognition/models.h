// The two face networks compiled into the program, and the names under which
// their results are stored. Faces analysed by other networks, or at another
// detector size, carry another model version and are analysed again.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kavro::recognition {

// The recognizer embedded in the program: the MobileFaceNet-style network
// `fr_feature.onnx` of the npm package faceplugin-face-recognition-js 0.0.1,
// rewritten for blue-green-red input at build time (same embeddings).
// Stored faces are matched on this name between '+' signs, so it must never
// hold '+', '%' or '_'.
inline constexpr std::string_view kRecognizerName = "faceplugin-fr-feature-0.0.1";

// The detector sizes an engine can be built for.
inline constexpr uint32_t kStandardDetectorSize = 640;
inline constexpr uint32_t kHighDetailDetectorSize = 1280;

// 1280 only for exactly 1280; every other value gives 640.
uint32_t normalized_detector_size(uint32_t wished);

// "yunet-2023mar-{size}-t60+{recognizer}+grouping-v7" for the detector size
// (normalised as above): the version stamped on analysed photos and faces.
std::string face_model_version(uint32_t detector_size);

// The embedded network files, valid for the life of the program.
std::span<const uint8_t> embedded_detector();
std::span<const uint8_t> embedded_recognizer();

}  // namespace kavro::recognition
