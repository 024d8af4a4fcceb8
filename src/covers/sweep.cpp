#include "covers/sweep.h"

#include <set>
#include <string>

#include "covers/files.h"
#include "util/text.h"

namespace kavro::covers {

namespace fs = std::filesystem;

Status sweep_covers(catalog::Database& db, const fs::path& custom_dir, util::env::Env& env) {
  KAVRO_ASSIGN_OR_RETURN(auto referenced, cover_files(db));
  // A cover is known by its file name: the data folder may be reached by
  // another spelling than the one stored (a linked data home, a moved home
  // folder), and cover names are unique to their person and moment.
  std::set<std::string> names;
  for (const auto& p : referenced) names.insert(util::text::path_text(util::text::path_from_text(p).filename()));
  // A listing cut short by an error still sweeps what it read.
  std::vector<util::env::DirEntry> entries;
  (void)env.read_directory(custom_dir, entries);
  for (const auto& e : entries) {
    const fs::path path = custom_dir / e.name;
    if (names.count(util::text::path_text(path.filename()))) continue;
    // Only files: the folder holds nothing else of ours, and a subfolder put
    // there by hand is not ours to empty (a link to one is only a link).
    auto type = e.type;
    if (type == util::env::DirEntry::Type::Unknown && env.entry_type(path, type)) continue;
    if (type == util::env::DirEntry::Type::Directory) continue;
    (void)env.remove_file(path);
  }
  return {};
}

}  // namespace kavro::covers
