/*
 * Loads a person together with a photo count and cover, and writes the record as JSON. A query
 * result passes through person_row, which reads columns by position, so each SELECT feeding it has
 * to keep that order.
 */
#include "people/records.h"

#include "imaging/derivatives.h"

namespace kavro::people {

void to_json(nlohmann::ordered_json& j, const Person& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name ? nlohmann::ordered_json(*p.name) : nlohmann::ordered_json(nullptr);
  j["photoCount"] = p.photo_count;
  j["representativeThumbnail"] = p.representative_thumbnail
                                     ? nlohmann::ordered_json(*p.representative_thumbnail)
                                     : nlohmann::ordered_json(nullptr);
  j["coverSource"] = p.cover_source;
}

Person person_row(const catalog::Stmt& row) {
  Person p;
  p.id = row.int64(0);
  p.name = row.opt_text(1);
  p.photo_count = row.int64(2);
  p.representative_thumbnail = imaging::derivative_url_at(row.opt_text(3), std::nullopt);
  p.cover_source = row.text(4);
  return p;
}

// Several visible faces of the person in one photo produce several joined rows, so the count is
// over distinct photos. Without a visible face in a library photo the inner joins yield no row,
// and that, like a database error, is reported as the person being gone.
Result<Person> load_person(catalog::Database& db, int64_t id) {
  auto st = db.prepare("SELECT p.id,p.name,COUNT(DISTINCT ph.id)," + cover_path_sql("p") +
                       ",p.representative_source FROM people p "
                       "JOIN faces f ON f.person_id=p.id AND f.ignored=0 "
                       "JOIN photos ph ON ph.id=f.photo_id "
                       "LEFT JOIN faces r ON r.id=p.representative_face_id "
                       "WHERE p.id=?1 AND ph.folder_id IN (SELECT id FROM folders) GROUP BY p.id");
  if (!st.ok()) return fail(kPersonGone);
  st->bind(1, id);
  auto row = st->step();
  if (!row.ok() || !*row) return fail(kPersonGone);
  return person_row(*st);
}

}  // namespace kavro::people
