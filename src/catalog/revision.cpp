/*
 * Reads and raises the counter kept as text in one settings row.
 */
#include "catalog/revision.h"

#include "util/text.h"

namespace kavro::catalog {

Result<int64_t> catalog_revision(Database& db) {
  auto r = query_int(db, "SELECT CAST(value AS INTEGER) FROM settings WHERE key='catalog_revision'");
  if (!r.ok()) return fail(util::text::with_detail("Could not read the catalog revision: {}", r.error()));
  // No row gives an empty optional, hence 0; text such as 'abc' is already 0 from the SQL cast.
  return r->value_or(0);
}

Status bump_revision(Database& db) {
  // Inserting '1' equals 0 plus one; an existing '7' takes the conflict branch and becomes 8.
  auto st = db.prepare(
      "INSERT INTO settings(key,value) VALUES('catalog_revision','1') "
      "ON CONFLICT(key) DO UPDATE SET value=CAST(value AS INTEGER)+1");
  Status r = st.ok() ? st->run() : Status(st.take_error());
  if (!r.ok()) return fail(util::text::with_detail("Could not update the catalog revision: {}", r.error()));
  return {};
}

}  // namespace kavro::catalog
