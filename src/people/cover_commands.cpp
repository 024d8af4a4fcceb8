/*
 * Changes a person's cover and answers with the person's record as JSON. Both commands that set a
 * picture decode and crop it with no catalog lock held, then hand the finished square to one
 * shared helper that saves it under the lock. The reset needs no picture and runs its own
 * transaction instead. In all of them the replaced cover's file is deleted last, after the lock is
 * released and only if the person could be read back.
 */
#include "people/cover_commands.h"

#include <filesystem>
#include <system_error>

#include "core/operations.h"
#include "core/state.h"
#include "catalog/revision.h"
#include "covers/square.h"
#include "covers/store.h"
#include "imaging/decode.h"
#include "imaging/resize.h"
#include "library/folders.h"
#include "library/refresh.h"
#include "people/commands.h"
#include "people/records.h"
#include "shell/env.h"
#include "library/originals.h"
#include "util/text.h"

namespace kavro::people {

namespace fs = std::filesystem;

namespace {

// A replaced cover that cannot be deleted is left for the next sweep.
void remove_quietly(util::env::Env& env, const std::optional<std::string>& path) {
  // No path means there was no earlier cover file to delete. The result is dropped so that a
  // failed delete does not turn a saved change into an error.
  if (path) (void)env.remove_file(util::text::path_from_text(*path));
}

// Saves the cover under the lock and reads the person back; the replaced file
// goes once the lock is released. When the read-back fails the change stays
// and the old file is left for the next sweep.
Result<nlohmann::ordered_json> store_and_load(core::AppState& state, util::env::Env& env, int64_t person_id,
                                              const imaging::RgbImage& cover) {
  std::optional<std::string> previous;
  // Declared outside the block to outlive the lock. The empty failure is only a starting value: a
  // failed save returns from inside the block, and otherwise load_person overwrites it.
  Result<Person> person = fail("");
  {
    auto lock = state.lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(auto saved,
                           covers::save_cover(state.custom_dir, lock.db(), person_id, cover, &covers::cover_clock, env));
    previous = std::move(saved.previous);
    person = load_person(lock.db(), person_id);
  }
  if (!person.ok()) return person.take_error();
  remove_quietly(env, previous);
  return nlohmann::ordered_json(*person);
}

}  // namespace

Result<nlohmann::ordered_json> reset_person_cover(const shell::AppHandle& app, int64_t person_id) {
  auto state = core::app_state(app);
  std::optional<std::string> previous;
  Result<Person> person = fail("");
  {
    auto lock = state->lock_catalog();
    auto& db = lock.db();
    KAVRO_TRY(covers::person_exists(db, person_id));
    // Read ahead of the reset, under the same lock, so the path belongs to the cover being
    // replaced.
    KAVRO_ASSIGN_OR_RETURN(previous, covers::previous_cover(db, person_id));
    constexpr const char* kSaveFailed = "Could not save the cover: {}";
    // The reset and the revision bump are committed together. An error from the bump is returned
    // as it is, while the other steps put kSaveFailed in front of theirs.
    catalog::Transaction tx(db);
    if (!tx.began().ok()) return fail(util::text::with_detail(kSaveFailed, tx.began().error()));
    if (auto r = covers::reset_cover(db, person_id); !r.ok()) return fail(util::text::with_detail(kSaveFailed, r.error()));
    KAVRO_TRY(catalog::bump_revision(db));
    if (auto r = tx.commit(); !r.ok()) return fail(util::text::with_detail(kSaveFailed, r.error()));
    // Still under the lock, so no other command holding it can change the person between the
    // commit and this read. If the read fails, the reset stands.
    person = load_person(db, person_id);
  }
  if (!person.ok()) return person.take_error();
  remove_quietly(*shell::env_of(app), previous);
  return nlohmann::ordered_json(*person);
}

Result<nlohmann::ordered_json> set_person_cover_image(const shell::AppHandle& app, int64_t person_id,
                                                      const std::string& path) {
  // The inner block frees the full-size decoded image before the save starts; only the square
  // cover outlives it.
  imaging::RgbImage cover;
  {
    // The person is checked again when saving: it may go while this decodes.
    auto decoded = imaging::decode_photo(util::text::path_from_text(path));
    if (!decoded.ok()) return fail(kImageUnreadable);
    KAVRO_ASSIGN_OR_RETURN(cover, covers::square_cover(*decoded));
  }
  return store_and_load(*core::app_state(app), *shell::env_of(app), person_id, cover);
}

Result<nlohmann::ordered_json> set_person_cover_from_face(const shell::AppHandle& app, int64_t person_id,
                                                          int64_t face_id) {
  auto state = core::app_state(app);
  covers::PersonFace face;
  std::vector<library::LibraryFolder> folders;
  {
    // Held just long enough to fetch the face and the folders into locals, so finding and decoding
    // the original does not block other catalog users.
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(face, covers::person_face(lock.db(), person_id, face_id));
    KAVRO_ASSIGN_OR_RETURN(folders, library::library_folders(lock.db()));
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path original,
                         library::library_original_in_folders(folders, face.photo_path, library::source_env(app)));
  imaging::RgbImage cover;
  {
    auto decoded = imaging::decode_photo(original);
    if (!decoded.ok()) return fail(kPhotoUnreadable);
    // The square is computed from the size of the image as decoded, the same pixels that crop then
    // cuts. One side serves as both width and height.
    const covers::Square sq = covers::face_square(decoded->width, decoded->height, face.box);
    KAVRO_ASSIGN_OR_RETURN(cover, covers::square_cover(imaging::crop(*decoded, sq.left, sq.top, sq.side, sq.side)));
  }
  return store_and_load(*state, *shell::env_of(app), person_id, cover);
}

}  // namespace kavro::people
