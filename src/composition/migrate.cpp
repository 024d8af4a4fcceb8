/*
 * Brings the composition tables to their current form and, when the stored rule version is not 2,
 * recomputes the clear flags. The steps build on each other: columns, then tables and indexes,
 * then the renaming, then the flags. The first failure ends the sequence.
 */
#include "composition/migrate.h"

#include <algorithm>

#include "catalog/open.h"
#include "catalog/settings.h"
#include "util/text.h"

namespace kavro::composition {

namespace {

// Runs on every start, so each statement skips what exists. An older photo_subjects therefore
// keeps its sharpness column here.
constexpr const char* kBatch = R"sql(
CREATE TABLE IF NOT EXISTS photo_subjects (
  id INTEGER PRIMARY KEY,
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  box_x REAL NOT NULL,
  box_y REAL NOT NULL,
  box_width REAL NOT NULL,
  box_height REAL NOT NULL,
  confidence REAL NOT NULL,
  face_pixels REAL NOT NULL,
  detail REAL NOT NULL,
  reprint INTEGER NOT NULL DEFAULT 0,
  clear INTEGER NOT NULL,
  face_id INTEGER REFERENCES faces(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS photo_subjects_photo ON photo_subjects(photo_id, clear, face_id);
CREATE INDEX IF NOT EXISTS photo_subjects_face ON photo_subjects(face_id, clear);
CREATE TABLE IF NOT EXISTS photo_composition_overrides (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  composition TEXT NOT NULL CHECK (composition IN ('single', 'group')),
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS photos_composition ON photos(composition_status, composition_version);
)sql";

Error failed(const std::string& detail) {
  return fail(util::text::with_detail("Composition migration failed: {}", detail));
}

}  // namespace

Status rederive_clear(catalog::Database& db) {
  // The detail limit is 0.24f written as a double; with plain 0.24, a stored 0.24f would fail.
  // Subjects of photos with another composition version keep their flags.
  auto st = db.exec(
      "UPDATE photo_subjects SET clear = (reprint=0 AND confidence>=0.75 AND face_pixels>=40.0 "
      "AND detail>=0.23999999463558197) "
      "WHERE photo_id IN (SELECT id FROM photos WHERE composition_version=2)");
  if (!st.ok()) return fail(util::text::with_detail("Could not update composition: {}", st.error()));
  return {};
}

Status migrate(catalog::Database& db) {
  // Comes before the batch, whose last index needs these columns.
  KAVRO_TRY(catalog::add_missing_columns(db, "photos",
                                         {{"composition_version", "INTEGER"},
                                          {"composition_status", "TEXT"},
                                          {"composition_failure_reason", "TEXT"}}));
  if (auto st = db.exec(kBatch); !st.ok()) return failed(st.error());
  KAVRO_ASSIGN_OR_RETURN(auto cols, catalog::table_columns(db, "photo_subjects"));
  // Must precede rederive_clear, whose SQL reads detail.
  if (std::find(cols.begin(), cols.end(), "sharpness") != cols.end()) {
    if (auto st = db.exec("ALTER TABLE photo_subjects RENAME COLUMN sharpness TO detail;"); !st.ok())
      return failed(st.error());
  }
  auto version = catalog::read_setting(db, "clear_rule_version");
  if (!version.ok()) return failed(version.error());
  if (*version && **version == "2") return {};
  KAVRO_TRY(rederive_clear(db));
  // Written last, so a failed recomputation is tried again on the next start.
  if (auto st = catalog::write_setting(db, "clear_rule_version", "2"); !st.ok()) return failed(st.error());
  return {};
}

}  // namespace kavro::composition
