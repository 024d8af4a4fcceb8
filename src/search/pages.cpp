#include "search/pages.h"

#include <string.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "catalog/revision.h"
#include "core/operations.h"
#include "search/commands.h"
#include "search/description.h"
#include "util/text.h"

namespace kavro::search {

namespace {

// The line break and indent inside the page statements.
const std::string kBreak = "\n" + std::string(13, ' ');

Error search_failed(const std::string& e) { return fail(util::text::with_detail("Could not search photos: {}", e)); }

struct Keyed {
  std::string capture_key;
  int64_t rank = 0;
  AlbumPhoto photo;
};

Result<int64_t> count(catalog::Database& db, const Compiled& c, std::string_view table = "photos p") {
  auto st = db.prepare_recent("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + c.sql);
  if (!st.ok()) return search_failed(st.error());
  bind_values(*st, c.values);
  auto row = st->step();
  if (!row.ok()) return search_failed(row.error());
  return *row ? st->int64(0) : int64_t{0};
}

// Rows of a page statement: the sort key in column 0, the tile from column 1.
template <class ReadKey>
Result<std::vector<Keyed>> read_rows(catalog::Stmt& st, ReadKey&& read_key) {
  std::vector<Keyed> rows;
  for (;;) {
    auto row = st.step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    Keyed k;
    read_key(st, k);
    auto photo = album_photo_at(st, 1);
    if (!photo.ok()) return search_failed(photo.error());
    k.photo = std::move(*photo);
    rows.push_back(std::move(k));
  }
  return rows;
}

PhotoPage without_keys(catalog::ResultPage<Keyed> keyed) {
  return catalog::map(std::move(keyed), [](Keyed&& k) { return std::move(k.photo); });
}

std::string page_cursor(const Keyed& k) { return k.capture_key + "|" + std::to_string(k.photo.id); }

// What was counted or sorted ('t' the matches, 'm' the photos without a date,
// 'o' the matches in capture order) and its condition, as one text.
std::string count_key(char what, const Compiled& c) {
  std::string key(1, what);
  key += c.sql;
  for (const auto& v : c.values) {
    if (const auto* n = std::get_if<int64_t>(&v)) {
      key += "\x1fi";
      key += std::to_string(*n);
    } else {
      key += "\x1ft";
      key += std::get<std::string>(v);
    }
  }
  return key;
}

std::optional<int64_t> kept_count(const KeptSearches* kept, const std::string& key) {
  if (!kept) return std::nullopt;
  auto it = kept->counts.find(key);
  return it == kept->counts.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

void keep_count(KeptSearches* kept, std::string key, int64_t count) {
  if (!kept) return;
  if (kept->counts.size() >= KeptSearches::kMaxKept) kept->counts.clear();
  kept->counts.insert_or_assign(std::move(key), count);
}

// `matches` kept under `key` (at most kMaxOrderedIds ids are kept in all).
const KeptSearches::Ordered* keep_ordered(KeptSearches& kept, const std::string& key, KeptSearches::Ordered matches) {
  if (auto it = kept.ordered.find(key); it != kept.ordered.end()) {
    kept.ordered_ids -= it->second.ids.size();
    kept.ordered.erase(it);
  }
  if (kept.ordered_ids + matches.ids.size() > KeptSearches::kMaxOrderedIds) {
    kept.ordered.clear();
    kept.ordered_ids = 0;
  }
  kept.ordered_ids += matches.ids.size();
  return &(kept.ordered[key] = std::move(matches));
}

// The capture key and id a cursor continues after; none: the start.
Result<std::pair<std::string, int64_t>> read_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::pair<std::string, int64_t>{};
  // The key may hold bars of its own; the id follows the last one.
  const auto bar = cursor->rfind('|');
  if (bar == std::string::npos) return fail("Invalid page cursor");
  KAVRO_ASSIGN_OR_RETURN(const int64_t id, catalog::id_cursor(cursor->substr(bar + 1)));
  return std::pair{cursor->substr(0, bar), id};
}

// The tiles of the given photos, in capture order, as a page of `size` with
// `total` matches.
Result<PhotoPage> page_of_ids(catalog::Database& db, const std::vector<int64_t>& ids, int64_t total, size_t size) {
  std::vector<Keyed> rows;
  if (!ids.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (int64_t id : ids) list.push_back(id);
    auto tiles = db.prepare("SELECT p.capture_key," + std::string(kAlbumPhotoColumns) +
                            " FROM photos p JOIN folders fo ON fo.id=p.folder_id" + kBreak +
                            "WHERE p.id IN (SELECT value FROM json_each(?))" + kBreak + "ORDER BY p.capture_key,p.id");
    if (!tiles.ok()) return search_failed(tiles.error());
    tiles->bind(1, list.dump());
    KAVRO_ASSIGN_OR_RETURN(rows, read_rows(*tiles, [](const catalog::Stmt& s, Keyed& k) { k.capture_key = s.text(0); }));
  }
  return without_keys(catalog::from_overfetch<Keyed>(std::move(rows), total, size, page_cursor));
}

// Every match of a condition in capture order (a condition whose matches are
// few: see capture_order_source).
Result<KeptSearches::Ordered> ordered_matches(catalog::Database& db, const Compiled& c, std::string_view table) {
  auto st = db.prepare_recent("SELECT p.capture_key,p.id FROM " + std::string(table) + " WHERE " + c.sql +
                                kBreak + "ORDER BY p.capture_key,p.id");
  if (!st.ok()) return search_failed(st.error());
  bind_values(*st, c.values);
  KeptSearches::Ordered out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    out.keys += st->text_view(0);
    out.ends.push_back(out.keys.size());
    out.ids.push_back(st->int64(1));
  }
  return out;
}

// The page after the cursor of matches already in capture order.
Result<PhotoPage> ordered_page(catalog::Database& db, const KeptSearches::Ordered& matches,
                               const std::string& after_key, int64_t after_id, size_t size) {
  auto key = [&](size_t i) {
    const size_t from = i == 0 ? 0 : matches.ends[i - 1];
    return std::string_view(matches.keys).substr(from, matches.ends[i] - from);
  };
  // The first match after the cursor; text keys compare byte by byte, as the
  // catalog's own ordering does.
  const std::string_view after(after_key);
  size_t lo = 0, hi = matches.ids.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::string_view k = key(mid);
    if (std::tie(k, matches.ids[mid]) <= std::tie(after, after_id))
      lo = mid + 1;
    else
      hi = mid;
  }
  const size_t end = std::min(matches.ids.size(), lo + size + 1);
  const std::vector<int64_t> ids(matches.ids.begin() + static_cast<std::ptrdiff_t>(lo),
                                 matches.ids.begin() + static_cast<std::ptrdiff_t>(end));
  return page_of_ids(db, ids, static_cast<int64_t>(matches.ids.size()), size);
}

// The page after the cursor of the matches of `c` in capture order, read
// from `source` (capture_order_source's), with `total` matches in all.
Result<PhotoPage> capture_order_page(catalog::Database& db, const Compiled& c, std::string_view source,
                                     const std::string& after_key, int64_t after_id, size_t size, int64_t total) {
  auto st = db.prepare_recent("SELECT p.capture_key," + std::string(kAlbumPhotoColumns) + " FROM " +
                              std::string(source) + " JOIN folders fo ON fo.id=p.folder_id" + kBreak + "WHERE (" +
                              c.sql + ") AND (p.capture_key,p.id)>(?,?)" + kBreak +
                              "ORDER BY p.capture_key,p.id LIMIT ?");
  if (!st.ok()) return search_failed(st.error());
  int next = bind_values(*st, c.values);
  st->bind(next, after_key).bind(next + 1, after_id).bind(next + 2, static_cast<int64_t>(size + 1));
  KAVRO_ASSIGN_OR_RETURN(auto rows, read_rows(*st, [](const catalog::Stmt& s, Keyed& k) {
                           k.capture_key = s.text(0);
                         }));
  return without_keys(catalog::from_overfetch<Keyed>(std::move(rows), total, size, page_cursor));
}

// The page of a condition that every photo row has to be read for (see
// photo_table): one walk over the table counts the matches and keeps the
// keys of the first page after the cursor, and only those photos are then
// read as tiles, instead of walking every photo twice, to count and to page.
Result<PhotoPage> scanned_photos_page(catalog::Database& db, const Compiled& c, const std::string& after_key,
                                      int64_t after_id, size_t size) {
  auto st = db.prepare_recent("SELECT p.capture_key,p.id FROM " + std::string(kScannedPhotos) + " WHERE " + c.sql);
  if (!st.ok()) return search_failed(st.error());
  bind_values(*st, c.values);
  struct Key {
    std::string capture_key;
    int64_t id = 0;
    bool operator<(const Key& o) const { return std::tie(capture_key, id) < std::tie(o.capture_key, o.id); }
  };
  const std::string_view after(after_key);
  std::vector<Key> first;  // a max-heap of the smallest size + 1 keys after the cursor
  int64_t total = 0;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    ++total;
    // Text keys compare byte by byte, as the catalog's own ordering does.
    const std::string_view key = st->text_view(0);
    const int64_t id = st->int64(1);
    if (std::tie(key, id) <= std::tie(after, after_id)) continue;
    if (first.size() == size + 1 &&
        std::tie(key, id) >= std::tie(static_cast<const std::string&>(first.front().capture_key), first.front().id))
      continue;
    first.push_back({std::string(key), id});
    std::push_heap(first.begin(), first.end());
    if (first.size() > size + 1) {
      std::pop_heap(first.begin(), first.end());
      first.pop_back();
    }
  }
  std::vector<int64_t> ids;
  for (const auto& k : first) ids.push_back(k.id);
  return page_of_ids(db, ids, total, size);
}

// The photos missing_dates counts, by id in id order: the same statement,
// its rows rather than their count.
Result<std::vector<int64_t>> undated_ids(catalog::Database& db, const FilterSpec& f, const Compiled& without) {
  // Walked as missing_dates walks them.
  const bool narrowed = !f.people.empty() || !f.collections.empty() || !f.folders.empty() || !f.keywords.empty();
  auto st = db.prepare_uncached(std::string("SELECT p.id FROM ") +
                                std::string(narrowed ? std::string_view("photos p") : kScannedPhotos) +
                                " LEFT JOIN photo_metadata md ON md.photo_id=p.id WHERE (" + without.sql +
                                ") AND md.captured_date IS NULL");
  if (!st.ok()) return search_failed(st.error());
  bind_values(*st, without.values);
  std::vector<int64_t> ids;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    ids.push_back(st->int64(0));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Which of `ids` are among the photos missing_dates counts, by one statement
// asked about each of them in turn.
Result<std::vector<bool>> undated_photos(catalog::Database& db, const FilterSpec& f, const std::vector<int64_t>& ids) {
  std::vector<bool> out;
  if (ids.empty()) return out;
  const Compiled c = compile_without_dates_per_photo(f);
  auto st = db.prepare_uncached("SELECT EXISTS(SELECT 1 FROM photos p LEFT JOIN photo_metadata md ON md.photo_id=p.id"
                                " WHERE p.id=? AND (" + c.sql + ") AND md.captured_date IS NULL)");
  if (!st.ok()) return search_failed(st.error());
  for (int64_t id : ids) {
    st->reset();
    st->bind(1, id);
    bind_values(*st, c.values, 2);
    auto row = st->step();
    if (!row.ok()) return search_failed(row.error());
    out.push_back(*row && st->int64(0) != 0);
  }
  return out;
}

// missing_dates, or the count kept from before when none of the tables it
// is counted from has changed since (see KeptSearches::undated), or brought
// up to date from the photos one change of them names.
Result<int64_t> undated_count(catalog::Database& db, const FilterSpec& filter, const Compiled& without,
                              const std::string& key, KeptSearches* kept) {
  std::optional<catalog::TableChanges> now;
  std::optional<catalog::TableSet> reads;
  if (kept) {
    // The photos and their details, and whatever the rest of the condition
    // reads. Of the photo rows, a condition without a sub-folder reads
    // nothing but what a search that tests every photo reads of them.
    reads = catalog::tables_read(without.sql);
    const bool sub_folder =
        std::any_of(filter.folders.begin(), filter.folders.end(), [](const FolderScope& s) { return s.path.has_value(); });
    if (reads)
      *reads |= catalog::table_bit(sub_folder ? "photos" : "photos(walked)") | catalog::table_bit("photo_metadata");
    if (auto changes = catalog::read_table_changes(db); changes.ok() && *changes) now = **changes;
  }
  const bool keepable = reads && now;
  if (keepable) {
    auto it = kept->undated.find(key);
    if (it != kept->undated.end() && it->second.reads == *reads) {
      auto& known = it->second;
      if (known.seen.same(*now, *reads)) return known.count;
      std::optional<std::vector<int64_t>> touched;
      if (known.ids) {
        auto changed = catalog::rows_changed(db, known.seen, *now, *reads);
        if (!changed.ok()) return search_failed(changed.error());
        touched = std::move(*changed);
      }
      if (touched) {
        KAVRO_ASSIGN_OR_RETURN(const auto counted, undated_photos(db, filter, *touched));
        auto& ids = *known.ids;
        for (size_t t = 0; t < touched->size(); ++t) {
          const int64_t id = (*touched)[t];
          const auto at = std::lower_bound(ids.begin(), ids.end(), id);
          const bool held = at != ids.end() && *at == id;
          if (counted[t] && !held) ids.insert(at, id);
          else if (!counted[t] && held) ids.erase(at);
        }
        known.count = static_cast<int64_t>(ids.size());
        known.seen = *now;
        return known.count;
      }
    }
  }
  if (!keepable) return missing_dates(db, filter);
  KAVRO_ASSIGN_OR_RETURN(auto ids, undated_ids(db, filter, without));
  const auto count = static_cast<int64_t>(ids.size());
  if (kept->undated.size() >= KeptSearches::kMaxKept) kept->undated.clear();
  KeptSearches::Undated made{*reads, *now, count, std::nullopt};
  if (ids.size() <= KeptSearches::kMaxOrderedIds) made.ids = std::move(ids);
  kept->undated.insert_or_assign(key, std::move(made));
  return count;
}

// The composition an override names; no other value is stored, and one would
// be neither kind, as the condition has it.
uint8_t overridden_as(std::string_view composition) {
  return composition == "single"  ? static_cast<uint8_t>(Composition::Single)
         : composition == "group" ? static_cast<uint8_t>(Composition::Group)
                                  : uint8_t{0};
}

// One photo's facts as KeptSearches::PhotoFacts keeps them: whether it is listed,
// and its composition as the filter's condition tells it from its override,
// whether it was analysed and its clear subjects.
uint8_t packed_facts(bool listed, std::optional<uint8_t> overridden, bool analysed, int64_t clear) {
  uint8_t composition = static_cast<uint8_t>(Composition::Unclassified);
  if (overridden) composition = *overridden;
  else if (analysed && clear == 1) composition = static_cast<uint8_t>(Composition::Single);
  else if (analysed && clear >= 2) composition = static_cast<uint8_t>(Composition::Group);
  return static_cast<uint8_t>(composition | (listed ? KeptSearches::PhotoFacts::kListed : 0));
}

std::string_view slice(const std::string& all, const std::vector<uint32_t>& ends, size_t i) {
  const uint32_t from = i == 0 ? 0 : ends[i - 1];
  return std::string_view(all).substr(from, ends[i] - from);
}

// The given photos (sorted, without repeats) read again into `w`: each taken
// out, and put back as it is now unless it is gone. One pass over the
// kept photos, however many are read again.
Status reread_photo_facts(catalog::Database& db, KeptSearches::PhotoFacts& w, const std::vector<int64_t>& ids) {
  struct Fresh {
    int64_t id = 0;
    std::string key, name;
    uint8_t facts = 0;
  };
  std::vector<Fresh> fresh;  // in id order, as `ids`
  {
    auto st = db.prepare("SELECT p.capture_key,p.file_name," + std::string(kBaseCondition) +
                         ",p.composition_status IS 'complete',"
                         "(SELECT composition FROM photo_composition_overrides o WHERE o.photo_id=p.id),"
                         "(SELECT COUNT(*) FROM photo_subjects s WHERE s.photo_id=p.id AND s.clear=1)"
                         " FROM photos p WHERE p.id=?");
    if (!st.ok()) return search_failed(st.error());
    for (int64_t id : ids) {
      st->reset();
      st->bind(1, id);
      auto row = st->step();
      if (!row.ok()) return search_failed(row.error());
      if (!*row) continue;
      fresh.push_back({id, st->text(0), util::text::ascii_lower(st->text_view(1)),
                       packed_facts(st->int64(2) != 0,
                                    st->is_null(4) ? std::nullopt : std::optional(overridden_as(st->text_view(4))),
                                    st->int64(3) != 0, st->int64(5))});
    }
  }
  // In id order: the photos kept but those read again, and those read again
  // that are still there, each at its place.
  KeptSearches::PhotoFacts out;
  out.seen = w.seen;
  const size_t n = w.ids.size();
  out.ids.reserve(n + fresh.size());
  out.facts.reserve(n + fresh.size());
  out.key_ends.reserve(n + fresh.size());
  out.name_ends.reserve(n + fresh.size());
  out.keys.reserve(w.keys.size() + fresh.size() * 32);
  out.names.reserve(w.names.size() + fresh.size() * 32);
  constexpr uint32_t kGone = UINT32_MAX;
  std::vector<uint32_t> moved(n, kGone);  // a kept photo's position in `out`
  std::vector<uint32_t> added;            // the positions of those read again
  auto put = [&](int64_t id, std::string_view key, std::string_view name, uint8_t facts) {
    out.ids.push_back(id);
    out.keys += key;
    out.key_ends.push_back(static_cast<uint32_t>(out.keys.size()));
    out.names += name;
    out.name_ends.push_back(static_cast<uint32_t>(out.names.size()));
    out.facts.push_back(facts);
    return static_cast<uint32_t>(out.ids.size() - 1);
  };
  size_t f = 0, t = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t id = w.ids[i];
    for (; f < fresh.size() && fresh[f].id < id; ++f)
      added.push_back(put(fresh[f].id, fresh[f].key, fresh[f].name, fresh[f].facts));
    while (t < ids.size() && ids[t] < id) ++t;
    if (t < ids.size() && ids[t] == id) continue;
    moved[i] = put(id, slice(w.keys, w.key_ends, i), slice(w.names, w.name_ends, i), w.facts[i]);
  }
  for (; f < fresh.size(); ++f) added.push_back(put(fresh[f].id, fresh[f].key, fresh[f].name, fresh[f].facts));
  if (out.keys.size() > UINT32_MAX || out.names.size() > UINT32_MAX) return search_failed("too many photos to keep");
  // The capture order: the kept photos in their order, with those read again
  // put in at their places. Text keys compare byte by byte, as the catalog's
  // own ordering does.
  std::sort(added.begin(), added.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view ka = slice(out.keys, out.key_ends, a), kb = slice(out.keys, out.key_ends, b);
    return std::tie(ka, out.ids[a]) < std::tie(kb, out.ids[b]);
  });
  std::vector<uint32_t> kept_order;
  kept_order.reserve(n);
  for (const uint32_t o : w.order)
    if (moved[o] != kGone) kept_order.push_back(moved[o]);
  out.order.reserve(kept_order.size() + added.size());
  auto from = kept_order.begin();
  for (const uint32_t a : added) {
    const auto to = std::partition_point(from, kept_order.end(), [&](uint32_t o) {
      const std::string_view ko = slice(out.keys, out.key_ends, o), ka = slice(out.keys, out.key_ends, a);
      return std::tie(ko, out.ids[o]) < std::tie(ka, out.ids[a]);
    });
    out.order.insert(out.order.end(), from, to);
    out.order.push_back(a);
    from = to;
  }
  out.order.insert(out.order.end(), from, kept_order.end());
  w = std::move(out);
  return {};
}

// The facts of every photo as KeptSearches::PhotoFacts keeps them, read afresh;
// false when there are too many photos to keep.
Result<bool> read_photo_facts(catalog::Database& db, KeptSearches::PhotoFacts& out) {
  // The overrides and the counts of clear subjects in photo order, merged
  // with the walk of the photos in id order.
  std::vector<std::pair<int64_t, uint8_t>> overrides;
  {
    auto st = db.prepare("SELECT photo_id,composition FROM photo_composition_overrides ORDER BY photo_id");
    if (!st.ok()) return search_failed(st.error());
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return search_failed(row.error());
      if (!*row) break;
      overrides.emplace_back(st->int64(0), overridden_as(st->text_view(1)));
    }
  }
  std::vector<std::pair<int64_t, int64_t>> clear;
  {
    auto st = db.prepare("SELECT photo_id,COUNT(*) FROM photo_subjects WHERE clear=1 GROUP BY photo_id ORDER BY photo_id");
    if (!st.ok()) return search_failed(st.error());
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return search_failed(row.error());
      if (!*row) break;
      clear.emplace_back(st->int64(0), st->int64(1));
    }
  }
  auto st = db.prepare("SELECT p.id,p.capture_key,p.file_name," + std::string(kBaseCondition) +
                       ",p.composition_status IS 'complete' FROM " + std::string(kScannedPhotos) + " ORDER BY p.id");
  if (!st.ok()) return search_failed(st.error());
  size_t o = 0, n = 0;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    if (out.ids.size() == KeptSearches::kMaxPhotoFacts) return false;
    const int64_t id = st->int64(0);
    out.ids.push_back(id);
    out.keys += st->text_view(1);
    out.key_ends.push_back(static_cast<uint32_t>(out.keys.size()));
    out.names += util::text::ascii_lower(st->text_view(2));
    out.name_ends.push_back(static_cast<uint32_t>(out.names.size()));
    while (o < overrides.size() && overrides[o].first < id) ++o;
    while (n < clear.size() && clear[n].first < id) ++n;
    const bool overridden = o < overrides.size() && overrides[o].first == id;
    out.facts.push_back(packed_facts(st->int64(3) != 0, overridden ? std::optional(overrides[o].second) : std::nullopt,
                                     st->int64(4) != 0, n < clear.size() && clear[n].first == id ? clear[n].second : 0));
  }
  if (out.keys.size() > UINT32_MAX || out.names.size() > UINT32_MAX) return false;
  // The capture order, from its index; the same photos as above, or (when
  // another process wrote between the two walks) nothing to keep.
  auto by_capture = db.prepare("SELECT p.id FROM photos p ORDER BY p.capture_key,p.id");
  if (!by_capture.ok()) return search_failed(by_capture.error());
  out.order.reserve(out.ids.size());
  for (;;) {
    auto row = by_capture->step();
    if (!row.ok()) return search_failed(row.error());
    if (!*row) break;
    const int64_t id = by_capture->int64(0);
    const auto at = std::lower_bound(out.ids.begin(), out.ids.end(), id);
    if (at == out.ids.end() || *at != id || out.order.size() == out.ids.size()) return false;
    out.order.push_back(static_cast<uint32_t>(at - out.ids.begin()));
  }
  return out.order.size() == out.ids.size();
}

// The kept facts of every photo, brought up to date when what they come from
// has changed; null when they cannot be kept (no change counts, too many
// photos) or when what they come from has changed faster since the last
// search than the change counts can follow (see KeptSearches::unsettled).
Result<const KeptSearches::PhotoFacts*> current_photo_facts(catalog::Database& db, KeptSearches& kept) {
  using PhotoFacts = KeptSearches::PhotoFacts;
  auto changes = catalog::read_table_changes(db);
  if (!changes.ok()) return search_failed(changes.error());
  if (!*changes) return static_cast<const PhotoFacts*>(nullptr);
  const catalog::TableChanges& now = **changes;
  const catalog::TableSet reads = catalog::table_bit("photos(walked)") | catalog::table_bit("folders") |
                                  catalog::table_bit("photo_subjects") |
                                  catalog::table_bit("photo_composition_overrides");
  if (kept.photo_facts) {
    // Kept as they were, or behind by changes of their tables that the
    // change counts still name the photos of: those photos alone are read
    // again.
    PhotoFacts& w = *kept.photo_facts;
    auto touched = catalog::rows_changed(db, w.seen, now, reads);
    if (!touched.ok()) return search_failed(touched.error());
    if (*touched) {
      if (!(*touched)->empty()) {
        if (auto st = reread_photo_facts(db, w, **touched); !st.ok()) {
          kept.photo_facts.reset();
          return st.take_error();
        }
      }
      w.seen = now;
      return static_cast<const PhotoFacts*>(&w);
    }
  }
  kept.photo_facts.reset();
  // Read whole only once the tables have changed no faster since the last
  // search than the change counts can follow (or not at all), so that the
  // facts read now can be followed from here on; while a scan or an analysis
  // writes faster than that, the photos are walked in SQLite, and nothing
  // counted or sorted from the facts as they were is reused.
  bool followable = false;
  if (kept.unsettled) {
    auto since = catalog::rows_changed(db, *kept.unsettled, now, reads);
    if (!since.ok()) return search_failed(since.error());
    followable = since->has_value();
  }
  if (!followable) {
    kept.unsettled = now;
    kept.counts.clear();
    kept.ordered.clear();
    kept.ordered_ids = 0;
    return static_cast<const PhotoFacts*>(nullptr);
  }
  kept.unsettled.reset();
  PhotoFacts w;
  w.seen = now;
  KAVRO_ASSIGN_OR_RETURN(const bool keepable, read_photo_facts(db, w));
  if (!keepable) return static_cast<const PhotoFacts*>(nullptr);
  kept.photo_facts = std::move(w);
  return static_cast<const PhotoFacts*>(&*kept.photo_facts);
}

// The positions in `every` of the photos that a filter testing every photo
// (see photo_table) matches: listed, their lowered file name holding the lowered text as
// instr(lower(..),lower(..)) finds it, of its composition. None when the text
// could be found otherwise by instr (it starts inside a character).
std::optional<std::vector<uint32_t>> matches_in_facts(const KeptSearches::PhotoFacts& every, const FilterSpec& f) {
  const std::string needle = util::text::ascii_lower(f.text);
  // instr steps from character to character; a text that starts with a byte
  // inside a character would be found at fewer places than bytes compare.
  if (!needle.empty() && (static_cast<unsigned char>(needle[0]) & 0xC0) == 0x80) return std::nullopt;
  const auto composition = static_cast<uint8_t>(f.composition);
  std::vector<uint32_t> out;
  for (const uint32_t i : every.order) {
    const uint8_t facts = every.facts[i];
    if (!(facts & KeptSearches::PhotoFacts::kListed) || (composition != 0 && (facts & 3) != composition)) continue;
    if (!needle.empty()) {
      const uint32_t from = i == 0 ? 0 : every.name_ends[i - 1], to = every.name_ends[i];
      if (to - from < needle.size() || !memmem(every.names.data() + from, to - from, needle.data(), needle.size()))
        continue;
    }
    out.push_back(i);
  }
  return out;
}

// Those of `matches` (in capture order) after the cursor, the first `limit`
// of them (all without one).
KeptSearches::Ordered facts_in_order(const KeptSearches::PhotoFacts& every, const std::vector<uint32_t>& matches,
                                      const std::string& after_key, int64_t after_id, std::optional<size_t> limit) {
  auto key = [&](uint32_t i) {
    const uint32_t from = i == 0 ? 0 : every.key_ends[i - 1];
    return std::string_view(every.keys).substr(from, every.key_ends[i] - from);
  };
  // Text keys compare byte by byte, as the catalog's own ordering does.
  const std::string_view after(after_key);
  auto from = std::partition_point(matches.begin(), matches.end(), [&](uint32_t i) {
    const std::string_view k = key(i);
    return std::tie(k, every.ids[i]) <= std::tie(after, after_id);
  });
  auto to = matches.end();
  if (limit && static_cast<size_t>(to - from) > *limit) to = from + static_cast<std::ptrdiff_t>(*limit);
  KeptSearches::Ordered out;
  for (auto at = from; at != to; ++at) {
    const uint32_t i = *at;
    out.keys += key(i);
    out.ends.push_back(out.keys.size());
    out.ids.push_back(every.ids[i]);
  }
  return out;
}

}  // namespace

Result<std::string> capture_order_source(catalog::Database& db, int64_t total, size_t rows,
                                         std::string_view table) {
  // Matches spread through the capture order, so a walk meets one about every
  // photos/total entries; sorting reads and orders every match. The planner
  // cannot weigh this without statistics and always sorts when some part of
  // the condition has an index.
  KAVRO_ASSIGN_OR_RETURN(auto last, catalog::query_int(db, "SELECT MAX(id) FROM photos"));
  const double photos = static_cast<double>(last.value_or(0));
  const double matches = static_cast<double>(total);
  if (matches > 0 && matches * matches > static_cast<double>(rows) * photos)
    return std::string("photos p INDEXED BY photos_capture");
  return std::string(table);
}

size_t page_limit(std::optional<int64_t> limit) {
  if (!limit) return 60;
  return static_cast<size_t>(std::clamp<int64_t>(*limit, 1, 100));
}

Result<PhotoPage> photos_page(catalog::Database& db, const Compiled& c, const std::optional<std::string>& cursor,
                              size_t size, std::string_view table, std::optional<int64_t> known_total) {
  const bool scanned = table == kScannedPhotos && !known_total;
  int64_t total = 0;
  if (known_total) {
    total = *known_total;
  } else if (!scanned) {
    KAVRO_ASSIGN_OR_RETURN(total, count(db, c, table));
  }

  KAVRO_ASSIGN_OR_RETURN(const auto after, read_cursor(cursor));
  const auto& [after_key, after_id] = after;
  if (scanned) return scanned_photos_page(db, c, after_key, after_id, size);

  auto source = capture_order_source(db, total, size + 1, table);
  if (!source.ok()) return search_failed(source.error());
  return capture_order_page(db, c, *source, after_key, after_id, size, total);
}

Result<PhotoPage> ranked_photos_page(catalog::Database& db, const Compiled& c, const std::string& match_key,
                                     const std::optional<std::string>& cursor, size_t size) {
  KAVRO_ASSIGN_OR_RETURN(const int64_t total, count(db, c));
  int64_t after = -1;
  if (cursor) {
    KAVRO_ASSIGN_OR_RETURN(after, catalog::id_cursor(cursor));
  }

  auto st = db.prepare_uncached("SELECT m.rank," + std::string(kAlbumPhotoColumns) +
                                " FROM photos p JOIN folders fo ON fo.id=p.folder_id" + kBreak +
                                "JOIN temp.description_matches m ON m.photo_id=p.id AND m.query=?" + kBreak +
                                "WHERE (" + c.sql + ") AND m.rank>?" + kBreak + "ORDER BY m.rank LIMIT ?");
  if (!st.ok()) return search_failed(st.error());
  st->bind(1, match_key);
  int next = bind_values(*st, c.values, 2);
  st->bind(next, after).bind(next + 1, static_cast<int64_t>(size + 1));
  KAVRO_ASSIGN_OR_RETURN(auto rows, read_rows(*st, [](const catalog::Stmt& s, Keyed& k) { k.rank = s.int64(0); }));
  return without_keys(catalog::from_overfetch<Keyed>(std::move(rows), total, size,
                                                     [](const Keyed& k) { return std::to_string(k.rank); }));
}

nlohmann::ordered_json to_json(const SearchPage& page) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Room for every member first, so that the page is never copied as the
  // object grows.
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(3);
  j["photos"] = catalog::to_json(page.photos);
  j["missingDates"] = page.missing_dates;
  j["problems"] = page.problems;
  return j;
}

Result<SearchPage> search_page(catalog::Database& db, FilterSpec filter,
                               const std::optional<std::string>& cursor, std::optional<int64_t> limit,
                               DescriptionMatches* descriptions, KeptSearches* kept) {
  KAVRO_ASSIGN_OR_RETURN(filter, normalized(std::move(filter)));
  SearchPage out;
  KAVRO_ASSIGN_OR_RETURN(out.problems, reference_problems(db, filter, descriptions));
  if (!out.problems.empty()) {
    KAVRO_ASSIGN_OR_RETURN(out.photos.revision, catalog::catalog_revision(db));
    return out;
  }
  const Compiled c = compile(filter);
  const size_t size = page_limit(limit);
  if (!filter.description.empty()) {
    KAVRO_ASSIGN_OR_RETURN(out.photos,
                           ranked_photos_page(db, c, match_key(filter), cursor, size));
    KAVRO_ASSIGN_OR_RETURN(out.photos.revision, catalog::catalog_revision(db));
    KAVRO_ASSIGN_OR_RETURN(out.missing_dates, missing_dates(db, filter));
    return out;
  }

  // Nothing this command does moves the revision, so it is the revision of
  // everything counted and sorted below, whenever it is read under the lock.
  KAVRO_ASSIGN_OR_RETURN(const int64_t revision, catalog::catalog_revision(db));
  if (kept && kept->revision != revision) {
    kept->counts.clear();
    kept->ordered.clear();
    kept->ordered_ids = 0;
    kept->revision = revision;
  }
  // A first page counts and sorts afresh, and keeps what it found for the
  // later pages of its search.
  const KeptSearches* reuse = cursor ? kept : nullptr;
  std::string total_key = count_key('t', c);
  const std::optional<int64_t> known = kept_count(reuse, total_key);
  const std::string_view table = photo_table(filter);
  // A search that tests every photo, counted from the kept facts of every
  // photo instead of a walk of the table.
  std::optional<std::vector<uint32_t>> found_in_facts;
  const KeptSearches::PhotoFacts* photo_facts = nullptr;
  if (table == kScannedPhotos && !known && kept) {
    KAVRO_ASSIGN_OR_RETURN(photo_facts, current_photo_facts(db, *kept));
    if (photo_facts) found_in_facts = matches_in_facts(*photo_facts, filter);
  }
  if (found_in_facts) {
    const auto total = static_cast<int64_t>(found_in_facts->size());
    keep_count(kept, std::move(total_key), total);
    KAVRO_ASSIGN_OR_RETURN(const auto after, read_cursor(cursor));
    if (total > static_cast<int64_t>(KeptSearches::kMaxOrderedIds)) {
      // Too many to keep: the later pages walk the capture order (below),
      // this one takes its photos from the matches found.
      const auto first = facts_in_order(*photo_facts, *found_in_facts, after.first, after.second, size + 1);
      KAVRO_ASSIGN_OR_RETURN(out.photos, page_of_ids(db, first.ids, total, size));
    } else {
      // All of them in capture order, kept for the later pages: sorting
      // them here costs less than the walk of the capture order each later
      // page would take.
      auto own = facts_in_order(*photo_facts, *found_in_facts, std::string(), 0, std::nullopt);
      const KeptSearches::Ordered* matches = &own;
      if (own.ids.size() <= KeptSearches::kMaxOrderedIds) matches = keep_ordered(*kept, count_key('o', c), std::move(own));
      KAVRO_ASSIGN_OR_RETURN(out.photos, ordered_page(db, *matches, after.first, after.second, size));
    }
  } else if (table == kScannedPhotos && !filter.text.empty() && !known) {
    // A file name matches few photos, which one walk counts and pages.
    KAVRO_ASSIGN_OR_RETURN(out.photos, photos_page(db, c, cursor, size, table));
    keep_count(kept, std::move(total_key), out.photos.total);
  } else {
    int64_t total = 0;
    if (known) {
      total = *known;
    } else {
      KAVRO_ASSIGN_OR_RETURN(total, count(db, c, table));
      keep_count(kept, std::move(total_key), total);
    }
    const std::string order_key = count_key('o', c);
    const KeptSearches::Ordered* sorted = nullptr;
    if (reuse) {
      if (auto it = kept->ordered.find(order_key); it != kept->ordered.end()) sorted = &it->second;
    }
    std::string source;
    if (!sorted) {
      auto found = capture_order_source(db, total, size + 1, table);
      if (!found.ok()) return search_failed(found.error());
      source = std::move(*found);
    }
    if (sorted) {
      // Sorted by the first page (few matches, or every photo tested).
      KAVRO_ASSIGN_OR_RETURN(const auto after, read_cursor(cursor));
      KAVRO_ASSIGN_OR_RETURN(out.photos, ordered_page(db, *sorted, after.first, after.second, size));
    } else if (source != table) {
      // Many matches: the page walks the capture order until it has them.
      // Such a page tests a few hundred photos: by the per-photo form.
      KAVRO_ASSIGN_OR_RETURN(const auto after, read_cursor(cursor));
      KAVRO_ASSIGN_OR_RETURN(out.photos,
                             capture_order_page(db, table == kScannedPhotos ? compile_per_photo(filter) : c, source,
                                                after.first, after.second, size, total));
    } else {
      // Few matches: all of them are found and sorted, once for every page
      // of the search at this revision.
      KAVRO_ASSIGN_OR_RETURN(const auto after, read_cursor(cursor));
      KAVRO_ASSIGN_OR_RETURN(KeptSearches::Ordered own, ordered_matches(db, c, table));
      const KeptSearches::Ordered* matches = &own;
      if (kept && own.ids.size() <= KeptSearches::kMaxOrderedIds) matches = keep_ordered(*kept, order_key, std::move(own));
      KAVRO_ASSIGN_OR_RETURN(out.photos, ordered_page(db, *matches, after.first, after.second, size));
    }
  }
  out.photos.revision = revision;

  if (filter.date_from || filter.date_to) {
    const Compiled without = compile_without_dates(filter);
    std::string missing_key = count_key('m', without);
    if (auto missing = kept_count(reuse, missing_key)) {
      out.missing_dates = *missing;
    } else {
      KAVRO_ASSIGN_OR_RETURN(out.missing_dates, undated_count(db, filter, without, missing_key, kept));
      keep_count(kept, std::move(missing_key), out.missing_dates);
    }
  }
  return out;
}

Result<nlohmann::ordered_json> search_photos(const shell::AppHandle& app, FilterSpec filter,
                                             std::optional<std::string> cursor, std::optional<int64_t> limit) {
  // The query vector is computed before the lock, so a starting helper does not
  // hold up other catalog commands. Its failure comes back from prepare as a problem.
  auto state = core::app_state(app);
  auto kept = app.state<KeptSearches>();
  auto body = [&](DescriptionMatches* descriptions) -> Result<nlohmann::ordered_json> {
    auto lock = state->lock_catalog();
    KAVRO_ASSIGN_OR_RETURN(auto page,
                           search_page(lock.db(), filter, cursor, limit, descriptions, kept.get()));
    return to_json(page);
  };
  auto search = app.state<DescriptionSearch>();
  if (!search) return body(nullptr);
  return search->with_query_vector(app, filter.description,
                                   [&](DescriptionMatches& descriptions) { return body(&descriptions); });
}

}  // namespace kavro::search
