// Chosen person covers in the catalog and on disk: checking the person,
// reading its current cover and one of its faces, saving a new cover file and
// pointing the person at it, and handing a cover over when two people merge.
//
// Cover files live in the custom folder, named "<person id>-<nanoseconds since
// 1970>.jpg"; each save makes a new name, so a cover's address changes with
// every saved cover. A file belongs to the person whose user_cover_path holds
// its path text exactly; files nobody references go at the next sweep.
//
// Thread-safety: every operation uses the connection it is given; the caller
// holds the catalog lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/sql.h"
#include "covers/square.h"
#include "imaging/image.h"
#include "util/env.h"
#include "util/result.h"

namespace kavro::covers {

inline constexpr char kFaceNotThisPersons[] = "That photo is no longer one of this person's";
inline constexpr uint8_t kCoverQuality = 88;

// Succeeds when a people row with the id exists. Failure: "Could not read this
// person: {}" or "This person is no longer in the catalog".
Status person_exists(catalog::Database& db, int64_t person_id);

// The person's user_cover_path; none when it is null or there is no such row.
// Failure: "Could not read the cover: {}".
Result<std::optional<std::string>> previous_cover(catalog::Database& db, int64_t person_id);

struct PersonFace {
  std::string photo_path;  // as stored
  FaceBox box;
};

// The photo and box of the person's visible face `face_id` on a library photo.
// Failure: "That photo is no longer one of this person's" or "Could not read
// that photo: {}".
Result<PersonFace> person_face(catalog::Database& db, int64_t person_id, int64_t face_id);

struct SavedCover {
  std::filesystem::path path;
  std::optional<std::string> previous;
};

// Nanoseconds since 1970 for a new cover's name (0 when out of range), never
// the same twice in one run of the program.
int64_t cover_clock();

// Writes `image` (512 x 512 RGB) as a new cover file of the person and makes it
// the person's cover, bumping the revision. Never deletes the previous file;
// returns its path for the caller to delete after releasing the lock. A
// failure once the file was begun rolls back and deletes the new file, so the
// person keeps its cover. Failure: person_exists' sentences, "Could not
// create the covers folder: {}", write_rgb_jpeg's, previous_cover's, "Could
// not save the cover: {}" or bump_revision's. `clock` names the file (tests
// choose the name); the folder and the file are made through `env`.
Result<SavedCover> save_cover(const std::filesystem::path& custom_dir, catalog::Database& db, int64_t person_id,
                              const imaging::RgbImage& image, int64_t (*clock)() = &cover_clock,
                              util::env::Env& env = *util::env::default_env());

// Makes the person's cover its representative face again: no chosen cover.
// Failure: the catalog's own text.
Status reset_cover(catalog::Database& db, int64_t person_id);

// Inside the merge transaction, before the source row goes: a target without
// a chosen cover takes the source's chosen one, and the source's cover columns
// are reset. Failure: "Could not keep the cover: {}".
Status carry_over_on_merge(catalog::Database& db, int64_t source, int64_t target);

}  // namespace kavro::covers
