/*
 * Brings the face tables up to date in an order where later steps lean on earlier ones: base
 * tables, then columns they may lack, then the state table and the indexes over those columns.
 * Each step tolerates work already done, and the first failure ends the run with its error. The
 * photos table is extended here but not created, so it has to exist beforehand.
 */
#include "indexing/migrate.h"

#include "catalog/open.h"
#include "util/text.h"

namespace kavro::indexing {

namespace {

constexpr const char* kFailed = "Face catalog migration failed: {}";

// CHECK(id=1) holds the state table to one row, and OR IGNORE leaves that row's progress alone on
// later starts. The indexes name faces.rejected and photos.face_status, so this batch fails on a
// catalog that has not been given those columns yet.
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
)sql";

// The faces and the people they are grouped into, as the first catalogs had
// them; the columns added since come after.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS people (
  id INTEGER PRIMARY KEY,
  name TEXT,
  representative_face_id INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS faces (
  id INTEGER PRIMARY KEY,
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  box_x REAL NOT NULL,
  box_y REAL NOT NULL,
  box_width REAL NOT NULL,
  box_height REAL NOT NULL,
  embedding BLOB,
  model_version TEXT,
  person_id INTEGER REFERENCES people(id) ON DELETE SET NULL,
  assignment_source TEXT NOT NULL DEFAULT 'automatic' CHECK (assignment_source IN ('automatic', 'named', 'merged', 'removed', 'moved')),
  ignored INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS duplicate_merge_apart (
  person_id INTEGER PRIMARY KEY REFERENCES people(id) ON DELETE CASCADE,
  digest INTEGER NOT NULL
);
)sql";

}  // namespace

Status migrate(catalog::Database& db) {
  if (auto st = db.exec(kTables); !st.ok())
    return fail(util::text::with_detail("Database migration failed: {}", st.error()));
  // Rows already in the table take the default, so photos from before this column count as
  // 'pending'.
  KAVRO_TRY(catalog::add_missing_columns(db, "photos",
                                         {{"face_status", "TEXT NOT NULL DEFAULT 'pending'"},
                                          {"face_model_version", "TEXT"},
                                          {"face_failure_reason", "TEXT"},
                                          {"face_crop_version", "TEXT"}},
                                         kFailed));
  KAVRO_TRY(catalog::add_missing_columns(
      db, "faces", {{"thumbnail_path", "TEXT"}, {"confidence", "REAL"}, {"rejected", "INTEGER NOT NULL DEFAULT 0"}},
      kFailed));
  auto st = db.exec(kBatch);
  if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
  // CREATE TABLE IF NOT EXISTS skips a table that is already there, so an older face_index_state
  // gets detector_size only here, after the batch has made sure the table exists.
  return catalog::add_missing_columns(db, "face_index_state", {{"detector_size", "INTEGER NOT NULL DEFAULT 640"}},
                                      kFailed);
}

}  // namespace kavro::indexing
