// A person's photos as tiles of the person page, narrowed by composition and
// by one manual album or event, and the counts of each composition choice.
//
// The narrowing is a search filter (one person, at most one collection, a
// composition) compiled by the search filter's own compiler, so a person's
// photos, single, group and unclassified mean what they mean in search.
//
// Thread-safety: each command holds the catalog lock for its whole run.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sql.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::people {

struct PersonFilter {
  search::Composition composition = search::Composition::Any;
  std::optional<int64_t> collection_id;

  static Result<PersonFilter> from_arg(const nlohmann::json& j);
  // The search filter of `person`'s photos, within the collection and of the
  // composition when given; used as built, not normalised.
  search::FilterSpec as_filter(int64_t person) const;
};

struct PersonPhoto {
  int64_t id = 0;  // the face that represents the photo here
  int64_t photo_id = 0;
  std::string file_name;
  std::string path;
  std::optional<std::string> thumbnail;
  std::array<float, 4> bounds{};
  bool original_available = false;
  std::string original_status;
  std::string volume_label;
  std::string folder_path;
};

void to_json(nlohmann::ordered_json& j, const PersonPhoto& p);

struct ProminentPhoto {
  PersonPhoto photo;
  float prominence = 0;
};

// One tile per photo: of a photo's tiles (adjacent, in face id order) the
// first of the highest prominence.
std::vector<PersonPhoto> primary_person_photos(std::vector<ProminentPhoto> tiles);

}  // namespace kavro::people
