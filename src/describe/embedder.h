// What the description pass asks of the helper program: one vector per image.
// The answer says whether the helper gave a vector, refused this one request,
// or can no longer be used.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "imaging/image.h"

namespace kavro::describe {

// The helper program's vectors have this many values.
inline constexpr size_t kVectorSize = 768;

struct Vector {
  std::vector<float> values;
};
// The helper's own message; the helper stays usable.
struct ModelError {
  std::string text;
};
// Why the helper can no longer be used.
struct Broken {
  std::string reason;
  // It did not answer within its time limit (rather than quitting or
  // answering nonsense): the request itself may have been fine.
  bool timed_out = false;
};
using HelperAnswer = std::variant<Vector, ModelError, Broken>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The vector of an RGB image (rows top to bottom, R G B per pixel).
  virtual HelperAnswer image(const imaging::RgbImage& image) = 0;
};

}  // namespace kavro::describe
