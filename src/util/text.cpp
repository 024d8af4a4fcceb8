#include "util/text.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace kavro::text {

std::string with_detail(std::string_view templ, std::string_view detail) {
  auto pos = templ.find("{}");
  if (pos == std::string_view::npos) return std::string(templ);
  std::string out;
  out.reserve(templ.size() + detail.size());
  out.append(templ.substr(0, pos));
  out.append(detail);
  out.append(templ.substr(pos + 2));
  return out;
}

Error fail_with(std::string_view templ, std::string_view detail) { return fail(with_detail(templ, detail)); }

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t valid_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// How many bytes a maximal invalid prefix at s[i] covers: the lead byte and any
// continuation bytes that could still have belonged to it (one U+FFFD for each
// such maximal subpart, as most decoders do).
size_t invalid_span(std::string_view s, size_t i) {
  uint8_t c = static_cast<uint8_t>(s[i]);
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  size_t k = 1;
  while (k < n && i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80) {
    // Stop at a continuation byte that the lead byte's range rules out.
    uint8_t nb = static_cast<uint8_t>(s[i + k]);
    if (k == 1 && ((c == 0xE0 && nb < 0xA0) || (c == 0xED && nb > 0x9F) ||
                   (c == 0xF0 && nb < 0x90) || (c == 0xF4 && nb > 0x8F) || c > 0xF4 ||
                   c < 0xC2))
      break;
    ++k;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_span(s, i);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t code_points(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  size_t count = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    ++count;
  }
  return count;
}

}  // namespace kavro::text
