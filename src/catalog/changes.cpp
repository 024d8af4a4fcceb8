#include "catalog/changes.h"

#include <algorithm>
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

namespace {

// A trigger as sqlite_master keeps it: its name and its statement, without
// the closing semicolon.
struct Trigger {
  std::string name, sql;
};

// The tables and their rows, and the drops of triggers that earlier builds
// named otherwise; every statement leaves what is already there as it is.
std::string tables_block() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS table_changes (\n"
      "  name TEXT PRIMARY KEY NOT NULL,\n"
      "  changes INTEGER NOT NULL DEFAULT 0,\n"
      "  last_old_id INTEGER NOT NULL DEFAULT 0,\n"
      "  last_id INTEGER NOT NULL DEFAULT 0\n"
      ") WITHOUT ROWID;\n"
      // The rows of the latest kRowsKept changes of each count that records
      // them: the slot of change n is n modulo kRowsKept, and `change` tells
      // which change it holds now (-1: none yet).
      "CREATE TABLE IF NOT EXISTS table_change_rows (\n"
      "  name TEXT NOT NULL,\n"
      "  slot INTEGER NOT NULL,\n"
      "  change INTEGER NOT NULL DEFAULT -1,\n"
      "  old_id INTEGER NOT NULL DEFAULT 0,\n"
      "  id INTEGER NOT NULL DEFAULT 0,\n"
      "  PRIMARY KEY (name, slot)\n"
      ") WITHOUT ROWID;\n";
  for (const Counted& c : kCounted) {
    const std::string name(c.name);
    sql += "INSERT OR IGNORE INTO table_changes(name,changes) VALUES('" + name + "',0);\n";
    if (c.records_row)
      sql += "INSERT OR IGNORE INTO table_change_rows(name,slot) WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL "
             "SELECT n+1 FROM s WHERE n<" + std::to_string(kRowsKept - 1) + ") SELECT '" + name + "',n FROM s;\n";
  }
  return sql;
}

// The name every trigger of a count starts with: the count's name, its
// characters that a name cannot hold left out (photos(listed) is kept by
// photos_listed_counted_insert and the like).
std::string trigger_stem(const Counted& c) {
  std::string stem;
  for (char ch : c.name)
    if (word_char(ch) && ch != '.') stem += ch;
    else if (ch == '(') stem += '_';
  return stem + "_counted_";
}

// The triggers that keep the counts (and for a count that records its row,
// its slot of table_change_rows).
std::vector<Trigger> triggers() {
  std::vector<Trigger> out;
  for (const Counted& c : kCounted) {
    const std::string name(c.name), table(c.table);
    std::string trigger = trigger_stem(c);
    if (c.row_column != "id") trigger += "photo_";
    const std::string old_id = "OLD." + std::string(c.row_column), new_id = "NEW." + std::string(c.row_column);
    auto bump = [&](const std::string& before, const std::string& after) {
      std::string body = " BEGIN UPDATE table_changes SET changes=changes+1";
      if (c.records_row) {
        const std::string changes = "(SELECT changes FROM table_changes WHERE name='" + name + "')";
        body += ",last_old_id=" + before + ",last_id=" + after + " WHERE name='" + name + "';" +
                " UPDATE table_change_rows SET change=" + changes + ",old_id=" + before + ",id=" + after +
                " WHERE name='" + name + "' AND slot=" + changes + "%" + std::to_string(kRowsKept) + "; END";
      } else {
        body += " WHERE name='" + name + "'; END";
      }
      return body;
    };
    out.push_back({trigger + "insert", "CREATE TRIGGER " + trigger + "insert AFTER INSERT ON " + table + bump(new_id, new_id)});
    out.push_back({trigger + "update", "CREATE TRIGGER " + trigger + "update AFTER UPDATE" +
                                           (c.columns.empty() ? std::string() : " OF " + std::string(c.columns)) +
                                           " ON " + table + bump(old_id, new_id)});
    out.push_back({trigger + "delete", "CREATE TRIGGER " + trigger + "delete AFTER DELETE ON " + table + bump(old_id, old_id)});
  }
  return out;
}

}  // namespace

Status migrate_table_changes(Database& db) {
  auto failed = [](const std::string& e) { return fail(util::text::with_detail("Database migration failed: {}", e)); };
  std::string sql = tables_block();
  // The triggers that name the photo of the row changed replaced ones that
  // only counted, under other names: those go, so no change counts twice.
  for (const Counted& c : kCounted)
    if (c.row_column != "id")
      for (const char* event : {"insert", "update", "delete"})
        sql += "DROP TRIGGER IF EXISTS " + trigger_stem(c) + event + ";\n";
  if (auto st = db.exec(sql); !st.ok()) return failed(st.error());
  // A trigger whose statement differs from this build's (one that does not
  // keep the rows of the changes yet) is made again.
  for (const Trigger& t : triggers()) {
    auto st = db.prepare("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?1");
    if (!st.ok()) return failed(st.error());
    st->bind(1, t.name);
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    const bool same = *row && !st->is_null(0) && st->text_view(0) == t.sql;
    st->reset();
    if (same) continue;
    if (auto made = db.exec("DROP TRIGGER IF EXISTS " + t.name + ";\n" + t.sql + ";"); !made.ok())
      return failed(made.error());
  }
  return {};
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

Result<std::optional<std::vector<int64_t>>> rows_changed(Database& db, const TableChanges& then,
                                                        const TableChanges& now, TableSet tables) {
  using Rows = std::optional<std::vector<int64_t>>;
  auto failed = [](const std::string& e) {
    return fail(util::text::with_detail("Could not read the table changes: {}", e));
  };
  std::vector<int64_t> out;
  for (size_t i = 0; i < kCounted.size(); ++i) {
    if (!(tables & (TableSet{1} << i)) || now.counts[i] == then.counts[i]) continue;
    const int64_t moved = now.counts[i] - then.counts[i];
    if (!kCounted[i].records_row || moved < 0 || moved > kRowsKept) return Rows{};
    if (moved == 1) {
      if (now.last_rows[i][0] <= 0 || now.last_rows[i][1] <= 0) return Rows{};
      out.insert(out.end(), now.last_rows[i].begin(), now.last_rows[i].end());
      continue;
    }
    auto st = db.prepare("SELECT change,old_id,id FROM table_change_rows WHERE name=?1");
    if (!st.ok()) return failed(st.error());
    st->bind(1, kCounted[i].name);
    int64_t found = 0;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return failed(row.error());
      if (!*row) break;
      const int64_t change = st->int64(0);
      if (change <= then.counts[i] || change > now.counts[i]) continue;
      if (st->int64(1) <= 0 || st->int64(2) <= 0) return Rows{};
      out.push_back(st->int64(1));
      out.push_back(st->int64(2));
      ++found;
    }
    // Each slot holds one change, so the changes asked for are all there
    // exactly when as many were found.
    if (found != moved) return Rows{};
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Rows(std::move(out));
}

}  // namespace kavro::catalog
