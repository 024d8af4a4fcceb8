// Gathering the members of many albums at once, for an album list: one read
// of the live photos, of the albums' manual rows and exclusions, and of each
// list of ids their rules name, read once for all the rules that name it,
// instead of one walk per album; the reads are kept in the member cache with
// the change counts of their tables (see build_albums in membership.h).
//
// Thread-safety: runs on the caller's locked catalog connection and only
// reads; the cache is used under that same lock.
#pragma once

#include <vector>

#include "albums/member_cache.h"
#include "albums/membership.h"
#include "catalog/changes.h"
#include "catalog/sql.h"
#include "search/compile.h"

namespace kavro::albums {

// An album whose members may be gathered, with its membership condition
// (both borrowed for the call).
struct AlbumToGather {
  const Definition* album = nullptr;
  const search::Compiled* members = nullptr;
  bool rule_runs = false;  // the rule's matches are members (a rule without problems)
};

// Gathers into the cache, as of `now` (read before anything else), the
// members of the albums it does not hold, as each album's own walk would find
// them. Rules that test each photo's own row, albums of a description and
// albums past kWalkLimit are left to their own walks, as are all albums when
// only a few lack their members and the live photos would have to be read
// again. A failure gathers nothing more; the albums' own statements then
// report it.
void gather_members(catalog::Database& db, const std::vector<AlbumToGather>& albums, MemberCache& cache,
                    const catalog::TableChanges& now);

}  // namespace kavro::albums
