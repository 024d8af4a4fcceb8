/*
 * Brings the metadata schema up to date and empties it on request. The columns on photos come
 * first, because the batch that follows builds indexes on capture_key and on the two sidecar
 * columns. Rerunning is harmless, since each CREATE is guarded by IF NOT EXISTS.
 */
#include "metadata/migrate.h"

#include "catalog/open.h"
#include "util/text.h"

namespace kavro::metadata {

namespace {

// The NOCASE key on photo_keywords makes "Beach" and "beach" one keyword of a photo. In
// photo_metadata nearly every value may be NULL, as a failed read still gets a row.
constexpr const char* kBatch = R"sql(
CREATE TABLE IF NOT EXISTS photo_metadata (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('complete', 'failed')),
  read_size INTEGER,
  read_modified TEXT,
  sidecar_signature TEXT,
  captured_local TEXT,
  captured_date TEXT,
  captured_offset_minutes INTEGER,
  captured_source TEXT,
  latitude REAL,
  longitude REAL,
  gps_source TEXT,
  width INTEGER,
  height INTEGER,
  dimensions_source TEXT,
  event_name TEXT,
  event_source TEXT,
  place TEXT,
  place_source TEXT,
  keywords_source TEXT,
  failure_reason TEXT,
  read_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS photos_capture ON photos(capture_key, id);
CREATE INDEX IF NOT EXISTS photo_metadata_date ON photo_metadata(captured_date, photo_id);
CREATE INDEX IF NOT EXISTS photo_metadata_event ON photo_metadata(event_name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS photo_keywords (
  photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  keyword TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY (photo_id, keyword)
);
CREATE INDEX IF NOT EXISTS photo_keywords_keyword ON photo_keywords(keyword COLLATE NOCASE, photo_id);
CREATE INDEX IF NOT EXISTS photos_sidecar_recorded ON photos(folder_id)
  WHERE sidecar_path IS NOT NULL OR sidecar_signature IS NOT NULL;
)sql";

}  // namespace

Status migrate(catalog::Database& db) {
  // The '~' default sorts after any digit, so in ascending capture_key order photos without a date
  // follow "2021-07-04" and the like.
  KAVRO_TRY(catalog::add_missing_columns(db, "photos",
                                         {{"sidecar_path", "TEXT"},
                                          {"sidecar_signature", "TEXT"},
                                          {"capture_key", "TEXT NOT NULL DEFAULT '~'"}}));
  auto st = db.exec(kBatch);
  if (!st.ok()) return fail(util::text::with_detail("Photo details migration failed: {}", st.error()));
  return {};
}

Status clear(catalog::Database& db) { return db.exec("DELETE FROM photo_keywords; DELETE FROM photo_metadata;"); }

}  // namespace kavro::metadata
