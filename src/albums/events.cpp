/*
 * Finds photos that may belong to an event album but are not in it, and says why each is offered.
 * The command loads the album and the SQL condition for its members, averages the members'
 * coordinates and widens the event days by one on each side. One query then picks photos tagged
 * with the album's name or taken in that window, leaving out members and exclusions. Each row gets
 * its reasons and a flag for doubtful matches. The small readers at the top parse days strictly
 * and move a shared position only past what they accept.
 */
#include "albums/events.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <unicode/utf8.h>

#include "albums/commands.h"
#include "albums/membership.h"
#include "albums/records.h"
#include "core/operations.h"
#include "describe/prepare.h"
#include "search/compile.h"
#include "search/filter.h"
#include "util/text.h"

namespace kavro::albums {

namespace {

namespace chr = std::chrono;

constexpr std::string_view kFailed = "Could not suggest photos: {}";
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads 1 to `max` digits at `i`; none when there is no digit.
std::optional<int> digits(std::string_view s, size_t& i, size_t max) {
  // Callers ask for at most 4 digits, so the value cannot pass 9999.
  size_t start = i;
  int value = 0;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0');
  if (i == start) return std::nullopt;
  return value;
}

// The position moves only on a match, so after a failure it still points at the character that did
// not fit.
bool literal(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// read_day fills it only with dates that exist, so the month is 1 to 12 and can index kMonths.
struct Day {
  int year, month, day;
};

// "%Y-%m-%d" from `i`; the date must exist.
std::optional<Day> read_day(std::string_view s, size_t& i) {
  // Shorter numbers are accepted, so 2024-5-3 reads as a day. Text after the day is left unread
  // with `i` in front of it; callers that need the whole text compare `i` with its size.
  auto y = digits(s, i, 4);
  if (!y || !literal(s, i, '-')) return std::nullopt;
  auto m = digits(s, i, 2);
  if (!m || !literal(s, i, '-')) return std::nullopt;
  auto d = digits(s, i, 2);
  if (!d) return std::nullopt;
  // Only here are ranges checked, which refuses month 0, month 13 and 2023-02-29 alike.
  const chr::year_month_day ymd{chr::year{*y}, chr::month{static_cast<unsigned>(*m)},
                                chr::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return Day{*y, *m, *d};
}

// Gives “3 May 2024” for 2024-05-03; month 5 sits at index 4.
std::string day_text(const Day& d) {
  return std::to_string(d.day) + " " + std::string(kMonths[d.month - 1]) + " " + std::to_string(d.year);
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The first 10 bytes, or the whole text when byte 10 falls inside a character.
std::string_view first_ten(std::string_view s) {
  if (s.size() <= 10) return s;
  // A UTF-8 continuation byte has 10 as its top bits; cutting in front of one would split a
  // character.
  if ((static_cast<unsigned char>(s[10]) & 0xC0) == 0x80) return s;
  return s.substr(0, 10);
}

// Both days are included, and each lies one day outside the event.
struct Window {
  std::string first;
  std::string last;
};

std::optional<Window> date_window(const std::optional<std::string>& start, const std::optional<std::string>& end) {
  if (!start && !end) return std::nullopt;
  // When only one day is known it stands for both: a start of 2024-05-03 alone gives the window
  // 2024-05-02 to 2024-05-04.
  const std::string& a = start ? *start : *end;
  const std::string& b = end ? *end : *start;
  auto first = shifted_day(a, -1);
  auto last = shifted_day(b, 1);
  // A day that cannot be read or shifted means no window at all, and then only tagged photos can
  // be suggested.
  if (!first || !last) return std::nullopt;
  return Window{*first, *last};
}

}  // namespace

// Great-circle distance by the haversine formula, from degrees; swapping the two points gives the
// same result.
double distance_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double p1 = lat1 * kRad;
  const double p2 = lat2 * kRad;
  const double dp = (lat1 - lat2) * kRad;
  const double dl = (lon1 - lon2) * kRad;
  double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // Rounding can push the value slightly past 1, for which asin would return NaN.
  h = std::clamp(h, 0.0, 1.0);
  // The factor is twice the mean earth radius of 6371 km.
  return 12742.0 * std::asin(std::sqrt(h));
}

// Rounds to whole kilometres, with halves going to the even number in the default rounding mode:
// 2.5 gives “about 2 km” and 3.5 “about 4 km”.
std::string distance_phrase(double km) {
  if (km < 1.0) return "less than 1 km";
  return "about " + std::to_string(static_cast<long long>(std::nearbyint(km))) + " km";
}

// Tries a full date and time, then a day alone, and otherwise returns the text unchanged.
// 2024-05-03T09:07:30 becomes “3 May 2024 at 09:07”; with a zone or a fraction after the seconds
// it becomes “3 May 2024”.
std::string shown_capture_time(const std::string& text) {
  {
    size_t i = 0;
    auto day = read_day(text, i);
    if (day && literal(text, i, 'T')) {
      auto h = digits(text, i, 2);
      // `ok` carries the outcome forward, so after the first mismatch no later part is read.
      bool ok = h && *h < 24 && literal(text, i, ':');
      auto m = ok ? digits(text, i, 2) : std::nullopt;
      ok = ok && m && *m < 60 && literal(text, i, ':');
      auto s = ok ? digits(text, i, 2) : std::nullopt;
      // A second of 60 is allowed for leap seconds, and nothing may follow it.
      if (ok && s && *s <= 60 && i == text.size())
        return day_text(*day) + " at " + two(*h) + ":" + two(*m);
    }
  }
  const std::string_view head = first_ten(text);
  size_t i = 0;
  auto day = read_day(head, i);
  if (day && i == head.size()) return day_text(*day);
  return text;
}

// Needs a day and nothing else in the text. Moving 2024-03-01 by -1 gives 2024-02-29.
std::optional<std::string> shifted_day(const std::string& day, int days) {
  size_t i = 0;
  auto d = read_day(day, i);
  if (!d || i != day.size()) return std::nullopt;
  // Counting in days since the epoch carries the shift over month and year ends.
  const chr::sys_days base{chr::year{d->year} / chr::month{static_cast<unsigned>(d->month)} /
                           chr::day{static_cast<unsigned>(d->day)}};
  const chr::year_month_day shifted{base + chr::days{days}};
  const int y = static_cast<int>(shifted.year());
  // Years outside 0 to 9999 would not fit four digits, and the results are compared as text, which
  // follows the calendar only at equal width.
  if (y < 0 || y > 9999) return std::nullopt;
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", y, static_cast<unsigned>(shifted.month()),
                static_cast<unsigned>(shifted.day()));
  return std::string(out);
}

namespace {

Result<nlohmann::ordered_json> get_event_suggestions_attempt(const shell::AppHandle& app, int64_t album_id,
                                                             search::DescriptionMatches& descriptions) {
  auto lock = core::app_state(app)->lock_catalog();
  auto& db = lock.db();
  KAVRO_ASSIGN_OR_RETURN(auto def, load_definition(db, album_id));
  KAVRO_ASSIGN_OR_RETURN(auto members, membership(db, def, &descriptions));

  // Stays empty when no member has coordinates, and then distance plays no part in the reasons.
  std::optional<std::pair<double, double>> centroid;
  {
    auto st = db.prepare_uncached(
        "SELECT AVG(m.latitude),AVG(m.longitude) FROM photos p JOIN photo_metadata m ON m.photo_id=p.id\nWHERE (" +
        members.sql + ") AND m.latitude IS NOT NULL");
    if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
    search::bind_values(*st, members.values);
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail(kFailed, row.error()));
    // An average over no rows still returns one row, holding NULLs, so finding a row is not
    // enough.
    if (*row && !st->is_null(0) && !st->is_null(1)) centroid = std::pair{st->real(0), st->real(1)};
  }

  const auto window = date_window(def.event_start, def.event_end);
  // The marks are numbered by position, so the binds below must follow the text: the name twice,
  // the members' values, the album id, the two window days if there are any, then the limit. The
  // date condition and its binds depend on the same `window`; changing one without the other
  // shifts the limit. A photo without metadata has a NULL tagged_event, which alone does not let
  // it in.
  std::string sql = "SELECT " + std::string(kAlbumPhotoColumns) +
                    ",m.captured_date,m.captured_offset_minutes,m.latitude,m.longitude,"
                    "m.event_name COLLATE NOCASE = ? AS tagged_event,"
                    "EXISTS(SELECT 1 FROM photo_keywords k WHERE k.photo_id=p.id AND k.keyword=?) AS tagged_keyword"
                    " FROM photos p JOIN folders fo ON fo.id=p.folder_id"
                    " LEFT JOIN photo_metadata m ON m.photo_id=p.id"
                    " WHERE p.status='complete' AND p.folder_id IN (SELECT id FROM folders)"
                    " AND p.id NOT IN (SELECT p.id FROM photos p WHERE " +
                    members.sql +
                    ")"
                    " AND p.id NOT IN (SELECT photo_id FROM album_exclusions WHERE album_id=?)"
                    " AND (tagged_event OR tagged_keyword " +
                    std::string(window ? "OR m.captured_date BETWEEN ? AND ?" : "") +
                    ") ORDER BY p.capture_key,p.id LIMIT ?";
  auto st = db.prepare_uncached(sql);
  if (!st.ok()) return fail(util::text::with_detail(kFailed, st.error()));
  st->bind(1, def.name);
  st->bind(2, def.name);
  // Returns the first free position, since the number of member values varies with the album.
  int next = search::bind_values(*st, members.values, 3);
  st->bind(next++, album_id);
  if (window) {
    st->bind(next++, window->first);
    st->bind(next++, window->last);
  }
  st->bind(next, static_cast<int64_t>(kMaxSuggestions));

  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return fail(util::text::with_detail(kFailed, row.error()));
    if (!*row) break;
    auto photo = album_photo_at(*st, 0);
    if (!photo.ok()) return fail(util::text::with_detail(kFailed, photo.error()));
    // The extra columns follow the album photo's own, which fill 0 to 8; changing that list or the
    // order of the SELECT moves these indexes.
    const auto captured_date = st->opt_text(9);
    const auto offset = st->opt_int64(10);
    const auto latitude = st->opt_real(11);
    const auto longitude = st->opt_real(12);
    const bool tagged_event = !st->is_null(13) && st->int64(13) != 0;
    const bool tagged_keyword = !st->is_null(14) && st->int64(14) != 0;

    std::vector<std::string> reasons;
    bool uncertain = false;
    // At most one of the two tag reasons is given, and the event name wins.
    if (tagged_event)
      reasons.push_back("Its metadata names the event “" + def.name + "”.");
    else if (tagged_keyword)
      reasons.push_back("It has the keyword “" + def.name + "”.");

    if (captured_date && window) {
      // The shown text prefers the full capture time, while the comparisons below use the date
      // alone.
      const std::string shown = shown_capture_time(photo->captured_at ? *photo->captured_at : *captured_date);
      // A missing day leaves that side open. Comparing text works because YYYY-MM-DD sorts in
      // calendar order.
      const bool inside = (!def.event_start || *captured_date >= *def.event_start) &&
                          (!def.event_end || *captured_date <= *def.event_end);
      if (inside) {
        reasons.push_back("Taken " + shown + ", within the event dates.");
        const bool edge = (def.event_start && *captured_date == *def.event_start) ||
                          (def.event_end && *captured_date == *def.event_end);
        // With a recorded offset the day is taken as settled; without one, a first or last day
        // could really be its neighbour.
        if (edge && !offset) {
          reasons.push_back(
              "It was taken on the first or last day and no time zone was recorded, so the camera clock may "
              "place it on the wrong day.");
          uncertain = true;
        }
      } else if (*captured_date < window->first || *captured_date > window->last) {
        // Only a tagged photo gets here, because the date condition alone admits no day outside
        // the window.
        reasons.push_back("Taken " + shown + ", outside the event dates.");
        uncertain = true;
      } else {
        // What remains is the one day added on either side: for an event starting 2024-05-03, a
        // photo of 2024-05-02.
        reasons.push_back("Taken " + shown + ", a day outside the event dates; the camera clock may be off.");
        uncertain = true;
      }
    }

    const bool has_place = latitude && longitude;
    if (centroid) {
      if (!has_place) {
        // An untagged photo came in by its date alone, so a missing place leaves it doubtful; a
        // tag is enough to spare it.
        if (!tagged_event && !tagged_keyword) {
          reasons.push_back("No location was recorded to compare with the event’s other photos.");
          uncertain = true;
        }
      } else {
        const double d = distance_km(centroid->first, centroid->second, *latitude, *longitude);
        reasons.push_back("Taken " + distance_phrase(d) + " from the event’s other photos.");
        // Distance never removes a suggestion, it only marks it as uncertain.
        if (d > kDoubtfulDistanceKm) uncertain = true;
      }
    }

    nlohmann::ordered_json s;
    s["photo"] = *photo;
    s["reasons"] = reasons;
    s["uncertain"] = uncertain;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The attempt receives the query vectors because working out the members may need them for a
// rule's description.
Result<nlohmann::ordered_json> get_event_suggestions(const shell::AppHandle& app, int64_t album_id) {
  return describe::with_query_vectors(app, {}, [&](describe::QueryVectors& vectors) {
    return get_event_suggestions_attempt(app, album_id, vectors);
  });
}

}  // namespace kavro::albums
