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

std::optional<catalog::TableChanges> counts_now(catalog::Database& db) {
  auto now = catalog::read_table_changes(db);
  if (!now.ok() || !*now) return std::nullopt;
  return **now;
}

}  // namespace

void follow_others(catalog::Database& db, FollowedChanges& followed) {
  if (!followed.following || followed.whole) return;
  const auto now = counts_now(db);
  if (!now) {
    followed.whole = true;
    return;
  }
  if (now->same(followed.seen, named_counts() | folder_counts())) return;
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
  followed.seen = *now;
}

void follow_own(catalog::Database& db, FollowedChanges& followed, std::optional<int64_t> photo,
                std::span<const int64_t> people) {
  if (!followed.following || followed.whole) return;
  if (photo) followed.photos.insert(*photo);
  followed.people.insert(people.begin(), people.end());
  const auto now = counts_now(db);
  if (!now) {
    followed.whole = true;
    return;
  }
  followed.seen = *now;
}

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
  KAVRO_ASSIGN_OR_RETURN(PersonGroups fresh, load_groups_of(db, touched));
  groups.replace(touched, fresh);
  // A sample the run added to a group it did not name: the groups are not
  // what the catalog holds.
  return all_read();
}

Result<PersonGroups> KeptGroups::take(catalog::Database& db, FollowedChanges& followed) {
  std::optional<Kept> kept;
  {
    std::lock_guard guard(mutex_);
    kept = std::move(kept_);
    kept_.reset();
  }
  followed = FollowedChanges{};
  const auto now = counts_now(db);
  auto version = active_model_version(db);
  auto folders = library_folders(db);
  if (!now || !version.ok() || !folders.ok()) return load_groups(db);
  followed.following = true;
  followed.seen = *now;
  followed.version = *version;
  followed.folders = *folders;
  if (kept && kept->version == *version) {
    FollowedChanges since;
    since.following = true;
    since.seen = kept->seen;
    since.folders = std::move(kept->folders);
    follow_others(db, since);
    if (!since.whole && bring_up_to_date(db, kept->groups, since.photos, {}).ok())
      return std::move(kept->groups);
  }
  {
    std::lock_guard guard(mutex_);
    ++whole_reads_;
  }
  return load_groups(db);
}

void KeptGroups::keep(catalog::Database& db, PersonGroups groups, FollowedChanges& followed) {
  {
    std::lock_guard guard(mutex_);
    kept_.reset();
  }
  if (!followed.following) return;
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
    std::lock_guard guard(mutex_);
    ++whole_reads_;
    kept_ = Kept{std::move(*loaded), *now, *version, std::move(*folders)};
    return;
  }
  if (!bring_up_to_date(db, groups, followed.photos, followed.people).ok()) return;
  std::lock_guard guard(mutex_);
  kept_ = Kept{std::move(groups), followed.seen, followed.version, std::move(followed.folders)};
}

bool KeptGroups::holds() const {
  std::lock_guard guard(mutex_);
  return kept_.has_value();
}

size_t KeptGroups::whole_reads() const {
  std::lock_guard guard(mutex_);
  return whole_reads_;
}

}  // namespace kavro::indexing
