#include "describe/migrate.h"

#include "catalog/settings.h"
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
)sql");
  // The kept matches of search by description know from this count whether
  // any description changed since they were read.
  if (st.ok()) st = catalog::count_changes_in_setting(db, "photo_descriptions", "description_revision", "descriptions");
  if (!st.ok()) return fail(util::text::with_detail("Description migration failed: {}", st.error()));
  return {};
}

}  // namespace kavro::describe
