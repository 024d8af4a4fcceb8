/*
 * Defines the settings table and turns on foreign keys, which SQLite keeps per connection.
 */
#include "catalog/schema.h"

namespace kavro::catalog {

const char* const kBaseBlock = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
)sql";

}  // namespace kavro::catalog
