// The layers of src/: every `#include "..."` of every source under src/ must
// be an edge that src/LAYERS allows, the table must have no cycle, and the
// folders must not include each other in a circle. A failure names the file,
// the line and the include, so that a newcomer sees at once which include
// reaches upward and what the table says instead. Includes in angle brackets
// that name a folder of src/ (`<scan/discovery.h>`) count as the quoted ones
// do, and the .inc pieces that sources include are read too. Every folder's
// code is also in the namespace named for the folder (kavro::albums for
// src/albums/, kavro::shell::gtk for src/shell/gtk/), so a qualified name
// says where its code lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

struct Include {
  std::string file;  // relative to src/
  int line = 0;
  std::string target;  // as written between the quotes or the angle brackets
  bool angled = false;
  // The include as written.
  std::string spelled() const { return angled ? "<" + target + ">" : "\"" + target + "\""; }
};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// "folder: below below ..." lines; '#' starts a comment. `order` gets the
// folders in the order of their lines.
Graph read_table(const fs::path& path, std::vector<std::string>& problems, std::vector<std::string>* order = nullptr) {
  Graph table;
  std::ifstream in(path);
  if (!in) {
    problems.push_back("cannot read " + path.string());
    return table;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      problems.push_back("LAYERS:" + std::to_string(number) + ": no ':' in \"" + line + "\"");
      continue;
    }
    const std::string folder = trim(line.substr(0, colon));
    if (table.count(folder)) problems.push_back("LAYERS:" + std::to_string(number) + ": " + folder + " twice");
    if (order) order->push_back(folder);
    auto& below = table[folder];
    std::istringstream words(line.substr(colon + 1));
    for (std::string w; words >> w;) below.insert(w);
  }
  for (const auto& [folder, below] : table)
    for (const auto& b : below)
      if (!table.count(b)) problems.push_back("LAYERS: " + folder + " lists " + b + ", which has no line");
  return table;
}

// One cycle of the graph, as "a -> b -> a", or "" when there is none.
std::string find_cycle(const Graph& g) {
  std::map<std::string, int> mark;  // 1: on the path, 2: done
  std::vector<std::string> path;
  std::string found;
  std::function<bool(const std::string&)> visit = [&](const std::string& v) {
    mark[v] = 1;
    path.push_back(v);
    if (auto it = g.find(v); it != g.end()) {
      for (const auto& w : it->second) {
        if (mark[w] == 1) {
          auto start = std::find(path.begin(), path.end(), w);
          for (auto p = start; p != path.end(); ++p) found += *p + " -> ";
          found += w;
          return true;
        }
        if (mark[w] == 0 && visit(w)) return true;
      }
    }
    path.pop_back();
    mark[v] = 2;
    return false;
  };
  for (const auto& [v, _] : g)
    if (mark[v] == 0 && visit(v)) return found;
  return "";
}

// Everything a folder may include: what it lists, and what those may.
Graph closure(const Graph& table) {
  Graph out;
  std::function<const std::set<std::string>&(const std::string&)> reach = [&](const std::string& f)
      -> const std::set<std::string>& {
    if (auto it = out.find(f); it != out.end()) return it->second;
    std::set<std::string> all;
    out[f];  // the table is acyclic by now: no folder is reached again while it is being filled
    if (auto it = table.find(f); it != table.end())
      for (const auto& b : it->second) {
        all.insert(b);
        const auto& further = reach(b);
        all.insert(further.begin(), further.end());
      }
    return out[f] = std::move(all);
  };
  for (const auto& [f, _] : table) reach(f);
  return out;
}

// The folder of a source under src/: its directory relative to src/, "." for
// the files at the top.
std::string folder_of(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? "." : relative.substr(0, slash);
}

// Every source of src/: headers, sources and the .inc pieces that sources
// include, sorted.
std::vector<fs::path> source_files(const fs::path& src) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".inc")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The first folder named by an include, "" for a file name alone.
std::string first_folder(const std::string& target) {
  const auto slash = target.find('/');
  return slash == std::string::npos ? "" : target.substr(0, slash);
}

// The includes of every source, in quotes, and in angle brackets when they
// name a folder of src/ (`<scan/discovery.h>` finds the same file as
// `"scan/discovery.h"`); other angle-bracket includes are the system's.
std::vector<Include> read_includes(const fs::path& src) {
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(src))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  std::vector<Include> out;
  for (const auto& file : source_files(src)) {
    std::ifstream in(file);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      const std::string t = trim(line);
      if (t.rfind("#", 0) != 0) continue;
      const std::string directive = trim(t.substr(1));
      if (directive.rfind("include", 0) != 0) continue;
      const std::string rest = trim(directive.substr(7));
      if (rest.empty() || (rest[0] != '"' && rest[0] != '<')) continue;
      const auto close = rest.find(rest[0] == '"' ? '"' : '>', 1);
      if (close == std::string::npos) continue;
      const std::string target = rest.substr(1, close - 1);
      if (rest[0] == '<' && !folders.count(first_folder(target))) continue;  // a system header
      out.push_back({fs::relative(file, src).generic_string(), number, target, rest[0] == '<'});
    }
  }
  return out;
}

bool is_unit_test(const std::string& file) {
  const std::string suffix = "_test.cpp";
  return file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(Layers, TableIsAcyclicAndNamesEveryFolder) {
  const fs::path src = testing::source_dir() / "src";
  std::vector<std::string> problems;
  std::vector<std::string> order;
  const Graph table = read_table(src / "LAYERS", problems, &order);
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(find_cycle(table), "") << "src/LAYERS has a cycle";
  // The lines run from the bottom layer up, so the file reads in the order
  // the layers build on each other.
  for (size_t i = 0; i < order.size(); ++i)
    for (const auto& below : table.at(order[i]))
      EXPECT_TRUE(std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), below) !=
                  order.begin() + static_cast<std::ptrdiff_t>(i))
          << "src/LAYERS: the line of " << order[i] << " names " << below << " before " << below << "'s own line";

  std::set<std::string> folders{"."};
  for (const auto& entry : fs::recursive_directory_iterator(src))
    if (entry.is_directory()) folders.insert(fs::relative(entry.path(), src).generic_string());
  for (const auto& f : folders)
    EXPECT_TRUE(table.count(f)) << "src/" << f << " has no line in src/LAYERS: say what it may include";
  for (const auto& [f, _] : table) EXPECT_TRUE(folders.count(f)) << "src/LAYERS names " << f << ", not a folder";
}

TEST(Layers, EveryIncludeGoesDown) {
  const fs::path src = testing::source_dir() / "src";
  std::vector<std::string> problems;
  const Graph table = read_table(src / "LAYERS", problems);
  ASSERT_TRUE(problems.empty());
  ASSERT_EQ(find_cycle(table), "");
  const Graph allowed = closure(table);

  const auto includes = read_includes(src);
  ASSERT_GT(includes.size(), 1000u) << "the sources were not found under " << src;
  Graph actual;
  for (const auto& inc : includes) {
    const std::string from = folder_of(inc.file);
    const std::string to = folder_of(inc.target);
    if (to == from) continue;
    if (to == "support" && is_unit_test(inc.file)) continue;
    actual[from].insert(to);
    const auto it = allowed.find(from);
    const bool ok = it != allowed.end() && it->second.count(to);
    EXPECT_TRUE(ok) << "src/" << inc.file << ":" << inc.line << ": #include " << inc.spelled() << ": " << from
                    << "/ may not include " << to << "/ (src/LAYERS: " << from << ":"
                    << [&] {
                         std::string s;
                         if (auto t = table.find(from); t != table.end())
                           for (const auto& b : t->second) s += " " + b;
                         return s;
                       }()
                    << ")";
  }
  EXPECT_EQ(find_cycle(actual), "") << "folders include each other in a circle";
}

// The namespace every file of a folder opens: kavro:: and the folder's path,
// its slashes as ::. A file may open namespaces nested below it too.
TEST(Layers, EveryFolderIsItsNamespace) {
  const fs::path src = testing::source_dir() / "src";
  // Result, Error, fail and KAVRO_TRY are the vocabulary of every layer, as
  // std's own are, so they alone sit at the top.
  const std::set<std::string> top_level{"util/result.h"};
  int opened = 0;
  for (const auto& path : source_files(src)) {
    const std::string file = fs::relative(path, src).generic_string();
    std::string own = folder_of(file);
    for (std::string::size_type at; (at = own.find('/')) != std::string::npos;) own.replace(at, 1, "::");
    own = "kavro::" + own;
    std::ifstream in(path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      const std::string t = trim(line);
      if (t.rfind("namespace kavro", 0) != 0) continue;
      const std::string name = trim(t.substr(10, t.find_first_of(" {", 10) - 10));
      ++opened;
      const bool ok = name == own || name.rfind(own + "::", 0) == 0 || (name == "kavro" && top_level.count(file));
      EXPECT_TRUE(ok) << "src/" << file << ":" << number << ": namespace " << name << ", not " << own;
    }
  }
  EXPECT_GT(opened, 300) << "the sources were not found under " << src;
}


// ---------------------------------------------------------------------------
// Who writes which table. src/TABLES names, for every table of the catalog,
// the one folder that creates, migrates and writes it, and the columns that a
// folder other than the owner adds to it and alone writes. The SQL text of
// every source under src/ (its string literals, adjacent ones joined) is read
// for writes: INSERT, REPLACE, UPDATE (its SET columns), DELETE, ALTER, DROP
// and CREATE (of a table, of an index on its columns). Unit tests write any
// table to set up what they test, so they are not read.

// The writer of a stamp column: the time of a row's last change, set by
// every folder that changes the row's other columns, with them.
constexpr const char* kStamp = "*";

struct Owners {
  std::map<std::string, std::string> owner;  // table -> folder
  // table -> the folders below its owner that read it all the same
  std::map<std::string, std::set<std::string>> read_below;
  // table -> column -> the folder other than the owner that adds and writes it
  std::map<std::string, std::map<std::string, std::string>> granted;
};

// "table: folder" and "table(column column ...): folder" lines; '#' starts a
// comment.
Owners read_owners(const fs::path& path, std::vector<std::string>& problems) {
  Owners out;
  std::ifstream in(path);
  if (!in) {
    problems.push_back("cannot read " + path.string());
    return out;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string where = "TABLES:" + std::to_string(number) + ": ";
    if (const auto below = line.find('<'); below != std::string::npos) {  // "table < folder folder ..."
      const std::string table = trim(line.substr(0, below));
      std::istringstream readers(line.substr(below + 1));
      for (std::string r; readers >> r;) out.read_below[table].insert(r);
      continue;
    }
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) {
      problems.push_back(where + "no ':' in \"" + line + "\"");
      continue;
    }
    const std::string folder = trim(line.substr(colon + 1));
    std::string table = trim(line.substr(0, colon));
    if (folder.empty() || folder.find(' ') != std::string::npos) {
      problems.push_back(where + "not one folder after ':' in \"" + line + "\"");
      continue;
    }
    const auto open = table.find('(');
    if (open == std::string::npos) {
      if (out.owner.count(table)) problems.push_back(where + table + " twice");
      out.owner[table] = folder;
      continue;
    }
    const auto close = table.find(')', open);
    if (close == std::string::npos) {
      problems.push_back(where + "no ')' in \"" + line + "\"");
      continue;
    }
    std::istringstream columns(table.substr(open + 1, close - open - 1));
    table = trim(table.substr(0, open));
    for (std::string c; columns >> c;) {
      if (out.granted[table].count(c)) problems.push_back(where + table + "." + c + " twice");
      out.granted[table][c] = folder;
    }
  }
  for (const auto& [table, readers] : out.read_below)
    if (!out.owner.count(table)) problems.push_back("TABLES: " + table + " < ..., but " + table + " has no owner's line");
  for (const auto& [table, columns] : out.granted) {
    const auto owner = out.owner.find(table);
    if (owner == out.owner.end()) {
      problems.push_back("TABLES: columns of " + table + ", which has no owner's line");
      continue;
    }
    for (const auto& [column, folder] : columns)
      if (folder == owner->second)
        problems.push_back("TABLES: " + table + "." + column + " is granted to " + folder + ", its table's owner");
  }
  return out;
}

// A piece of a source: a word, a punctuation character, or a string literal
// (adjacent ones joined, escapes undone) with the line of each of its
// characters.
struct CppToken {
  enum Kind { Word, Punct, Text } kind;
  std::string text;
  int line = 0;
  std::vector<int> lines;  // of a Text: the line of each character
};

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::vector<CppToken> lex_cpp(const std::string& s) {
  std::vector<CppToken> out;
  int line = 1;
  size_t i = 0;
  auto add_text = [&](std::string text, std::vector<int> lines, int first_line) {
    if (!out.empty() && out.back().kind == CppToken::Text) {
      out.back().text += text;
      out.back().lines.insert(out.back().lines.end(), lines.begin(), lines.end());
      return;
    }
    out.push_back({CppToken::Text, std::move(text), first_line, std::move(lines)});
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? s.size() : end + 2;
      line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                          s.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
      i = stop;
    } else if (word_start(c)) {
      size_t j = i;
      while (j < s.size() && word_char(s[j])) ++j;
      const std::string word = s.substr(i, j - i);
      const bool prefix = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      if (prefix && j < s.size() && s[j] == '"') {  // a raw string: R"delim( ... )delim"
        const auto paren = s.find('(', j);
        const std::string close = ")" + s.substr(j + 1, paren - j - 1) + "\"";
        const auto end = s.find(close, paren);
        std::string text = s.substr(paren + 1, end - paren - 1);
        std::vector<int> lines;
        const int first = line;
        for (char ch : text) {
          lines.push_back(line);
          if (ch == '\n') ++line;
        }
        add_text(std::move(text), std::move(lines), first);
        i = end + close.size();
        continue;
      }
      if ((word == "u8" || word == "u" || word == "U" || word == "L") && j < s.size() && s[j] == '"') {
        i = j;  // the literal's prefix
        continue;
      }
      out.push_back({CppToken::Word, word, line, {}});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;  // a number, with its digit separators (1'000)
      while (j < s.size() && (word_char(s[j]) || s[j] == '.' || (s[j] == '\'' && j + 1 < s.size() && word_char(s[j + 1]))))
        ++j;
      i = j;
    } else if (c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
      i = j + 1;
    } else if (c == '"') {
      std::string text;
      std::vector<int> lines;
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < s.size()) {
          const char e = s[j + 1];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          j += 2;
        } else {
          text += s[j++];
        }
        lines.push_back(line);
      }
      add_text(std::move(text), std::move(lines), line);
      i = j + 1;
    } else {
      out.push_back({CppToken::Punct, std::string(1, c), line, {}});
      ++i;
    }
  }
  return out;
}

// A piece of SQL text: a word (a name or a keyword; "temp.x" is one word),
// an operator, a parenthesis or a comma; quoted texts are left out.
struct SqlToken {
  std::string text;
  size_t at = 0;  // where it starts in the text
  bool word = false;
};

std::vector<SqlToken> lex_sql(const std::string& s) {
  std::vector<SqlToken> out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'' || c == '"' || c == '`') {  // a quoted text or name ('' stays inside)
      size_t j = i + 1;
      for (; j < s.size(); ++j)
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) ++j;
          else break;
        }
      out.push_back({std::string(1, c), i, false});
      i = j + 1;
    } else if (s.compare(i, 2, "--") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (word_start(c)) {
      size_t j = i;
      while (j < s.size() && (word_char(s[j]) || s[j] == '.')) ++j;
      out.push_back({s.substr(i, j - i), i, true});
      i = j;
    } else {
      static const char* const kTwo[] = {"<=", ">=", "!=", "==", "<>", "||"};
      std::string op(1, c);
      for (const char* two : kTwo)
        if (s.compare(i, 2, two) == 0) op = two;
      out.push_back({op, i, false});
      i += op.size();
    }
  }
  return out;
}

// What a statement does to a table.
struct TableWrite {
  enum Kind {
    Rows,        // INSERT, REPLACE, DELETE: the table's rows
    Update,      // UPDATE: the columns it sets
    AddColumns,  // ALTER TABLE ... ADD COLUMN, and add_missing_columns
    Schema,      // CREATE TABLE, DROP TABLE, ALTER TABLE otherwise
    Index,       // CREATE INDEX ... ON table(columns)
  } kind;
  std::string file;  // relative to src/
  int line = 0;
  std::string statement;  // as it reads: "DELETE FROM faces"
  std::string table;
  std::vector<std::string> columns;
};

// An index or a trigger that a statement creates or drops, by name.
struct NamedObject {
  std::string file;
  int line = 0;
  std::string name;
};

struct SqlWrites {
  std::vector<TableWrite> writes;
  std::vector<NamedObject> created, dropped;
  // Statements whose table the text leaves to the program ("ALTER TABLE " +
  // name): allowed in the catalog's helpers alone, whose callers are read.
  std::vector<NamedObject> unnamed;
  // Every name after FROM or JOIN (a table, or a name the statement makes
  // itself, as a WITH does).
  std::vector<NamedObject> reads;
};

// The table a name means: temp.x and main.x are x.
std::string table_name(const std::string& word) {
  for (const char* schema : {"temp.", "main."})
    if (word.rfind(schema, 0) == 0) return word.substr(std::string(schema).size());
  return word;
}

void read_statements(const std::string& file, const CppToken& text, SqlWrites& out) {
  const auto t = lex_sql(text.text);
  auto is = [&](size_t k, std::string_view w) { return k < t.size() && t[k].word && t[k].text == w; };
  auto line = [&](size_t k) { return text.lines[std::min(t[k].at, text.lines.size() - 1)]; };
  // Skips "IF EXISTS" / "IF NOT EXISTS".
  auto past_if = [&](size_t k) {
    if (is(k, "IF") && is(k + 1, "NOT") && is(k + 2, "EXISTS")) return k + 3;
    if (is(k, "IF") && is(k + 1, "EXISTS")) return k + 2;
    return k;
  };
  auto name_at = [&](size_t k) { return k < t.size() && t[k].word; };
  for (size_t k = 0; k < t.size(); ++k) {
    if (!t[k].word) continue;
    const std::string& w = t[k].text;
    const int at = line(k);
    auto unnamed = [&](const std::string& what) { out.unnamed.push_back({file, at, what}); };
    auto write = [&](TableWrite::Kind kind, const std::string& statement, size_t name) {
      TableWrite tw{kind, file, at, statement + " " + t[name].text, table_name(t[name].text), {}};
      out.writes.push_back(std::move(tw));
      return &out.writes.back();
    };
    if ((w == "FROM" || w == "JOIN") && !(k > 0 && t[k - 1].word && t[k - 1].text == "DELETE") && name_at(k + 1)) {
      out.reads.push_back({file, at, table_name(t[k + 1].text)});
    } else if (w == "INSERT" || w == "REPLACE") {
      size_t n = k + 1;
      if (w == "INSERT" && is(n, "OR")) n += 2;
      if (!is(n, "INTO")) continue;
      ++n;
      if (name_at(n)) write(TableWrite::Rows, w + " INTO", n);
      else unnamed(w + " INTO");
    } else if (w == "DELETE") {
      if (!is(k + 1, "FROM")) continue;  // a trigger's "AFTER DELETE ON"
      if (name_at(k + 2)) write(TableWrite::Rows, "DELETE FROM", k + 2);
      else unnamed("DELETE FROM");
    } else if (w == "UPDATE") {
      size_t n = k + 1;
      if (is(n, "OR")) n += 2;
      // "DO UPDATE SET" of an upsert writes the table its INSERT names;
      // "UPDATE OF"/"UPDATE ON" head a trigger.
      if (is(n, "SET") || is(n, "OF") || is(n, "ON")) continue;
      if (!name_at(n)) {
        unnamed("UPDATE");
        continue;
      }
      TableWrite* tw = write(TableWrite::Update, "UPDATE", n);
      if (!is(n + 1, "SET")) continue;
      int depth = 0;
      bool expect_column = true;
      for (size_t m = n + 2; m < t.size(); ++m) {
        const std::string& x = t[m].text;
        if (x == "(") ++depth;
        else if (x == ")") --depth;
        if (depth < 0) break;
        if (depth > 0) continue;
        if (t[m].word && (x == "WHERE" || x == "FROM" || x == "RETURNING" || x == "END")) break;
        if (x == ";") break;
        if (x == ",") expect_column = true;
        else if (expect_column && t[m].word && m + 1 < t.size() && t[m + 1].text == "=") {
          tw->columns.push_back(x);
          expect_column = false;
        } else {
          expect_column = false;
        }
      }
    } else if (w == "ALTER" && is(k + 1, "TABLE")) {
      if (!name_at(k + 2)) {
        unnamed("ALTER TABLE");
        continue;
      }
      if (is(k + 3, "ADD")) {
        const size_t c = is(k + 4, "COLUMN") ? k + 5 : k + 4;
        TableWrite* tw = write(TableWrite::AddColumns, "ALTER TABLE", k + 2);
        if (name_at(c)) tw->columns.push_back(t[c].text);
      } else {
        write(TableWrite::Schema, "ALTER TABLE", k + 2);
      }
    } else if (w == "DROP") {
      if (!name_at(k + 1)) continue;
      const std::string what = t[k + 1].text;
      const size_t n = past_if(k + 2);
      if (what == "TABLE") {
        if (name_at(n)) write(TableWrite::Schema, "DROP TABLE", n);
        else unnamed("DROP TABLE");
      } else if (what == "INDEX" || what == "TRIGGER" || what == "VIEW") {
        if (name_at(n)) out.dropped.push_back({file, at, t[n].text});
        else unnamed("DROP " + what);
      }
    } else if (w == "CREATE") {
      size_t n = k + 1;
      if (is(n, "TEMP") || is(n, "TEMPORARY") || is(n, "UNIQUE")) ++n;
      if (!name_at(n)) continue;
      const std::string what = t[n].text;
      const size_t name = past_if(n + 1);
      if (what == "TABLE" || what == "VIEW") {
        if (name_at(name)) write(TableWrite::Schema, "CREATE " + what, name);
        else unnamed("CREATE " + what);
      } else if (what == "TRIGGER") {
        if (name_at(name)) out.created.push_back({file, at, t[name].text});
        else unnamed("CREATE TRIGGER");
      } else if (what == "INDEX") {
        if (!name_at(name) || !is(name + 1, "ON") || !name_at(name + 2)) {
          unnamed("CREATE INDEX");
          continue;
        }
        out.created.push_back({file, at, t[name].text});
        TableWrite* tw = write(TableWrite::Index, "CREATE INDEX " + t[name].text + " ON", name + 2);
        // The words of its column list and of its WHERE, up to the statement's end.
        for (size_t m = name + 3; m < t.size() && t[m].text != ";"; ++m)
          if (t[m].word) tw->columns.push_back(t[m].text);
      }
    }
  }
}

// Every write of the sources of src/ but the unit tests.
SqlWrites read_sql_writes(const fs::path& src) {
  SqlWrites out;
  for (const auto& path : source_files(src)) {
    const std::string file = fs::relative(path, src).generic_string();
    if (is_unit_test(file)) continue;
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const auto tokens = lex_cpp(all.str());
    for (size_t i = 0; i < tokens.size(); ++i) {
      const CppToken& tok = tokens[i];
      if (tok.kind == CppToken::Text) read_statements(file, tok, out);
      // catalog::add_missing_columns(db, "table", {{"column", "definition"}, ...}):
      // adds the named columns for its caller.
      if (tok.kind == CppToken::Word && tok.text == "add_missing_columns" && i + 1 < tokens.size() &&
          tokens[i + 1].text == "(") {
        std::vector<const CppToken*> texts;
        int depth = 0;
        int commas = 0;  // before the first text: a call names its table second
        for (size_t j = i + 1; j < tokens.size(); ++j) {
          if (tokens[j].kind == CppToken::Punct && tokens[j].text == "(") ++depth;
          if (tokens[j].kind == CppToken::Punct && tokens[j].text == ")" && --depth == 0) break;
          if (texts.empty() && depth == 1 && tokens[j].text == ",") ++commas;
          if (tokens[j].kind == CppToken::Text) texts.push_back(&tokens[j]);
        }
        if (texts.empty() || commas != 1) continue;  // the helper's own declaration
        TableWrite tw{TableWrite::AddColumns, file, texts[0]->line, "add_missing_columns " + texts[0]->text,
                      texts[0]->text, {}};
        for (size_t k = 1; k < texts.size(); k += 2) tw.columns.push_back(texts[k]->text);
        out.writes.push_back(std::move(tw));
      }
    }
  }
  return out;
}

std::string owner_line(const std::string& table, const std::string& folder) {
  return "(src/TABLES: " + table + ": " + folder + ")";
}

TEST(Layers, OnlyATablesOwnerWritesIt) {
  const fs::path src = testing::source_dir() / "src";
  std::vector<std::string> problems;
  const Owners owners = read_owners(src / "TABLES", problems);
  const Graph layers = read_table(src / "LAYERS", problems);
  for (const auto& p : problems) ADD_FAILURE() << p;
  ASSERT_TRUE(problems.empty());
  for (const auto& [table, folder] : owners.owner)
    EXPECT_TRUE(layers.count(folder)) << "src/TABLES: " << table << ": " << folder << ", not a folder of src/LAYERS";
  for (const auto& [table, columns] : owners.granted)
    for (const auto& [column, folder] : columns)
      EXPECT_TRUE(folder == kStamp || layers.count(folder)) << "src/TABLES: " << table << "(" << column << "): " << folder
                                        << ", not a folder of src/LAYERS";

  const SqlWrites sql = read_sql_writes(src);
  ASSERT_GT(sql.writes.size(), 150u) << "the statements were not found under " << src;
  std::set<std::string> created;  // tables created by their owner
  std::set<std::pair<std::string, std::string>> written;  // (table, column) set or added by its grantee
  for (const TableWrite& w : sql.writes) {
    const std::string folder = folder_of(w.file);
    const std::string at = "src/" + w.file + ":" + std::to_string(w.line) + ": " + w.statement;
    const auto owner = owners.owner.find(w.table);
    if (owner == owners.owner.end()) {
      ADD_FAILURE() << at << ": " << w.table << " is a table src/TABLES does not name: say which folder owns it";
      continue;
    }
    const auto grants = owners.granted.find(w.table);
    // The folder that writes a column: its grantee, else the table's owner.
    auto writer = [&](const std::string& column) {
      if (grants != owners.granted.end())
        if (auto g = grants->second.find(column); g != grants->second.end()) return g->second;
      return owner->second;
    };
    auto column_line = [&](const std::string& column) {
      const std::string by = writer(column);
      return by == owner->second ? owner_line(w.table, by) : owner_line(w.table + "(" + column + " ...)", by);
    };
    switch (w.kind) {
      case TableWrite::Rows:
      case TableWrite::Schema:
        EXPECT_EQ(folder, owner->second) << at << ": " << w.table << " is written by " << owner->second
                                         << "/ alone " << owner_line(w.table, owner->second) << "; " << folder
                                         << "/ asks " << owner->second << "/ through a function";
        if (folder == owner->second && w.statement.rfind("CREATE TABLE", 0) == 0) created.insert(w.table);
        break;
      case TableWrite::Update: {
        if (w.columns.empty()) {
          EXPECT_EQ(folder, owner->second) << at << ": an update of " << w.table << " whose columns the test cannot read";
        }
        std::map<std::string, std::string> foreign;  // writer -> its columns this statement sets
        bool own_column = false;
        for (const auto& c : w.columns) own_column = own_column || writer(c) == folder;
        for (const auto& c : w.columns) {
          if (writer(c) == folder) written.insert({w.table, c});
          // A stamp goes with a change of the writer's own columns.
          if (writer(c) == kStamp && own_column) continue;
          if (writer(c) != folder) foreign[writer(c)] += (foreign[writer(c)].empty() ? "" : ", ") + c;
        }
        if (foreign.count(kStamp)) {
          ADD_FAILURE() << at << " SET " << foreign[kStamp] << ": a stamp of " << w.table
                        << ", set only with a column of the writer's own " << column_line(foreign[kStamp]);
          foreign.erase(kStamp);
        }
        for (const auto& [by, columns] : foreign)
          ADD_FAILURE() << at << " SET " << columns << ": written by " << by << "/ alone " << column_line(
                               columns.substr(0, columns.find(','))) << "; " << folder << "/ asks " << by
                        << "/ through a function";
        break;
      }
      case TableWrite::AddColumns:
        for (const auto& c : w.columns) {
          const std::string by = writer(c) == kStamp ? owner->second : writer(c);
          EXPECT_EQ(folder, by) << at << " ADD COLUMN " << c << ": " << w.table << "." << c << " is " << by << "/'s "
                                << column_line(c);
          if (folder == writer(c)) written.insert({w.table, c});
        }
        break;
      case TableWrite::Index: {
        bool own = folder == owner->second;
        for (const auto& c : w.columns) own = own || writer(c) == folder;
        EXPECT_TRUE(own) << at << ": an index of " << w.table << " is made by its owner, " << owner->second << "/ "
                         << owner_line(w.table, owner->second) << ", or by a folder that writes one of its columns";
        break;
      }
    }
  }
  for (const auto& [table, folder] : owners.owner)
    EXPECT_TRUE(created.count(table)) << "src/TABLES: " << table << ": " << folder << ", but no CREATE TABLE " << table
                                      << " in src/" << folder << "/";
  for (const auto& [table, columns] : owners.granted)
    for (const auto& [column, folder] : columns)
      EXPECT_TRUE(folder == kStamp || written.count({table, column}))
          << "src/TABLES: " << table << "(" << column << "): " << folder << ", but src/" << folder
          << "/ neither adds nor sets the column";

  // Every owner but the catalog (whose own tables its opening makes) is on the
  // application's list of owners, which makes, clears and tidies the tables.
  std::ifstream list_file(src / "app" / "migrations.cpp");
  std::stringstream list;
  list << list_file.rdbuf();
  std::set<std::string> owning;
  for (const auto& [table, folder] : owners.owner) owning.insert(folder);
  for (const auto& [table, columns] : owners.granted)
    for (const auto& [column, folder] : columns)
      if (folder != kStamp) owning.insert(folder);
  for (const auto& folder : owning)
    if (folder != "catalog")
      EXPECT_NE(list.str().find("{\"" + folder + "\","), std::string::npos)
          << folder << "/ owns tables or columns (src/TABLES) but is not on the list of src/app/migrations.cpp";

  // An index or a trigger is dropped by the folder that makes it; a name no
  // source makes any more is an old one's, left behind by an earlier version.
  std::map<std::string, std::string> makers;
  for (const auto& c : sql.created) makers[c.name] = folder_of(c.file);
  for (const auto& d : sql.dropped) {
    if (auto m = makers.find(d.name); m != makers.end()) {
      EXPECT_EQ(folder_of(d.file), m->second)
          << "src/" << d.file << ":" << d.line << ": DROP " << d.name << ": made by " << m->second << "/, dropped by it alone";
    }
  }
  for (const auto& u : sql.unnamed)
    EXPECT_EQ(folder_of(u.file), "catalog") << "src/" << u.file << ":" << u.line << ": " << u.name
                                            << " with a table the text does not name: only the catalog's helpers build"
                                               " names (their callers name the table)";
}

// A folder reads a table where src/LAYERS lets it reach the owner's code: the
// owner's own folder, or one above it. A table's line "table < folder ..."
// names the folders below its owner that read it all the same (the search
// filter, for one, reads the tables of every feature it filters by).
TEST(Layers, TablesAreReadFromAboveTheirOwner) {
  const fs::path src = testing::source_dir() / "src";
  std::vector<std::string> problems;
  const Owners owners = read_owners(src / "TABLES", problems);
  const Graph layers = read_table(src / "LAYERS", problems);
  ASSERT_TRUE(problems.empty());
  const Graph reach = closure(layers);
  const SqlWrites sql = read_sql_writes(src);
  ASSERT_GT(sql.reads.size(), 200u) << "the statements were not found under " << src;
  std::map<std::string, std::set<std::string>> seen_below;  // table -> folders below its owner that read it
  for (const NamedObject& r : sql.reads) {
    const auto owner = owners.owner.find(r.name);
    if (owner == owners.owner.end()) continue;  // a name the statement makes (WITH), or a view's
    const std::string folder = folder_of(r.file);
    if (folder == owner->second) continue;
    const auto below = reach.find(folder);
    if (below != reach.end() && below->second.count(owner->second)) continue;
    seen_below[r.name].insert(folder);
    const auto listed = owners.read_below.find(r.name);
    EXPECT_TRUE(listed != owners.read_below.end() && listed->second.count(folder))
        << "src/" << r.file << ":" << r.line << ": reads " << r.name << ", whose owner " << owner->second
        << "/ is not below " << folder << "/ in src/LAYERS: ask " << owner->second
        << "/ through a function, or name the reader in src/TABLES (" << r.name << " < " << folder << ")";
  }
  for (const auto& [table, readers] : owners.read_below)
    for (const auto& r : readers)
      EXPECT_TRUE(seen_below[table].count(r)) << "src/TABLES: " << table << " < " << r << ", but src/" << r
                                              << "/ no longer reads " << table << " from below: take it off";
}

}  // namespace
}  // namespace kavro
