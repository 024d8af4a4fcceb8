// Automatic merging of duplicate people at the end of a face index run. Only
// people the program made on its own and the user never touched are merged,
// only when their faces look alike, and never two people seen together in one
// photo. Also the refresh of a person's representative face, which the merge
// and the scan's pruning use.
//
// Thread-safety: the catalog functions run on the caller's connection under
// the catalog lock; the planning is pure.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/sql.h"
#include "indexing/identify.h"
#include "indexing/kept.h"
#include "recognition/thresholds.h"
#include "util/result.h"

namespace kavro::indexing {

using PhotoSets = std::map<int64_t, std::set<int64_t>>;  // person id -> photo ids

struct PlannedMerge {
  int64_t target = 0;
  std::vector<int64_t> members;  // the target first
  bool operator==(const PlannedMerge&) const = default;
};

// The union of the members' photo sets.
std::set<int64_t> cluster_photos(const std::vector<int64_t>& members, const PhotoSets& photos);

// What a plan left apart: for each candidate that it left on its own, a
// digest of what it compared of that person (the samples, the photos and the
// threshold). No two of them join, so a later plan need not measure a pair of
// people whose digests are still these.
using SeparatePeople = std::unordered_map<int64_t, uint64_t>;

// One entry per cluster left after merging look-alike candidates (mean
// similarity between their samples at least `threshold`, no photo in common),
// lowest pair first. `apart` (when given) is what an earlier plan left apart;
// `left_apart` (when given) receives what this one leaves apart. The plan is
// the same with or without them.
std::vector<PlannedMerge> plan_duplicate_merges(const PersonGroups& groups, const std::set<int64_t>& candidates,
                                                const PhotoSets& photos,
                                                float threshold = recognition::kDuplicateMergeThreshold,
                                                const SeparatePeople* apart = nullptr,
                                                SeparatePeople* left_apart = nullptr);

// Plans and applies the merges in one transaction that ends with the revision
// bump (also when nothing merges), and keeps what the plan left apart for the
// next one. `merged` (when given) receives the people of every merge, the
// ones that went and the ones they joined. The caller holds the catalog lock.
// Failure: the failed step's text; nothing is applied.
// With `facts` (as the catalog holds them) the candidates and their photos
// are read from them, and a cover is refreshed only where the refresh could
// change it (a merge, or a person whose faces or row changed since its last
// refresh).
Status merge_duplicate_groups(catalog::Database& db, const PersonGroups& groups,
                              float threshold = recognition::kDuplicateMergeThreshold,
                              std::vector<int64_t>* merged = nullptr, PeopleFacts* facts = nullptr);

}  // namespace kavro::indexing
