/*
 * Turns JSON arguments into checked values and applies them to the albums table, one command per
 * change. Creation funnels through create_collection, which expects its caller to hold the catalog
 * lock already; the other commands run a single UPDATE or DELETE inside in_album_transaction and,
 * unless the album is gone, read the album back for the answer. Where a command goes through
 * describe::with_query_vectors, the work sits in a separate attempt function that takes the lock
 * itself, so the wrapper is entered with no lock held. create_album and delete_album skip that
 * wrapper and lock directly.
 */
#include "albums/create.h"

#include <unicode/utf8.h>

#include "albums/commands.h"
#include "albums/edits.h"
#include "albums/membership.h"
#include "albums/reading.h"
#include "albums/rules.h"
#include "albums/write.h"
#include "core/operations.h"
#include "describe/prepare.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/time.h"
#include "util/trim.h"

namespace kavro::albums {

namespace {

// Absent and blank text both come back as no day, so a field holding only spaces clears the day
// instead of failing. Other text is trimmed first and then has to pass is_calendar_date; the error
// quotes the trimmed form.
Result<std::optional<std::string>> clean_day(const std::optional<std::string>& day) {
  if (!day) return std::optional<std::string>{};
  std::string trimmed = util::text::trim_white_space(*day);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (!search::is_calendar_date(trimmed)) return fail(search::not_a_date_message(trimmed));
  return std::optional<std::string>(std::move(trimmed));
}

// Loads the album again after a change and builds its record, asking about no photo.
Result<Album> rebuilt(catalog::Database& db, int64_t album_id) {
  // A definition loaded before the write would still carry the old values, so this has to run
  // after it and within the same transaction.
  KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
  return build_album(db, std::move(def), std::nullopt);
}

}  // namespace

Result<NewCollection> NewCollection::from_arg(const nlohmann::json& j) {
  // record_fields is given the names in a fixed order and the entries of f are read by that
  // position: f[2] is photoIds, f[3] is rule. Adding or moving a name means renumbering the reads
  // below.
  KAVRO_ASSIGN_OR_RETURN(
      auto f, reading::record_fields(j, "NewCollection",
                                     {"name", "kind", "photoIds", "rule", "eventStart", "eventEnd", "location"}));
  NewCollection c;
  KAVRO_ASSIGN_OR_RETURN(c.name, util::json_read::string(*f[0]));
  if (f[1]) { KAVRO_ASSIGN_OR_RETURN(c.kind, util::json_read::optional_string(*f[1])); }
  // A JSON null counts as left out here and for the rule: the list stays empty and the rule stays
  // unset, while the text fields hand null on to optional_string.
  if (f[2] && !f[2]->is_null()) { KAVRO_ASSIGN_OR_RETURN(c.photo_ids, util::json_read::i64_list(*f[2])); }
  if (f[3] && !f[3]->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(auto rule, search::FilterSpec::from_arg(*f[3]));
    c.rule = std::move(rule);
  }
  if (f[4]) { KAVRO_ASSIGN_OR_RETURN(c.event_start, util::json_read::optional_string(*f[4])); }
  if (f[5]) { KAVRO_ASSIGN_OR_RETURN(c.event_end, util::json_read::optional_string(*f[5])); }
  if (f[6]) { KAVRO_ASSIGN_OR_RETURN(c.location, util::json_read::optional_string(*f[6])); }
  return c;
}

Result<CollectionDetails> CollectionDetails::from_arg(const nlohmann::json& j) {
  KAVRO_ASSIGN_OR_RETURN(auto f, reading::record_fields(j, "CollectionDetails",
                                                        {"kind", "eventStart", "eventEnd", "location"}));
  CollectionDetails d;
  // Unlike in NewCollection, the kind is read as a plain string, so an update has to state it and
  // has no default to fall back on.
  KAVRO_ASSIGN_OR_RETURN(d.kind, util::json_read::string(*f[0]));
  if (f[1]) { KAVRO_ASSIGN_OR_RETURN(d.event_start, util::json_read::optional_string(*f[1])); }
  if (f[2]) { KAVRO_ASSIGN_OR_RETURN(d.event_end, util::json_read::optional_string(*f[2])); }
  if (f[3]) { KAVRO_ASSIGN_OR_RETURN(d.location, util::json_read::optional_string(*f[3])); }
  return d;
}

// The match is exact and case-sensitive: "event" passes, "Event" is refused. An absent kind is the
// caller's matter; create_collection uses "album" for it.
Result<std::string> album_kind(const std::string& kind) {
  if (kind == "album" || kind == "event") return kind;
  return fail(std::string(kChooseKind));
}

Result<std::pair<std::optional<std::string>, std::optional<std::string>>> event_dates(
    const std::optional<std::string>& first, const std::optional<std::string>& last) {
  KAVRO_ASSIGN_OR_RETURN(auto start, clean_day(first));
  KAVRO_ASSIGN_OR_RETURN(auto end, clean_day(last));
  // The days are compared as text, which gives calendar order only as long as is_calendar_date
  // admits forms that sort that way, such as 2024-05-09 before 2024-05-10. Equal days pass, giving
  // a one-day event, and so does a range with only one end set.
  if (start && end && *start > *end) return fail(std::string(kEventOrder));
  return std::pair{std::move(start), std::move(end)};
}

Result<std::optional<std::string>> clean_location(const std::optional<std::string>& place) {
  if (!place) return std::optional<std::string>{};
  // Emptiness and length are both judged on the cleaned and folded text, the form that is stored.
  // The limit counts code points, not bytes, so accented letters do not use it up faster.
  std::string cleaned = search::fold_words(util::text::clean_name(*place));
  if (cleaned.empty()) return std::optional<std::string>{};
  if (util::text::code_points(cleaned) > kMaxPlaceChars) return fail(std::string(kPlaceTooLong));
  return std::optional<std::string>(std::move(cleaned));
}

// Checks everything before the first write, so a bad name, day, place, rule or photo list fails
// with no row inserted. The rule and photo checks need the database, which is why they run inside
// the transaction. The caller must hold the catalog lock.
Result<Album> create_collection(catalog::Database& db, const NewCollection& c) {
  return in_album_transaction(db, [&]() -> Result<Album> {
    KAVRO_ASSIGN_OR_RETURN(auto name, album_name(c.name));
    std::string kind = "album";
    if (c.kind) { KAVRO_ASSIGN_OR_RETURN(kind, album_kind(*c.kind)); }
    KAVRO_ASSIGN_OR_RETURN(auto days, event_dates(c.event_start, c.event_end));
    KAVRO_ASSIGN_OR_RETURN(auto place, clean_location(c.location));
    std::optional<search::FilterSpec> rule;
    if (c.rule) { KAVRO_ASSIGN_OR_RETURN(rule, checked_rule(db, *c.rule)); }
    std::vector<int64_t> ids;
    if (!c.photo_ids.empty()) { KAVRO_ASSIGN_OR_RETURN(ids, library_photo_ids(db, c.photo_ids)); }
    // Read once and bound to ?6, which fills both created_at and updated_at, so a new album starts
    // with the two equal.
    const std::string now = util::timefmt::now_rfc3339();
    auto inserted = catalog::execute(
        db,
        "INSERT INTO albums(name,kind,event_start,event_end,location,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?6)",
        [&](catalog::Stmt& st) {
          st.bind(1, name).bind(2, kind).bind(3, days.first).bind(4, days.second).bind(5, place).bind(6, now);
        });
    if (!inserted.ok()) return fail(util::text::with_detail("Could not create album: {}", inserted.error()));
    // Must be read straight after the INSERT: a later insert on this connection, such as one made
    // while saving the rule or the photos, would replace the value. Both of those writes need this
    // id.
    const int64_t id = db.last_insert_rowid();
    if (rule) KAVRO_TRY(save_rule(db, id, rule));
    if (!ids.empty()) KAVRO_TRY(insert_photos(db, id, ids));
    // The record is built with regard to the first of the checked photos, or to none when the
    // album starts without any.
    return load_album(db, id, ids.empty() ? std::nullopt : std::optional<int64_t>(ids.front()));
  });
}

// Leaves kind and rule unset, so the result is a plain "album" and there is no rule description to
// pass to with_query_vectors.
Result<nlohmann::ordered_json> create_album(const shell::AppHandle& app, const std::string& name,
                                            const std::vector<int64_t>& photo_ids) {
  NewCollection c;
  c.name = name;
  c.photo_ids = photo_ids;
  auto lock = core::app_state(app)->lock_catalog();
  return album_json(create_collection(lock.db(), c));
}

namespace {

Result<nlohmann::ordered_json> create_collection_command_attempt(const shell::AppHandle& app,
                                                                const NewCollection& collection) {
  auto lock = core::app_state(app)->lock_catalog();
  return album_json(create_collection(lock.db(), collection));
}

}  // namespace

Result<nlohmann::ordered_json> create_collection_command(const shell::AppHandle& app,
                                                         const NewCollection& collection) {
  // Passes the new rule's description, or an empty text when there is no rule. The lambda captures
  // by reference, which holds because the arguments outlive this call.
  return describe::with_query_vectors(app,
                                      {collection.rule ? collection.rule->description : std::string_view()},
                                      [&] { return create_collection_command_attempt(app, collection); });
}

namespace {

Result<nlohmann::ordered_json> rename_album_attempt(const shell::AppHandle& app, int64_t album_id, const std::string& name) {
  // Cleaned before the lock is taken, so a refused name never waits for the catalog.
  KAVRO_ASSIGN_OR_RETURN(auto clean, album_name(name));
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  return album_json(in_album_transaction(db, [&]() -> Result<Album> {
    auto st = catalog::execute(db, "UPDATE albums SET name=?1, updated_at=?2 WHERE id=?3", [&](catalog::Stmt& s) {
      s.bind(1, clean).bind(2, util::timefmt::now_rfc3339()).bind(3, album_id);
    });
    if (!st.ok()) return fail(util::text::with_detail("Could not rename album: {}", st.error()));
    // An UPDATE counts the rows it matches even if the name is unchanged, so zero means that no
    // album has this id.
    if (db.changes() == 0) return fail(std::string(kAlbumGone));
    return rebuilt(db, album_id);
  }));
}

}  // namespace

Result<nlohmann::ordered_json> rename_album(const shell::AppHandle& app, int64_t album_id, const std::string& name) {
  // The text list is empty because a rename brings no rule description of its own.
  return describe::with_query_vectors(app, {}, [&] { return rename_album_attempt(app, album_id, name); });
}

namespace {

Result<nlohmann::ordered_json> update_album_details_attempt(const shell::AppHandle& app, int64_t album_id,
                                                           const CollectionDetails& details) {
  KAVRO_ASSIGN_OR_RETURN(auto kind, album_kind(details.kind));
  KAVRO_ASSIGN_OR_RETURN(auto days, event_dates(details.event_start, details.event_end));
  KAVRO_ASSIGN_OR_RETURN(auto place, clean_location(details.location));
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  return album_json(in_album_transaction(db, [&]() -> Result<Album> {
    // The loaded definition is dropped; the call is here for its failure, which ends the
    // transaction before the UPDATE. That is why no row count is tested afterwards.
    KAVRO_TRY(load_definition(db, album_id));
    // Replaces all four details at once. One left out of the argument is bound as empty and
    // overwrites the stored value, so callers have to send the details they want to keep.
    auto st = catalog::execute(
        db, "UPDATE albums SET kind=?1,event_start=?2,event_end=?3,location=?4,updated_at=?5 WHERE id=?6",
        [&](catalog::Stmt& s) {
          s.bind(1, kind).bind(2, days.first).bind(3, days.second).bind(4, place).bind(5, util::timefmt::now_rfc3339())
              .bind(6, album_id);
        });
    if (!st.ok()) return fail(util::text::with_detail("Could not update album: {}", st.error()));
    return rebuilt(db, album_id);
  }));
}

}  // namespace

Result<nlohmann::ordered_json> update_album_details(const shell::AppHandle& app, int64_t album_id,
                                                    const CollectionDetails& details) {
  return describe::with_query_vectors(app, {},
                                      [&] { return update_album_details_attempt(app, album_id, details); });
}

namespace {

Result<nlohmann::ordered_json> set_album_cover_attempt(const shell::AppHandle& app, int64_t album_id,
                                                      std::optional<int64_t> photo_id) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  return album_json(in_album_transaction(db, [&]() -> Result<Album> {
    KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
    // Membership is tested in the same transaction as the write, so it cannot change in between.
    // Without a photo id the test is skipped and the cover is cleared.
    if (photo_id) {
      KAVRO_ASSIGN_OR_RETURN(auto members, membership(db, def));
      KAVRO_ASSIGN_OR_RETURN(bool member, is_member(db, members, *photo_id));
      if (!member) return fail(std::string(kCoverNotMember));
    }
    auto st = catalog::execute(db, "UPDATE albums SET cover_photo_id=?1, updated_at=?2 WHERE id=?3",
                               [&](catalog::Stmt& s) {
                                 s.bind(1, photo_id).bind(2, util::timefmt::now_rfc3339()).bind(3, album_id);
                               });
    if (!st.ok()) return fail(util::text::with_detail("Could not update album: {}", st.error()));
    return rebuilt(db, album_id);
  }));
}

}  // namespace

Result<nlohmann::ordered_json> set_album_cover(const shell::AppHandle& app, int64_t album_id,
                                               std::optional<int64_t> photo_id) {
  return describe::with_query_vectors(app, {},
                                      [&] { return set_album_cover_attempt(app, album_id, photo_id); });
}

// Nothing is rebuilt after a deletion, so the answer is JSON null.
Result<nlohmann::ordered_json> delete_album(const shell::AppHandle& app, int64_t album_id) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  return in_album_transaction(db, [&]() -> Result<nlohmann::ordered_json> {
    auto st = catalog::execute(db, "DELETE FROM albums WHERE id=?1", [&](catalog::Stmt& s) { s.bind(1, album_id); });
    if (!st.ok()) return fail(util::text::with_detail("Could not delete album: {}", st.error()));
    // Read right after the DELETE, before another statement can change the count. Zero means the
    // id matched no album, so a second deletion of the same album reports it as gone instead of
    // succeeding.
    if (db.changes() == 0) return fail(std::string(kAlbumGone));
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace kavro::albums
