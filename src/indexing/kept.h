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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/changes.h"
#include "catalog/sql.h"
#include "indexing/groups.h"
#include "util/result.h"

namespace kavro::indexing {

// What the duplicate merge and the face index state read of every person
// beside its samples, kept as the catalog holds it at each step of a run
// that follows the changes: whether it is a candidate of the merge (unnamed,
// its cover chosen automatically, its visible faces all assigned
// automatically), the library photos of its visible faces, and the counts
// the state shows (visible faces, people seen in two photos or more).
class PeopleFacts {
 public:
  // Everything read whole. Failure: the catalog's text.
  static Result<PeopleFacts> load(catalog::Database& db);

  // Reads again what the faces of `photos` and the rows of `people` may have
  // changed: the facts of every person with a face in those photos before or
  // now, of `people`, and of the photos of `people` now. Failure: the
  // catalog's text (the facts are then of no use).
  Status bring_up_to_date(catalog::Database& db, const std::unordered_set<int64_t>& photos,
                          const std::set<int64_t>& people);

  std::set<int64_t> candidates() const;
  // The photo sets of these people, as the merge reads them.
  std::map<int64_t, std::set<int64_t>> photo_sets(const std::set<int64_t>& of) const;
  int64_t visible_faces() const { return faces_; }
  int64_t people_in_two_photos() const { return seen_twice_; }

  // Candidates whose cover is the one the merge's refresh would choose now:
  // refreshed by the last merge and unchanged since.
  bool cover_as_refreshed(int64_t person) const { return refreshed_.contains(person); }
  void covers_refreshed(std::span<const int64_t> people) { refreshed_.insert(people.begin(), people.end()); }

 private:
  struct Person {
    bool candidate = false;
    std::vector<int64_t> photos;  // ascending
  };
  Status read_person(catalog::Database& db, int64_t person);
  Status read_photo(catalog::Database& db, int64_t photo, std::set<int64_t>& touched);

  std::unordered_map<int64_t, Person> people_;                    // every person with a visible library face
  std::unordered_map<int64_t, std::vector<int64_t>> photo_people_;  // the people of every face of each photo
  std::unordered_map<int64_t, int64_t> photo_faces_;              // visible faces of each library photo
  std::unordered_set<int64_t> refreshed_;
  int64_t faces_ = 0, seen_twice_ = 0;
};

// What a run's groups may owe the catalog since the counts `seen`.
struct FollowedChanges {
  bool following = false;  // false: the counts could not be read; nothing is kept
  catalog::TableChanges seen;
  std::string version;                 // the active model version the groups are of
  std::set<int64_t> folders;           // the library's folders at `seen`
  std::unordered_set<int64_t> photos;  // whose faces or place may differ from the groups
  std::set<int64_t> people;            // whose groups may differ
  bool whole = false;                  // more changed than can be named: read everything again
  // The facts, as the catalog holds them at the run's last step; none when
  // they could not be followed (the run reads what it needs from the catalog).
  std::optional<PeopleFacts> facts;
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
    std::optional<PeopleFacts> facts;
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
