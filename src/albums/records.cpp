/*
 * Writes album records as JSON whose keys follow the order of the assignments, because
 * ordered_json keeps insertion order. Absent optional values become null instead of being left
 * out, so the set of keys does not vary.
 */
#include "albums/records.h"

namespace kavro::albums {

namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

void to_json(ordered_json& j, const Album& a) {
  j = ordered_json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["kind"] = a.kind;
  j["photoCount"] = a.photo_count;
  j["coverThumbnail"] = or_null(a.cover_thumbnail);
  j["previewThumbnails"] = a.preview_thumbnails;
  j["containsPhoto"] = a.contains_photo;
  j["coverPhotoId"] = or_null(a.cover_photo_id);
  j["eventStart"] = or_null(a.event_start);
  j["eventEnd"] = or_null(a.event_end);
  j["location"] = or_null(a.location);
  // The filter writes itself through its own member function, so or_null does not fit here.
  j["rule"] = a.rule ? a.rule->to_json() : ordered_json(nullptr);
  j["ruleProblems"] = a.rule_problems;
  j["canUndoRule"] = a.can_undo_rule;
  j["excludedCount"] = a.excluded_count;
}

// The error is taken out first, because the album may be read only on success.
Result<ordered_json> album_json(Result<Album> album) {
  if (!album.ok()) return album.take_error();
  return ordered_json(*album);
}

void to_json(ordered_json& j, const AlbumPage& p) {
  j = ordered_json::object();
  j["album"] = p.album;
  j["photos"] = catalog::to_json(p.photos);
}

}  // namespace kavro::albums
