/*
 * Turns an album row into one SQL condition over photos p and derives from it the count, member
 * tests, previews and cover of an Album record. A row is read into a Definition, its rule is
 * checked and compiled into a Membership, and build_with then takes the members from the cache,
 * from one bounded walk, or from separate statements when the album is too large to walk. The
 * condition's text and values travel together, and the values have to be bound in the order of the
 * question marks. A batch decides its conditions first so that the members still lacking can be
 * gathered together.
 */
#include "albums/membership.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include <nlohmann/json.hpp>

#include "albums/gather.h"
#include "imaging/derivatives.h"
#include "search/pages.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::albums {

namespace {

// The fixed pieces of every membership condition.
constexpr std::string_view kLive = "p.status='complete' AND p.folder_id IN (SELECT id FROM folders)";
// Takes one bound album id, as kManual does. Whoever joins these pieces must add the values in the
// same order as the texts.
constexpr std::string_view kNotExcluded = "p.id NOT IN (SELECT photo_id FROM album_exclusions WHERE album_id=?)";
constexpr std::string_view kManual = "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?)";
// Tests neither the status nor the exclusions, so an album without a rule keeps a photo of status
// 'failed' and ignores its album_exclusions rows. Photos whose folder row is gone still drop out.
constexpr std::string_view kManualOnly =
    "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?) AND p.folder_id IN (SELECT id FROM folders)";

constexpr size_t kMaxNameChars = 80;

Error with(std::string_view sentence, const std::string& detail) { return fail(util::text::with_detail(sentence, detail)); }

// The two fields belong together: with any problem listed, the condition was built without the
// rule.
struct Membership {
  search::Compiled condition;
  // Also empty for an album that has no rule, so emptiness alone does not show that a rule is in
  // effect; build_albums tests both.
  std::vector<std::string> problems;
};

// The condition together with the rule problems it was decided by, so that
// the album record does not check the rule twice.
Result<Membership> membership_with_problems(catalog::Database& db, const Definition& album,
                                            search::DescriptionMatches* descriptions) {
  Membership m;
  if (!album.rule) {
    m.condition.sql = kManualOnly;
    m.condition.values = {album.id};
    return m;
  }
  KAVRO_ASSIGN_OR_RETURN(m.problems, rule_problems(db, album, descriptions));
  std::string sql = std::string(kLive) + " AND " + std::string(kNotExcluded) + " AND ";
  // One id for the exclusions, one for the manual rows that both branches below test next. For
  // album 7 with the rule text IMG the values end up as 7, 7, IMG.
  m.condition.values = {album.id, album.id};
  if (m.problems.empty()) {
    // The manual members and the rule's matches as one list of ids, which
    // each statement builds once and walks the photos by. Written as
    // "manual OR (rule)" the condition is tested on every photo of the
    // library. Inside the list, p names the photo the rule is tested on.
    const auto rule = search::compile(*album.rule);
    // UNION ALL may list a photo twice when it is both manual and matched. That does no harm,
    // because IN only asks whether the id occurs, so the photo is still counted once.
    sql += "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?\n UNION ALL SELECT p.id FROM " +
           std::string(search::photo_table(*album.rule)) + " WHERE " + rule.sql + ")";
    m.condition.values.insert(m.condition.values.end(), rule.values.begin(), rule.values.end());
  } else {
    // Unlike kManualOnly, this keeps the status and exclusion tests already in the text: a broken
    // rule takes away the matches, not the exclusions.
    sql += kManual;
  }
  m.condition.sql = std::move(sql);
  return m;
}

// The raw columns, not yet a URL. build_with needs the path to recognise the cover among the
// previews.
struct Preview {
  std::optional<std::string> path;
  std::optional<std::string> updated_at;
};

// Used when the album is past the walk's limit. It returns up to four previews in album order, and
// build_with cuts them to three after it has placed the cover.
Result<std::vector<Preview>> member_previews(catalog::Database& db, const Definition& album,
                                             const search::Compiled& members, int64_t count) {
  // Manual order is the order of the album_photos rows, and MIN settles it should a photo have
  // several. This text brings one more question mark, which stands after those of the condition.
  const std::string order = album.rule
                                ? "p.capture_key,p.id"
                                : "(SELECT MIN(rowid) FROM album_photos c WHERE c.album_id=? AND c.photo_id=p.id)";
  std::string source = "photos p";
  if (album.rule) {
    // The source depends on the member count, so count_members has to run before this method.
    auto s = search::capture_order_source(db, count, 4);
    if (!s.ok()) return with("Could not load album previews: {}", s.error());
    source = std::move(*s);
  }
  // The parentheses keep the condition one term, whatever operators it holds, before the thumbnail
  // test is added.
  auto st = db.prepare("SELECT p.thumbnail_path,p.updated_at FROM " + source + " WHERE (" + members.sql +
                                ") AND p.thumbnail_path IS NOT NULL ORDER BY " + order + " LIMIT 4");
  if (!st.ok()) return with("Could not load album previews: {}", st.error());
  const int next = search::bind_values(*st, members.values);
  // Fills the question mark in the ORDER BY text, hence the first index after the condition's own
  // values. Rule albums have no such mark.
  if (!album.rule) st->bind(next, album.id);
  std::vector<Preview> out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return with("Could not load album previews: {}", row.error());
    if (!*row) break;
    out.push_back({st->opt_text(0), st->opt_text(1)});
  }
  return out;
}

// One walk over the members of an album that is not too large: their count
// and ids, and the first four with a preview in album order (manual order
// without a rule, capture order with one). One statement instead of the
// count, the two member tests and the previews, each of which would gather
// the members again. None when the album has more than kWalkLimit members.
Result<std::optional<MemberCache::Entry>> walk_members(catalog::Database& db, const Definition& album,
                                                       const search::Compiled& members) {
  // Column 1 is the album order: the manual row, or the capture key (then the id).
  const std::string sql =
      album.rule ? "SELECT p.id,p.capture_key,p.thumbnail_path IS NULL FROM photos p WHERE " + members.sql +
                       " LIMIT ?"
                 : std::string("SELECT p.id,ap.rowid,p.thumbnail_path IS NULL FROM album_photos ap"
                               " JOIN photos p ON p.id=ap.photo_id"
                               " WHERE ap.album_id=? AND p.folder_id IN (SELECT id FROM folders) LIMIT ?");
  // A rule's text differs from album to album: not kept among the prepared statements.
  auto st = album.rule ? db.prepare_uncached(sql) : db.prepare(sql);
  if (!st.ok()) return with("Could not count album photos: {}", st.error());
  // The manual statement has just two question marks, the album id and the limit. For a rule, the
  // limit follows however many values the condition has.
  int next = 2;
  if (album.rule)
    next = search::bind_values(*st, members.values);
  else
    st->bind(1, album.id);
  // Asks for one row more than allowed, so that an album of exactly kWalkLimit members can be told
  // from a larger one without reading all of the latter.
  st->bind(next, kWalkLimit + 1);

  // Sort key for both kinds of album. Only one of row and capture_key is set and the other stays
  // at its default, so it compares equal; the id then settles photos with the same capture key.
  struct Ranked {
    int64_t row = 0;
    std::string capture_key;
    int64_t id = 0;
    bool operator<(const Ranked& o) const { return std::tie(row, capture_key, id) < std::tie(o.row, o.capture_key, o.id); }
  };
  std::vector<Ranked> first;  // at most 4, in album order
  MemberCache::Entry walk;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return with("Could not count album photos: {}", row.error());
    if (!*row) break;
    // Giving up discards the partial ids and count, and build_with turns to its separate
    // statements.
    if (++walk.count > kWalkLimit) return std::optional<MemberCache::Entry>{};
    const int64_t id = st->int64(0);
    walk.ids.push_back(id);
    // The photo is already in the count and the ids; it just cannot be one of the previews.
    if (st->int64(2) != 0) continue;  // no preview
    Ranked r;
    r.id = id;
    if (album.rule)
      r.capture_key = st->text(1);
    else
      r.row = st->int64(1);
    // Skips a photo that would land behind a full list. With rows 2, 5, 7, 9 held, row 12 is
    // skipped, while row 8 goes in and pushes 9 out.
    if (first.size() == 4 && !(r < first.back())) continue;
    // std::move only passes a reference here; r gives up its string inside insert, after
    // upper_bound has compared it. Rows may arrive in any order, since the statement has no ORDER
    // BY.
    first.insert(std::upper_bound(first.begin(), first.end(), r), std::move(r));
    if (first.size() > 4) first.pop_back();
  }
  // build_with looks ids up by binary search, which needs them ascending.
  std::sort(walk.ids.begin(), walk.ids.end());
  for (const auto& r : first) walk.preview_ids.push_back(r.id);
  // The entry carries the condition it was gathered by; a kept entry is looked up by condition as
  // well as by album id.
  walk.members = members;
  return std::optional<MemberCache::Entry>(std::move(walk));
}

// Members gathered from unchanged tables by the same condition, or newly
// walked (and kept when the cache may hold them). Null: too many to walk.
Result<const MemberCache::Entry*> gathered_members(catalog::Database& db, const Definition& album,
                                                   const search::Compiled& members, MemberCache* cache,
                                                   const catalog::TableChanges* now,
                                                   std::optional<MemberCache::Entry>& own) {
  // Change counts are needed as well as a cache: without them nothing could tell whether a kept
  // entry is out of date.
  const bool may_reuse = cache && now && keepable(album);
  if (may_reuse) {
    if (const auto* found = kept_members(*cache, album.id, members, *now)) return found;
  }
  // Without a list of the tables the condition reads, the members are still walked for this call
  // but not kept.
  const auto tables = may_reuse ? member_tables(members) : std::nullopt;
  const bool may_keep = may_reuse && tables;
  KAVRO_ASSIGN_OR_RETURN(own, walk_members(db, album, members));
  if (!own) return static_cast<const MemberCache::Entry*>(nullptr);
  if (may_keep) {
    // Both fields must be filled before keep_members, as they tie the entry to the state of the
    // tables it was read from.
    own->reads = *tables;
    own->seen = *now;
    if (const auto* slot = keep_members(*cache, album.id, *own, *now)) {
      // From here the cache's entry is the one in use, and the caller's is emptied.
      own.reset();
      return slot;
    }
  }
  // Points into the caller's variable, which must therefore outlive every use of the result.
  return &*own;
}

// A walk or a kept entry holds ids only, so the path and time are read from the row each time.
Result<Preview> preview_of(catalog::Database& db, int64_t photo_id) {
  auto st = db.prepare("SELECT thumbnail_path,updated_at FROM photos WHERE id=?1");
  if (!st.ok()) return with("Could not load album previews: {}", st.error());
  st->bind(1, photo_id);
  auto row = st->step();
  if (!row.ok()) return with("Could not load album previews: {}", row.error());
  // A missing row is no failure; the empty preview still takes its place in the list.
  if (!*row) return Preview{};
  return Preview{st->opt_text(0), st->opt_text(1)};
}

}  // namespace

Result<std::string> album_name(std::string_view name) {
  std::string trimmed = util::text::clean_name(name);
  if (trimmed.empty()) return fail(std::string(kNoAlbumName));
  // Measured after trimming and in code points: 80 letters of two bytes each are 160 bytes and
  // still pass.
  if (util::text::code_points(trimmed) > kMaxNameChars) return fail(std::string(kAlbumNameTooLong));
  return trimmed;
}

// A description that folds to no words counts as none, so such an album may still use the cache.
bool keepable(const Definition& album) {
  return !(album.rule && !search::fold_words(album.rule->description).empty());
}

// The column numbers follow the order of ALBUM_COLUMNS, so a change to that list has to be made
// here too.
Result<Definition> definition(const catalog::Stmt& row) {
  Definition d;
  KAVRO_ASSIGN_OR_RETURN(auto rule_text, opt_text_column(row, 6));
  if (rule_text) {
    auto rule = search::FilterSpec::from_json_text(*rule_text);
    if (rule.ok()) {
      d.rule = std::move(*rule);
    } else {
      // The album must keep a rule, though an empty one. Without it, membership would treat the
      // album as purely manual and so stop applying its exclusions and the status test.
      d.rule = search::FilterSpec{};
      d.rule->version = kUnreadableRuleVersion;
    }
  }
  KAVRO_ASSIGN_OR_RETURN(d.id, int_column(row, 0));
  KAVRO_ASSIGN_OR_RETURN(d.name, text_column(row, 1));
  KAVRO_ASSIGN_OR_RETURN(d.kind, text_column(row, 2));
  KAVRO_ASSIGN_OR_RETURN(d.event_start, opt_text_column(row, 3));
  KAVRO_ASSIGN_OR_RETURN(d.event_end, opt_text_column(row, 4));
  KAVRO_ASSIGN_OR_RETURN(d.location, opt_text_column(row, 5));
  KAVRO_ASSIGN_OR_RETURN(d.rule_broken, opt_text_column(row, 7));
  KAVRO_ASSIGN_OR_RETURN(d.cover_photo_id, opt_int_column(row, 8));
  return d;
}

Result<Definition> load_definition(catalog::Database& db, int64_t album_id) {
  auto st = db.prepare("SELECT " + std::string(ALBUM_COLUMNS) + " FROM albums a WHERE a.id=?1");
  if (!st.ok()) return with("Could not load album: {}", st.error());
  st->bind(1, album_id);
  auto row = st->step();
  if (!row.ok()) return with("Could not load album: {}", row.error());
  if (!*row) return fail(std::string(kAlbumGone));
  auto d = definition(*st);
  if (!d.ok()) return with("Could not load album: {}", d.error());
  return d;
}

// Passes neither cache nor change counts, so each call gathers the members anew and keeps nothing.
Result<Album> load_album(catalog::Database& db, int64_t album_id, std::optional<int64_t> photo_id,
                         search::DescriptionMatches* descriptions) {
  KAVRO_ASSIGN_OR_RETURN(auto d, load_definition(db, album_id));
  return build_album(db, std::move(d), photo_id, descriptions);
}

Result<std::vector<std::string>> rule_problems(catalog::Database& db, const Definition& album,
                                               search::DescriptionMatches* descriptions) {
  std::vector<std::string> out;
  if (!album.rule) return out;
  // Returns before the reference check, so the contents of a rule this code may not understand are
  // never looked up.
  if (album.rule->version >= 3) return std::vector<std::string>{std::string(kNewerRuleProblem)};
  if (album.rule_broken) out.push_back(*album.rule_broken);
  KAVRO_ASSIGN_OR_RETURN(auto found, search::reference_problems(db, *album.rule, descriptions));
  // The stored sentence may be the very one the check finds again, so each is compared with those
  // already listed.
  for (auto& s : found)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  return out;
}

Result<search::Compiled> membership(catalog::Database& db, const Definition& album,
                                    search::DescriptionMatches* descriptions) {
  KAVRO_ASSIGN_OR_RETURN(auto m, membership_with_problems(db, album, descriptions));
  // A member of a local is not moved implicitly on return; without std::move the text and values
  // would be copied.
  return std::move(m.condition);
}

Result<int64_t> count_members(catalog::Database& db, const search::Compiled& members) {
  auto st = db.prepare("SELECT COUNT(*) FROM photos p WHERE " + members.sql);
  if (!st.ok()) return with("Could not count album photos: {}", st.error());
  search::bind_values(*st, members.values);
  auto row = st->step();
  if (!row.ok()) return with("Could not count album photos: {}", row.error());
  return *row ? st->int64(0) : int64_t{0};
}

// Looks at one photo id instead of listing the members. An id without a photos row gives false,
// not a failure.
Result<bool> is_member(catalog::Database& db, const search::Compiled& members, int64_t photo_id) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM photos p WHERE (" + members.sql + ") AND p.id=?)");
  if (!st.ok()) return with("Could not check album photos: {}", st.error());
  const int next = search::bind_values(*st, members.values);
  st->bind(next, photo_id);
  auto row = st->step();
  if (!row.ok()) return with("Could not check album photos: {}", row.error());
  return *row && st->int64(0) != 0;
}

namespace {

Result<Album> build_with(catalog::Database& db, Definition d, Membership m, std::optional<int64_t> photo_id,
                         MemberCache* cache, const catalog::TableChanges* now);

}  // namespace

Result<std::vector<Album>> build_albums(catalog::Database& db, std::vector<Definition> albums,
                                        std::optional<int64_t> photo_id,
                                        search::DescriptionMatches* descriptions, MemberCache* cache,
                                        const catalog::TableChanges* now) {
  // An album of a description reads the matches its check writes, and the
  // match table holds those of the last few checks only: its membership is
  // decided right before it is built, not with the others ahead of the
  // gathering (which leaves such albums to their own walks anyway).
  std::vector<Membership> memberships(albums.size());
  for (size_t i = 0; i < albums.size(); ++i) {
    // Leaves an empty Membership in this place, so that the indexes of the two vectors keep
    // matching.
    if (!keepable(albums[i])) continue;
    KAVRO_ASSIGN_OR_RETURN(memberships[i], membership_with_problems(db, albums[i], descriptions));
  }
  if (cache && now) {
    // The entries point into albums and memberships, so neither vector may be resized or moved
    // from until the gathering is done.
    std::vector<AlbumToGather> todo;
    for (size_t i = 0; i < albums.size(); ++i)
      todo.push_back({&albums[i], &memberships[i].condition, albums[i].rule && memberships[i].problems.empty()});
    gather_members(db, todo, *cache, *now);
  }
  std::vector<Album> out;
  for (size_t i = 0; i < albums.size(); ++i) {
    if (!keepable(albums[i])) {
      KAVRO_ASSIGN_OR_RETURN(memberships[i], membership_with_problems(db, albums[i], descriptions));
    }
    // Empties albums[i], which is why keepable and the condition are dealt with before it.
    KAVRO_ASSIGN_OR_RETURN(auto a, build_with(db, std::move(albums[i]), std::move(memberships[i]), photo_id, cache,
                                              now));
    out.push_back(std::move(a));
  }
  return out;
}

Result<Album> build_album(catalog::Database& db, Definition d, std::optional<int64_t> photo_id,
                          search::DescriptionMatches* descriptions, MemberCache* cache,
                          const catalog::TableChanges* now) {
  // Reads the rule inside d, so it has to come before d is moved on.
  KAVRO_ASSIGN_OR_RETURN(auto m, membership_with_problems(db, d, descriptions));
  return build_with(db, std::move(d), std::move(m), photo_id, cache, now);
}

namespace {

Result<Album> build_with(catalog::Database& db, Definition d, Membership m, std::optional<int64_t> photo_id,
                         MemberCache* cache, const catalog::TableChanges* now) {
  // Refers into m. Only the problems are moved out below; the condition must stay whole for the
  // statements that follow.
  const search::Compiled& members = m.condition;
  Album a;
  a.rule_problems = std::move(m.problems);
  // Backs the walk pointer when the cache does not hold the entry, so it has to live as long as
  // walk is used.
  std::optional<MemberCache::Entry> own;
  KAVRO_ASSIGN_OR_RETURN(const MemberCache::Entry* walk, gathered_members(db, d, members, cache, now, own));
  bool cover_is_member = false;
  std::vector<Preview> previews;
  if (walk) {
    // An absent id is never a member, so albums without a cover and calls without a photo need no
    // test of their own.
    auto member = [&](std::optional<int64_t> id) {
      return id && std::binary_search(walk->ids.begin(), walk->ids.end(), *id);
    };
    a.photo_count = walk->count;
    cover_is_member = member(d.cover_photo_id);
    a.contains_photo = member(photo_id);
    for (int64_t id : walk->preview_ids) {
      KAVRO_ASSIGN_OR_RETURN(auto preview, preview_of(db, id));
      previews.push_back(std::move(preview));
    }
  } else {
    // Comes first because member_previews takes the count.
    KAVRO_ASSIGN_OR_RETURN(a.photo_count, count_members(db, members));
    if (d.cover_photo_id) {
      KAVRO_ASSIGN_OR_RETURN(cover_is_member, is_member(db, members, *d.cover_photo_id));
    }
    KAVRO_ASSIGN_OR_RETURN(previews, member_previews(db, d, members, a.photo_count));
    if (photo_id) {
      KAVRO_ASSIGN_OR_RETURN(a.contains_photo, is_member(db, members, *photo_id));
    }
  }
  if (cover_is_member) {
    // A member cover without a thumbnail gives no row here: the previews stay as they are, but the
    // album still reports its cover_photo_id.
    auto st = db.prepare("SELECT thumbnail_path,updated_at FROM photos WHERE id=?1 AND thumbnail_path IS NOT NULL");
    if (!st.ok()) return with("Could not load album previews: {}", st.error());
    st->bind(1, *d.cover_photo_id);
    auto row = st->step();
    if (!row.ok()) return with("Could not load album previews: {}", row.error());
    if (*row) {
      Preview cover{st->opt_text(0), st->opt_text(1)};
      // Takes out the cover's own entry before putting it in front, so it shows once. Previews 6,
      // 5, 4, 3 with cover 4 become 4, 6, 5, 3, and the cut below leaves 4, 6, 5.
      std::erase_if(previews, [&](const Preview& p) { return p.path == cover.path; });
      previews.insert(previews.begin(), std::move(cover));
    }
  }
  // Rows that give no URL still take their place among the three.
  if (previews.size() > 3) previews.resize(3);
  for (const auto& p : previews)
    if (auto url = imaging::photo_thumbnail_url(p.path, p.updated_at)) a.preview_thumbnails.push_back(std::move(*url));
  // This is the first preview that gave a URL, not necessarily the chosen cover.
  if (!a.preview_thumbnails.empty()) a.cover_thumbnail = a.preview_thumbnails.front();

  {
    // ?1 stands twice but is one parameter, so a single bind fills both. The exclusions are
    // counted as rows, even for an album without a rule, whose membership ignores them.
    auto st = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM album_rule_history WHERE album_id=?1),"
        "(SELECT COUNT(*) FROM album_exclusions WHERE album_id=?1)");
    if (!st.ok()) return with("Could not load album: {}", st.error());
    st->bind(1, d.id);
    auto row = st->step();
    if (!row.ok()) return with("Could not load album: {}", row.error());
    if (*row) {
      a.can_undo_rule = st->int64(0) != 0;
      a.excluded_count = st->int64(1);
    }
  }

  a.id = d.id;
  a.name = std::move(d.name);
  a.kind = std::move(d.kind);
  a.event_start = std::move(d.event_start);
  a.event_end = std::move(d.event_end);
  a.location = std::move(d.location);
  a.rule = std::move(d.rule);
  // A cover that is no longer a member is left out of the record; the album row itself is not
  // changed.
  if (cover_is_member) a.cover_photo_id = d.cover_photo_id;
  return a;
}

}  // namespace

Result<std::vector<AlbumPhoto>> sample_photos(catalog::Database& db, const search::Compiled& condition) {
  KAVRO_ASSIGN_OR_RETURN(auto page, search::photos_page(db, condition, std::nullopt, 6));
  return std::move(page.items);
}

}  // namespace kavro::albums
