#include "catalog/changes.h"

#include <cctype>

#include "util/text.h"

namespace kavro::catalog {

TableSet table_bit(std::string_view name) {
  for (size_t i = 0; i < kCounted.size(); ++i)
    if (kCounted[i].name == name) return TableSet{1} << i;
  return 0;
}

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

bool keyword_at(std::string_view sql, size_t at, std::string_view word) {
  if (at + word.size() > sql.size()) return false;
  if (at > 0 && word_char(sql[at - 1])) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(sql[at + i])) != word[i]) return false;
  return at + word.size() == sql.size() || !word_char(sql[at + word.size()]);
}

}  // namespace

std::optional<TableSet> tables_read(std::string_view sql) {
  TableSet out = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {  // a quoted text or name: skipped whole ('' and "" stay inside)
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != c) continue;
        if (i + 1 < sql.size() && sql[i + 1] == c) {
          ++i;
          continue;
        }
        break;
      }
      continue;
    }
    size_t after = 0;
    if (keyword_at(sql, i, "FROM"))
      after = i + 4;
    else if (keyword_at(sql, i, "JOIN"))
      after = i + 4;
    else
      continue;
    while (after < sql.size() && std::isspace(static_cast<unsigned char>(sql[after]))) ++after;
    if (after < sql.size() && sql[after] == '(') continue;  // a sub-query: its own FROM is read in turn
    size_t end = after;
    while (end < sql.size() && word_char(sql[end])) ++end;
    // A count of every change is named as its table; no name of a count of
    // some columns is a name a statement can hold.
    const TableSet bit = table_bit(sql.substr(after, end - after));
    if (!bit) return std::nullopt;
    out |= bit;
    i = end - 1;
  }
  return out;
}

bool TableChanges::same(const TableChanges& other, TableSet tables) const {
  for (size_t i = 0; i < counts.size(); ++i)
    if ((tables & (TableSet{1} << i)) && counts[i] != other.counts[i]) return false;
  return true;
}

std::string table_changes_block() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS table_changes (\n"
      "  name TEXT PRIMARY KEY NOT NULL,\n"
      "  changes INTEGER NOT NULL DEFAULT 0,\n"
      "  last_old_id INTEGER NOT NULL DEFAULT 0,\n"
      "  last_id INTEGER NOT NULL DEFAULT 0\n"
      ") WITHOUT ROWID;\n";
  for (const Counted& c : kCounted) {
    const std::string name(c.name), table(c.table);
    // Named after the count, its characters that a name cannot hold left out:
    // photos(listed) is kept by photos_listed_counted_insert and the like.
    std::string trigger;
    for (char ch : c.name)
      if (word_char(ch) && ch != '.') trigger += ch;
      else if (ch == '(') trigger += '_';
    trigger += "_counted_";
    // The triggers that name the photo of the row changed replaced ones that
    // only counted, under other names: those go, so no change counts twice.
    if (c.row_column != "id") {
      for (const char* event : {"insert", "update", "delete"}) sql += "DROP TRIGGER IF EXISTS " + trigger + event + ";\n";
      trigger += "photo_";
    }
    sql += "INSERT OR IGNORE INTO table_changes(name,changes) VALUES('" + name + "',0);\n";
    const std::string old_id = "OLD." + std::string(c.row_column), new_id = "NEW." + std::string(c.row_column);
    auto bump = [&](const std::string& before, const std::string& after) {
      std::string set = "changes=changes+1";
      if (c.records_row) set += ",last_old_id=" + before + ",last_id=" + after;
      return " BEGIN UPDATE table_changes SET " + set + " WHERE name='" + name + "'; END;\n";
    };
    sql += "CREATE TRIGGER IF NOT EXISTS " + trigger + "insert AFTER INSERT ON " + table + bump(new_id, new_id);
    sql += "CREATE TRIGGER IF NOT EXISTS " + trigger + "update AFTER UPDATE" +
           (c.columns.empty() ? std::string() : " OF " + std::string(c.columns)) + " ON " + table +
           bump(old_id, new_id);
    sql += "CREATE TRIGGER IF NOT EXISTS " + trigger + "delete AFTER DELETE ON " + table + bump(old_id, old_id);
  }
  return sql;
}

Result<std::optional<TableChanges>> read_table_changes(Database& db) {
  auto failed = [](const std::string& e) {
    return fail(util::text::with_detail("Could not read the table changes: {}", e));
  };
  auto st = db.prepare("SELECT name,changes,last_old_id,last_id FROM table_changes");
  if (!st.ok()) return failed(st.error());
  TableChanges out;
  TableSet seen = 0;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    if (!*row) break;
    const TableSet bit = table_bit(st->text_view(0));
    if (!bit) continue;
    const auto i = static_cast<size_t>(__builtin_ctz(bit));
    out.counts[i] = st->int64(1);
    out.last_rows[i] = {st->int64(2), st->int64(3)};
    seen |= bit;
  }
  if (seen != (TableSet{1} << kCounted.size()) - 1) return std::optional<TableChanges>{};
  return std::optional<TableChanges>(out);
}

}  // namespace kavro::catalog
