/*
 * Decides when an album's gathered members may be used again and whether new ones fit. Reuse needs
 * an equal condition and unchanged counts for the tables read. Storing replaces the album's
 * earlier entry, and kept_ids is adjusted with each entry stored or dropped so that it matches the
 * ids held.
 */
#include "albums/member_cache.h"

namespace kavro::albums {

std::optional<catalog::TableSet> member_tables(const search::Compiled& members) {
  auto read = catalog::tables_read(members.sql);
  if (!read) return std::nullopt;
  return *read | catalog::table_bit("photos");
}

namespace {

bool still_valid(const MemberCache::Entry& entry, const catalog::TableChanges& now) {
  return entry.seen.same(now, entry.reads);
}

}  // namespace

const MemberCache::Entry* kept_members(const MemberCache& cache, int64_t album_id, const search::Compiled& members,
                                       const catalog::TableChanges& now) {
  auto it = cache.albums.find(album_id);
  return it != cache.albums.end() && it->second.members == members && still_valid(it->second, now) ? &it->second
                                                                                                      : nullptr;
}

namespace {

// Drops the entries whose tables have changed since they were gathered.
void drop_changed(MemberCache& cache, const catalog::TableChanges& now) {
  for (auto it = cache.albums.begin(); it != cache.albums.end();) {
    if (still_valid(it->second, now)) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the ids being counted.
    cache.kept_ids -= it->second.ids.size();
    it = cache.albums.erase(it);
  }
}

}  // namespace

const MemberCache::Entry* keep_members(MemberCache& cache, int64_t album_id, MemberCache::Entry& entry,
                                       const catalog::TableChanges& now) {
  auto room = [&] {
    auto it = cache.albums.find(album_id);
    const size_t replaced = it == cache.albums.end() ? 0 : it->second.ids.size();  // of another condition
    // With 990,000 ids kept, 30,000 of them this album's, 40,000 new ones give exactly 1,000,000
    // and fit.
    return cache.kept_ids - replaced + entry.ids.size() <= MemberCache::kMaxKeptIds;
  };
  if (!room()) drop_changed(cache, now);
  if (!room()) return nullptr;
  // Looked up again because drop_changed may have erased this entry and already subtracted its
  // ids.
  auto it = cache.albums.find(album_id);
  const size_t replaced = it == cache.albums.end() ? 0 : it->second.ids.size();
  auto& slot = cache.albums[album_id];
  cache.kept_ids = cache.kept_ids - replaced + entry.ids.size();
  slot = std::move(entry);
  return &slot;
}

}  // namespace kavro::albums
