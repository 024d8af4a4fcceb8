/*
 * Keeps a person's representative face current and finds the photo path behind a face.
 * refresh_representative chooses again among the person's faces, while raise_representative
 * compares one given face with the present one.
 */
#include "covers/faces.h"

namespace kavro::covers {

Status refresh_representative(catalog::Database& db, int64_t person_id, std::string_view now) {
  // Without a fitting face the subquery gives NULL, which clears the column. Of faces 4 and 9,
  // both at 0.9, face 4 is taken.
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(
      "UPDATE people SET representative_face_id = ("
      "SELECT faces.id FROM faces JOIN photos ON photos.id = faces.photo_id "
      "JOIN folders ON folders.id = photos.folder_id "
      "WHERE faces.person_id = ?1 AND faces.ignored = 0 "
      "ORDER BY faces.confidence DESC, faces.id ASC LIMIT 1), updated_at = ?2 WHERE id = ?1"));
  return st.bind(1, person_id).bind(2, now).run();
}

Status raise_representative(catalog::Database& db, int64_t person, int64_t face, float confidence,
                            std::string_view now) {
  // The missing cases need their own tests, since comparing with NULL is not true in SQL. A
  // present face at 0.5 gives way to one at 0.75, but not to another at 0.5.
  return catalog::execute(db,
                          "UPDATE people SET representative_face_id=?2,updated_at=?3 WHERE id=?1 AND ("
                          "representative_face_id IS NULL "
                          "OR NOT EXISTS(SELECT 1 FROM faces WHERE id=people.representative_face_id) "
                          "OR (SELECT confidence FROM faces WHERE id=people.representative_face_id)<?4)",
                          [&](catalog::Stmt& st) {
                            st.bind(1, person).bind(2, face).bind(3, now).bind(
                                4, static_cast<double>(confidence));
                          });
}

Result<std::string> face_photo_path(catalog::Database& db, int64_t face_id) {
  auto gone = [] { return fail("That photo is no longer in the catalog"); };
  auto st = db.prepare(
      "SELECT photos.path FROM faces JOIN photos ON photos.id = faces.photo_id "
      "JOIN folders ON folders.id = photos.folder_id WHERE faces.id = ?1");
  if (!st.ok()) return gone();
  st->bind(1, face_id);
  auto row = st->step();
  // A failed read, no row and a NULL path all end in the same message.
  if (!row.ok() || !*row || st->is_null(0)) return gone();
  return st->text(0);
}

}  // namespace kavro::covers
