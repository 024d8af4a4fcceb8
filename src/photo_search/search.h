// Search by photo: who is in an image file the user picks (it need not be in
// the library). The faces are found and embedded with the cached face engine,
// compared with the known people's samples, and answered with a preview, a
// small crop per face and the matching people. Nothing is written to the
// catalog.
//
// Thread-safety: the command runs on a runtime worker; it holds the catalog
// lock only while it reads people and rejections, never while the networks
// run. The helpers are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/image.h"
#include "indexing/identify.h"
#include "people/records.h"
#include "recognition/scene.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::photo_search {

inline constexpr std::string_view kNotAPhoto =
    "That file could not be opened as a photo. Choose a JPEG, PNG, or HEIC image.";
inline constexpr uint32_t kCropMaxSide = 192;

enum class Outcome { Match, Ambiguous, Unknown };

struct FaceAnswer {
  recognition::Bounds bounds{};
  std::string crop;  // JPEG data URL
  Outcome outcome = Outcome::Unknown;
  std::vector<people::Person> people;
};

struct PhotoSearch {
  std::string preview;  // JPEG data URL, at most 1024 on each side
  std::vector<FaceAnswer> faces;
  std::vector<recognition::Bounds> uncompared;
  uint64_t known_people = 0;
};

void to_json(nlohmann::ordered_json& j, const Outcome& o);
void to_json(nlohmann::ordered_json& j, const FaceAnswer& a);
void to_json(nlohmann::ordered_json& j, const PhotoSearch& s);

// How one embedded face compares with the people: its position in the scene's
// faces, the outcome and the groups it names (one for a match, best and
// second for ambiguous).
struct Decision {
  size_t face = 0;
  Outcome outcome = Outcome::Unknown;
  std::vector<size_t> groups;
};

// The decisions for the scene's faces in order. A matched person is left out
// for the faces after it (one person appears once in a photo); a face that
// looks like a rejected detection and matches nobody more closely is dropped.
std::vector<Decision> decide(const recognition::SceneAnalysis& scene, const indexing::PersonGroups& groups,
                             const std::vector<std::vector<float>>& rejections);

// The boxes of detections that have no embedding (failed the quality gates),
// reprints left out, in subject order.
std::vector<recognition::Bounds> uncompared_boxes(const recognition::SceneAnalysis& scene);

// The square around a face, 1.6 times its larger side, shifted inside the
// image and never larger than it.
struct CropSquare {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t side = 1;
};
CropSquare crop_square(const recognition::Bounds& bounds, uint32_t width, uint32_t height);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The image as a JPEG (quality 85) data URL; "Could not encode the preview:
// {}" when encoding fails.
Result<std::string> jpeg_data_url(const imaging::RgbImage& image);

// The search itself, the release of the engine scheduled after success.
Result<PhotoSearch> search_photo(const shell::AppHandle& app, const std::string& path);

}  // namespace kavro::photo_search
