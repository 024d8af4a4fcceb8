/*
 * Creates and empties the table of dismissed person pairs, whose rows are declared to go when
 * either person is deleted.
 */
#include "people/migrate.h"

#include "util/text.h"

namespace kavro::people {

Status migrate(catalog::Database& db) {
  // The CHECK allows one order per pair: 3 and 7 fit only as (3, 7).
  auto st = db.exec(R"sql(
CREATE TABLE IF NOT EXISTS dismissed_merge_suggestions (
  left_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  right_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (left_id, right_id),
  CHECK (left_id < right_id)
);
)sql");
  if (!st.ok()) return fail(util::text::with_detail("Face catalog migration failed: {}", st.error()));
  return {};
}

Status clear(catalog::Database& db) { return db.exec("DELETE FROM dismissed_merge_suggestions;"); }

}  // namespace kavro::people
