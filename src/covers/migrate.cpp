/*
 * Adds the two cover columns to people, then cleans up in one batch; the columns come first
 * because the UPDATE reads both.
 */
#include "covers/migrate.h"

#include "catalog/open.h"
#include "util/text.h"

namespace kavro::covers {

Status migrate(catalog::Database& db) {
  KAVRO_TRY(catalog::add_missing_columns(
      db, "people",
      {{"representative_source", "TEXT NOT NULL DEFAULT 'automatic'"}, {"user_cover_path", "TEXT"}}));
  // A row marked 'user' with a null path names no cover, so it returns to 'automatic'.
  auto st = db.exec(
      "DROP TRIGGER IF EXISTS person_cover_face_deleted;"
      "DROP TRIGGER IF EXISTS person_cover_face_changed;"
      "DROP TRIGGER IF EXISTS person_cover_photo_deleted;"
      "UPDATE people SET representative_source='automatic' "
      "WHERE representative_source='user' AND user_cover_path IS NULL;");
  if (!st.ok()) return fail(util::text::with_detail("Cover migration failed: {}", st.error()));
  return {};
}

}  // namespace kavro::covers
