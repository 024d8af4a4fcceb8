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

}  // namespace
}  // namespace kavro
