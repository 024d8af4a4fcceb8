// The writes of the face and person records that other folders ask of
// indexing, which owns the tables faces and people (src/TABLES): the people
// commands' corrections, the tidying after photos or folders went, and the
// clearing of the catalog. Each is one statement, run inside the caller's
// transaction; a person's cover columns are covers/'s.
//
// Thread-safety: every function uses the connection it is given; the caller
// holds the catalog lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sql.h"
#include "util/text.h"
#include "util/result.h"

namespace kavro::indexing {

// Deletes the person once no visible face is left to it. Failure: the
// catalog's own text (so for every function here).
Status delete_empty_person(catalog::Database& db, int64_t person_id);

// Deletes every unnamed person left without a visible face; named people
// stay, with their name, cover and rejections, should their photos come back.
Status delete_empty_unnamed_people(catalog::Database& db);

// Takes the face out of its person: ignored, marked 'removed', and marked as
// not a face when `rejected`.
Status take_face_from_person(catalog::Database& db, int64_t face_id, bool rejected);

// Takes every visible face out of the person, as not faces; the number of
// faces taken.
Result<int64_t> reject_faces_of_person(catalog::Database& db, int64_t person_id);

// Gives the face to the person, visible and marked 'moved'.
Status move_face_to_person(catalog::Database& db, int64_t face_id, int64_t person_id);

// Moves every face of `source` to `target` (marked 'merged' but for named and
// ignored faces), and gives `target` the source's name when it has none and
// sets its updated_at to `now`; `source` stays, without faces.
Status merge_person_rows(catalog::Database& db, int64_t source, int64_t target, std::string_view now);

// Deletes the person (its faces, if any are left, keep no person).
Status delete_person(catalog::Database& db, int64_t person_id);

// Names the person (none: unnamed) and sets its updated_at to `now`; a named
// person's automatic faces become 'named'. The number of people renamed: 0
// when there is no such person.
Result<int64_t> name_person_row(catalog::Database& db, int64_t person_id, const std::optional<std::string>& name,
                                std::string_view now);

// A face index the last run left "indexing" ends as interrupted, at the
// start of the next run.
Status end_interrupted_index(catalog::Database& db);

// Sets the face index's record back to idle, as it is before any run.
Status reset_face_index_state(catalog::Database& db);

// Indexing's part after a source folder and its photos went: the unnamed
// people left without a visible face go and, with the last folder gone, the
// face index's record starts over. Failure: "Could not clean empty people:
// {}" or "Could not reset face index state: {}".
Status after_folder_removed(catalog::Database& db, bool folders_left);

// Adds to `files` the crops of the faces found in the folder's photos, which
// go with the folder.
Status face_crops_of_folder(catalog::Database& db, int64_t folder_id, std::vector<std::string>& files);

// Deletes every face and person, and sets the face index's record back to
// idle: indexing's part of clearing the catalog.
Status clear(catalog::Database& db);

}  // namespace kavro::indexing
