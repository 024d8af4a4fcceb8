#include "covers/sweep.h"

#include <set>
#include <string>

#include "covers/files.h"
#include "util/text.h"

namespace kavro::covers {

namespace fs = std::filesystem;

Status sweep_covers(catalog::Database& db, const fs::path& custom_dir) {
  KAVRO_ASSIGN_OR_RETURN(auto referenced, cover_files(db));
  // A cover is known by its file name: the data folder may be reached by
  // another spelling than the one stored (a linked data home, a moved home
  // folder), and cover names are unique to their person and moment.
  std::set<std::string> names;
  for (const auto& p : referenced) names.insert(util::text::path_text(util::text::path_from_text(p).filename()));
  std::error_code ec;
  fs::directory_iterator it(custom_dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (names.count(util::text::path_text(it->path().filename()))) continue;
    // Only files: the folder holds nothing else of ours, and a subfolder put
    // there by hand is not ours to empty.
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
  return {};
}

}  // namespace kavro::covers
