#include "covers/sweep.h"

#include <set>
#include <string>

#include "util/text.h"

namespace kavro::covers {

namespace fs = std::filesystem;

Status sweep_covers(catalog::Database& db, const fs::path& custom_dir) {
  std::set<std::string> referenced;
  {
    auto st = db.prepare("SELECT user_cover_path FROM people WHERE user_cover_path IS NOT NULL");
    if (!st.ok()) return fail(text::with_detail("Could not read covers: {}", st.error()));
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return fail(text::with_detail("Could not read covers: {}", row.error()));
      if (!*row) break;
      referenced.insert(st->text(0));
    }
  }
  std::error_code ec;
  fs::directory_iterator it(custom_dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (referenced.count(text::path_text(it->path()))) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
  return {};
}

}  // namespace kavro::covers
