/*
 * Holds the groups of people's face samples between runs, with facts counted about those people,
 * so that a run need not read the whole catalog again. KeptGroups::take hands the held groups over
 * after replaying what changed since they were stored, and KeptGroups::keep stores them again at
 * the end. In between, a FollowedChanges gathers the photos and people touched, by comparing the
 * catalog's change counts with the last ones seen. Where a change cannot be traced to rows,
 * `whole` is set and the groups are read in full; the facts can be dropped on their own.
 */
#include "indexing/kept.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "indexing/identify.h"
#include "indexing/state.h"

namespace kavro::indexing {

namespace {

// The counts whose changes name the photos they touched, and the folders'
// (whose change says only that something changed).
catalog::TableSet named_counts() { return catalog::table_bit("faces") | catalog::table_bit("photos(listed)"); }
catalog::TableSet folder_counts() { return catalog::table_bit("folders"); }

// The set is ordered, which the set difference in follow_folders relies on.
Result<std::set<int64_t>> library_folders(catalog::Database& db) {
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id FROM folders"));
  std::set<int64_t> ids;
  for (;;) {
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ids.insert(st.int64(0));
  }
  return ids;
}

// The photos of the folders that came or went since `followed.folders`:
// they came into the library or left it without a change of their own.
Status follow_folders(catalog::Database& db, FollowedChanges& followed) {
  // With folders {1, 2} before and {2, 3} now, `changed` is {1, 3}, and the photos still recorded
  // under either are added. A folder present both times adds nothing.
  KAVRO_ASSIGN_OR_RETURN(std::set<int64_t> now, library_folders(db));
  std::vector<int64_t> changed;
  std::set_symmetric_difference(now.begin(), now.end(), followed.folders.begin(), followed.folders.end(),
                                std::back_inserter(changed));
  if (!changed.empty()) {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id FROM photos WHERE folder_id=?1"));
    for (int64_t folder : changed) {
      st.reset();
      st.bind(1, folder);
      for (;;) {
        KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        followed.photos.insert(st.int64(0));
      }
    }
  }
  followed.folders = std::move(now);
  return {};
}

// For the facts, which can be done without: a failed load leaves them absent and the groups are
// still used.
template <class T>
std::optional<T> to_optional(Result<T> r) {
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

// A failed read and a read that gives no counts come out alike, since either way changes cannot be
// followed.
std::optional<catalog::TableChanges> counts_now(catalog::Database& db) {
  auto now = catalog::read_table_changes(db);
  if (!now.ok() || !*now) return std::nullopt;
  return **now;
}

}  // namespace

namespace {

// A candidate has no name, an automatic representative, and at least one face that is not ignored
// in a photo of a library folder. The text stops inside the WHERE so that read_person can add a
// condition before the grouping.
constexpr const char* kCandidate =
    "SELECT pe.id FROM people pe JOIN faces f ON f.person_id=pe.id "
    "JOIN photos p ON p.id=f.photo_id WHERE pe.name IS NULL AND "
    "pe.representative_source='automatic' AND f.ignored=0 AND "
    "p.folder_id IN (SELECT id FROM folders)";
// MIN is 1 when each face that passed the WHERE was assigned automatically. Sources automatic,
// automatic, manual give 1, 1, 0, so the minimum is 0 and the person drops out. Ignored faces are
// filtered earlier and have no say.
constexpr const char* kCandidateHaving =
    " GROUP BY pe.id HAVING MIN(CASE WHEN f.assignment_source='automatic' THEN 1 ELSE 0 END)=1";
// This too ends inside its WHERE, so a condition on one person can be appended.
constexpr const char* kVisible =
    "SELECT DISTINCT f.person_id, f.photo_id FROM faces f JOIN photos p ON p.id=f.photo_id WHERE "
    "f.ignored=0 AND f.person_id IS NOT NULL AND p.folder_id IN (SELECT id FROM folders)";

}  // namespace

// A person gets an entry by having a visible photo or by being a candidate; read_person keeps to
// the same rule when it updates one.
Result<PeopleFacts> PeopleFacts::load(catalog::Database& db) {
  PeopleFacts facts;
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(kVisible));
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      facts.people_[st.int64(0)].photos.push_back(st.int64(1));
    }
  }
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(std::string(kCandidate) + kCandidateHaving));
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      facts.people_[st.int64(0)].candidate = true;
    }
  }
  {
    // Unlike the other queries this takes in ignored faces and photos outside the library's
    // folders, so that read_photo can tell who was in a photo before, whatever the state of the
    // faces.
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT photo_id, person_id FROM faces WHERE "
                                               "person_id IS NOT NULL"));
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      facts.photo_people_[st.int64(0)].push_back(st.int64(1));
    }
  }
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT f.photo_id, COUNT(*) FROM faces f JOIN photos p ON "
                                               "p.id=f.photo_id WHERE f.ignored=0 AND p.folder_id IN "
                                               "(SELECT id FROM folders) GROUP BY f.photo_id"));
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      facts.photo_faces_[st.int64(0)] = st.int64(1);
      // `faces_` stays the sum of the counts in `photo_faces_`; read_photo adjusts both together.
      facts.faces_ += st.int64(1);
    }
  }
  // `seen_twice_` counts the people with at least two distinct photos, so duplicates must go
  // before the size is tested.
  for (auto& [person, p] : facts.people_) {
    std::sort(p.photos.begin(), p.photos.end());
    p.photos.erase(std::unique(p.photos.begin(), p.photos.end()), p.photos.end());
    facts.seen_twice_ += p.photos.size() >= 2;
  }
  return facts;
}

// Collects in `touched` the people who were in the photo and those in it now. If it held 3 and 4
// and now holds 4 and 5, all three are touched; without the first insert, person 3 would go on
// listing a photo they have left.
Status PeopleFacts::read_photo(catalog::Database& db, int64_t photo, std::set<int64_t>& touched) {
  auto& people = photo_people_[photo];
  touched.insert(people.begin(), people.end());
  people.clear();
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT person_id FROM faces WHERE photo_id=?1 AND "
                                               "person_id IS NOT NULL"));
    st.bind(1, photo);
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      people.push_back(st.int64(0));
    }
  }
  touched.insert(people.begin(), people.end());
  // Also removes the empty entry that the lookup at the top made for an unknown photo. `people`
  // refers into that entry and must not be used after this.
  if (people.empty()) photo_people_.erase(photo);
  KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT COUNT(*) FROM faces f JOIN photos p ON p.id=f.photo_id "
                                             "WHERE f.photo_id=?1 AND f.ignored=0 AND p.folder_id IN "
                                             "(SELECT id FROM folders)"));
  st.bind(1, photo);
  KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
  const int64_t now = row ? st.int64(0) : 0;
  auto it = photo_faces_.find(photo);
  // Adds the difference: a photo going from 2 faces to 5 adds 3, and one that left the library
  // takes its old count away. Zero counts are not stored, so a missing entry means 0.
  faces_ += now - (it == photo_faces_.end() ? 0 : it->second);
  if (now == 0) {
    if (it != photo_faces_.end()) photo_faces_.erase(it);
  } else {
    photo_faces_[photo] = now;
  }
  return {};
}

// Reads one person afresh and replaces their entry. It does not touch the per-photo maps, which
// are read_photo's part.
Status PeopleFacts::read_person(catalog::Database& db, int64_t person) {
  Person now;
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(std::string(kCandidate) + " AND pe.id=?1" + kCandidateHaving));
    st.bind(1, person);
    KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
    // Because the query groups, a person with no matching face gives no row at all, so the
    // presence of a row is the answer.
    now.candidate = row;
  }
  {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare(std::string(kVisible) + " AND f.person_id=?1"));
    st.bind(1, person);
    for (;;) {
      KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      now.photos.push_back(st.int64(1));
    }
  }
  std::sort(now.photos.begin(), now.photos.end());
  auto it = people_.find(person);
  // The old entry's share is taken off before the new one is added, while the old photos are still
  // there to count. Going from 1 photo to 2 subtracts 0 and adds 1.
  if (it != people_.end()) seen_twice_ -= it->second.photos.size() >= 2;
  seen_twice_ += now.photos.size() >= 2;
  if (now.photos.empty() && !now.candidate) {
    if (it != people_.end()) people_.erase(it);
  } else {
    people_[person] = std::move(now);
  }
  refreshed_.erase(person);
  return {};
}

// Photos come first, because reading them is what finds the other people to read; each touched
// person is then read once. A failure can leave the facts partly updated, so the caller has to
// discard them, as follow_others and follow_own do.
Status PeopleFacts::bring_up_to_date(catalog::Database& db, const std::unordered_set<int64_t>& photos,
                                     const std::set<int64_t>& people) {
  std::set<int64_t> touched = people;
  for (int64_t photo : photos) KAVRO_TRY(read_photo(db, photo, touched));
  if (!people.empty()) {
    // Their faces may have moved (the merge moves a person's faces to
    // another): the photos they are in now are read again too.
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT photo_id FROM faces WHERE person_id=?1"));
    std::set<int64_t> theirs;
    for (int64_t person : people) {
      st.reset();
      st.bind(1, person);
      for (;;) {
        KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        if (!photos.contains(st.int64(0))) theirs.insert(st.int64(0));
      }
    }
    for (int64_t photo : theirs) KAVRO_TRY(read_photo(db, photo, touched));
  }
  for (int64_t person : touched) KAVRO_TRY(read_person(db, person));
  return {};
}

std::set<int64_t> PeopleFacts::candidates() const {
  std::set<int64_t> out;
  for (const auto& [person, p] : people_)
    if (p.candidate) out.insert(person);
  return out;
}

// People who are unknown or have no visible photo are left out of the result, so a missing key
// means no photos.
std::map<int64_t, std::set<int64_t>> PeopleFacts::photo_sets(const std::set<int64_t>& of) const {
  std::map<int64_t, std::set<int64_t>> out;
  for (int64_t person : of)
    if (auto it = people_.find(person); it != people_.end() && !it->second.photos.empty())
      out.emplace_hint(out.end(), person, std::set<int64_t>(it->second.photos.begin(), it->second.photos.end()));
  return out;
}

// Picks up what changed in the catalog since `followed.seen`. Failure is reported through `whole`,
// after which further calls do nothing until follow_from_now clears it.
void follow_others(catalog::Database& db, FollowedChanges& followed) {
  if (!followed.following || followed.whole) return;
  const auto now = counts_now(db);
  if (!now) {
    followed.whole = true;
    return;
  }
  const catalog::TableSet people = catalog::table_bit("people(merge)");
  if (now->same(followed.seen, named_counts() | folder_counts() | people)) return;
  // Sets the photos gathered earlier aside, so that the facts below are given the new ones alone;
  // they are merged back at the end. The returns that set `whole` lose them, which does no harm
  // because a full read replaces the groups.
  std::unordered_set<int64_t> photos;
  followed.photos.swap(photos);
  if (!now->same(followed.seen, folder_counts()) && !follow_folders(db, followed).ok()) {
    followed.whole = true;
    return;
  }
  if (!now->same(followed.seen, named_counts())) {
    auto rows = catalog::rows_changed(db, followed.seen, *now, named_counts());
    if (!rows.ok() || !*rows) {
      followed.whole = true;
      return;
    }
    followed.photos.insert((*rows)->begin(), (*rows)->end());
  }
  // The facts follow at once: what changed now, and the people whose rows changed.
  if (followed.facts) {
    std::set<int64_t> rows_of_people;
    // Goes false when the changed people cannot be named. That costs the facts but not the groups,
    // so `whole` stays as it is.
    bool named = true;
    if (!now->same(followed.seen, people)) {
      auto rows = catalog::rows_changed(db, followed.seen, *now, people);
      named = rows.ok() && *rows;
      if (named) rows_of_people.insert((*rows)->begin(), (*rows)->end());
    }
    if (!named || !followed.facts->bring_up_to_date(db, followed.photos, rows_of_people).ok()) followed.facts.reset();
  }
  followed.photos.merge(photos);
  // Moved last, once everything up to these counts has been taken in.
  followed.seen = *now;
}

// Records a change the run itself made, after it is written. Call follow_others before the write:
// the counts seen are moved to the present here, so a change by others not yet picked up would be
// passed over.
void follow_own(catalog::Database& db, FollowedChanges& followed, std::optional<int64_t> photo,
                std::span<const int64_t> people) {
  if (!followed.following || followed.whole) return;
  if (photo) followed.photos.insert(*photo);
  followed.people.insert(people.begin(), people.end());
  if (followed.facts) {
    std::unordered_set<int64_t> photos;
    if (photo) photos.insert(*photo);
    if (!followed.facts->bring_up_to_date(db, photos, std::set<int64_t>(people.begin(), people.end())).ok())
      followed.facts.reset();
  }
  const auto now = counts_now(db);
  if (!now) {
    followed.whole = true;
    return;
  }
  followed.seen = *now;
}

// Starts afresh with nothing to replay, so the groups in use must match the catalog at this point.
// On failure following is switched off, and keep then stores nothing.
void follow_from_now(catalog::Database& db, FollowedChanges& followed) {
  if (!followed.following) return;
  followed.photos.clear();
  followed.people.clear();
  followed.whole = false;
  const auto now = counts_now(db);
  if (!now) {
    followed.following = false;
    return;
  }
  followed.seen = *now;
  auto version = active_model_version(db);
  auto folders = library_folders(db);
  if (!version.ok() || !folders.ok()) {
    followed.following = false;
    return;
  }
  followed.version = *version;
  followed.folders = std::move(*folders);
}

// Replaces the groups of the people named, of those the groups place in the photos, and of those
// the catalog places there now. Both views are needed for a face that moved from one person to
// another.
Status bring_up_to_date(catalog::Database& db, PersonGroups& groups, const std::unordered_set<int64_t>& photos,
                        const std::set<int64_t>& people) {
  auto all_read = [&]() -> Status {
    if (!groups.all_read()) return fail("A sample of the groups was not read from the catalog");
    return {};
  };
  if (photos.empty() && people.empty()) return all_read();
  std::set<int64_t> touched = people;
  touched.merge(groups.people_in(photos));
  if (!photos.empty()) {
    KAVRO_ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT person_id FROM faces WHERE photo_id=?1 AND "
                                               "person_id IS NOT NULL"));
    for (int64_t photo : photos) {
      st.reset();
      st.bind(1, photo);
      for (;;) {
        KAVRO_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        touched.insert(st.int64(0));
      }
    }
  }
  if (touched.empty()) return all_read();
  // Loaded in full before anything is replaced, so a failed read leaves the groups as they were.
  KAVRO_ASSIGN_OR_RETURN(PersonGroups fresh, load_groups_of(db, touched));
  groups.replace(touched, fresh);
  // A sample the run added to a group it did not name: the groups are not
  // what the catalog holds.
  return all_read();
}

// Moves the held groups out, so until keep is called another take finds nothing and reads the
// catalog. The lock is not held during catalog reads.
Result<PersonGroups> KeptGroups::take(catalog::Database& db, FollowedChanges& followed) {
  std::optional<Kept> kept;
  {
    std::lock_guard guard(mutex_);
    kept = std::move(kept_);
    kept_.reset();
  }
  followed = FollowedChanges{};
  // The counts are read before the groups, so a write landing in between shows up later as a
  // change and is read again rather than missed.
  const auto now = counts_now(db);
  auto version = active_model_version(db);
  auto folders = library_folders(db);
  if (!now || !version.ok() || !folders.ok()) return load_groups(db);
  followed.following = true;
  followed.seen = *now;
  followed.version = *version;
  followed.folders = *folders;
  // Groups stored under another model version are not reused.
  if (kept && kept->version == *version) {
    // A separate tracker that starts from the counts and folders stored with the groups, so it
    // finds what changed while they were held. `followed` itself starts from the present.
    FollowedChanges since;
    since.following = true;
    since.seen = kept->seen;
    since.folders = std::move(kept->folders);
    since.facts = std::move(kept->facts);
    follow_others(db, since);
    if (!since.whole && bring_up_to_date(db, kept->groups, since.photos, {}).ok()) {
      followed.facts = std::move(since.facts);
      if (!followed.facts) followed.facts = to_optional(PeopleFacts::load(db));
      return std::move(kept->groups);
    }
  }
  {
    std::lock_guard guard(mutex_);
    ++whole_reads_;
  }
  followed.facts = to_optional(PeopleFacts::load(db));
  return load_groups(db);
}

// Whatever was held is dropped first, so each early return leaves nothing held rather than
// something stale. The folders and facts are moved out of `followed`, which should not be followed
// further afterwards.
void KeptGroups::keep(catalog::Database& db, PersonGroups groups, FollowedChanges& followed) {
  {
    std::lock_guard guard(mutex_);
    kept_.reset();
  }
  if (!followed.following) return;
  // Takes in the last changes by others, so that the groups stored agree with the counts stored
  // beside them.
  follow_others(db, followed);
  auto version = active_model_version(db);
  if (!version.ok()) return;
  if (followed.whole || *version != followed.version) {
    // Read whole once now, at the end of the run that changed this much,
    // rather than at the start of the next one.
    const auto now = counts_now(db);
    auto folders = library_folders(db);
    auto loaded = load_groups(db);
    if (!now || !folders.ok() || !loaded.ok()) return;
    auto facts = to_optional(PeopleFacts::load(db));
    std::lock_guard guard(mutex_);
    ++whole_reads_;
    kept_ = Kept{std::move(*loaded), *now, *version, std::move(*folders), std::move(facts)};
    return;
  }
  if (!bring_up_to_date(db, groups, followed.photos, followed.people).ok()) return;
  std::lock_guard guard(mutex_);
  kept_ = Kept{std::move(groups), followed.seen, followed.version, std::move(followed.folders),
               std::move(followed.facts)};
}

// False between a take and the keep that follows it, and after a keep that gave up.
bool KeptGroups::holds() const {
  std::lock_guard guard(mutex_);
  return kept_.has_value();
}

size_t KeptGroups::whole_reads() const {
  std::lock_guard guard(mutex_);
  return whole_reads_;
}

}  // namespace kavro::indexing
