#include "albums/gather.h"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kavro::albums {

namespace {

// Below this many albums to gather, each walks its own members.
constexpr size_t kFewestForOneRead = 16;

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
Status gather_from_one_read(catalog::Database& db, std::vector<ToGather>& todo, MemberCache& cache,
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
    (void)keep_members(cache, album.id, entry, now);
  }
  return ok_status();
}

}  // namespace

void gather_members(catalog::Database& db, const std::vector<AlbumToGather>& albums, MemberCache& cache,
                    const catalog::TableChanges& now) {
  std::vector<ToGather> todo;
  for (const auto& a : albums) {
    const Definition& album = *a.album;
    if (!keepable(album) || kept_members(cache, album.id, *a.members, now)) continue;
    ToGather t{&album, *a.members, a.rule_runs, {}};
    if (t.rule_runs) {
      auto lists = search::id_lists(*album.rule);
      if (!lists) continue;  // a rule that tests each photo's own row: its own walk
      t.lists = std::move(*lists);
    }
    todo.push_back(std::move(t));
  }
  if (todo.empty()) return;
  // With the live photos still current, a few albums cost no more together than apart.
  if (todo.size() < kFewestForOneRead && !(cache.reads && cache.reads->live_valid(now))) return;
  // A failure leaves the rest to each album's own statements, which report it.
  (void)gather_from_one_read(db, todo, cache, now);
}

}  // namespace kavro::albums
