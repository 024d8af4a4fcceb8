/*
 * Builds zip entry names from photo file names and capture times, and turns byte counts into short
 * texts. A name is cleaned code point by code point and split at its last dot; the part before the
 * dot may then give way to a date, and the result is looked up in lower case among the names
 * already given. That set and its counters change with the calls, so their order decides which
 * photo gets which number.
 */
#include "exporting/naming.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <fmt/format.h>

#include "util/trim.h"

namespace kavro::exporting {

namespace {

// The length of the UTF-8 sequence starting at s[i] and its code point, or
// length 1 and no code point for a byte that starts no valid sequence.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Checking the length first keeps the loop below from reading past the end of a cut-off
  // sequence. 0xFFFFFFFF matches no test in safe_name, so such a byte is copied unchanged.
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFFFFFF;
    return 1;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      cp = 0xFFFFFFFF;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

bool digits(std::string_view s, size_t from, size_t count, int& out) {
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of `s` as a valid calendar date.
bool read_date(std::string_view s, int& y, int& m, int& d) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = days[static_cast<size_t>(m - 1)] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

}  // namespace

std::string safe_name(std::string_view file_name) {
  std::string trimmed = util::text::trim_white_space(file_name);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    uint32_t cp = 0;
    size_t len = decode(trimmed, i, cp);
    // C2 85 decodes to U+0085 and gives a single "_"; a lone byte test would also hit the 85
    // inside other characters.
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control || cp == '/' || cp == '\\')
      out.push_back('_');
    else
      out.append(trimmed, i, len);
    i += len;
  }
  if (out.empty() || out == "." || out == "..") return "photo";
  return out;
}

std::optional<std::string> date_stem(std::string_view t) {
  int y = 0, m = 0, d = 0;
  if (t.size() >= 19 && read_date(t, y, m, d) && t[10] == 'T' && t[13] == ':' && t[16] == ':') {
    int hh = 0, mm = 0, ss = 0;
    if (digits(t, 11, 2, hh) && digits(t, 14, 2, mm) && digits(t, 17, 2, ss) && hh < 24 && mm < 60 && ss < 60)
      return fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", y, m, d, hh, mm, ss);
  }
  // Also reached when the time part is out of range, so a valid date is still used.
  if (t.size() >= 10 && read_date(t, y, m, d)) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  return std::nullopt;
}

std::string EntryNamer::next(std::string_view file_name, const std::optional<std::string>& capture_time) {
  std::string safe = safe_name(file_name);
  std::string stem = safe, extension;
  size_t dot = safe.rfind('.');
  // A dot at position 0 starts no extension: ".hidden" is all stem.
  if (dot != std::string::npos && dot != 0) {
    stem = safe.substr(0, dot);
    extension = safe.substr(dot);
  }
  if (by_date_ && capture_time) {
    if (auto dated = date_stem(*capture_time)) stem = *dated;
  }
  std::string first = stem + extension;
  std::string key = util::text::lower(first);
  if (taken_.insert(key).second) return first;
  // An existing counter is kept; a new one starts at 2 because the plain name counts as the first.
  auto [it, fresh] = counters_.try_emplace(key, 2);
  for (;;) {
    std::string candidate = fmt::format("{} {}{}", stem, it->second, extension);
    ++it->second;
    if (taken_.insert(util::text::lower(candidate)).second) return candidate;
  }
}

std::string size_text(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  static constexpr std::array<const char*, 4> units = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // The unit is chosen before rounding, so 999999 stays at 999.999 KB and prints as "1000.0 KB".
  while (v >= 1000.0 && unit + 1 < units.size()) {
    v /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

}  // namespace kavro::exporting
