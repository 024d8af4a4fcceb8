/*
 * Answers two commands about one person: a page of photo tiles and the number of photos per
 * composition choice. Both turn their arguments into a PersonFilter, then a search filter, then
 * compiled SQL with its bound values. The page uses that same compiled condition for its total and
 * for its rows, so the two agree on which photos belong. Face rows are folded into one tile per
 * photo before the page is cut. Each command holds the catalog lock until it returns.
 */
#include "people/photos.h"

#include "core/operations.h"
#include "core/state.h"
#include "catalog/pages.h"
#include "catalog/schema.h"
#include "imaging/derivatives.h"
#include "people/commands.h"
#include "people/list.h"
#include "search/compile.h"
#include "recognition/scene.h"
#include "util/text.h"

namespace kavro::people {

// A missing or null field keeps its default, any composition and no collection, while a value of
// the wrong type fails. Other keys are ignored.
Result<PersonFilter> PersonFilter::from_arg(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid type: " + j.dump() + ", expected a person filter");
  PersonFilter f;
  if (auto it = j.find("composition"); it != j.end() && !it->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(f.composition, search::composition_from_json(*it));
  }
  if (auto it = j.find("collectionId"); it != j.end() && !it->is_null()) {
    // The JSON library also counts unsigned values as integers, so one above INT64_MAX, such as
    // 9223372036854775808, must be refused before the conversion to int64_t changes it.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
      return fail("invalid type: " + it->dump() + ", expected i64");
    f.collection_id = it->get<int64_t>();
  }
  return f;
}

search::FilterSpec PersonFilter::as_filter(int64_t person) const {
  search::FilterSpec f;
  f.people = {person};
  if (collection_id) f.collections = {*collection_id};
  f.composition = composition;
  return f;
}

// An ordered object keeps insertion order, so the order of these assignments is the key order of
// the output.
void to_json(nlohmann::ordered_json& j, const PersonPhoto& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["photoId"] = p.photo_id;
  j["fileName"] = p.file_name;
  j["path"] = util::text::shown_path(p.path);
  j["thumbnail"] = p.thumbnail ? nlohmann::ordered_json(*p.thumbnail) : nlohmann::ordered_json(nullptr);
  j["bounds"] = nlohmann::ordered_json::array({p.bounds[0], p.bounds[1], p.bounds[2], p.bounds[3]});
  j["originalAvailable"] = p.original_available;
  j["originalStatus"] = p.original_status;
  j["volumeLabel"] = p.volume_label;
  j["folderPath"] = util::text::shown_path(p.folder_path);
}

// Compares each tile only with the last one kept, so tiles of one photo must arrive next to each
// other. For prominences 0.2, 0.5, 0.5 the second replaces the first and the third does not
// replace the second, because the comparison is strict.
std::vector<PersonPhoto> primary_person_photos(std::vector<ProminentPhoto> tiles) {
  std::vector<ProminentPhoto> kept;
  for (auto& t : tiles) {
    if (kept.empty() || kept.back().photo.photo_id != t.photo.photo_id)
      kept.push_back(std::move(t));
    else if (t.prominence > kept.back().prominence)
      kept.back() = std::move(t);
  }
  std::vector<PersonPhoto> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.photo));
  return out;
}

namespace {

// Reads by position: the indexes must match the SELECT in get_person_photos_page, with 6 to 9
// holding the box and 13 the photo's update time. A column added in the middle there shifts
// everything after it here.
ProminentPhoto person_photo(const catalog::Stmt& row) {
  ProminentPhoto t;
  auto& p = t.photo;
  p.id = row.int64(0);
  p.photo_id = row.int64(1);
  p.file_name = row.text(2);
  p.path = row.text(3);
  p.thumbnail = imaging::photo_thumbnail_url(row.opt_text(4), row.opt_text(13));
  const float confidence = static_cast<float>(row.real(5));
  for (int k = 0; k < 4; ++k) p.bounds[k] = static_cast<float>(row.real(6 + k));
  p.folder_path = row.text(10);
  p.volume_label = row.text(11);
  p.original_status = row.text(12);
  // An unknown folder state counts as available; other states, such as disconnected, do not.
  p.original_available = p.original_status == "available" || p.original_status == "unknown";
  // Needs the bounds, so it has to follow the loop that fills them.
  t.prominence = recognition::in_scene_score(p.bounds, confidence);
  return t;
}

// The compiled condition refers to the photos table as p, so the alias here has to stay.
Result<int64_t> count_photos(catalog::Database& db, const search::Compiled& c) {
  auto st = db.prepare("SELECT COUNT(*) FROM photos p WHERE " + c.sql);
  if (!st.ok()) return st.take_error();
  search::bind_values(*st, c.values);
  auto row = st->step();
  if (!row.ok()) return row.take_error();
  return *row ? st->int64(0) : 0;
}

}  // namespace

// Checks run in a fixed order: deleted or unusable references first, then the count, then the
// cursor. Only the first reference problem is reported.
Result<nlohmann::ordered_json> get_person_photos_page(const shell::AppHandle& app, int64_t person,
                                                      std::optional<std::string> cursor,
                                                      std::optional<int64_t> limit,
                                                      std::optional<PersonFilter> filter_arg) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  const PersonFilter filter = filter_arg.value_or(PersonFilter{});
  const size_t size = page_size(limit);
  auto load_error = [](const std::string& e) {
    return fail(util::text::with_detail("Could not load photos: {}", e));
  };

  const search::FilterSpec conditions = filter.as_filter(person);
  // A person's filter names no description: nothing for a description search.
  KAVRO_ASSIGN_OR_RETURN(auto problems, search::reference_problems(db, conditions, nullptr));
  if (!problems.empty()) return fail(problems.front());
  const search::Compiled c = search::compile(conditions);

  // Counted without the cursor, so the total covers the whole filter and not just the photos still
  // to come.
  auto total = count_photos(db, c);
  if (!total.ok()) return load_error(total.error());

  KAVRO_ASSIGN_OR_RETURN(auto after, catalog::id_cursor(cursor));

  // The compiled condition has n values of its own, so the page's parameters start after them.
  // With n = 3, the cursor is ?4, the limit ?5, the person ?6 and the volume label ?7. The numbers
  // are explicit because the label appears in the text before the person.
  const int n = static_cast<int>(c.values.size());
  // The limit applies to photos inside the CTE, not to joined face rows; otherwise a photo with
  // several faces of the person would use up several places. The final order by photo, then face,
  // gives primary_person_photos the adjacent tiles it relies on.
  const std::string sql =
      "WITH page_ids AS (SELECT p.id FROM photos p WHERE " + c.sql + " AND p.id>?" + std::to_string(n + 1) +
      " ORDER BY p.id LIMIT ?" + std::to_string(n + 2) +
      ") SELECT f.id,ph.id,ph.file_name,ph.path,ph.thumbnail_path,COALESCE(f.confidence,0),"
      "f.box_x,f.box_y,f.box_width,f.box_height,fo.path,"
      "CASE WHEN fo.volume_label='' THEN ?" +
      std::to_string(n + 4) +
      " ELSE fo.volume_label END,fo.availability,ph.updated_at "
      "FROM page_ids pi JOIN photos ph ON ph.id=pi.id "
      "JOIN faces f ON f.photo_id=ph.id AND f.person_id=?" +
      std::to_string(n + 3) +
      " AND f.ignored=0 "
      "JOIN folders fo ON fo.id=ph.folder_id ORDER BY ph.id,f.id";
  auto st = db.prepare(sql);
  if (!st.ok()) return load_error(st.error());
  search::bind_values(*st, c.values);
  // One photo more than the page size is requested, which shows whether another page follows.
  st->bind(n + 1, after)
      .bind(n + 2, static_cast<int64_t>(size + 1))
      .bind(n + 3, person)
      .bind(n + 4, catalog::kLocalVolumeLabel);
  std::vector<ProminentPhoto> tiles;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return load_error(row.error());
    if (!*row) break;
    tiles.push_back(person_photo(*st));
  }
  // Folding comes first because the overfetch check counts tiles, and two faces in one photo would
  // look like an extra photo. The cursor is the photo id, matching the p.id> condition, not the
  // face id in p.id.
  auto page =
      catalog::from_overfetch<PersonPhoto>(primary_person_photos(std::move(tiles)), *total, size,
                                           [](const PersonPhoto& p) { return std::to_string(p.photo_id); });
  KAVRO_ASSIGN_OR_RETURN(page, catalog::at(std::move(page), db));
  return catalog::to_json(page);
}

// References are not checked here, so a deleted person or collection counts as zero instead of
// failing. The choices can overlap, so their counts need not add up to "all".
Result<nlohmann::ordered_json> get_person_composition_counts(const shell::AppHandle& app, int64_t person,
                                                             std::optional<int64_t> collection) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  using search::Composition;
  const std::pair<const char*, Composition> choices[] = {{"all", Composition::Any},
                                                         {"single", Composition::Single},
                                                         {"group", Composition::Group},
                                                         {"unclassified", Composition::Unclassified}};
  for (const auto& [key, composition] : choices) {
    auto n = count_photos(lock.db(), search::compile(PersonFilter{composition, collection}.as_filter(person)));
    if (!n.ok()) return fail(util::text::with_detail("Could not count photos: {}", n.error()));
    out[key] = *n;
  }
  return out;
}

}  // namespace kavro::people
