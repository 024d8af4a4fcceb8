/*
 * Changes, undoes and tries out the rule of an album, answering with JSON. Each public command
 * hands its attempt to describe::with_query_vectors, and the attempt takes the catalog lock
 * itself. A change stores the old text in album_rule_history before it saves the new rule, and an
 * undo takes the newest entry back out, so the history works as a stack for each album. A preview
 * saves no rule: it compares two compiled membership conditions, the album's present one and the
 * one it would have.
 */
#include "albums/history.h"

#include <string>
#include <utility>
#include <vector>

#include "albums/commands.h"
#include "albums/membership.h"
#include "albums/records.h"
#include "albums/rules.h"
#include "albums/write.h"
#include "core/operations.h"
#include "describe/prepare.h"
#include "search/compile.h"
#include "search/pages.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::albums {

namespace {

// "({a}) AND p.id NOT IN (SELECT p.id FROM photos p WHERE {b})": what `a`
// holds and `b` does not, with a's values before b's.
search::Compiled but_not(const search::Compiled& a, const search::Compiled& b) {
  search::Compiled out;
  // The parentheses keep an OR inside a's condition from escaping the AND. The subquery names its
  // own photos p, so b's references to p.id mean the inner row and b can be used unchanged.
  out.sql = "(" + a.sql + ") AND p.id NOT IN (SELECT p.id FROM photos p WHERE " + b.sql + ")";
  out.values = a.values;
  out.values.insert(out.values.end(), b.values.begin(), b.values.end());
  return out;
}

nlohmann::ordered_json photos_json(const std::vector<AlbumPhoto>& photos) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : photos) out.push_back(p);
  return out;
}

}  // namespace

namespace {

Result<nlohmann::ordered_json> update_album_rule_attempt(const shell::AppHandle& app, int64_t album_id,
                                                        const std::optional<search::FilterSpec>& rule) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  auto album = in_album_transaction(db, [&]() -> Result<Album> {
    std::optional<std::string> old_text;
    {
      // This read also proves that the album exists: an unknown id ends with kAlbumGone before any
      // history is written. A manual album has a row whose rule is NULL, which leaves old_text
      // empty.
      auto st = db.prepare("SELECT rule FROM albums WHERE id=?1");
      if (!st.ok()) return fail(util::text::with_detail("Could not load album: {}", st.error()));
      st->bind(1, album_id);
      auto row = st->step();
      if (!row.ok()) return fail(util::text::with_detail("Could not load album: {}", row.error()));
      if (!*row) return fail(std::string(kAlbumGone));
      old_text = st->opt_text(0);
    }
    std::optional<search::FilterSpec> canonical;
    if (rule) { KAVRO_ASSIGN_OR_RETURN(canonical, checked_rule(db, *rule)); }
    // The entry is pushed even when the new rule equals the old one, so each successful update
    // takes one undo to reverse. An empty old_text becomes NULL, which records that the album was
    // manual.
    auto pushed = catalog::execute(db, "INSERT INTO album_rule_history(album_id,rule,replaced_at) VALUES(?1,?2,?3)",
                                   [&](catalog::Stmt& st) {
                                     st.bind(1, album_id).bind(2, old_text).bind(3, util::timefmt::now_rfc3339());
                                   });
    if (!pushed.ok()) return fail(util::text::with_detail(kSaveRuleFailed, pushed.error()));
    KAVRO_TRY(save_rule(db, album_id, canonical));
    KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
    return build_album(db, std::move(def), std::nullopt);
  });
  if (!album.ok()) return album.take_error();
  return nlohmann::ordered_json(*album);
}

}  // namespace

Result<nlohmann::ordered_json> update_album_rule(const shell::AppHandle& app, int64_t album_id,
                                                 const std::optional<search::FilterSpec>& rule) {
  return describe::with_query_vectors(app, {rule ? rule->description : std::string_view()},
                                      [&] { return update_album_rule_attempt(app, album_id, rule); });
}

namespace {

Result<nlohmann::ordered_json> undo_album_rule_attempt(const shell::AppHandle& app, int64_t album_id) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  auto album = in_album_transaction(db, [&]() -> Result<Album> {
    int64_t entry = 0;
    std::optional<std::string> text;
    {
      constexpr std::string_view kFailed = "Could not load the rule history: {}";
      // The highest id is the newest entry, so id alone gives the stack its order and replaced_at
      // plays no part. An album without entries ends in kNoEarlierRule.
      auto st = db.prepare("SELECT id,rule FROM album_rule_history WHERE album_id=?1 ORDER BY id DESC LIMIT 1");
      if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
      st->bind(1, album_id);
      auto row = st->step();
      if (!row.ok()) return fail(util::text::with_detail(kFailed, row.error()));
      if (!*row) return fail(std::string(kNoEarlierRule));
      entry = st->int64(0);
      text = st->opt_text(1);
    }
    std::optional<search::FilterSpec> restored;
    // A NULL entry is a valid one: restored stays empty and the album becomes manual again. Text
    // that cannot be parsed fails before anything is written, so the entry stays and the next undo
    // meets it again.
    if (text) {
      auto read = search::FilterSpec::from_json_text(*text);
      if (!read.ok()) return fail(std::string(kEarlierRuleUnreadable));
      restored = std::move(read).value();
    }
    KAVRO_TRY(save_rule(db, album_id, restored));
    if (restored) {
      // A restored rule does not go through checked_rule, as what it names may have been removed
      // since it was stored. It is saved anyway, with the first problem found kept in rule_broken.
      KAVRO_ASSIGN_OR_RETURN(auto problems, search::missing_references(db, *restored));
      if (!problems.empty()) {
        auto marked = catalog::execute(db, "UPDATE albums SET rule_broken=?1 WHERE id=?2", [&](catalog::Stmt& st) {
          st.bind(1, problems.front()).bind(2, album_id);
        });
        if (!marked.ok()) return fail(util::text::with_detail(kSaveRuleFailed, marked.error()));
      }
    }
    // Only the popped entry goes. The rule that the undo replaced is not pushed, so a second undo
    // reaches one step further back, not forward again.
    auto dropped = catalog::execute(db, "DELETE FROM album_rule_history WHERE id=?1",
                                    [&](catalog::Stmt& st) { st.bind(1, entry); });
    if (!dropped.ok()) return fail(util::text::with_detail("Could not update the rule history: {}", dropped.error()));
    return load_album(db, album_id, std::nullopt);
  });
  if (!album.ok()) return album.take_error();
  return nlohmann::ordered_json(*album);
}

}  // namespace

Result<nlohmann::ordered_json> undo_album_rule(const shell::AppHandle& app, int64_t album_id) {
  // No description can be given up front, because the rule to restore is first read inside the
  // attempt.
  return describe::with_query_vectors(app, {}, [&] { return undo_album_rule_attempt(app, album_id); });
}

namespace {

Result<nlohmann::ordered_json> preview_album_rule_attempt(const shell::AppHandle& app, std::optional<int64_t> album_id,
                                                         const search::FilterSpec& rule) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  KAVRO_ASSIGN_OR_RETURN(auto canonical, checked_rule(db, rule));
  std::optional<search::Compiled> current;
  search::Compiled candidate;
  if (!album_id) {
    candidate = search::compile(canonical);
  } else {
    KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, *album_id));
    KAVRO_ASSIGN_OR_RETURN(current, membership(db, def));
    // A second copy of the definition gets the candidate rule, so that manual members and
    // exclusions count on both sides of the comparison. Clearing rule_broken keeps a mark left by
    // the present rule from being carried over to the candidate.
    KAVRO_ASSIGN_OR_RETURN(auto changed, load_definition(db, *album_id));
    changed.rule = canonical;
    changed.rule_broken.reset();
    KAVRO_ASSIGN_OR_RETURN(candidate, membership(db, changed));
  }
  nlohmann::ordered_json out;
  KAVRO_ASSIGN_OR_RETURN(int64_t total, count_members(db, candidate));
  out["total"] = total;
  if (!current) {
    KAVRO_ASSIGN_OR_RETURN(auto page, search::photos_page(db, candidate, std::nullopt, 6));
    out["added"] = total;
    out["removed"] = 0;
    out["addedSamples"] = photos_json(page.items);
    out["removedSamples"] = nlohmann::ordered_json::array();
  } else {
    const auto added = but_not(candidate, *current);
    const auto removed = but_not(*current, candidate);
    // The counts come from statements of their own, as the samples need not hold every photo. The
    // figures fit together: an album of 4 that gains 1 and loses 3 has a total of 2.
    KAVRO_ASSIGN_OR_RETURN(int64_t added_count, count_members(db, added));
    KAVRO_ASSIGN_OR_RETURN(int64_t removed_count, count_members(db, removed));
    KAVRO_ASSIGN_OR_RETURN(auto added_samples, sample_photos(db, added));
    KAVRO_ASSIGN_OR_RETURN(auto removed_samples, sample_photos(db, removed));
    out["added"] = added_count;
    out["removed"] = removed_count;
    out["addedSamples"] = photos_json(added_samples);
    out["removedSamples"] = photos_json(removed_samples);
  }
  KAVRO_ASSIGN_OR_RETURN(int64_t missing, search::missing_dates(db, canonical));
  out["missingDates"] = missing;
  return out;
}

}  // namespace

Result<nlohmann::ordered_json> preview_album_rule(const shell::AppHandle& app, std::optional<int64_t> album_id,
                                                  const search::FilterSpec& rule) {
  return describe::with_query_vectors(app, {rule.description},
                                      [&] { return preview_album_rule_attempt(app, album_id, rule); });
}

}  // namespace kavro::albums
