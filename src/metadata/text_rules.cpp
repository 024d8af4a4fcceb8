/*
 * Turns free text from photo details into the catalog's forms: dates, offsets in minutes, trimmed
 * tags and keyword lists. parse_iso_date trims its input, checks the calendar date, splits off a
 * time and hands the offset part to parse_offset; clean_keywords runs every text it keeps through
 * clean_tag. Text is walked by code point with ICU's UTF-8 macros, so limits count characters
 * rather than bytes. The parsers return nothing for input they refuse, and the functions share no
 * state.
 */
#include "metadata/text_rules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>
#include <unordered_set>

#include "util/text.h"

namespace kavro::metadata {

namespace {

// Decodes the code point at `i`, advancing `i`; negative for an invalid sequence.
int32_t next_cp(std::string_view s, size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  // U8_NEXT moves on even over an invalid sequence, which lets callers loop on `i` without getting
  // stuck.
  i = static_cast<size_t>(pos);
  return c;
}

std::optional<int32_t> parse_signed(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The magnitude may reach 2147483648 so that the smallest int32 can be read with its minus
    // sign; the range test after the loop refuses that value when it is positive. Stopping here
    // also keeps long digit strings from overflowing `v`.
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Two digits with a leading zero, so 5 gives "05"; hundreds would be cut off, and the callers pass
// at most 60.
std::string two(uint32_t v) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (v / 10) % 10);
  s[1] = static_cast<char>('0' + v % 10);
  return s;
}

}  // namespace

bool is_unicode_space(uint32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    int32_t pos = static_cast<int32_t>(j);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = static_cast<size_t>(pos);
  }
  size_t end = s.size();
  // Walks back no further than `start`, so text made of white space alone ends as an empty view.
  // The result points into the caller's text and lives no longer than it.
  while (end > start) {
    int32_t pos = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(start), pos, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<size_t>(pos);
  }
  return s.substr(start, end - start);
}

std::optional<uint32_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after every digit, so `v` stays far below the 64-bit limit however long the text is.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool is_real_date(uint32_t y, uint32_t m, uint32_t d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint32_t dim = kDays[m - 1];
  // 2020 and 2000 are leap years; 1900 divides by 100 but not by 400 and is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) dim = 29;
  return d <= dim;
}

std::optional<LocalTime> parse_iso_date(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // The length test comes first, since the two index reads need at least eight characters.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto year = parse_unsigned(t.substr(0, 4));
  auto month = parse_unsigned(t.substr(5, 2));
  auto day = parse_unsigned(t.substr(8, 2));
  if (!year || !month || !day || *year < 1800 || !is_real_date(*year, *month, *day)) return std::nullopt;
  std::string date(t.substr(0, 10));
  if (t.size() == 10) return LocalTime{date, std::nullopt};
  if (t[10] != 'T') return std::nullopt;
  std::string_view rest = t.substr(11);
  // The first "Z", "+" or "-" ends the clock time: "18:30:05.250+02:00" splits into "18:30:05.250"
  // and "+02:00".
  size_t z = rest.find_first_of("Z+-");
  std::string_view time = rest.substr(0, z);
  std::optional<int32_t> offset;
  if (z != std::string_view::npos) {
    offset = parse_offset(rest.substr(z));
    // An offset that is present but unreadable refuses the whole date instead of being dropped.
    if (!offset) return std::nullopt;
  }
  time = time.substr(0, time.find('.'));
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "18::05" gives three parts and fails when the empty minute is
  // parsed.
  for (size_t start = 0;;) {
    size_t c = time.find(':', start);
    parts.push_back(time.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  auto hour = parse_unsigned(parts[0]);
  auto minute = parse_unsigned(parts[1]);
  std::optional<uint32_t> second = parts.size() == 3 ? parse_unsigned(parts[2]) : std::optional<uint32_t>(0);
  // Second 60 is let through for leap seconds, as in "23:59:60".
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return LocalTime{date + "T" + two(*hour) + ":" + two(*minute) + ":" + two(*second), offset};
}

std::optional<int32_t> parse_offset(std::string_view bytes) {
  std::string_view t = bytes;
  {
    // Invalid UTF-8 refuses the whole field.
    int32_t i = 0, n = static_cast<int32_t>(t.size());
    while (i < n) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), i, n, c);
      if (c < 0) return std::nullopt;
    }
  }
  while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  // The NUL bytes go first: they are not white space, so a trailing one would stop the trim at
  // that end.
  t = trim_unicode(t);
  if (t == "Z") return 0;
  if (t.empty() || (t[0] != '+' && t[0] != '-')) return std::nullopt;
  int32_t sign = t[0] == '-' ? -1 : 1;
  std::string_view body = t.substr(1);
  std::string_view hours, minutes;
  size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    hours = body.substr(0, colon);
    minutes = body.substr(colon + 1);
  } else {
    if (t.size() != 5) return std::nullopt;
    // "+05é" is also five bytes long; refusing non-ASCII here keeps the cuts below from splitting
    // a character.
    for (char c : t)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    hours = t.substr(1, 2);
    minutes = t.substr(3, 2);
  }
  auto h = parse_signed(hours);
  auto m = parse_signed(minutes);
  if (!h || !m || *h > 14 || *m > 59) return std::nullopt;
  // The sign applies to the sum: "-05:30" is -(5 * 60 + 30) = -330, not -300 + 30.
  int64_t v = static_cast<int64_t>(sign) * (static_cast<int64_t>(*h) * 60 + *m);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::string clean_tag(std::string_view text) {
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  for (size_t i = 0; i < text.size() && chars < 200;) {
    size_t start = i;
    int32_t cp = next_cp(text, i);
    if (cp >= 0 && is_unicode_space(static_cast<uint32_t>(cp))) {
      // Remembered rather than written, so white space at the start or end leaves nothing and a
      // run becomes one space once a character follows.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++chars == 200) break;
    }
    if (cp < 0) {
      // An invalid sequence becomes U+FFFD and counts as one character.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
    ++chars;
  }
  return out;
}

std::vector<std::string> clean_keywords(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : texts) {
    if (out.size() >= 100) break;
    std::string cleaned = clean_tag(raw);
    if (cleaned.empty()) continue;
    // The lower-cased text serves only for comparing; the first spelling met is the one kept, so
    // "Paris", "paris" gives "Paris".
    if (!seen.insert(util::text::lower(cleaned)).second) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

}  // namespace kavro::metadata
