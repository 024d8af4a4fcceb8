/*
 * Checks, stores and rewrites the filters that automatic albums use as rules. A rule is meant to
 * pass checked_rule before save_rule, which itself checks nothing. The rule text and the rows of
 * album_rule_refs describe the same thing twice and have to change together, which is why both go
 * through write_rule. Merging people finds the affected albums through those rows and saves each
 * changed rule the same way, so text and rows stay in step.
 */
#include "albums/rules.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "search/compile.h"
#include "util/text.h"
#include "util/time.h"
#include "util/trim.h"

namespace kavro::albums {

namespace {

constexpr std::string_view kRemapFailed = "Could not update rules: {}";

// Repeated ids are ignored rather than failing on the primary key. A rule can name one folder
// twice with different paths, and both entries give the same row.
Status insert_refs(catalog::Database& db, int64_t album_id, std::string_view kind, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    KAVRO_TRY(catalog::execute(db, "INSERT OR IGNORE INTO album_rule_refs(album_id,kind,ref_id) VALUES(?1,?2,?3)",
                               [&](catalog::Stmt& st) { st.bind(1, album_id).bind(2, kind).bind(3, id); }));
  }
  return {};
}

// Replaces the text first and the references after it. Without a rule the text is stored as NULL
// and the old references are still removed. A failure partway leaves the earlier statements done,
// so the caller's transaction has to undo them.
Status write_rule(catalog::Database& db, int64_t album_id, const std::optional<search::FilterSpec>& rule) {
  std::optional<std::string> text;
  if (rule) text = rule->to_json_text();
  KAVRO_TRY(catalog::execute(db, "UPDATE albums SET rule=?1, rule_broken=NULL, updated_at=?2 WHERE id=?3",
                             [&](catalog::Stmt& st) {
                               st.bind(1, text).bind(2, util::timefmt::now_rfc3339()).bind(3, album_id);
                             }));
  KAVRO_TRY(catalog::execute(db, "DELETE FROM album_rule_refs WHERE album_id=?1",
                             [&](catalog::Stmt& st) { st.bind(1, album_id); }));
  if (!rule) return {};
  KAVRO_TRY(insert_refs(db, album_id, "person", rule->people));
  KAVRO_TRY(insert_refs(db, album_id, "collection", rule->collections));
  // A folder entry holds more than an id, but the reference rows need the id alone.
  std::vector<int64_t> folders;
  folders.reserve(rule->folders.size());
  for (const auto& f : rule->folders) folders.push_back(f.folder_id);
  return insert_refs(db, album_id, "folder", folders);
}

}  // namespace

// Expects the canonical form: a list counts as soon as it has an entry, so a blank keyword that
// was not removed before would pass as a condition.
bool has_conditions(const search::FilterSpec& f) {
  return !f.people.empty() || !f.collections.empty() || !f.folders.empty() || f.date_from.has_value() ||
         f.date_to.has_value() || !f.keywords.empty() || f.composition != search::Composition::Any ||
         !util::text::trim_white_space(f.text).empty() || !util::text::trim_white_space(f.description).empty();
}

Result<search::FilterSpec> checked_rule(catalog::Database& db, search::FilterSpec rule,
                                        search::DescriptionMatches* descriptions) {
  // Normalizing comes first because it can empty a rule: one made of blank keywords has no
  // conditions left afterwards. The references are looked up last, for a rule that is otherwise
  // acceptable.
  KAVRO_ASSIGN_OR_RETURN(auto canonical, search::normalized(std::move(rule)));
  if (!has_conditions(canonical)) return fail(std::string(kEmptyRuleMessage));
  KAVRO_ASSIGN_OR_RETURN(auto problems, search::reference_problems(db, canonical, descriptions));
  if (!problems.empty()) return fail(problems.front());
  return canonical;
}

Status save_rule(catalog::Database& db, int64_t album_id, const std::optional<search::FilterSpec>& rule) {
  auto written = write_rule(db, album_id, rule);
  if (!written.ok()) return fail(util::text::with_detail(kSaveRuleFailed, written.error()));
  return {};
}

Status remap_person_in_rules(catalog::Database& db, int64_t from, int64_t to) {
  struct Found {
    int64_t id = 0;
    std::optional<std::string> rule;
    std::optional<std::string> broken;
  };
  // All rows are collected before anything is written, because save_rule deletes and inserts rows
  // in album_rule_refs, the table this query reads.
  std::vector<Found> found;
  {
    auto st = db.prepare(
        "SELECT a.id,a.rule,a.rule_broken FROM albums a WHERE a.id IN "
        "(SELECT album_id FROM album_rule_refs WHERE kind='person' AND ref_id=?1)");
    if (!st.ok()) return fail(util::text::with_detail(kRemapFailed, st.error()));
    st->bind(1, from);
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return fail(util::text::with_detail(kRemapFailed, row.error()));
      if (!*row) break;
      found.push_back({st->int64(0), st->opt_text(1), st->opt_text(2)});
    }
  }
  for (const auto& album : found) {
    if (!album.rule) continue;
    auto read = search::FilterSpec::from_json_text(*album.rule);
    // Rewriting a rule this version cannot read, or one saved by a newer
    // version, would replace it by the empty placeholder or drop the keys this
    // version does not know. Such a rule keeps its text and its references.
    if (!read.ok() || read->version > search::FilterSpec::kCurrentVersion) continue;
    search::FilterSpec rule = std::move(read).value();
    std::vector<int64_t> people;
    std::unordered_set<int64_t> seen;
    // The ids are mapped before duplicates are dropped. Merging 7 into 9 turns 9, 7, 3 into 9, 9,
    // 3 and then 9, 3; from 7, 3, 9 it also makes 9, 3, with 9 at the place of 7.
    for (int64_t id : rule.people) {
      const int64_t mapped = id == from ? to : id;
      if (seen.insert(mapped).second) people.push_back(mapped);
    }
    rule.people = std::move(people);
    // This also rebuilds the references, so a later deletion of the merged person no longer finds
    // this album.
    KAVRO_TRY(save_rule(db, album.id, rule));
    // save_rule has just cleared the mark, but the merge repairs nothing else in the rule, so the
    // earlier message is put back.
    if (album.broken) {
      auto kept = catalog::execute(db, "UPDATE albums SET rule_broken=?1 WHERE id=?2",
                                   [&](catalog::Stmt& st) { st.bind(1, *album.broken).bind(2, album.id); });
      if (!kept.ok()) return fail(util::text::with_detail(kRemapFailed, kept.error()));
    }
  }
  return {};
}

}  // namespace kavro::albums
