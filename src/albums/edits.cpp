/*
 * Changes which photos belong to an album by hand and answers with the album as it stands
 * afterwards. Each public command runs an attempt inside `with_query_vectors`; the attempt takes
 * the catalog lock, opens one album transaction and does its checks and writes there. It loads the
 * album definition first, so that a missing album is refused before any write, and loads it again
 * after the last write to build the answer. An error returned from inside the transaction leaves
 * rows and revision as they were.
 */
#include "albums/edits.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "albums/commands.h"
#include "albums/membership.h"
#include "albums/write.h"
#include "core/operations.h"
#include "describe/prepare.h"
#include "util/text.h"
#include "util/time.h"

namespace kavro::albums {

// One prepared query is run per id, and the first id without a photo refuses the whole list, so
// callers never work with a partial one. For example 7, 7, 9 gives 7, 9.
Result<std::vector<int64_t>> library_photo_ids(catalog::Database& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return fail(std::string(kChoosePhoto));
  // The folder condition makes a photo whose folder row is gone count as gone too.
  auto st = db.prepare("SELECT id FROM photos WHERE id=?1 AND folder_id IN (SELECT id FROM folders)");
  if (!st.ok()) return fail(util::text::with_detail("Could not check photos: {}", st.error()));
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    st->reset();
    st->bind(1, id);
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail("Could not check photos: {}", row.error()));
    if (!*row) return fail(std::string(kPhotoGone));
    // insert reports true only for an id not seen before, which drops repeats without disturbing
    // the order.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// An update that matches no row succeeds silently; the commands below load the album first, so
// they have already refused a missing one.
Status touch(catalog::Database& db, int64_t album_id) {
  auto st = catalog::execute(db, "UPDATE albums SET updated_at=?1 WHERE id=?2", [&](catalog::Stmt& s) {
    s.bind(1, util::timefmt::now_rfc3339()).bind(2, album_id);
  });
  if (!st.ok()) return fail(util::text::with_detail("Could not update album: {}", st.error()));
  return {};
}

// An empty list is allowed here and only touches the album, unlike in library_photo_ids, which
// refuses it.
Status insert_photos(catalog::Database& db, int64_t album_id, const std::vector<int64_t>& ids) {
  // Read once, so all photos added by one call carry the same time.
  const std::string now = util::timefmt::now_rfc3339();
  if (!ids.empty()) {
    auto failed = [](const std::string& e) { return fail(util::text::with_detail("Could not add photos to album: {}", e)); };
    // OR IGNORE passes over a row that already exists instead of replacing it, which is what keeps
    // its place and time.
    auto add = db.prepare("INSERT OR IGNORE INTO album_photos(album_id, photo_id, added_at) VALUES(?1,?2,?3)");
    if (!add.ok()) return failed(add.error());
    // An earlier removal may have excluded the photo; adding it by hand has to cancel that, or it
    // would be a member and excluded at once.
    auto lift = db.prepare("DELETE FROM album_exclusions WHERE album_id=?1 AND photo_id=?2");
    if (!lift.ok()) return failed(lift.error());
    for (int64_t id : ids) {
      add->reset();
      add->bind(1, album_id).bind(2, id).bind(3, now);
      if (auto r = add->run(); !r.ok()) return failed(r.error());
      lift->reset();
      lift->bind(1, album_id).bind(2, id);
      if (auto r = lift->run(); !r.ok()) return failed(r.error());
    }
  }
  return touch(db, album_id);
}

namespace {

Result<nlohmann::ordered_json> add_photos_to_album_attempt(const shell::AppHandle& app, int64_t album_id,
                                                          const std::vector<int64_t>& photo_ids) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  return album_json(in_album_transaction(db, [&]() -> Result<Album> {
    // The result is dropped: this load only refuses a missing album before the photos are looked
    // at.
    KAVRO_TRY(load_definition(db, album_id));
    KAVRO_ASSIGN_OR_RETURN(auto ids, library_photo_ids(db, photo_ids));
    KAVRO_TRY(insert_photos(db, album_id, ids));
    KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
    // front() needs a non-empty list, which library_photo_ids guarantees by failing on an empty
    // one.
    return build_album(db, std::move(def), ids.front());
  }));
}

}  // namespace

Result<nlohmann::ordered_json> add_photos_to_album(const shell::AppHandle& app, int64_t album_id,
                                                   const std::vector<int64_t>& photo_ids) {
  return describe::with_query_vectors(app, {},
                                      [&] { return add_photos_to_album_attempt(app, album_id, photo_ids); });
}

namespace {

// The ids are not checked against the library: one that names no photo or no member is passed
// over, and a repeated id changes nothing the second time.
Result<nlohmann::ordered_json> remove_photos_from_album_attempt(const shell::AppHandle& app, int64_t album_id,
                                                               const std::vector<int64_t>& photo_ids) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  return album_json(in_album_transaction(db, [&]() -> Result<Album> {
    KAVRO_ASSIGN_OR_RETURN(auto before, load_definition(db, album_id));
    // Tested after the load, so a missing album is reported even when the list is empty too. It
    // also guards the front() at the end.
    if (photo_ids.empty()) return fail(std::string(kChoosePhoto));
    // Whether the row holds a rule at all, readable or not: a removal from any
    // album with a rule must keep the rule from bringing the photo back.
    const bool has_rule = before.rule.has_value();
    auto failed = [](const std::string& e) {
      return fail(util::text::with_detail("Could not remove photos from album: {}", e));
    };
    const std::string now = util::timefmt::now_rfc3339();
    auto drop = db.prepare("DELETE FROM album_photos WHERE album_id=?1 AND photo_id=?2");
    if (!drop.ok()) return failed(drop.error());
    // Stays empty for an album without a rule, where deleting the manual row is enough.
    std::optional<catalog::Stmt> exclude;
    if (has_rule) {
      // Selecting the id from photos means an id without a photo, such as 999999, adds no
      // exclusion row.
      auto st = db.prepare(
          "INSERT OR IGNORE INTO album_exclusions(album_id,photo_id,created_at)\n"
          "SELECT ?1,id,?3 FROM photos WHERE id=?2");
      if (!st.ok()) return failed(st.error());
      exclude = std::move(st).value();
    }
    // With a rule both steps run for each photo, so one added by hand is excluded as well;
    // otherwise the rule could still match it.
    for (int64_t id : photo_ids) {
      drop->reset();
      drop->bind(1, album_id).bind(2, id);
      if (auto r = drop->run(); !r.ok()) return failed(r.error());
      if (exclude) {
        exclude->reset();
        exclude->bind(1, album_id).bind(2, id).bind(3, now);
        if (auto r = exclude->run(); !r.ok()) return failed(r.error());
      }
    }
    // Runs even when no row was removed, so the album's time moves on each successful call.
    KAVRO_TRY(touch(db, album_id));
    KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
    return build_album(db, std::move(def), photo_ids.front());
  }));
}

}  // namespace

Result<nlohmann::ordered_json> remove_photos_from_album(const shell::AppHandle& app, int64_t album_id,
                                                        const std::vector<int64_t>& photo_ids) {
  return describe::with_query_vectors(
      app, {}, [&] { return remove_photos_from_album_attempt(app, album_id, photo_ids); });
}

namespace {

Result<nlohmann::ordered_json> restore_album_exclusions_attempt(const shell::AppHandle& app, int64_t album_id) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  return album_json(in_album_transaction(db, [&]() -> Result<Album> {
    // Without this check the deletion below would match nothing for a missing album and pass as a
    // success.
    KAVRO_TRY(load_definition(db, album_id));
    auto st = catalog::execute(db, "DELETE FROM album_exclusions WHERE album_id=?1",
                               [&](catalog::Stmt& s) { s.bind(1, album_id); });
    if (!st.ok()) return fail(util::text::with_detail("Could not update album: {}", st.error()));
    KAVRO_TRY(touch(db, album_id));
    KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
    // No single photo is concerned here, so none is passed.
    return build_album(db, std::move(def), std::nullopt);
  }));
}

}  // namespace

Result<nlohmann::ordered_json> restore_album_exclusions(const shell::AppHandle& app, int64_t album_id) {
  return describe::with_query_vectors(app, {},
                                      [&] { return restore_album_exclusions_attempt(app, album_id); });
}

}  // namespace kavro::albums
