// The members of albums as last gathered, kept between album lists under the
// catalog lock, and the rules by which an entry is reused, kept or dropped.
//
// Thread-safety: a MemberCache is used only under the catalog lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "catalog/changes.h"
#include "search/compile.h"

namespace kavro::albums {

// Albums with more members than this are read by the separate statements,
// which stop after the few rows they need; their members are neither walked
// nor kept.
inline constexpr int64_t kWalkLimit = 20000;

// What gathering the members of many albums read (the live photos and the id
// lists rules name), kept with the change counts it was read at.
struct GatherReads;

// The members of albums as last gathered, each kept with the change counts of
// the tables it was gathered from (catalog/changes.h), read before gathering:
// an album's members, their order and which of them have previews change only
// with a change of one of those tables (a different rule is a different
// condition). The preview rows themselves are read again each time. Albums
// whose rule has a description are never kept (their matches follow the
// description model, not the catalog), nor albums whose condition reads a
// table without change counts, nor albums past the walk's size, nor more
// members in all than kMaxKeptIds (about 8 MB).
//
// Thread-safety: used only under the catalog lock.
struct MemberCache {
  struct Entry {
    search::Compiled members;          // the condition they were gathered by
    int64_t count = 0;
    std::vector<int64_t> ids;          // sorted
    std::vector<int64_t> preview_ids;  // the first members with a preview, in album order (at most 4)
    catalog::TableSet reads = 0;       // the tables they were gathered from
    catalog::TableChanges seen;        // the counts of the catalog they were gathered from
  };
  std::unordered_map<int64_t, Entry> albums;
  size_t kept_ids = 0;  // ids held by all entries; at most kMaxKeptIds
  static constexpr size_t kMaxKeptIds = 1'000'000;
  std::shared_ptr<GatherReads> reads;  // what the last gathering read, for the next one
};

// The tables an album's members are gathered from: those its condition reads
// and the photos it is tested on. None when the condition reads a table
// without change counts.
std::optional<catalog::TableSet> member_tables(const search::Compiled& members);

// The entry of the album, when it was gathered by the same condition from
// tables unchanged as of `now`; else null.
const MemberCache::Entry* kept_members(const MemberCache& cache, int64_t album_id, const search::Compiled& members,
                                       const catalog::TableChanges& now);

// Keeps the entry (gathered as of `now`) when the cache has room for it, after
// dropping entries gathered before a change if needed; null (and the entry
// left in `entry`) otherwise.
const MemberCache::Entry* keep_members(MemberCache& cache, int64_t album_id, MemberCache::Entry& entry,
                                       const catalog::TableChanges& now);

}  // namespace kavro::albums
