/*
 * Turns ONNX bytes into a network that has already run once. load_model parses the bytes with
 * OpenCV, then has first_input_name walk the same bytes to find the input whose shape must be
 * fixed, picks the outputs, and finishes with a trial run on zeros. Each stage returns its own
 * error text, and exceptions stop here. Later calls to run reuse the side and output names stored
 * during loading.
 */
#include "recognition/network.h"

#include <optional>
#include <set>
#include <string_view>

#include "util/text.h"

namespace kavro::recognition {
namespace {

// A minimal reader of protocol-buffer wire format, enough to walk ONNX's
// ModelProto -> GraphProto -> inputs and initializers.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  std::string_view bytes;  // length-delimited payload
};

// Fields view the caller's bytes without copying, so those must outlive them. pos_ never passes
// the end, and a failure is final: next() then returns nothing, just as at the end, which is why
// callers check failed() after the loop.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // The next field, or nothing at the end; sets failed() on malformed input.
  std::optional<Field> next() {
    if (pos_ >= data_.size() || failed_) return std::nullopt;
    auto key = varint();
    if (!key) return fail();
    Field f;
    // The key packs both parts: 0x3A is 58, so field 58 >> 3 = 7 with wire type 58 & 7 = 2, the
    // model's graph.
    f.number = static_cast<uint32_t>(*key >> 3);
    f.wire = static_cast<uint32_t>(*key & 7);
    switch (f.wire) {
      case 0:
        if (!varint()) return fail();
        break;
      case 1:
        if (!skip(8)) return fail();
        break;
      case 5:
        if (!skip(4)) return fail();
        break;
      case 2: {
        auto len = varint();
        // Comparing with the bytes left, rather than adding to pos_, keeps a huge length from
        // wrapping around.
        if (!len || *len > data_.size() - pos_) return fail();
        f.bytes = data_.substr(pos_, *len);
        pos_ += *len;
        break;
      }
      default:
        return fail();
    }
    return f;
  }
  bool failed() const { return failed_; }

 private:
  std::optional<Field> fail() {
    failed_ = true;
    return std::nullopt;
  }
  // Seven bits per byte, lowest group first, with the high bit meaning more follow: AC 02 gives 44
  // + (2 << 7) = 300. Nothing is returned when the data ends early or a tenth byte still asks for
  // more.
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos_ < data_.size(); shift += 7) {
      auto b = static_cast<uint8_t>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  bool skip(size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

std::string_view string_field(std::string_view message, uint32_t number) {
  Reader r(message);
  while (auto f = r.next()) {
    if (f->number == number && f->wire == 2) return f->bytes;
  }
  return {};
}

constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kValueInfoName = 1;

}  // namespace

std::string first_input_name(std::span<const uint8_t> bytes) {
  std::string_view model(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string_view graph;
  {
    Reader r(model);
    while (auto f = r.next()) {
      // No early exit here, so that damage after the graph is noticed too.
      if (f->number == kModelGraph && f->wire == 2) graph = f->bytes;
    }
    if (r.failed()) return {};
  }
  // Both lists are gathered before comparing, as inputs and initializers may come in either order.
  std::vector<std::string_view> inputs;
  std::set<std::string_view> stored;
  Reader r(graph);
  while (auto f = r.next()) {
    if (f->wire != 2) continue;
    if (f->number == kGraphInput) inputs.push_back(string_field(f->bytes, kValueInfoName));
    if (f->number == kGraphInitializer) stored.insert(string_field(f->bytes, kTensorName));
  }
  if (r.failed()) return {};
  // Older files list their weights among the inputs too.
  for (auto name : inputs) {
    if (!name.empty() && !stored.contains(name)) return std::string(name);
  }
  return {};
}

std::string engine_text(const std::exception& e) {
  if (auto* cv_error = dynamic_cast<const cv::Exception*>(&e); cv_error && !cv_error->err.empty()) {
    return cv_error->err;
  }
  return e.what();
}

std::vector<cv::Mat> Network::run(std::span<const float> input) {
  // The input must hold 3 * side * side floats: the Mat wraps the bare pointer and cannot see the
  // span's length.
  int shape[] = {1, 3, static_cast<int>(side_), static_cast<int>(side_)};
  // OpenCV only reads the blob; the cast does not let it write.
  cv::Mat blob(4, shape, CV_32F, const_cast<float*>(input.data()));
  net_.setInput(blob);
  std::vector<cv::Mat> outs;
  std::vector<cv::String> names(outputs_.begin(), outputs_.end());
  net_.forward(outs, names);
  return outs;
}

Result<Network> load_model(std::span<const uint8_t> bytes, uint32_t size,
                           std::span<const std::string> output_names) {
  Network model;
  // Set before the trial run below, which shapes its blob from it.
  model.side_ = size;
  try {
    model.net_ = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (model.net_.empty()) throw std::runtime_error("the model holds no layers");
  } catch (const std::exception& e) {
    return fail(util::text::with_detail("Could not load local face model: {}", engine_text(e)));
  }

  try {
    std::string input = first_input_name(bytes);
    if (input.empty()) throw std::runtime_error("the model declares no input");
    model.net_.setInputShape(input, {1, 3, static_cast<int>(size), static_cast<int>(size)});
  } catch (const std::exception& e) {
    return fail(util::text::with_detail("Invalid face model input: {}", engine_text(e)));
  }

  if (!output_names.empty()) {
    for (const auto& name : output_names) {
      // An unknown name gives -1; checking here lets the error name the missing output.
      if (model.net_.getLayerId(name) < 0) {
        return fail(util::text::with_detail("Invalid detector outputs: {}",
                                      "the model has no node or output named \"" + name + "\""));
      }
    }
    model.outputs_.assign(output_names.begin(), output_names.end());
  } else {
    auto declared = model.net_.getUnconnectedOutLayersNames();
    if (declared.empty()) {
      return fail(
          util::text::with_detail("Could not prepare local face model: {}", "the model declares no output"));
    }
    // Only the first declared output is kept, so run then returns a single Mat.
    model.outputs_ = {declared.front()};
  }

  // OpenCV checks the shapes and builds its plan on the first run; doing it
  // here keeps a broken network from passing for a loaded one.
  try {
    model.net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    model.net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // 3ull makes the product 64-bit; at 640 it is 1,228,800 floats.
    std::vector<float> zeros(3ull * size * size, 0.0f);
    model.run(zeros);
  } catch (const std::exception& e) {
    return fail(util::text::with_detail("Could not prepare local face model: {}", engine_text(e)));
  }
  return model;
}

}  // namespace kavro::recognition
