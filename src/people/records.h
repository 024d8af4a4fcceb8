// People as the interface sees them: the Person record, its row reader and
// the lookups that the people commands share.
//
// Terms: a library photo is a photo whose folder is still a library folder; a
// visible face is one with ignored = 0; a person's photo count is the number
// of distinct library photos holding a visible face of it, and a person is
// shown only while that count is at least 1.
//
// Thread-safety: every function reads through the connection it is given;
// the caller holds the catalog lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sql.h"
#include "util/result.h"

namespace kavro::people {

inline constexpr char kPersonGone[] = "This person is no longer in the catalog";
inline constexpr char kPhotoGone[] = "That photo is no longer in the catalog";

// The cover path of a person over the columns of `alias` (the person or the
// counting view) and `r` (its representative face, left-joined): a user cover
// when chosen and present, else the representative face's crop.
inline std::string cover_path_sql(std::string_view alias) {
  const std::string a(alias);
  return "COALESCE(CASE WHEN " + a + ".representative_source='user' THEN " + a +
         ".user_cover_path END,r.thumbnail_path)";
}

struct Person {
  int64_t id = 0;
  std::optional<std::string> name;
  int64_t photo_count = 0;
  std::optional<std::string> representative_thumbnail;  // the cover URL
  std::string cover_source = "automatic";
};

void to_json(nlohmann::ordered_json& j, const Person& p);

// Reads id, name, photo count, cover path and representative_source (in that
// order); the cover path becomes its kavro-cache URL.
Person person_row(const catalog::Stmt& row);

// The present person `id`. Failure: "This person is no longer in the catalog".
Result<Person> load_person(catalog::Database& db, int64_t id);

}  // namespace kavro::people
