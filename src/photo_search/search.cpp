/*
 * Answers who is in one image file. search_photo decodes the file, reads people and rejections
 * under the catalog lock, runs the networks without it, lets decide pair faces with groups, then
 * takes the lock again to load the people named. Crops and preview travel as JPEG data URLs inside
 * the JSON. A failing step returns early, so the idle release is scheduled at the very end, after
 * a complete answer.
 */
#include "photo_search/search.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <variant>

#include "core/operations.h"
#include "imaging/decode.h"
#include "imaging/preview.h"
#include "imaging/transform.h"
#include "indexing/state.h"
#include "photo_search/commands.h"
#include "photo_search/engine.h"
#include "util/text.h"

namespace kavro::photo_search {

namespace {

using Json = nlohmann::ordered_json;

// Left, top, width and height, as fractions of the image.
Json box_json(const recognition::Bounds& b) { return Json::array({b[0], b[1], b[2], b[3]}); }

}  // namespace

// Found through the namespace of its argument when an Outcome is assigned to JSON, so it must stay
// beside the type.
void to_json(Json& j, const Outcome& o) {
  j = o == Outcome::Match ? "match" : o == Outcome::Ambiguous ? "ambiguous" : "unknown";
}

void to_json(Json& j, const FaceAnswer& a) {
  j = Json::object();
  j["bounds"] = box_json(a.bounds);
  j["crop"] = a.crop;
  j["outcome"] = a.outcome;
  j["people"] = a.people;
}

void to_json(Json& j, const PhotoSearch& s) {
  j = Json::object();
  j["preview"] = s.preview;
  j["faces"] = s.faces;
  // Made an array up front: with no boxes a default value would be written as null instead of [].
  Json boxes = Json::array();
  for (const auto& b : s.uncompared) boxes.push_back(box_json(b));
  j["uncompared"] = std::move(boxes);
  j["knownPeople"] = s.known_people;
}

std::vector<Decision> decide(const recognition::SceneAnalysis& scene, const indexing::PersonGroups& groups,
                             const std::vector<std::vector<float>>& rejections) {
  std::vector<Decision> out;
  std::set<int64_t> excluded;
  std::vector<std::span<const float>> embeddings;
  for (const auto& f : scene.faces) embeddings.push_back(f.embedding);
  // One call covers all the faces; entry i of the result belongs to face i. The spans point into
  // the scene's own embeddings.
  const auto reaching = groups.reaching(embeddings, indexing::identify_floor());
  for (size_t i = 0; i < scene.faces.size(); ++i) {
    const auto& embedding = scene.faces[i].embedding;
    indexing::Identification id =
        indexing::identify(groups, embedding, excluded, recognition::kIdentifyThreshold, reaching[i]);
    const auto* match = std::get_if<indexing::Match>(&id);
    std::optional<indexing::PersonGroups::View> matched;
    if (match) matched = groups[match->group];
    // This comes before the exclusion below, so a dropped face does not take its person away from
    // later faces.
    if (indexing::looks_rejected(rejections, embedding, matched ? &matched->samples : nullptr)) continue;
    Decision d{i, Outcome::Unknown, {}};
    if (match) {
      d.outcome = Outcome::Match;
      d.groups = {match->group};
      excluded.insert(groups.person_id(match->group));
    } else if (const auto* amb = std::get_if<indexing::Ambiguous>(&id)) {
      d.outcome = Outcome::Ambiguous;
      d.groups = {amb->best, amb->second};
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<recognition::Bounds> uncompared_boxes(const recognition::SceneAnalysis& scene) {
  std::vector<recognition::Bounds> out;
  for (const auto& s : scene.subjects)
    if (!s.face && !s.reprint) out.push_back(s.bounds);
  return out;
}

// A box of {0.4, 0.4, 0.075, 0.1} in 4000 x 3000 is 300 pixels each way, so the side is 480, left
// is 1600 + 150 - 240 = 1510 and top is 1200 + 150 - 240 = 1110.
CropSquare crop_square(const recognition::Bounds& b, uint32_t width, uint32_t height) {
  // In single precision, as the boxes are stored.
  const float W = float(width), H = float(height);
  const float w = b[2] * W, h = b[3] * H;
  float side = std::max(w, h) * 1.6f;
  // NaN as the first argument passes through std::min and std::max, and converting it to an
  // integer is undefined.
  if (std::isnan(side)) side = 1;
  side = std::min(side, W);
  side = std::min(side, H);
  side = std::max(side, 1.0f);
  float left = b[0] * W + w / 2 - side / 2;
  float top = b[1] * H + h / 2 - side / 2;
  // The inner maximum keeps the upper bound from going below 0, which std::clamp does not allow.
  left = std::isnan(left) ? 0.0f : std::clamp(left, 0.0f, std::max(0.0f, W - side));
  top = std::isnan(top) ? 0.0f : std::clamp(top, 0.0f, std::max(0.0f, H - side));
  CropSquare c;
  c.side = std::max<uint32_t>(1, uint32_t(side));
  // Never beyond the image, whatever the rounding did.
  c.x = std::min(uint32_t(left), width - std::min(width, c.side));
  // Subtracting at most the height itself keeps the unsigned result from wrapping when the side is
  // larger, as with a height of 0.
  c.y = std::min(uint32_t(top), height - std::min(height, c.side));
  return c;
}

// Three bytes become four 6-bit indexes: "foo" is 0x666F6F, which splits into 25, 38, 61 and 47,
// giving "Zm9v".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through uint8_t first: where char is signed, a byte above 127 would otherwise spread its
    // sign over the higher bits.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two letters and "==", two give three letters and "=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> jpeg_data_url(const imaging::RgbImage& image) {
  auto jpeg = imaging::jpeg_bytes(image, imaging::kPreviewQuality);
  if (!jpeg) return fail(util::text::with_detail("Could not encode the preview: {}", jpeg.error()));
  return "data:image/jpeg;base64," + base64(*jpeg);
}

Result<PhotoSearch> search_photo(const shell::AppHandle& app, const std::string& path) {
  auto decoded = imaging::decode_photo(util::text::path_from_text(path));
  if (!decoded) return fail(std::string(kNotAPhoto));

  auto state = core::app_state(app);
  uint32_t size = 0;
  indexing::PersonGroups groups;
  std::vector<std::vector<float>> rejections;
  {
    // All three are read under one lock, so they describe the same state of the catalog.
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(size, indexing::detector_size(lock.db()));
    KAVRO_ASSIGN_OR_RETURN(groups, indexing::load_groups(lock.db()));
    KAVRO_ASSIGN_OR_RETURN(rejections, indexing::load_rejections(lock.db()));
  }

  auto engines = app.state<SearchEngine>();
  if (!engines) return fail("Search by photo is not ready yet");
  KAVRO_ASSIGN_OR_RETURN(auto engine, engines->take(size));

  const imaging::RgbImage rgb = imaging::to_rgb_image(*decoded);
  KAVRO_ASSIGN_OR_RETURN(recognition::SceneAnalysis scene, engine->analyze_scene(rgb));
  const std::vector<Decision> decisions = decide(scene, groups, rejections);

  std::map<int64_t, people::Person> loaded;
  {
    // A set, so a person named by several faces is loaded once.
    std::set<int64_t> wanted;
    for (const auto& d : decisions)
      for (size_t g : d.groups) wanted.insert(groups[g].person_id);
    // The catalog may have changed while the networks ran. A person who no longer loads is left
    // out and does not fail the search.
    auto lock = state->lock_catalog();
    for (int64_t id : wanted)
      if (auto person = people::load_person(lock.db(), id)) loaded.emplace(id, std::move(person).value());
  }

  PhotoSearch result;
  for (const auto& d : decisions) {
    FaceAnswer answer;
    answer.bounds = scene.faces[d.face].bounds;
    for (size_t g : d.groups)
      if (auto it = loaded.find(groups[g].person_id); it != loaded.end()) answer.people.push_back(it->second);
    answer.outcome = d.outcome;
    // The outcome follows the people actually loaded: with none left it is unknown, and an
    // ambiguous face with one left becomes a match.
    if (answer.people.empty()) answer.outcome = Outcome::Unknown;
    else if (d.outcome == Outcome::Ambiguous && answer.people.size() == 1) answer.outcome = Outcome::Match;

    CropSquare c = crop_square(answer.bounds, rgb.width, rgb.height);
    imaging::RgbImage crop = imaging::cropped(rgb, c.x, c.y, c.side, c.side);
    // The crop is square, so its width stands for both sides; smaller crops are not enlarged.
    if (crop.width > kCropMaxSide) {
      auto small = imaging::resized_rgb(crop, kCropMaxSide, kCropMaxSide, imaging::ResizeFilter::Lanczos3);
      if (!small) return fail(util::text::with_detail("Could not encode the preview: {}", small.error()));
      crop = std::move(small).value();
    }
    KAVRO_ASSIGN_OR_RETURN(answer.crop, jpeg_data_url(crop));
    result.faces.push_back(std::move(answer));
  }
  result.uncompared = uncompared_boxes(scene);

  if (rgb.width <= imaging::kPreviewMaxSide && rgb.height <= imaging::kPreviewMaxSide) {
    KAVRO_ASSIGN_OR_RETURN(result.preview, jpeg_data_url(rgb));
  } else {
    imaging::ImageSize fit = imaging::preview_size(rgb.width, rgb.height);
    auto small = imaging::resized_rgb(*decoded, fit.width, fit.height, imaging::ResizeFilter::Triangle);
    if (!small) return fail(util::text::with_detail("Could not encode the preview: {}", small.error()));
    KAVRO_ASSIGN_OR_RETURN(result.preview, jpeg_data_url(*small));
  }
  // Counts the groups of the first read, including people who have vanished since.
  result.known_people = groups.size();

  // This search gives up its own reference first, so that it does not keep the engine alive once
  // the idle release empties the cache.
  engine.reset();
  engines->searched();
  return result;
}

Result<nlohmann::ordered_json> search_by_photo(const shell::AppHandle& app, const std::string& path) {
  KAVRO_ASSIGN_OR_RETURN(PhotoSearch result, search_photo(app, path));
  return nlohmann::ordered_json(result);
}

}  // namespace kavro::photo_search
