/*
 * Turns the two ONNX files linked into the program into byte spans, and the requested detector
 * size into the version text, where 0, 640 and 2560 all give "640" because the size is normalised
 * first.
 */
#include "recognition/models.h"

#include <fmt/format.h>

// The build links both files in through assembler stubs (cmake/embed.cmake).
extern "C" const unsigned char kavro_face_detector_onnx[];
extern "C" const unsigned char kavro_face_detector_onnx_end[];
extern "C" const unsigned char kavro_face_recognizer_onnx[];
extern "C" const unsigned char kavro_face_recognizer_onnx_end[];

namespace kavro::recognition {

uint32_t normalized_detector_size(uint32_t wished) {
  return wished == kHighDetailDetectorSize ? kHighDetailDetectorSize : kStandardDetectorSize;
}

std::string face_model_version(uint32_t detector_size) {
  return fmt::format("yunet-2023mar-{}-t60+{}+grouping-v7", normalized_detector_size(detector_size),
                     kRecognizerName);
}

// The end symbol sits one past the last byte, so the pointer pair alone gives the length.
std::span<const uint8_t> embedded_detector() {
  return {kavro_face_detector_onnx, kavro_face_detector_onnx_end};
}

std::span<const uint8_t> embedded_recognizer() {
  return {kavro_face_recognizer_onnx, kavro_face_recognizer_onnx_end};
}

}  // namespace kavro::recognition
