/*
 * Collects the cover paths that people refer to and finds which paths of an earlier set are no
 * longer among them.
 */
#include "covers/files.h"

#include "util/text.h"

namespace kavro::covers {

Result<std::set<std::string>> cover_files(catalog::Database& db) {
  auto failed = [](const std::string& detail) { return fail(util::text::with_detail("Could not read covers: {}", detail)); };
  auto st = db.prepare("SELECT user_cover_path FROM people WHERE user_cover_path IS NOT NULL");
  if (!st.ok()) return failed(st.error());
  std::set<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return failed(row.error());
    if (!*row) break;
    // The set keeps a path shared by several people once.
    out.insert(st->text(0));
  }
  return out;
}

Result<std::vector<std::string>> orphaned_covers(catalog::Database& db, const std::set<std::string>& before) {
  // With a.jpg and b.jpg before and only b.jpg now, the result is a.jpg.
  KAVRO_ASSIGN_OR_RETURN(auto now, cover_files(db));
  std::vector<std::string> out;
  for (const auto& p : before)
    if (!now.count(p)) out.push_back(p);
  return out;
}

}  // namespace kavro::covers
