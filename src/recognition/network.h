// One ONNX network prepared for running on OpenCV's dnn module: loaded from
// memory, its first input fixed to 1 x 3 x size x size floats, its outputs
// chosen, and its plan built once before the first real run.
//
// Thread-safety: a Network must not run on two threads at once (OpenCV's
// forward pass keeps state); FaceEngine serialises its runs.
#pragma once

#include <cstdint>
#include <opencv2/dnn.hpp>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kavro::recognition {

class Network;

// Prepares a network. With no output names the network's own declared output
// is taken. Errors: "Could not load local face model: {}", "Invalid face model
// input: {}", "Invalid detector outputs: {}", "Could not prepare local face
// model: {}", each with OpenCV's text.
Result<Network> load_model(std::span<const uint8_t> bytes, uint32_t size,
                           std::span<const std::string> output_names = {});

class Network {
 public:
  // Runs the network on one input of exactly the fixed shape (row-major
  // floats, size 3 * side * side) and returns the chosen outputs in order.
  // Throws cv::Exception when OpenCV fails; callers turn it into their text.
  std::vector<cv::Mat> run(std::span<const float> input);

  uint32_t side() const { return side_; }
  const std::vector<std::string>& outputs() const { return outputs_; }

 private:
  friend Result<Network> load_model(std::span<const uint8_t>, uint32_t, std::span<const std::string>);
  cv::dnn::Net net_;
  uint32_t side_ = 0;
  std::vector<std::string> outputs_;
};

// The name of the first graph input that is not a stored weight, read from
// the model's protocol-buffer bytes; empty when there is none or the bytes do
// not parse.
std::string first_input_name(std::span<const uint8_t> bytes);

// OpenCV's own message of an exception, without its source location.
std::string engine_text(const std::exception& e);

}  // namespace kavro::recognition
