/*
 * Reads and writes rows of the settings table by key, and can make SQLite count the changes of
 * another table in such a row. That counting builds on add_setting, which leaves an existing value
 * alone, where write_setting replaces it.
 */
#include "catalog/settings.h"

namespace kavro::catalog {

Result<std::optional<std::string>> read_setting(Database& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM settings WHERE key=?1");
  if (!st.ok()) return st.take_error();
  st->bind(1, key);
  auto row = st->step();
  if (!row.ok()) return row.take_error();
  // A missing key is a success with an empty optional, so callers can tell it from a failed read.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Status write_setting(Database& db, std::string_view key, std::string_view value) {
  return execute(db, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 [&](Stmt& st) { st.bind(1, key).bind(2, value); });
}

Status add_setting(Database& db, std::string_view key, std::string_view value) {
  return execute(db, "INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)",
                 [&](Stmt& st) { st.bind(1, key).bind(2, value); });
}

Status count_changes_in_setting(Database& db, std::string_view table, std::string_view key, std::string_view stem) {
  // The triggers only update, so without this row they would count nothing; a count already there
  // is kept.
  KAVRO_TRY(add_setting(db, key, "0"));
  // A trigger's text holds no bound values: the key is written into it, as
  // the program's own name it is.
  const std::string bump = " ON " + std::string(table) +
                           " BEGIN\n  UPDATE settings SET value=CAST(value AS INTEGER)+1 WHERE key='" +
                           std::string(key) + "';\nEND;\n";
  std::string sql;
  // Each entry completes the trigger's name and gives its event: stem "s" yields "s_added AFTER
  // INSERT". SQLite fires triggers per row, so deleting three rows adds 3.
  for (const char* event : {"added AFTER INSERT", "changed AFTER UPDATE", "removed AFTER DELETE"})
    sql += "CREATE TRIGGER IF NOT EXISTS " + std::string(stem) + "_" + event + bump;
  return db.exec(sql);
}

}  // namespace kavro::catalog
