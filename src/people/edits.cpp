/*
 * Changes which person a face belongs to, and merges, rejects and names persons. The record
 * functions work on a database they are handed, each in one transaction that raises the catalog
 * revision just before it commits, so an early return commits nothing. The app-level face edits
 * run such work through face_edit, which holds the catalog lock, raises the edit generation and
 * sweeps unused covers. Naming alters no face, so it takes the lock itself and skips both.
 */
#include "people/edits.h"

#include <atomic>

#include "albums/rules.h"
#include "core/operations.h"
#include "core/state.h"
#include "catalog/revision.h"
#include "composition/composition.h"
#include "covers/faces.h"
#include "covers/store.h"
#include "covers/sweep.h"
#include "indexing/records.h"
#include "people/commands.h"
#include "shell/env.h"
#include "util/time.h"
#include "util/trim.h"

namespace kavro::people {

namespace {

// Callers read 0 as a person who is gone. A database error stays a failure and is never taken for
// 0.
Result<int64_t> count_people(catalog::Database& db, int64_t id) {
  auto st = db.prepare("SELECT COUNT(*) FROM people WHERE id=?1");
  if (!st.ok()) return st.take_error();
  st->bind(1, id);
  auto row = st->step();
  if (!row.ok()) return row.take_error();
  return *row ? st->int64(0) : 0;
}

// The person of a face that is in a group (visible, in the library, with a
// person). Failure: "That face is no longer in this group".
Result<int64_t> group_of(catalog::Database& db, int64_t face_id) {
  // The folder test drops photos whose folder has been removed, so a face that is still stored but
  // no longer in the library counts as not found.
  auto st = db.prepare(
      "SELECT f.person_id FROM faces f JOIN photos ph ON ph.id=f.photo_id "
      "WHERE f.id=?1 AND f.ignored=0 AND ph.folder_id IN (SELECT id FROM folders)");
  if (!st.ok()) return st.take_error();
  st->bind(1, face_id);
  auto row = st->step();
  if (!row.ok()) return row.take_error();
  if (!*row || st->is_null(0)) return fail(kFaceNotInGroup);
  return st->int64(0);
}

// The frame of the five face edits: the edit runs under the lock; afterwards,
// whatever it gave, the generation grows and unused covers are swept.
template <class F>
Result<nlohmann::ordered_json> face_edit(const shell::AppHandle& app, F edit) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  Result<nlohmann::ordered_json> result = edit(lock.db());
  // Ends a transaction that a failed edit left open, so the sweep does not run inside it.
  lock.db().rollback_if_open();
  state->edit_generation->fetch_add(1, std::memory_order_seq_cst);
  (void)covers::sweep_covers(lock.db(), state->custom_dir, *shell::env_of(app));
  // The sweep's own failure is dropped, because the edit may already be committed and its result
  // is what the caller needs.
  return result;
}

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx: "Zoé" is
// four bytes and counts as 3.
size_t scalar_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Status remove_face_record(catalog::Database& db, int64_t face_id, bool rejected) {
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return fail(tx.began().error());
  // The person must be read before the face is taken away, since afterwards the face no longer
  // leads to them.
  KAVRO_ASSIGN_OR_RETURN(auto person, group_of(db, face_id));
  if (rejected) {
    KAVRO_TRY(composition::forget_subject_of_face(db, face_id));
  }
  KAVRO_TRY(indexing::take_face_from_person(db, face_id, rejected));
  // The cover is chosen again among the remaining faces before the person is deleted if none
  // remain.
  KAVRO_TRY(covers::refresh_representative(db, person, util::timefmt::now_rfc3339()));
  KAVRO_TRY(indexing::delete_empty_person(db, person));
  KAVRO_TRY(catalog::bump_revision(db));
  return tx.commit();
}

Status move_face_record(catalog::Database& db, int64_t face_id, int64_t person_id) {
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return fail(tx.began().error());
  KAVRO_ASSIGN_OR_RETURN(auto former, group_of(db, face_id));
  // Moving a face to the person it already has succeeds without a new revision, as nothing was
  // written.
  if (former == person_id) return {};
  KAVRO_ASSIGN_OR_RETURN(auto n, count_people(db, person_id));
  if (n == 0) return fail(kPersonGone);
  KAVRO_TRY(indexing::move_face_to_person(db, face_id, person_id));
  const std::string now = util::timefmt::now_rfc3339();
  KAVRO_TRY(covers::refresh_representative(db, former, now));
  KAVRO_TRY(covers::refresh_representative(db, person_id, now));
  // Only the former person can have run out of faces; the other has just gained one.
  KAVRO_TRY(indexing::delete_empty_person(db, former));
  KAVRO_TRY(catalog::bump_revision(db));
  return tx.commit();
}

Result<Person> merge_person_records(catalog::Database& db, int64_t source, int64_t target) {
  // Merging a person into themselves would end by deleting the row that was meant to stay.
  if (source == target) return fail(kSamePerson);
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return fail(tx.began().error());
  for (int64_t id : {source, target}) {
    KAVRO_ASSIGN_OR_RETURN(auto n, count_people(db, id));
    if (n == 0) return fail(kPersonGone);
  }
  // The cover and the album rules are carried over while the source row still exists; the source
  // is deleted last.
  KAVRO_TRY(covers::carry_over_on_merge(db, source, target));
  KAVRO_TRY(albums::remap_person_in_rules(db, source, target));
  KAVRO_TRY(indexing::merge_person_rows(db, source, target, util::timefmt::now_rfc3339()));
  KAVRO_TRY(covers::refresh_representative(db, target, util::timefmt::now_rfc3339()));
  KAVRO_TRY(indexing::delete_person(db, source));
  // Read before the commit, so a failure here still cancels the merge. The name serves the
  // fallback record below.
  std::optional<std::string> name;
  {
    auto st = db.prepare("SELECT name FROM people WHERE id=?1");
    if (!st.ok()) return st.take_error();
    st->bind(1, target);
    auto row = st->step();
    if (!row.ok()) return row.take_error();
    if (*row) name = st->opt_text(0);
  }
  KAVRO_TRY(catalog::bump_revision(db));
  KAVRO_TRY(tx.commit());
  auto merged = load_person(db, target);
  if (merged.ok()) return merged;
  // The merge is done; only reading it back failed.
  return Person{target, name, 0, std::nullopt, "automatic"};
}

Result<nlohmann::ordered_json> name_person(const shell::AppHandle& app, int64_t person_id,
                                           const std::string& name) {
  const std::string trimmed = util::text::clean_name(name);
  // Measured after cleaning, so stripped characters do not count: 80 code points pass, 81 are
  // refused before the lock is taken.
  if (scalar_count(trimmed) > 80) return fail(kNameTooLong);
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  catalog::Transaction tx(db);
  if (!tx.began().ok()) return fail(tx.began().error());
  // A name that is empty after cleaning is stored as null, which clears the person's name.
  const std::optional<std::string> stored =
      trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  KAVRO_ASSIGN_OR_RETURN(auto changed, indexing::name_person_row(db, person_id, stored, util::timefmt::now_rfc3339()));
  if (changed == 0) return fail(kPersonGone);
  KAVRO_TRY(catalog::bump_revision(db));
  KAVRO_TRY(tx.commit());
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> merge_people(const shell::AppHandle& app, int64_t source, int64_t target) {
  return face_edit(app, [&](catalog::Database& db) -> Result<nlohmann::ordered_json> {
    KAVRO_ASSIGN_OR_RETURN(auto p, merge_person_records(db, source, target));
    return nlohmann::ordered_json(p);
  });
}

// Passes false for rejected, so the subject data that reject_face forgets is kept.
Result<nlohmann::ordered_json> ignore_face(const shell::AppHandle& app, int64_t face_id) {
  return face_edit(app, [&](catalog::Database& db) -> Result<nlohmann::ordered_json> {
    KAVRO_TRY(remove_face_record(db, face_id, false));
    return nlohmann::ordered_json(nullptr);
  });
}

Result<nlohmann::ordered_json> reject_face(const shell::AppHandle& app, int64_t face_id) {
  return face_edit(app, [&](catalog::Database& db) -> Result<nlohmann::ordered_json> {
    KAVRO_TRY(remove_face_record(db, face_id, true));
    return nlohmann::ordered_json(nullptr);
  });
}

Result<nlohmann::ordered_json> reject_person(const shell::AppHandle& app, int64_t person_id) {
  return face_edit(app, [&](catalog::Database& db) -> Result<nlohmann::ordered_json> {
    catalog::Transaction tx(db);
    if (!tx.began().ok()) return fail(tx.began().error());
    // Runs while the faces still belong to the person, as it finds the subjects by person id. If
    // no face changes afterwards, the return without a commit cancels this step too.
    KAVRO_TRY(composition::forget_subjects_of_person(db, person_id));
    KAVRO_ASSIGN_OR_RETURN(auto changed, indexing::reject_faces_of_person(db, person_id));
    if (changed == 0) return fail(kPersonGone);
    KAVRO_TRY(indexing::delete_empty_person(db, person_id));
    KAVRO_TRY(catalog::bump_revision(db));
    KAVRO_TRY(tx.commit());
    return nlohmann::ordered_json(nullptr);
  });
}

Result<nlohmann::ordered_json> move_face(const shell::AppHandle& app, int64_t face_id, int64_t person_id) {
  return face_edit(app, [&](catalog::Database& db) -> Result<nlohmann::ordered_json> {
    KAVRO_TRY(move_face_record(db, face_id, person_id));
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace kavro::people
