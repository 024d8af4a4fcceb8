/*
 * Edits the face and person rows through short SQL statements, most of them bound and executed by
 * one helper that yields the changed row count. A face belongs to a person through person_id, and
 * counts as visible while ignored is 0; the deletions of empty people rest on that pair. Functions
 * made of several statements stop at the first error and undo nothing themselves, so the caller's
 * transaction has to cover them.
 */
#include "indexing/records.h"

namespace kavro::indexing {

namespace {

// Runs one statement with `bind` applied; the number of rows it changed.
template <class B>
Result<int64_t> run(catalog::Database& db, std::string_view sql, B bind) {
  auto st = db.prepare(sql);
  if (!st.ok()) return st.take_error();
  bind(*st);
  KAVRO_TRY(st->run());
  return db.changes();
}

// Drops the row count and keeps the error, so an update or delete that matches no row is still a
// success for callers using this.
Status as_status(Result<int64_t> r) {
  if (!r.ok()) return r.take_error();
  return {};
}

}  // namespace

// Named or not, the person goes, unlike in delete_empty_unnamed_people. Faces with ignored=1 do
// not keep it, and a person who still has a visible face is left alone without an error.
Status delete_empty_person(catalog::Database& db, int64_t person_id) {
  return as_status(run(
      db,
      "DELETE FROM people WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM faces WHERE person_id=?1 AND ignored=0)",
      [&](auto& st) { st.bind(1, person_id); }));
}

Status delete_empty_unnamed_people(catalog::Database& db) {
  return db.exec(
      "DELETE FROM people WHERE name IS NULL AND NOT EXISTS (SELECT 1 FROM faces WHERE "
      "faces.person_id = people.id AND faces.ignored = 0)");
}

// Writes rejected both ways: passing false also clears a mark set earlier.
Status take_face_from_person(catalog::Database& db, int64_t face_id, bool rejected) {
  return as_status(
      run(db, "UPDATE faces SET ignored=1,rejected=?2,assignment_source='removed',person_id=NULL WHERE id=?1",
          [&](auto& st) { st.bind(1, face_id).bind(2, rejected ? 1 : 0); }));
}

Result<int64_t> reject_faces_of_person(catalog::Database& db, int64_t person_id) {
  return run(db,
             "UPDATE faces SET ignored=1,rejected=1,assignment_source='removed',person_id=NULL "
             "WHERE person_id=?1 AND ignored=0",
             [&](auto& st) { st.bind(1, person_id); });
}

Status move_face_to_person(catalog::Database& db, int64_t face_id, int64_t person_id) {
  return as_status(run(db, "UPDATE faces SET person_id=?1,assignment_source='moved',ignored=0 WHERE id=?2",
                       [&](auto& st) { st.bind(1, person_id).bind(2, face_id); }));
}

Status merge_person_rows(catalog::Database& db, int64_t source, int64_t target, std::string_view now) {
  // The CASE tests ignored first, so a hidden face marked 'removed' keeps that mark while still
  // changing person.
  KAVRO_TRY(run(db,
                "UPDATE faces SET person_id=?1,assignment_source=CASE WHEN ignored=1 THEN assignment_source "
                "WHEN assignment_source='named' THEN 'named' ELSE 'merged' END WHERE person_id=?2",
                [&](auto& st) { st.bind(1, target).bind(2, source); }));
  // Reads the source's name from its row, so the source may be deleted only after this. With
  // target NULL and source 'Ann' the result is 'Ann'; a target already called 'Bo' stays 'Bo'.
  KAVRO_TRY(run(db,
                "UPDATE people SET name=COALESCE(name,(SELECT name FROM people WHERE id=?2)),updated_at=?3 "
                "WHERE id=?1",
                [&](auto& st) { st.bind(1, target).bind(2, source).bind(3, now); }));
  return {};
}

Status delete_person(catalog::Database& db, int64_t person_id) {
  return as_status(run(db, "DELETE FROM people WHERE id=?1", [&](auto& st) { st.bind(1, person_id); }));
}

Result<int64_t> name_person_row(catalog::Database& db, int64_t person_id, const std::optional<std::string>& name,
                                std::string_view now) {
  KAVRO_ASSIGN_OR_RETURN(auto changed, run(db, "UPDATE people SET name=?1,updated_at=?2 WHERE id=?3", [&](auto& st) {
                           st.bind(1, name).bind(2, now).bind(3, person_id);
                         }));
  // Taking a name away stops here, so faces already marked 'named' keep that mark.
  if (changed == 0 || !name) return changed;
  // Only 'automatic' faces change; 'moved' and 'merged' ones keep their origin. The count returned
  // is still that of people: 1 for a person with five such faces.
  KAVRO_TRY(run(db, "UPDATE faces SET assignment_source='named' WHERE person_id=?1 AND assignment_source='automatic'",
                [&](auto& st) { st.bind(1, person_id); }));
  return changed;
}

// The counts stay as they were, and a record in any other status is not touched.
Status end_interrupted_index(catalog::Database& db) {
  return db.exec(
      "UPDATE face_index_state SET status='failed',current_file=NULL,error='Face indexing interrupted. "
      "Resume to continue unfinished photos.' WHERE status='indexing'");
}

// The detector_size setting is kept.
Status reset_face_index_state(catalog::Database& db) {
  return db.exec(
      "UPDATE face_index_state SET status='idle', total=0, completed=0, failed=0, current_file=NULL, error=NULL "
      "WHERE id=1");
}

Status after_folder_removed(catalog::Database& db, bool folders_left) {
  if (auto st = delete_empty_unnamed_people(db); !st.ok())
    return util::text::fail_with("Could not clean empty people: {}", st.error());
  if (folders_left) return {};
  if (auto st = reset_face_index_state(db); !st.ok())
    return util::text::fail_with("Could not reset face index state: {}", st.error());
  return {};
}

// Finds the crops by joining through photos, so it must run before the folder's photo rows are
// deleted. Paths are appended, and those read before a failure remain in the list.
Status face_crops_of_folder(catalog::Database& db, int64_t folder_id, std::vector<std::string>& files) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT faces.thumbnail_path FROM faces JOIN photos ON photos.id = "
                                             "faces.photo_id WHERE photos.folder_id=?1 AND faces.thumbnail_path IS "
                                             "NOT NULL"));
  st.bind(1, folder_id);
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    files.push_back(st.text(0));
  }
  return {};
}

Status clear(catalog::Database& db) {
  // Faces go first, so no person is deleted while faces still refer to it.
  KAVRO_TRY(db.exec("DELETE FROM faces; DELETE FROM people;"));
  return reset_face_index_state(db);
}

}  // namespace kavro::indexing
