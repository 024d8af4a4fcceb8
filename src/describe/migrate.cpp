#include "describe/migrate.h"

#include "util/text.h"

namespace kavro::describe {

Status migrate(catalog::Database& db) {
  auto st = db.exec(R"sql(
CREATE TABLE IF NOT EXISTS photo_descriptions (
  photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  model_version TEXT NOT NULL,
  size_bytes INTEGER,
  modified_at TEXT,
  vector BLOB,
  failure_reason TEXT,
  described_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS photo_descriptions_version ON photo_descriptions(model_version);
INSERT OR IGNORE INTO settings(key,value) VALUES('description_revision','0');
CREATE TRIGGER IF NOT EXISTS descriptions_added AFTER INSERT ON photo_descriptions BEGIN
  UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='description_revision';
END;
CREATE TRIGGER IF NOT EXISTS descriptions_changed AFTER UPDATE ON photo_descriptions BEGIN
  UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='description_revision';
END;
CREATE TRIGGER IF NOT EXISTS descriptions_removed AFTER DELETE ON photo_descriptions BEGIN
  UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='description_revision';
END;
)sql");
  if (!st.ok()) return fail(util::text::with_detail("Description migration failed: {}", st.error()));
  return {};
}

}  // namespace kavro::describe
