// The small text rules every details source shares: ISO dates into the stored
// local-time text and offset, time-zone offsets, and the cleaning of free
// texts and keyword lists. What these accept decides which photos get a
// capture date and how keywords look in the catalog, so the grammar is exact.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::metadata {

// A capture time as stored: "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS", with the
// offset in minutes east of UTC when the same source states one.
struct LocalTime {
  std::string local;
  std::optional<int32_t> offset_minutes;
  bool operator==(const LocalTime&) const = default;
};

// An ISO 8601 style date or date-time ("2021-07-04", "2021-07-04T18:30:05.2+02:00").
// Nothing when the text does not fit; fractions of a second are dropped.
std::optional<LocalTime> parse_iso_date(std::string_view text);

// "+02:00", "-0530", "Z" (raw bytes, as EXIF stores them) → minutes east of UTC.
std::optional<int32_t> parse_offset(std::string_view bytes);

// White space trimmed, runs of white space made one space, at most 200 characters.
std::string clean_tag(std::string_view text);

// Cleaned, non-empty, no two equal after full lower-casing, at most 100, in input order.
std::vector<std::string> clean_keywords(const std::vector<std::string>& texts);

// Unicode white space trimmed from both ends (invalid UTF-8 is not white space).
std::string_view trim_unicode(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);

// An unsigned decimal with an optional leading "+"; nothing on anything else or overflow.
std::optional<uint32_t> parse_unsigned(std::string_view text);

// Whether year-month-day is a date of the proleptic Gregorian calendar.
bool is_real_date(uint32_t year, uint32_t month, uint32_t day);

}  // namespace kavro::metadata
