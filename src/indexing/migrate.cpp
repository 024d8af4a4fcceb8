#include "indexing/migrate.h"

#include <algorithm>

#include "util/text.h"

namespace kavro::indexing {

namespace {

// Column names through PRAGMA table_info; a failure is the catalog's own text.
Result<std::vector<std::string>> columns_of(catalog::Database& db, const std::string& table) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare_uncached("PRAGMA table_info(" + table + ")"));
  std::vector<std::string> names;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    names.push_back(st.text(1));
  }
  return names;
}

Status add_if_missing(catalog::Database& db, const std::string& table, const std::string& column,
                      const std::string& type) {
  KAVRO_ASSIGN_OR_RETURN(auto cols, columns_of(db, table));
  if (std::find(cols.begin(), cols.end(), column) != cols.end()) return {};
  auto st = db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type + ";");
  if (!st.ok()) return fail(util::text::with_detail("Face catalog migration failed: {}", st.error()));
  return {};
}

constexpr const char* kBatch = R"sql(
CREATE TABLE IF NOT EXISTS face_index_state (
  id INTEGER PRIMARY KEY CHECK(id=1),
  status TEXT NOT NULL DEFAULT 'idle',
  total INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  current_file TEXT,
  error TEXT,
  detector_size INTEGER NOT NULL DEFAULT 640
);
INSERT OR IGNORE INTO face_index_state (id) VALUES (1);
CREATE INDEX IF NOT EXISTS faces_person_photo ON faces(person_id, ignored, photo_id);
CREATE INDEX IF NOT EXISTS faces_photo_person ON faces(photo_id, person_id, ignored);
CREATE INDEX IF NOT EXISTS faces_rejected ON faces(id) WHERE rejected=1;
CREATE INDEX IF NOT EXISTS photos_face_status ON photos(folder_id, status, face_status);
CREATE TABLE IF NOT EXISTS dismissed_merge_suggestions (
  left_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  right_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (left_id, right_id),
  CHECK (left_id < right_id)
);
CREATE TABLE IF NOT EXISTS duplicate_merge_apart (
  person_id INTEGER PRIMARY KEY REFERENCES people(id) ON DELETE CASCADE,
  digest INTEGER NOT NULL
);
)sql";

}  // namespace

Status migrate(catalog::Database& db) {
  KAVRO_TRY(add_if_missing(db, "photos", "face_status", "TEXT NOT NULL DEFAULT 'pending'"));
  KAVRO_TRY(add_if_missing(db, "photos", "face_model_version", "TEXT"));
  KAVRO_TRY(add_if_missing(db, "photos", "face_failure_reason", "TEXT"));
  KAVRO_TRY(add_if_missing(db, "photos", "face_crop_version", "TEXT"));
  KAVRO_TRY(add_if_missing(db, "faces", "thumbnail_path", "TEXT"));
  KAVRO_TRY(add_if_missing(db, "faces", "confidence", "REAL"));
  KAVRO_TRY(add_if_missing(db, "faces", "rejected", "INTEGER NOT NULL DEFAULT 0"));
  auto st = db.exec(kBatch);
  if (!st.ok()) return fail(util::text::with_detail("Face catalog migration failed: {}", st.error()));
  return add_if_missing(db, "face_index_state", "detector_size", "INTEGER NOT NULL DEFAULT 640");
}

}  // namespace kavro::indexing
