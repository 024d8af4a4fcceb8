#include "search/compile.h"

#include <unicode/utf8.h>

#include "search/description.h"
#include "util/text.h"

namespace kavro::search {

namespace {

// Both people forms start with this text.
constexpr std::string_view kPersonFaces = "p.id IN (SELECT photo_id FROM faces WHERE ignored=0 AND person_id";

// The five pieces of the composition conditions.
constexpr std::string_view kOverride = "(SELECT composition FROM photo_composition_overrides o WHERE o.photo_id=p.id)";
constexpr std::string_view kAnalysed = "(p.composition_status IS 'complete')";
constexpr std::string_view kClearCount = "(SELECT COUNT(*) FROM photo_subjects s WHERE s.photo_id=p.id AND s.clear=1)";
constexpr std::string_view kFaceClear = "EXISTS(SELECT 1 FROM photo_subjects s WHERE s.face_id=tf.id AND s.clear=1)";
constexpr std::string_view kOtherClear =
    "EXISTS(SELECT 1 FROM photo_subjects s WHERE s.photo_id=p.id AND s.clear=1 AND s.face_id IS NOT tf.id)";

std::vector<Value> id_values(const std::vector<int64_t>& ids) {
  return std::vector<Value>(ids.begin(), ids.end());
}

// Faces tf of the photo that belong to one of the chosen people ({} their ids).
std::string chosen_face(std::string_view list, std::string_view test) {
  std::string s = "EXISTS(SELECT 1 FROM faces tf WHERE tf.photo_id=p.id AND tf.ignored=0 AND tf.person_id IN (";
  s += list;
  s += ") AND ";
  s += test;
  s += ")";
  return s;
}

// The composition of every photo, when the search walks the whole photo
// table. Reading the override twice and counting the clear subjects of each
// photo costs several times the walk itself; instead the photos with one (or
// with two or more) clear subjects are gathered once per statement in one
// grouped pass, the override is one lookup by id, and "no clear subject"
// stops at the first one. The same photos as the per-photo form: an override
// always has a composition, and no photo id of either table is null.
constexpr std::string_view kNotOverridden = "p.id NOT IN (SELECT photo_id FROM photo_composition_overrides)";
constexpr std::string_view kOverriddenAs = "p.id IN (SELECT photo_id FROM photo_composition_overrides WHERE composition=";
constexpr std::string_view kClearSubjects =
    "p.id IN (SELECT photo_id FROM photo_subjects WHERE clear=1 GROUP BY photo_id HAVING COUNT(*)";
constexpr std::string_view kNoClearSubject =
    "NOT EXISTS(SELECT 1 FROM photo_subjects s WHERE s.photo_id=p.id AND s.clear=1)";

std::string composition_over_every_photo(Composition composition) {
  const std::string c(kAnalysed), not_overridden(kNotOverridden);
  switch (composition) {
    case Composition::Any:
      return {};
    case Composition::Single:
      return std::string(kOverriddenAs) + "'single') OR (" + c + " AND " + not_overridden + " AND " +
             std::string(kClearSubjects) + "=1))";
    case Composition::Group:
      return std::string(kOverriddenAs) + "'group') OR (" + c + " AND " + not_overridden + " AND " +
             std::string(kClearSubjects) + ">=2))";
    case Composition::Unclassified:
      return not_overridden + " AND (NOT " + c + " OR " + std::string(kNoClearSubject) + ")";
  }
  return {};
}

std::string composition_condition(Composition composition, const std::vector<int64_t>& people, bool every_photo) {
  const std::string o(kOverride), c(kAnalysed), n(kClearCount), a(kFaceClear), b(kOtherClear);
  const std::string list = people.empty() ? std::string() : placeholders(people.size());
  if (every_photo && people.empty()) return composition_over_every_photo(composition);
  switch (composition) {
    case Composition::Any:
      return {};
    case Composition::Single:
      if (people.empty()) return o + "='single' OR (" + o + " IS NULL AND " + c + " AND " + n + "=1)";
      return o + "='single' OR (" + o + " IS NULL AND " + c + " AND " + chosen_face(list, a + " AND NOT " + b) + ")";
    case Composition::Group:
      if (people.empty()) return o + "='group' OR (" + o + " IS NULL AND " + c + " AND " + n + ">=2)";
      return o + "='group' OR (" + o + " IS NULL AND " + c + " AND " + chosen_face(list, a + " AND " + b) + ")";
    case Composition::Unclassified:
      if (people.empty()) return o + " IS NULL AND (NOT " + c + " OR " + n + "=0)";
      return o + " IS NULL AND (NOT " + c + " OR " + chosen_face(list, "NOT " + a) + ")";
  }
  return {};
}

bool has_description(const FilterSpec& f) { return !fold_words(f.description).empty(); }

// Whether some part other than the dates picks its photos through an index.
bool narrowed_without_dates(const FilterSpec& f) {
  return !f.people.empty() || !f.collections.empty() || !f.folders.empty() || !f.keywords.empty() ||
         has_description(f);
}

}  // namespace

Compiled& Compiled::and_(std::string_view condition, std::vector<Value> part_values) {
  if (!sql.empty()) sql += " AND ";
  sql += "(";
  sql += condition;
  sql += ")";
  for (auto& v : part_values) values.push_back(std::move(v));
  return *this;
}

std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

int bind_values(catalog::Stmt& st, const std::vector<Value>& values, int first) {
  int i = first;
  for (const auto& v : values) {
    if (const auto* n = std::get_if<int64_t>(&v))
      st.bind(i++, *n);
    else
      st.bind(i++, std::get<std::string>(v));
  }
  return i;
}

namespace {

// `every_photo`: the statement walks every photo (nothing narrows the search), so
// conditions that gather a list once per statement pay.
Compiled compile_parts(const FilterSpec& f, bool every_photo) {
  Compiled c;
  c.and_(kBaseCondition);

  if (!f.people.empty()) {
    if (f.people_mode == PeopleMode::Any) {
      c.and_(std::string(kPersonFaces) + " IN (" + placeholders(f.people.size()) + "))", id_values(f.people));
    } else {
      for (int64_t person : f.people) c.and_(std::string(kPersonFaces) + "=?)", {person});
    }
  }

  if (!f.collections.empty())
    c.and_("p.id IN (SELECT photo_id FROM album_photos WHERE album_id IN (" + placeholders(f.collections.size()) +
               "))",
           id_values(f.collections));

  if (!f.folders.empty()) {
    std::string part;
    std::vector<Value> values;
    for (const auto& entry : f.folders) {
      if (!part.empty()) part += " OR ";
      if (!entry.path) {
        part += "p.folder_id=?";
        values.emplace_back(entry.folder_id);
      } else {
        const std::string prefix = *entry.path + "/";
        part += "(p.folder_id=? AND substr(p.source_relative_path,1,?)=?)";
        values.emplace_back(entry.folder_id);
        values.emplace_back(static_cast<int64_t>(util::text::code_points(prefix)));
        values.emplace_back(prefix);
      }
    }
    c.and_(part, std::move(values));
  }

  if (!f.keywords.empty()) {
    const std::string list = placeholders(f.keywords.size());
    std::vector<Value> values;
    for (int round = 0; round < 2; ++round)
      for (const auto& k : f.keywords) values.emplace_back(k);
    // With people, albums or a description to walk the photos by, each
    // candidate's own keywords and event are looked up; otherwise one list
    // of ids, so the photos can be walked by it (two lists joined by OR
    // would be probed for every photo). Keywords are common: building their
    // list for a few candidates costs more than the lookups. (A photo in
    // both halves of the list is still one photo: an id list holds each id once.)
    const std::string indent = "\n" + std::string(17, ' ');
    if (!f.people.empty() || !f.collections.empty() || has_description(f)) {
      c.and_("EXISTS(SELECT 1 FROM photo_keywords kw WHERE kw.photo_id=p.id AND kw.keyword IN (" + list + "))" +
                 indent +
                 "OR EXISTS(SELECT 1 FROM photo_metadata ev WHERE ev.photo_id=p.id AND ev.event_name COLLATE NOCASE IN (" +
                 list + "))",
             std::move(values));
    } else {
      c.and_("p.id IN (SELECT photo_id FROM photo_keywords WHERE keyword IN (" + list + ")" + indent +
                 "UNION ALL SELECT photo_id FROM photo_metadata WHERE event_name COLLATE NOCASE IN (" + list + "))",
             std::move(values));
    }
  }

  if (!f.text.empty()) c.and_("instr(lower(p.file_name),lower(?))>0", {f.text});

  if (f.composition != Composition::Any)
    c.and_(composition_condition(f.composition, f.people, every_photo), id_values(f.people));

  if (has_description(f))
    c.and_("p.id IN (SELECT photo_id FROM temp.description_matches WHERE query=?)",
           {match_key(f)});
  return c;
}

}  // namespace

Compiled compile_without_dates(const FilterSpec& f) { return compile_parts(f, !narrowed_without_dates(f)); }

namespace {

Compiled with_dates(Compiled c, const FilterSpec& f) {
  if (f.date_from || f.date_to)
    c.and_("p.id IN (SELECT photo_id FROM photo_metadata WHERE captured_date>=? AND captured_date<=?)",
           {f.date_from.value_or("0000-01-01"), f.date_to.value_or("9999-12-31")});
  return c;
}

}  // namespace

Compiled compile(const FilterSpec& f) {
  return with_dates(compile_parts(f, !narrowed_without_dates(f) && !f.date_from && !f.date_to), f);
}

Compiled compile_per_photo(const FilterSpec& f) { return with_dates(compile_parts(f, false), f); }

Compiled compile_without_dates_per_photo(const FilterSpec& f) { return compile_parts(f, false); }

std::optional<std::vector<std::vector<IdSource>>> id_lists(const FilterSpec& f) {
  if (!f.folders.empty() || !f.text.empty() || f.composition != Composition::Any || has_description(f))
    return std::nullopt;
  std::vector<std::vector<IdSource>> parts;
  // One list per value, so that filters naming the same person or keyword share it.
  auto person = [](int64_t id) {
    return IdSource{std::string(kPersonFaces).substr(std::string_view("p.id IN (").size()) + "=?", {id}};
  };
  if (!f.people.empty()) {
    if (f.people_mode == PeopleMode::Any) {
      std::vector<IdSource> any;
      for (int64_t id : f.people) any.push_back(person(id));
      parts.push_back(std::move(any));
    } else {
      for (int64_t id : f.people) parts.push_back({person(id)});
    }
  }
  if (!f.collections.empty()) {
    std::vector<IdSource> in_albums;
    for (int64_t id : f.collections) in_albums.push_back({"SELECT photo_id FROM album_photos WHERE album_id=?", {id}});
    parts.push_back(std::move(in_albums));
  }
  if (!f.keywords.empty()) {
    std::vector<IdSource> tagged;
    for (const auto& k : f.keywords) {
      tagged.push_back({"SELECT photo_id FROM photo_keywords WHERE keyword IN (?)", {k}});
      tagged.push_back({"SELECT photo_id FROM photo_metadata WHERE event_name COLLATE NOCASE IN (?)", {k}});
    }
    parts.push_back(std::move(tagged));
  }
  if (f.date_from || f.date_to)
    parts.push_back({{"SELECT photo_id FROM photo_metadata WHERE captured_date>=? AND captured_date<=?",
                      {f.date_from.value_or("0000-01-01"), f.date_to.value_or("9999-12-31")}}});
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string_view photo_table(const FilterSpec& f) {
  const bool reads_row = !f.text.empty() || f.composition != Composition::Any;
  if (reads_row && !narrowed_without_dates(f) && !f.date_from && !f.date_to) return kScannedPhotos;
  return "photos p";
}

Result<int64_t> missing_dates(catalog::Database& db, const FilterSpec& f) {
  if (!f.date_from && !f.date_to) return int64_t{0};
  const Compiled c = compile_without_dates(f);
  // A photo has no capture date when its details row is missing or holds
  // none. Joined by id (at most one row per photo) rather than tested against
  // the list of every dated photo, which would be built for each count; with
  // nothing else to narrow by, the photos are walked in id order, so each
  // details row is the one after the last.
  auto failed = [](const std::string& e) { return fail(util::text::with_detail("Could not search photos: {}", e)); };
  auto st = db.prepare_uncached(std::string("SELECT COUNT(*) FROM ") +
                                std::string(narrowed_without_dates(f) ? std::string_view("photos p") : kScannedPhotos) +
                                " LEFT JOIN photo_metadata md ON md.photo_id=p.id WHERE (" + c.sql +
                                ") AND md.captured_date IS NULL");
  if (!st.ok()) return failed(st.error());
  bind_values(*st, c.values);
  auto row = st->step();
  if (!row.ok()) return failed(row.error());
  return *row ? st->int64(0) : int64_t{0};
}

Result<std::vector<std::string>> missing_references(catalog::Database& db, const FilterSpec& f) {
  auto failed = [](const std::string& e) { return fail(util::text::with_detail("Could not check this filter: {}", e)); };
  std::vector<std::string> found;

  // One check: the statement's first row, or none. The error is the catalog's.
  auto first_row = [&](std::string_view sql, int64_t id, auto&& on_row) -> Status {
    auto st = db.prepare(sql);
    if (!st.ok()) return st.take_error();
    st->bind(1, id);
    auto row = st->step();
    if (!row.ok()) return row.take_error();
    on_row(*row, *st);
    return ok_status();
  };

  for (int64_t person : f.people) {
    auto st = first_row("SELECT EXISTS(SELECT 1 FROM people WHERE id=?1)", person,
                        [&](bool row, catalog::Stmt& s) {
                          if (!row || s.int64(0) == 0) found.emplace_back(kMissingPersonProblem);
                        });
    if (!st.ok()) return failed(st.error());
  }
  for (int64_t album : f.collections) {
    auto st = first_row("SELECT rule FROM albums WHERE id=?1", album, [&](bool row, catalog::Stmt& s) {
      if (!row)
        found.emplace_back(kDeletedAlbumProblem);
      else if (!s.is_null(0))
        found.emplace_back(kAutomaticAlbumProblem);
    });
    if (!st.ok()) return failed(st.error());
  }
  for (const auto& entry : f.folders) {
    auto st = first_row("SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1)", entry.folder_id,
                        [&](bool row, catalog::Stmt& s) {
                          if (!row || s.int64(0) == 0) found.emplace_back(kRemovedFolderProblem);
                        });
    if (!st.ok()) return failed(st.error());
  }

  std::vector<std::string> out;
  for (auto& s : found)
    if (out.empty() || out.back() != s) out.push_back(std::move(s));
  return out;
}

Result<std::vector<std::string>> reference_problems(catalog::Database& db, const FilterSpec& f,
                                                    DescriptionMatches* descriptions) {
  KAVRO_ASSIGN_OR_RETURN(auto problems, missing_references(db, f));
  // Also when references are missing: the description's own problem is shown too.
  if (descriptions) {
    KAVRO_ASSIGN_OR_RETURN(auto description, descriptions->prepare(db, f));
    if (description) problems.push_back(std::move(*description));
  }
  return problems;
}

}  // namespace kavro::search
