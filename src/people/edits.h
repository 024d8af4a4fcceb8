// The user's corrections of people: naming, merging, rejecting a whole
// person, and ignoring, rejecting or moving one face. Each edit is one
// transaction; every one but naming then adds 1 to edit_generation (so a
// running face index reloads its sample faces) and sweeps unused custom
// covers, whether it succeeded or not.
//
// Thread-safety: the commands hold the catalog lock for their whole run; the
// record operations run under the lock their caller holds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "catalog/sql.h"
#include "people/records.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::people {

inline constexpr char kFaceNotInGroup[] = "That face is no longer in this group";
inline constexpr char kNameTooLong[] = "Use a name of 80 characters or fewer";
inline constexpr char kSamePerson[] = "Choose a different person to merge into";

// Takes the visible library face out of its person: ignored, and marked as
// not a face when `rejected`.
Status remove_face_record(catalog::Database& db, int64_t face_id, bool rejected);
Status move_face_record(catalog::Database& db, int64_t face_id, int64_t person_id);
// Moves every face of `source` to `target`, deletes `source` and returns the
// target's record (a fallback record when it cannot be read back).
Result<Person> merge_person_records(catalog::Database& db, int64_t source, int64_t target);

}  // namespace kavro::people
