/*
 * Answers the people list a page at a time and looks up people by id. A page request counts all
 * matches, turns the cursor into keyset values, fetches one row more than the page holds and
 * builds the next cursor from a Person row. The count and the page query share the same person
 * counts and search condition, so the total describes the list being paged. The cursor writer and
 * parser must stay inverses of each other, and the keyset test must agree with the sort order, or
 * pages would skip or repeat people.
 */
#include "people/list.h"

#include <algorithm>
#include <limits>

#include "core/operations.h"
#include "core/state.h"
#include "catalog/pages.h"
#include "people/commands.h"
#include "util/trim.h"

namespace kavro::people {

namespace {

// One row per person with a visible face on a library photo; every statement
// of the list starts with it.
constexpr const char* kCounts =
    "WITH counts AS (SELECT p.id AS id,p.name AS name,p.representative_face_id AS representative_face_id,"
    "p.representative_source AS representative_source,p.user_cover_path AS user_cover_path,"
    "COUNT(DISTINCT ph.id) AS photo_count FROM people p "
    "JOIN faces f ON f.person_id=p.id AND f.ignored=0 "
    "JOIN photos ph ON ph.id=f.photo_id "
    "JOIN folders fo ON fo.id=ph.folder_id GROUP BY p.id) ";

// An unnamed person is found by the label the interface shows for them, in
// either language: "Unknown 47" or «مجهول ٤٧». ?7 is the search with Arabic
// digits read as the digits they are, matched against both labels.
constexpr const char* kListCondition =
    "c.photo_count>=?1 AND (instr(lower(COALESCE(c.name,'Unknown ' || c.id)),lower(?2))>0 OR "
    "(c.name IS NULL AND (instr('unknown ' || c.id,lower(?7))>0 OR instr('\u0645\u062c\u0647\u0648\u0644 ' || c.id,?7)>0)))";

// The search with each Arabic-Indic (U+0660..U+0669) and Eastern
// Arabic-Indic (U+06F0..U+06F9) digit written as its ASCII digit.
std::string with_ascii_digits(const std::string& text) {
  // Works on UTF-8 bytes. Both digit ranges take two bytes, a lead of D9 or DB and then the digit:
  // D9 A4 is U+0664, and A4 - A0 gives '4'. Other bytes are copied unchanged.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A lead byte at the very end gets 0 as its successor, which lies in neither range, so it is
    // copied and nothing past the end is read.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (lead == 0xD9 && next >= 0xA0 && next <= 0xA9) {
      out.push_back(static_cast<char>('0' + (next - 0xA0)));
      // Skips the second byte, which has already been used; the loop's own step skips the first.
      ++i;
    } else if (lead == 0xDB && next >= 0xB0 && next <= 0xB9) {
      out.push_back(static_cast<char>('0' + (next - 0xB0)));
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string load_error(const std::string& e) {
  return "Could not load people: " + e;
}

}  // namespace

Result<PeopleSortArg> PeopleSortArg::from_arg(const nlohmann::json& j) {
  if (j.is_string()) {
    const auto s = j.get<std::string>();
    if (s == "photos") return PeopleSortArg{PeopleSort::Photos};
    if (s == "name") return PeopleSortArg{PeopleSort::Name};
    return fail("unknown variant `" + s + "`, expected `photos` or `name`");
  }
  return fail("invalid type: " + j.dump() + ", expected `photos` or `name`");
}

size_t page_size(std::optional<int64_t> limit) {
  // No limit and a limit of zero differ: the first gives 60, while 0 or -3 is raised to 1 and 500
  // is lowered to 100.
  if (!limit) return 60;
  return static_cast<size_t>(std::clamp<int64_t>(*limit, 1, 100));
}

Result<PeopleKey> parse_people_cursor(PeopleSort sort, const std::optional<std::string>& cursor) {
  if (!cursor) {
    // The first page starts before every row. With the largest count as key, any smaller count
    // passes the keyset test.
    if (sort == PeopleSort::Photos) return PeopleKey{std::numeric_limits<int64_t>::max(), "", 0};
    // Flag 0, an empty name and id 0 sort before any person with a positive id, even one whose
    // name is empty.
    return PeopleKey{0, "", 0};
  }
  const std::string& s = *cursor;
  // Splits at the first colon only. The id comes first in a name cursor, so names may contain
  // colons: 7:a:b is id 7 and name a:b. In a photo cursor the rest must be a number, so 12:7:1 is
  // refused.
  const auto colon = s.find(':');
  if (sort == PeopleSort::Photos) {
    if (colon == std::string::npos) return fail("Invalid page cursor");
    KAVRO_ASSIGN_OR_RETURN(auto n, catalog::id_cursor(s.substr(0, colon)));
    KAVRO_ASSIGN_OR_RETURN(auto id, catalog::id_cursor(s.substr(colon + 1)));
    return PeopleKey{n, "", id};
  }
  // No colon means the last person was unnamed. Flag 1 places the key among the unnamed, who are
  // ordered by id alone.
  if (colon == std::string::npos) {
    KAVRO_ASSIGN_OR_RETURN(auto id, catalog::id_cursor(s));
    return PeopleKey{1, "", id};
  }
  KAVRO_ASSIGN_OR_RETURN(auto id, catalog::id_cursor(s.substr(0, colon)));
  return PeopleKey{0, s.substr(colon + 1), id};
}

std::string people_cursor(PeopleSort sort, const Person& last) {
  if (sort == PeopleSort::Photos) return std::to_string(last.photo_count) + ":" + std::to_string(last.id);
  // The colon is written even for an empty name, so 8: (named, but empty) stays distinct from 8
  // (unnamed). The parser relies on that difference.
  if (last.name) return std::to_string(last.id) + ":" + *last.name;
  return std::to_string(last.id);
}

Result<nlohmann::ordered_json> get_people_page(const shell::AppHandle& app, bool include_singles,
                                               const std::string& search,
                                               std::optional<PeopleSortArg> sort_arg,
                                               std::optional<std::string> cursor,
                                               std::optional<int64_t> limit) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  auto& db = lock.db();
  const PeopleSort sort = sort_arg ? sort_arg->value : PeopleSort::Photos;
  const size_t size = page_size(limit);
  const int64_t min_count = include_singles ? 1 : 2;
  const std::string text = util::text::trim_white_space(search);
  const std::string digits = with_ascii_digits(text);

  int64_t total = 0;
  {
    // Leaves out the keyset condition, so the total covers every page and stays the same as the
    // cursor advances through an unchanged catalog.
    auto st = db.prepare(std::string(kCounts) + "SELECT COUNT(*) FROM counts c WHERE " + kListCondition);
    if (!st.ok()) return fail(load_error(st.error()));
    // Parameters are numbered, so the shared condition keeps ?1, ?2 and ?7 in both queries; ?3 to
    // ?6 belong to the page query.
    st->bind(1, min_count).bind(2, text).bind(7, digits);
    auto row = st->step();
    if (!row.ok()) return fail(load_error(row.error()));
    total = *row ? st->int64(0) : 0;
  }

  KAVRO_ASSIGN_OR_RETURN(auto key, parse_people_cursor(sort, cursor));

  // Photo counts fall while ids rise, so that test is spelled out in two parts. The name order
  // rises in all three columns and fits one row comparison. The cursor's name is lowered as the
  // column is, so 3:Alice continues with a person 9 called alice.
  const char* keyset = sort == PeopleSort::Photos
                           ? "(c.photo_count<?4 OR (c.photo_count=?4 AND c.id>?5))"
                           : "(c.name IS NULL,lower(COALESCE(c.name,'')),c.id)>(?4,lower(?5),?6)";
  // Must list the same expressions as the keyset test. The NULL flag is 0 or 1, which puts unnamed
  // people after all named ones.
  const char* order = sort == PeopleSort::Photos ? "c.photo_count DESC,c.id"
                                                 : "c.name IS NULL,lower(COALESCE(c.name,'')),c.id";
  // The left join keeps a person whose representative face is missing; an inner join would drop
  // them from the page while the total still counted them.
  auto st =
      db.prepare(std::string(kCounts) + "SELECT c.id,c.name,c.photo_count," + cover_path_sql("c") +
                 ",c.representative_source FROM counts c LEFT JOIN faces r ON r.id=c.representative_face_id "
                 "WHERE " +
                 kListCondition + " AND " + keyset + " ORDER BY " + order + " LIMIT ?3");
  if (!st.ok()) return fail(load_error(st.error()));
  // Asks for one row beyond the page. That extra row tells whether another page exists without a
  // second query.
  st->bind(1, min_count).bind(2, text).bind(3, static_cast<int64_t>(size + 1)).bind(7, digits);
  if (sort == PeopleSort::Photos) {
    st->bind(4, key.count_or_unnamed).bind(5, key.id);
  } else {
    st->bind(4, key.count_or_unnamed).bind(5, key.name).bind(6, key.id);
  }
  std::vector<Person> rows;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return fail(load_error(row.error()));
    if (!*row) break;
    rows.push_back(person_row(*st));
  }
  auto page = catalog::from_overfetch<Person>(std::move(rows), total, size,
                                              [sort](const Person& p) { return people_cursor(sort, p); });
  // The lock is still held here, so whatever is read from the catalog now belongs to the same
  // state as the rows and the total.
  KAVRO_ASSIGN_OR_RETURN(page, catalog::at(std::move(page), db));
  return catalog::to_json(page);
}

Result<nlohmann::ordered_json> get_people(const shell::AppHandle& app, const std::vector<int64_t>& ids) {
  auto state = core::app_state(app);
  auto lock = state->lock_catalog();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The cut applies to the ids asked for, not to the people found, so missing ones among the first
  // 100 use up places.
  const size_t n = std::min<size_t>(ids.size(), 100);
  for (size_t i = 0; i < n; ++i) {
    auto p = load_person(lock.db(), ids[i]);
    // An id that cannot be loaded leaves no gap or null, so the answer can be shorter than the
    // request and must be matched by id, not by position.
    if (p.ok()) out.push_back(*p);
  }
  return out;
}

}  // namespace kavro::people
