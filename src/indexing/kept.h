// The people's groups kept from one face index run to the next, so that a
// run over a few new photos does not read every person's samples from the
// catalog again. The kept groups are what load_groups read at a moment whose
// change counts (catalog/changes.h) they keep; the next run reads the counts
// again, and what changed since (the photos whose faces or place in the
// library changed, as the counts name them, and the photos of a folder that
// came or went) is read again for the people it touches alone. When too much
// changed to be named so, or the model version changed, everything is read
// again: the groups a run starts from are always those load_groups would give
// it.
//
// A run follows its own writes and the catalog's other changes between them
// (FollowedChanges) and hands its groups back at its end, brought up to date
// with what it followed.
//
// Thread-safety: KeptGroups has its own mutex; the functions run under the
// catalog lock, on the run's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>

#include "catalog/changes.h"
#include "catalog/sql.h"
#include "indexing/groups.h"
#include "util/result.h"

namespace kavro::indexing {

// What a run's groups may owe the catalog since the counts `seen`.
struct FollowedChanges {
  bool following = false;  // false: the counts could not be read; nothing is kept
  catalog::TableChanges seen;
  std::string version;                 // the active model version the groups are of
  std::set<int64_t> folders;           // the library's folders at `seen`
  std::unordered_set<int64_t> photos;  // whose faces or place may differ from the groups
  std::set<int64_t> people;            // whose groups may differ
  bool whole = false;                  // more changed than can be named: read everything again
};

class KeptGroups {
 public:
  // Under the catalog lock: the groups as load_groups gives them now, from
  // those kept when what changed since can be followed, else read whole.
  // `followed` starts from now. Failure: load_groups's.
  Result<PersonGroups> take(catalog::Database& db, FollowedChanges& followed);

  // Under the lock, after the run's last change: the run's groups brought up
  // to date with what it followed, kept for the next run. Nothing is kept
  // when that fails or nothing was followed.
  void keep(catalog::Database& db, PersonGroups groups, FollowedChanges& followed);

  // Whether groups are kept, and how many times they were read whole (for tests).
  bool holds() const;
  size_t whole_reads() const;

 private:
  struct Kept {
    PersonGroups groups;
    catalog::TableChanges seen;
    std::string version;
    std::set<int64_t> folders;
  };
  mutable std::mutex mutex_;
  std::optional<Kept> kept_;
  size_t whole_reads_ = 0;
};

// At each taking of the lock by the run, before it writes: the changes
// others made since the run's last step.
void follow_others(catalog::Database& db, FollowedChanges& followed);
// After the run's own writes under the lock: the faces of `photo` and the
// groups of `people` may have changed.
void follow_own(catalog::Database& db, FollowedChanges& followed, std::optional<int64_t> photo,
                std::span<const int64_t> people = {});
// After the run read its groups whole again: they owe nothing.
void follow_from_now(catalog::Database& db, FollowedChanges& followed);

// Brings `groups` (every sample read from a face row) up to date with the
// faces of `photos` and the groups of `people`: the groups of every person
// with a sample in those photos, with a face in them now, or among `people`
// are read again. Failure: the catalog's text.
Status bring_up_to_date(catalog::Database& db, PersonGroups& groups, const std::unordered_set<int64_t>& photos,
                        const std::set<int64_t>& people);

}  // namespace kavro::indexing
