#include "albums/membership.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include <nlohmann/json.hpp>

#include "imaging/derivatives.h"
#include "search/pages.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::albums {

namespace {

// The fixed pieces of every membership condition.
constexpr std::string_view kLive = "p.status='complete' AND p.folder_id IN (SELECT id FROM folders)";
constexpr std::string_view kNotExcluded = "p.id NOT IN (SELECT photo_id FROM album_exclusions WHERE album_id=?)";
constexpr std::string_view kManual = "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?)";
constexpr std::string_view kManualOnly =
    "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?) AND p.folder_id IN (SELECT id FROM folders)";

constexpr size_t kMaxNameChars = 80;

Error with(std::string_view sentence, const std::string& detail) { return fail(util::text::with_detail(sentence, detail)); }

struct Membership {
  search::Compiled condition;
  std::vector<std::string> problems;
};

// The condition together with the rule problems it was decided by, so that
// the album record does not check the rule twice.
Result<Membership> membership_with_problems(catalog::Database& db, const Definition& album) {
  Membership m;
  if (!album.rule) {
    m.condition.sql = kManualOnly;
    m.condition.values = {album.id};
    return m;
  }
  KAVRO_ASSIGN_OR_RETURN(m.problems, rule_problems(db, album));
  std::string sql = std::string(kLive) + " AND " + std::string(kNotExcluded) + " AND ";
  m.condition.values = {album.id, album.id};
  if (m.problems.empty()) {
    // The manual members and the rule's matches as one list of ids, which
    // each statement builds once and walks the photos by. Written as
    // "manual OR (rule)" the condition is tested on every photo of the
    // library. Inside the list, p names the photo the rule is tested on.
    const auto rule = search::compile(*album.rule);
    sql += "p.id IN (SELECT photo_id FROM album_photos WHERE album_id=?\n UNION ALL SELECT p.id FROM " +
           std::string(search::photo_table(*album.rule)) + " WHERE " + rule.sql + ")";
    m.condition.values.insert(m.condition.values.end(), rule.values.begin(), rule.values.end());
  } else {
    sql += kManual;
  }
  m.condition.sql = std::move(sql);
  return m;
}

struct Preview {
  std::optional<std::string> path;
  std::optional<std::string> updated_at;
};

Result<std::vector<Preview>> member_previews(catalog::Database& db, const Definition& album,
                                             const search::Compiled& members, int64_t count) {
  const std::string order = album.rule
                                ? "p.capture_key,p.id"
                                : "(SELECT MIN(rowid) FROM album_photos c WHERE c.album_id=? AND c.photo_id=p.id)";
  std::string source = "photos p";
  if (album.rule) {
    auto s = search::capture_order_source(db, count, 4);
    if (!s.ok()) return with("Could not load album previews: {}", s.error());
    source = std::move(*s);
  }
  auto st = db.prepare("SELECT p.thumbnail_path,p.updated_at FROM " + source + " WHERE (" + members.sql +
                                ") AND p.thumbnail_path IS NOT NULL ORDER BY " + order + " LIMIT 4");
  if (!st.ok()) return with("Could not load album previews: {}", st.error());
  const int next = search::bind_values(*st, members.values);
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

// Albums with more members than this are read by the separate statements,
// which stop after the few rows they need.
constexpr int64_t kWalkLimit = 20000;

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
  int next = 2;
  if (album.rule)
    next = search::bind_values(*st, members.values);
  else
    st->bind(1, album.id);
  st->bind(next, kWalkLimit + 1);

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
    if (++walk.count > kWalkLimit) return std::optional<MemberCache::Entry>{};
    const int64_t id = st->int64(0);
    walk.ids.push_back(id);
    if (st->int64(2) != 0) continue;  // no preview
    Ranked r;
    r.id = id;
    if (album.rule)
      r.capture_key = st->text(1);
    else
      r.row = st->int64(1);
    if (first.size() == 4 && !(r < first.back())) continue;
    first.insert(std::upper_bound(first.begin(), first.end(), r), std::move(r));
    if (first.size() > 4) first.pop_back();
  }
  std::sort(walk.ids.begin(), walk.ids.end());
  for (const auto& r : first) walk.preview_ids.push_back(r.id);
  walk.members = members;
  return std::optional<MemberCache::Entry>(std::move(walk));
}

// Whether the members of an album may be kept: not those of a description.
bool keepable(const Definition& album) {
  return !(album.rule && !search::fold_words(album.rule->description).empty());
}

// The tables an album's members are gathered from: those its condition reads
// and the photos it is tested on. None when the condition reads a table
// without change counts.
std::optional<catalog::TableSet> member_tables(const search::Compiled& members) {
  auto read = catalog::tables_read(members.sql);
  if (!read) return std::nullopt;
  return *read | catalog::table_bit("photos");
}

bool still_valid(const MemberCache::Entry& entry, const catalog::TableChanges& now) {
  return entry.seen.same(now, entry.reads);
}

const MemberCache::Entry* kept(const MemberCache& cache, int64_t album_id, const search::Compiled& members,
                               const catalog::TableChanges& now) {
  auto it = cache.albums.find(album_id);
  return it != cache.albums.end() && it->second.members == members && still_valid(it->second, now) ? &it->second
                                                                                                      : nullptr;
}

// Drops the entries whose tables have changed since they were gathered.
void drop_changed(MemberCache& cache, const catalog::TableChanges& now) {
  for (auto it = cache.albums.begin(); it != cache.albums.end();) {
    if (still_valid(it->second, now)) {
      ++it;
      continue;
    }
    cache.kept_ids -= it->second.ids.size();
    it = cache.albums.erase(it);
  }
}

// Keeps the entry (gathered as of `now`) when the cache has room for it, after
// dropping entries gathered before a change if needed; null (and the entry
// left in `entry`) otherwise.
const MemberCache::Entry* keep(MemberCache& cache, int64_t album_id, MemberCache::Entry& entry,
                               const catalog::TableChanges& now) {
  auto room = [&] {
    auto it = cache.albums.find(album_id);
    const size_t replaced = it == cache.albums.end() ? 0 : it->second.ids.size();  // of another condition
    return cache.kept_ids - replaced + entry.ids.size() <= MemberCache::kMaxKeptIds;
  };
  if (!room()) drop_changed(cache, now);
  if (!room()) return nullptr;
  auto it = cache.albums.find(album_id);
  const size_t replaced = it == cache.albums.end() ? 0 : it->second.ids.size();
  auto& slot = cache.albums[album_id];
  cache.kept_ids = cache.kept_ids - replaced + entry.ids.size();
  slot = std::move(entry);
  return &slot;
}

// Members gathered from unchanged tables by the same condition, or newly
// walked (and kept when the cache may hold them). Null: too many to walk.
Result<const MemberCache::Entry*> gathered_members(catalog::Database& db, const Definition& album,
                                                   const search::Compiled& members, MemberCache* cache,
                                                   const catalog::TableChanges* now,
                                                   std::optional<MemberCache::Entry>& own) {
  const bool may_reuse = cache && now && keepable(album);
  if (may_reuse) {
    if (const auto* found = kept(*cache, album.id, members, *now)) return found;
  }
  const auto tables = may_reuse ? member_tables(members) : std::nullopt;
  const bool may_keep = may_reuse && tables;
  KAVRO_ASSIGN_OR_RETURN(own, walk_members(db, album, members));
  if (!own) return static_cast<const MemberCache::Entry*>(nullptr);
  if (may_keep) {
    own->reads = *tables;
    own->seen = *now;
    if (const auto* slot = keep(*cache, album.id, *own, *now)) {
      own.reset();
      return slot;
    }
  }
  return &*own;
}

// --- Gathering the members of many albums at once ---------------------------

// Below this many albums to gather, each walks its own members.
constexpr size_t kGatherTogether = 16;

}  // namespace

// A live photo (its folder is a library folder) as the gathering reads it;
// its capture key is kept in one text shared by all.
struct LivePhoto {
  int64_t id = 0;
  uint32_t key_at = 0, key_size = 0;
  bool preview = false;
  bool complete = false;
};

// The live photos, found by id.
class LivePhotos {
 public:
  Status read(catalog::Database& db) {
    KAVRO_ASSIGN_OR_RETURN(auto last_id, catalog::query_int(db, "SELECT MAX(id) FROM photos"));
    const auto expected = static_cast<size_t>(std::clamp<int64_t>(last_id.value_or(0), 0, 10'000'000));
    photos_.reserve(expected);
    keys_.reserve(expected * 20);
    // Walked in row order, which is already id order: through the folder
    // index instead, each folder's photos would be fetched one by one and
    // then all of them sorted by id.
    auto st = db.prepare(
        "SELECT p.id,p.capture_key,p.thumbnail_path IS NOT NULL,p.status='complete' FROM photos p NOT INDEXED"
        " WHERE p.folder_id IN (SELECT id FROM folders) ORDER BY p.id");
    if (!st.ok()) return st.take_error();
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return row.take_error();
      if (!*row) break;
      const std::string_view key = st->text_view(1);
      photos_.push_back({st->int64(0), static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size()),
                         st->int64(2) != 0, st->int64(3) != 0});
      keys_ += key;
    }
    index();
    return ok_status();
  }

  // Reads one photo again: its row replaces the one held, is added in id
  // order, or the one held goes when the photo is no longer live.
  Status refresh(catalog::Database& db, int64_t id) {
    auto st = db.prepare(
        "SELECT p.id,p.capture_key,p.thumbnail_path IS NOT NULL,p.status='complete' FROM photos p"
        " WHERE p.id=?1 AND p.folder_id IN (SELECT id FROM folders)");
    if (!st.ok()) return st.take_error();
    st->bind(1, id);
    auto row = st->step();
    if (!row.ok()) return row.take_error();
    auto at = std::lower_bound(photos_.begin(), photos_.end(), id,
                               [](const LivePhoto& p, int64_t v) { return p.id < v; });
    const bool held = at != photos_.end() && at->id == id;
    if (!*row) {
      if (held) {
        photos_.erase(at);
        index();
      }
      return ok_status();
    }
    const std::string_view key = st->text_view(1);
    const LivePhoto photo{id, static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size()),
                          st->int64(2) != 0, st->int64(3) != 0};
    keys_ += key;  // the old key's bytes stay unused until the next full read
    st->reset();
    if (held) {
      *at = photo;
    } else {
      photos_.insert(at, photo);
      index();
    }
    return ok_status();
  }

  const LivePhoto* find(int64_t id) const {
    if (dense_) {
      if (id < 0 || static_cast<size_t>(id) >= at_.size() || at_[static_cast<size_t>(id)] < 0) return nullptr;
      return &photos_[static_cast<size_t>(at_[static_cast<size_t>(id)])];
    }
    auto it = std::lower_bound(photos_.begin(), photos_.end(), id,
                               [](const LivePhoto& p, int64_t v) { return p.id < v; });
    return it != photos_.end() && it->id == id ? &*it : nullptr;
  }

  std::string_view key(const LivePhoto& p) const { return std::string_view(keys_).substr(p.key_at, p.key_size); }

 private:
  // Ids are mostly dense: a table of positions by id when it is not much
  // larger than the photos, else a search of the sorted ids.
  void index() {
    at_.clear();
    dense_ = false;
    const int64_t last = photos_.empty() ? 0 : photos_.back().id;
    if (last >= 0 && static_cast<uint64_t>(last) <= 4 * photos_.size() + 4096) {
      at_.assign(static_cast<size_t>(last) + 1, -1);
      for (size_t i = 0; i < photos_.size(); ++i)
        if (photos_[i].id >= 0) at_[static_cast<size_t>(photos_[i].id)] = static_cast<int32_t>(i);
      dense_ = true;
    }
  }

  std::vector<LivePhoto> photos_;
  std::string keys_;
  std::vector<int32_t> at_;
  bool dense_ = false;
};

struct GatherReads {
  // A list of ids (sorted), or the union of a part's lists, with the counts of
  // the tables it was read from.
  struct List {
    std::vector<int64_t> ids;
    catalog::TableSet reads = 0;
    catalog::TableChanges seen;
  };
  std::unique_ptr<LivePhotos> live;
  catalog::TableChanges live_seen;
  std::unordered_map<std::string, List> lists;  // by source key, and parts by their sources' keys
  size_t list_ids = 0;                          // ids held by all lists; at most kMaxListIds
  static constexpr size_t kMaxListIds = 2'000'000;

  // What the live photos are read from: which photos are listed and how, and the folders.
  static catalog::TableSet live_tables() {
    return catalog::table_bit("photos(listed)") | catalog::table_bit("folders");
  }
  bool live_valid(const catalog::TableChanges& now) const { return live && live_seen.same(now, live_tables()); }

  // A kept list of `source` that one change of one of its tables has left
  // behind, when that change names the photo it touched: brought up to
  // `now` by asking the source about that photo alone (an edit of one
  // keyword, face or album row otherwise reads every list of that table
  // again). Null when it is not such a list.
  Result<const List*> patched(catalog::Database& db, const std::string& key, const search::IdSource& source,
                              const catalog::TableChanges& now) {
    auto it = lists.find(key);
    if (it == lists.end()) return static_cast<const List*>(nullptr);
    List& list = it->second;
    std::optional<size_t> moved;
    for (size_t i = 0; i < catalog::kCounted.size(); ++i) {
      if (!(list.reads & (catalog::TableSet{1} << i)) || now.counts[i] == list.seen.counts[i]) continue;
      const auto& counted = catalog::kCounted[i];
      if (moved || !counted.records_row || counted.row_column != "photo_id" ||
          now.counts[i] != list.seen.counts[i] + 1 || now.last_rows[i][0] <= 0 || now.last_rows[i][1] <= 0)
        return static_cast<const List*>(nullptr);
      moved = i;
    }
    if (!moved) return static_cast<const List*>(nullptr);  // current: valid_list finds it
    // Every source lists photo ids under the name photo_id.
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM (" + source.sql + ") WHERE photo_id=?)");
    if (!st.ok()) return st.take_error();
    for (int64_t photo : {now.last_rows[*moved][0], now.last_rows[*moved][1]}) {
      st->reset();
      const int next = search::bind_values(*st, source.values);
      st->bind(next, photo);
      auto row = st->step();
      if (!row.ok()) return row.take_error();
      const bool listed = *row && st->int64(0) != 0;
      auto at = std::lower_bound(list.ids.begin(), list.ids.end(), photo);
      const bool held = at != list.ids.end() && *at == photo;
      if (listed && !held) {
        list.ids.insert(at, photo);
        ++list_ids;
      } else if (!listed && held) {
        list.ids.erase(at);
        --list_ids;
      }
    }
    list.seen = now;
    return static_cast<const List*>(&list);
  }

  const List* valid_list(const std::string& key, const catalog::TableChanges& now) const {
    auto it = lists.find(key);
    return it != lists.end() && it->second.seen.same(now, it->second.reads) ? &it->second : nullptr;
  }

  // Keeps a list read as of `now`, first dropping those read before a change
  // of their tables when there is no room for it; null when there is still
  // none. Lists that are current are never dropped: a gathering may be using them.
  const List* keep(const std::string& key, List& list, const catalog::TableChanges& now) {
    if (auto it = lists.find(key); it != lists.end()) {
      list_ids -= it->second.ids.size();
      lists.erase(it);
    }
    if (list_ids + list.ids.size() > kMaxListIds) {
      for (auto it = lists.begin(); it != lists.end();) {
        if (it->second.seen.same(now, it->second.reads)) {
          ++it;
          continue;
        }
        list_ids -= it->second.ids.size();
        it = lists.erase(it);
      }
    }
    if (list_ids + list.ids.size() > kMaxListIds) return nullptr;
    list_ids += list.ids.size();
    return &(lists[key] = std::move(list));
  }
};

namespace {

std::string source_key(const search::IdSource& source) {
  std::string key = source.sql;
  for (const auto& v : source.values) {
    key += '\x1f';
    if (const auto* n = std::get_if<int64_t>(&v))
      key += "i" + std::to_string(*n);
    else
      key += "t" + std::get<std::string>(v);
  }
  return key;
}

std::vector<int64_t> sorted_unique(std::vector<int64_t> ids) {
  // Most lists come out of an index already in id order.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The merges write into room made beforehand rather than growing the list
// one id at a time; the lists run to tens of thousands of ids.
std::vector<int64_t> united(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> out(a.size() + b.size());
  out.erase(std::set_union(a.begin(), a.end(), b.begin(), b.end(), out.begin()), out.end());
  return out;
}

// A short list is looked up in a long one; lists of like size are merged.
std::vector<int64_t> intersected(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::vector<int64_t> out(small.size());
  if (small.size() * 16 < large.size()) {
    auto end = out.begin();
    for (int64_t id : small)
      if (std::binary_search(large.begin(), large.end(), id)) *end++ = id;
    out.erase(end, out.end());
  } else {
    out.erase(std::set_intersection(small.begin(), small.end(), large.begin(), large.end(), out.begin()), out.end());
  }
  return out;
}

// Every row of a statement's first column, or the catalog's error.
Result<std::vector<int64_t>> id_rows(catalog::Stmt& st) {
  std::vector<int64_t> ids;
  for (;;) {
    auto row = st.step();
    if (!row.ok()) return row.take_error();
    if (!*row) break;
    ids.push_back(st.int64(0));
  }
  return ids;
}

// (album id, second column) rows of a per-album table for the given albums.
Result<std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>>> rows_by_album(
    catalog::Database& db, const std::string& sql, const std::string& album_ids) {
  auto st = db.prepare(sql);
  if (!st.ok()) return st.take_error();
  st->bind(1, album_ids);
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>> out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return row.take_error();
    if (!*row) break;
    out[st->int64(0)].emplace_back(st->int64(1), st->int64(2));
  }
  return out;
}

struct ToGather {
  const Definition* album = nullptr;
  search::Compiled members;
  bool rule_runs = false;  // the rule's matches are members (a rule without problems)
  std::vector<std::vector<search::IdSource>> lists;
};

// The members of each album as walk_members would find them, from one read of
// the live photos, of the albums' manual rows and exclusions, and of each list
// of ids the rules name (read once however many rules name it). The live
// photos, the lists and the parts' unions are kept in the cache's reads with
// the counts as of `now`, read before anything else, and reused while their
// tables stay unchanged.
Status gather_together(catalog::Database& db, std::vector<ToGather>& todo, MemberCache& cache,
                       const catalog::TableChanges& now) {
  if (!cache.reads) cache.reads = std::make_shared<GatherReads>();
  GatherReads& reads = *cache.reads;
  if (!reads.live_valid(now)) {
    // One photo changed since they were read (the folders did not): that
    // photo is read again, else all of them.
    const size_t listed = static_cast<size_t>(__builtin_ctz(catalog::table_bit("photos(listed)")));
    const bool one_photo = reads.live && reads.live_seen.same(now, catalog::table_bit("folders")) &&
                           now.counts[listed] == reads.live_seen.counts[listed] + 1;
    Status patched = one_photo ? reads.live->refresh(db, now.last_rows[listed][0]) : Status(fail(""));
    if (patched.ok() && now.last_rows[listed][1] != now.last_rows[listed][0])
      patched = reads.live->refresh(db, now.last_rows[listed][1]);
    if (!patched.ok()) {
      reads.live.reset();
      auto fresh = std::make_unique<LivePhotos>();
      KAVRO_TRY(fresh->read(db));
      reads.live = std::move(fresh);
    }
    reads.live_seen = now;
  }
  const LivePhotos& live = *reads.live;
  auto live_photo = [&](int64_t id) { return live.find(id); };

  nlohmann::json album_ids = nlohmann::json::array();
  for (const auto& t : todo) album_ids.push_back(t.album->id);
  KAVRO_ASSIGN_OR_RETURN(auto manual,
                         rows_by_album(db,
                                       "SELECT album_id,rowid,photo_id FROM album_photos"
                                       " WHERE album_id IN (SELECT value FROM json_each(?1))",
                                       album_ids.dump()));
  KAVRO_ASSIGN_OR_RETURN(auto exclusions,
                         rows_by_album(db,
                                       "SELECT album_id,photo_id,photo_id FROM album_exclusions"
                                       " WHERE album_id IN (SELECT value FROM json_each(?1))",
                                       album_ids.dump()));

  // Lists whose statement reads a table without change counts live for this
  // gathering only.
  std::unordered_map<std::string, GatherReads::List> unkept;
  auto list_of = [&](const std::string& key, catalog::TableSet tables, bool keepable,
                     auto&& read) -> Result<const std::vector<int64_t>*> {
    if (keepable) {
      if (const auto* found = reads.valid_list(key, now)) return &found->ids;
    }
    if (auto it = unkept.find(key); it != unkept.end()) return &it->second.ids;
    GatherReads::List list;
    KAVRO_ASSIGN_OR_RETURN(list.ids, read());
    list.reads = tables;
    list.seen = now;
    if (keepable)
      if (const auto* slot = reads.keep(key, list, now)) return &slot->ids;
    return &(unkept[key] = std::move(list)).ids;
  };
  auto source_ids = [&](const search::IdSource& source) -> Result<const std::vector<int64_t>*> {
    const auto tables = catalog::tables_read(source.sql);
    if (tables) {
      KAVRO_ASSIGN_OR_RETURN(const auto* patched, reads.patched(db, source_key(source), source, now));
      if (patched) return &patched->ids;
    }
    return list_of(source_key(source), tables.value_or(0), tables.has_value(),
                   [&]() -> Result<std::vector<int64_t>> {
                     auto st = db.prepare(source.sql);
                     if (!st.ok()) return st.take_error();
                     search::bind_values(*st, source.values);
                     KAVRO_ASSIGN_OR_RETURN(auto ids, id_rows(*st));
                     return sorted_unique(std::move(ids));
                   });
  };

  for (auto& t : todo) {
    const Definition& album = *t.album;
    auto& rows = manual[album.id];
    std::sort(rows.begin(), rows.end());  // by rowid: the manual order
    MemberCache::Entry entry;
    entry.members = t.members;
    // What this gathering reads for the album: the live photos, its manual
    // rows and exclusions, and its rule's lists; none to keep when a list's
    // statement reads a table without change counts.
    std::optional<catalog::TableSet> tables = GatherReads::live_tables() | catalog::table_bit("album_photos") |
                                              catalog::table_bit("album_exclusions");
    if (!album.rule) {
      // Manual members in a library folder, whatever their scan, in the order added.
      for (const auto& [rowid, photo] : rows) {
        const LivePhoto* p = live_photo(photo);
        if (!p) continue;
        entry.ids.push_back(p->id);
        if (p->preview && entry.preview_ids.size() < 4) entry.preview_ids.push_back(p->id);
      }
    } else {
      std::vector<int64_t> candidates;
      for (const auto& row : rows) candidates.push_back(row.second);
      candidates = sorted_unique(std::move(candidates));
      if (t.rule_runs) {
        // Each part's ids (the union of its lists, shared by the rules with
        // that part), intersected from the part with the fewest.
        std::vector<const std::vector<int64_t>*> parts;
        for (const auto& part : t.lists) {
          for (const auto& source : part) {
            const auto read = catalog::tables_read(source.sql);
            tables = tables && read ? std::optional(*tables | *read) : std::nullopt;
          }
          if (part.size() == 1) {
            KAVRO_ASSIGN_OR_RETURN(const auto* ids, source_ids(part.front()));
            parts.push_back(ids);
            continue;
          }
          std::string key = "\x1d";  // apart from the keys of single lists
          catalog::TableSet tables = 0;
          bool keepable = true;
          for (const auto& source : part) {
            key += source_key(source) + '\x1e';
            const auto read = catalog::tables_read(source.sql);
            keepable = keepable && read.has_value();
            tables |= read.value_or(0);
          }
          KAVRO_ASSIGN_OR_RETURN(const auto* any, list_of(key, tables, keepable, [&]() -> Result<std::vector<int64_t>> {
                                   std::vector<int64_t> out;
                                   for (const auto& source : part) {
                                     KAVRO_ASSIGN_OR_RETURN(const auto* ids, source_ids(source));
                                     out = united(out, *ids);
                                   }
                                   return out;
                                 }));
          parts.push_back(any);
        }
        std::sort(parts.begin(), parts.end(), [](const auto* a, const auto* b) { return a->size() < b->size(); });
        std::vector<int64_t> matches = *parts.front();
        for (size_t i = 1; i < parts.size() && !matches.empty(); ++i) matches = intersected(matches, *parts[i]);
        candidates = united(candidates, matches);
      }
      std::vector<int64_t> excluded;
      for (const auto& row : exclusions[album.id]) excluded.push_back(row.first);
      excluded = sorted_unique(std::move(excluded));
      // Complete photos in library folders, less the exclusions; previews in capture order.
      std::vector<const LivePhoto*> with_preview;
      for (int64_t id : candidates) {
        const LivePhoto* p = live_photo(id);
        if (!p || !p->complete || std::binary_search(excluded.begin(), excluded.end(), id)) continue;
        entry.ids.push_back(id);
        if (p->preview) with_preview.push_back(p);
      }
      // Text keys compare byte by byte, as the catalog's own ordering does.
      auto by_capture = [&](const LivePhoto* a, const LivePhoto* b) {
        const std::string_view ka = live.key(*a), kb = live.key(*b);
        return std::tie(ka, a->id) < std::tie(kb, b->id);
      };
      const size_t first = std::min<size_t>(4, with_preview.size());
      std::partial_sort(with_preview.begin(), with_preview.begin() + static_cast<std::ptrdiff_t>(first),
                        with_preview.end(), by_capture);
      for (size_t i = 0; i < first; ++i) entry.preview_ids.push_back(with_preview[i]->id);
    }
    entry.count = static_cast<int64_t>(entry.ids.size());
    if (entry.count > kWalkLimit) continue;  // left to the album's own statements, as a walk would
    std::sort(entry.ids.begin(), entry.ids.end());
    if (!tables) continue;  // left to the album's own walk, which keeps nothing either
    entry.reads = *tables;
    entry.seen = now;
    (void)keep(cache, album.id, entry, now);
  }
  return ok_status();
}

Result<Preview> preview_of(catalog::Database& db, int64_t photo_id) {
  auto st = db.prepare("SELECT thumbnail_path,updated_at FROM photos WHERE id=?1");
  if (!st.ok()) return with("Could not load album previews: {}", st.error());
  st->bind(1, photo_id);
  auto row = st->step();
  if (!row.ok()) return with("Could not load album previews: {}", row.error());
  if (!*row) return Preview{};
  return Preview{st->opt_text(0), st->opt_text(1)};
}

}  // namespace

Result<std::string> album_name(std::string_view name) {
  std::string trimmed = util::text::clean_name(name);
  if (trimmed.empty()) return fail(std::string(kNoAlbumName));
  if (util::text::code_points(trimmed) > kMaxNameChars) return fail(std::string(kAlbumNameTooLong));
  return trimmed;
}

Result<Definition> definition(const catalog::Stmt& row) {
  Definition d;
  KAVRO_ASSIGN_OR_RETURN(auto rule_text, opt_text_column(row, 6));
  if (rule_text) {
    auto rule = search::FilterSpec::from_json_text(*rule_text);
    if (rule.ok()) {
      d.rule = std::move(*rule);
    } else {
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

Result<Album> load_album(catalog::Database& db, int64_t album_id, std::optional<int64_t> photo_id) {
  KAVRO_ASSIGN_OR_RETURN(auto d, load_definition(db, album_id));
  return build_album(db, std::move(d), photo_id);
}

Result<std::vector<std::string>> rule_problems(catalog::Database& db, const Definition& album) {
  std::vector<std::string> out;
  if (!album.rule) return out;
  if (album.rule->version >= 3) return std::vector<std::string>{std::string(kNewerRuleProblem)};
  if (album.rule_broken) out.push_back(*album.rule_broken);
  KAVRO_ASSIGN_OR_RETURN(auto found, search::reference_problems(db, *album.rule));
  for (auto& s : found)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  return out;
}

Result<search::Compiled> membership(catalog::Database& db, const Definition& album) {
  KAVRO_ASSIGN_OR_RETURN(auto m, membership_with_problems(db, album));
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

// Gathers what the cache lacks of these albums' members as of `now` (see build_albums).
void gather_members(catalog::Database& db, const std::vector<Definition>& albums,
                    const std::vector<Membership>& memberships, MemberCache& cache,
                    const catalog::TableChanges& now) {
  std::vector<ToGather> todo;
  for (size_t i = 0; i < albums.size(); ++i) {
    const Definition& album = albums[i];
    const Membership& m = memberships[i];
    if (!keepable(album) || kept(cache, album.id, m.condition, now)) continue;
    ToGather t{&album, m.condition, album.rule && m.problems.empty(), {}};
    if (t.rule_runs) {
      auto lists = search::id_lists(*album.rule);
      if (!lists) continue;  // a rule that tests each photo's own row: its own walk
      t.lists = std::move(*lists);
    }
    todo.push_back(std::move(t));
  }
  if (todo.empty()) return;
  // With the live photos still current, a few albums cost no more together than apart.
  if (todo.size() < kGatherTogether && !(cache.reads && cache.reads->live_valid(now))) return;
  // A failure leaves the rest to each album's own statements, which report it.
  (void)gather_together(db, todo, cache, now);
}

Result<Album> build_with(catalog::Database& db, Definition d, Membership m, std::optional<int64_t> photo_id,
                         MemberCache* cache, const catalog::TableChanges* now);

}  // namespace

Result<std::vector<Album>> build_albums(catalog::Database& db, std::vector<Definition> albums,
                                        std::optional<int64_t> photo_id, MemberCache* cache,
                                        const catalog::TableChanges* now) {
  // An album of a description reads the matches its check writes, and the
  // match table holds those of the last few checks only: its membership is
  // decided right before it is built, not with the others ahead of the
  // gathering (which leaves such albums to their own walks anyway).
  std::vector<Membership> memberships(albums.size());
  for (size_t i = 0; i < albums.size(); ++i) {
    if (!keepable(albums[i])) continue;
    KAVRO_ASSIGN_OR_RETURN(memberships[i], membership_with_problems(db, albums[i]));
  }
  if (cache && now) gather_members(db, albums, memberships, *cache, *now);
  std::vector<Album> out;
  for (size_t i = 0; i < albums.size(); ++i) {
    if (!keepable(albums[i])) {
      KAVRO_ASSIGN_OR_RETURN(memberships[i], membership_with_problems(db, albums[i]));
    }
    KAVRO_ASSIGN_OR_RETURN(auto a, build_with(db, std::move(albums[i]), std::move(memberships[i]), photo_id, cache,
                                              now));
    out.push_back(std::move(a));
  }
  return out;
}

Result<Album> build_album(catalog::Database& db, Definition d, std::optional<int64_t> photo_id, MemberCache* cache,
                          const catalog::TableChanges* now) {
  KAVRO_ASSIGN_OR_RETURN(auto m, membership_with_problems(db, d));
  return build_with(db, std::move(d), std::move(m), photo_id, cache, now);
}

namespace {

Result<Album> build_with(catalog::Database& db, Definition d, Membership m, std::optional<int64_t> photo_id,
                         MemberCache* cache, const catalog::TableChanges* now) {
  const search::Compiled& members = m.condition;
  Album a;
  a.rule_problems = std::move(m.problems);
  std::optional<MemberCache::Entry> own;
  KAVRO_ASSIGN_OR_RETURN(const MemberCache::Entry* walk, gathered_members(db, d, members, cache, now, own));
  bool cover_is_member = false;
  std::vector<Preview> previews;
  if (walk) {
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
    auto st = db.prepare("SELECT thumbnail_path,updated_at FROM photos WHERE id=?1 AND thumbnail_path IS NOT NULL");
    if (!st.ok()) return with("Could not load album previews: {}", st.error());
    st->bind(1, *d.cover_photo_id);
    auto row = st->step();
    if (!row.ok()) return with("Could not load album previews: {}", row.error());
    if (*row) {
      Preview cover{st->opt_text(0), st->opt_text(1)};
      std::erase_if(previews, [&](const Preview& p) { return p.path == cover.path; });
      previews.insert(previews.begin(), std::move(cover));
    }
  }
  // Rows that give no URL still take their place among the three.
  if (previews.size() > 3) previews.resize(3);
  for (const auto& p : previews)
    if (auto url = imaging::photo_thumbnail_url(p.path, p.updated_at)) a.preview_thumbnails.push_back(std::move(*url));
  if (!a.preview_thumbnails.empty()) a.cover_thumbnail = a.preview_thumbnails.front();

  {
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
  if (cover_is_member) a.cover_photo_id = d.cover_photo_id;
  return a;
}

}  // namespace

Result<std::vector<AlbumPhoto>> sample_photos(catalog::Database& db, const search::Compiled& condition) {
  KAVRO_ASSIGN_OR_RETURN(auto page, search::photos_page(db, condition, std::nullopt, 6));
  return std::move(page.items);
}

}  // namespace kavro::albums
