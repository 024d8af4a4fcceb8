// The people commands: the people list and pages, a person's photos, edits of
// people and faces, merge suggestions and covers.
//
// Thread-safety: every command runs on the runtime's workers and takes the
// catalog lock itself, for as long as its own header says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "people/cover_commands.h"
#include "people/edits.h"
#include "people/list.h"
#include "people/photos.h"
#include "people/suggestions.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::people {

// -------- people/list.cpp -----------------------------------------------
// The people list: keyset pages of present people sorted by photo count or by
// name, and the records of a given list of ids.

Result<nlohmann::ordered_json> get_people_page(const shell::AppHandle& app, bool include_singles,
                                               const std::string& search, std::optional<PeopleSortArg> sort,
                                               std::optional<std::string> cursor,
                                               std::optional<int64_t> limit);

// At most the first 100 ids, each loaded on its own; ids that do not load are
// left out. Never fails.
Result<nlohmann::ordered_json> get_people(const shell::AppHandle& app, const std::vector<int64_t>& ids);

// -------- people/photos.cpp ---------------------------------------------
// A person's photos as tiles of the person page, narrowed by composition and
// by one manual album or event, and the counts of each composition choice.

Result<nlohmann::ordered_json> get_person_photos_page(const shell::AppHandle& app, int64_t person,
                                                      std::optional<std::string> cursor,
                                                      std::optional<int64_t> limit,
                                                      std::optional<PersonFilter> filter);

Result<nlohmann::ordered_json> get_person_composition_counts(const shell::AppHandle& app, int64_t person,
                                                             std::optional<int64_t> collection);

// -------- people/edits.cpp ----------------------------------------------
// The user's corrections of people: naming, merging, rejecting a whole
// person, and ignoring, rejecting or moving one face. Each edit is one
// transaction; every one but naming then adds 1 to edit_generation (so a
// running face index reloads its sample faces) and sweeps unused custom
// covers, whether it succeeded or not.

Result<nlohmann::ordered_json> name_person(const shell::AppHandle& app, int64_t person_id,
                                           const std::string& name);

Result<nlohmann::ordered_json> merge_people(const shell::AppHandle& app, int64_t source, int64_t target);

Result<nlohmann::ordered_json> move_face(const shell::AppHandle& app, int64_t face_id, int64_t person_id);

Result<nlohmann::ordered_json> ignore_face(const shell::AppHandle& app, int64_t face_id);

Result<nlohmann::ordered_json> reject_face(const shell::AppHandle& app, int64_t face_id);

Result<nlohmann::ordered_json> reject_person(const shell::AppHandle& app, int64_t person_id);

// -------- people/suggestions.cpp ----------------------------------------
// Merge suggestions: pairs of people whose faces look alike, offered to the
// user one pair per person at most, closest first. A confirmed pair is merged;
// a pair kept apart is remembered in dismissed_merge_suggestions and never
// offered again. Also the representative embedding of a set of samples, which
// the automatic merge of duplicates uses too.

Result<nlohmann::ordered_json> get_merge_suggestions(const shell::AppHandle& app);

// Merges the pair into the named one of the two, else the one with more
// photos, else the left one; returns the remaining person.
Result<nlohmann::ordered_json> confirm_merge_suggestion(const shell::AppHandle& app, int64_t left_id,
                                                        int64_t right_id);

Result<nlohmann::ordered_json> dismiss_merge_suggestion(const shell::AppHandle& app, int64_t left_id,
                                                        int64_t right_id);

// -------- people/cover_commands.cpp -------------------------------------
// The three cover commands: back to the automatic cover, a square cut around
// one of the person's faces, or an image file of the user's own. Each returns
// the person's record as load_person builds it.

Result<nlohmann::ordered_json> reset_person_cover(const shell::AppHandle& app, int64_t person_id);

Result<nlohmann::ordered_json> set_person_cover_from_face(const shell::AppHandle& app, int64_t person_id,
                                                          int64_t face_id);

Result<nlohmann::ordered_json> set_person_cover_image(const shell::AppHandle& app, int64_t person_id,
                                                      const std::string& path);

}  // namespace kavro::people
