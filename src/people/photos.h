// A person's photos as tiles of the person page, narrowed by composition and
// by one manual album or event, and the counts of each composition choice.
//
// The narrowing is the search filter's meaning of a person's photos; until the
// full search filter exists, PersonFilter compiles just the parts that a
// person page uses (one person, at most one collection, a composition).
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
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::people {

enum class Composition { Any, Single, Group, Unclassified };

// "any", "single", "group" or "unclassified"; anything else is refused.
Result<Composition> composition_from_json(const nlohmann::json& j);

// One condition on the photos table aliased p with its positional values.
struct Compiled {
  std::string sql;
  std::vector<int64_t> values;
};

struct PersonFilter {
  Composition composition = Composition::Any;
  std::optional<int64_t> collection_id;

  static Result<PersonFilter> from_arg(const nlohmann::json& j);
  // The complete library photos holding a visible face of `person`, within
  // the collection and of the composition when given.
  Compiled compile(int64_t person) const;
};

// The filter's dangling references, first problem first: a missing person, a
// deleted album or event, an automatic album. Failure: "Could not check this
// filter: {}".
Result<std::vector<std::string>> reference_problems(catalog::Database& db, int64_t person,
                                                    std::optional<int64_t> collection);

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

Result<nlohmann::ordered_json> get_person_photos_page(const shell::AppHandle& app, int64_t person,
                                                      std::optional<std::string> cursor,
                                                      std::optional<int64_t> limit,
                                                      std::optional<PersonFilter> filter);

Result<nlohmann::ordered_json> get_person_composition_counts(const shell::AppHandle& app, int64_t person,
                                                             std::optional<int64_t> collection);

}  // namespace kavro::people
