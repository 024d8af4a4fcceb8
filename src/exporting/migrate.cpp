#include "exporting/migrate.h"

#include "util/text.h"

namespace kavro::exporting {

Status migrate(catalog::Database& db) {
  // Device and inode are null until the file is made.
  auto st = db.exec(R"sql(
CREATE TABLE IF NOT EXISTS export_working_files (
  path TEXT PRIMARY KEY,
  device INTEGER,
  inode INTEGER
);
)sql");
  if (!st.ok()) return fail(util::text::with_detail("Export migration failed: {}", st.error()));
  return {};
}

}  // namespace kavro::exporting
