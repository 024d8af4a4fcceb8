#include "util/text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kavro::util::text {

std::string with_detail(std::string_view templ, std::string_view detail) {
  auto pos = templ.find("{}");
  if (pos == std::string_view::npos) return std::string(templ);
  std::string out;
  out.reserve(templ.size() + detail.size());
  out.append(templ.substr(0, pos));
  out.append(detail);
  // The detail is inserted without being scanned, so braces inside it stay as they are.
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
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. C3 A9
  // starts as 3, then (3 << 6) | 0x29 gives U+00E9.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Well-formed bits are not enough: overlong forms, surrogates and values past U+10FFFF are
  // refused too. C0 80 decodes to 0, below the minimum 0x80 for two bytes.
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
    // The lead byte narrows the range of the first continuation byte alone, hence k == 1. E2 82
    // cut short spans two bytes and gets one U+FFFD, while E0 80 stops after E0 and the 80 gets
    // its own.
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
      // The span is at least 1, so the loop moves on even at a stray byte.
      i += invalid_span(s, i);
    }
  }
  return out;
}

namespace {

// A byte's stand-in, U+10FF00 + byte, is F4 8F BE|BF xx in UTF-8.
bool is_stand_in(std::string_view s, size_t i) {
  // The third byte is BE for the bytes 80..BF and BF for C0..FF, which the mask 0xFE accepts
  // together.
  return i + 4 <= s.size() && static_cast<uint8_t>(s[i]) == 0xF4 && static_cast<uint8_t>(s[i + 1]) == 0x8F &&
         (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xBE && (static_cast<uint8_t>(s[i + 3]) & 0xC0) == 0x80;
}

// The byte must be 0x80 or above, or the third byte would come out as BC or BD and is_stand_in
// would not know it again. Both callers' cases meet this, since ASCII is valid UTF-8. For 0xE9 the
// top two bits give BF and the low six give A9, so the text is F4 8F BF A9.
void append_stand_in(std::string& out, uint8_t byte) {
  out.push_back(static_cast<char>(0xF4));
  out.push_back(static_cast<char>(0x8F));
  out.push_back(static_cast<char>(0xBC | (byte >> 6)));
  out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

bool has_stand_in(std::string_view s) {
  for (size_t i = s.find('\xF4'); i != std::string_view::npos; i = s.find('\xF4', i + 1))
    if (is_stand_in(s, i)) return true;
  return false;
}

}  // namespace

void path_bytes_text_to(std::string_view s, std::string& out) {
  if (is_valid_utf8(s) && !has_stand_in(s)) {
    out.assign(s);
    return;
  }
  // From here `s` must not point into `out`, which is emptied before `s` is read.
  out.clear();
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = valid_sequence(s, i);
    if (n == 0 || is_stand_in(s, i)) {
      // A byte that is not UTF-8, or a stand-in's own bytes: each byte alone.
      size_t bytes = n == 0 ? 1 : n;
      for (size_t k = 0; k < bytes; ++k) append_stand_in(out, static_cast<uint8_t>(s[i + k]));
      i += bytes;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

std::string path_bytes_text(std::string_view s) {
  std::string out;
  path_bytes_text_to(s, out);
  return out;
}

std::string path_text(const std::filesystem::path& p) { return path_bytes_text(p.native()); }

namespace {

std::string stand_ins_undone(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (is_stand_in(s, i)) {
      out.push_back(static_cast<char>(((static_cast<uint8_t>(s[i + 2]) & 0x03) << 6) |
                                      (static_cast<uint8_t>(s[i + 3]) & 0x3F)));
      i += 4;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

std::filesystem::path path_from_text(std::string_view text) {
  if (!has_stand_in(text)) return std::filesystem::path(std::string(text));
  return std::filesystem::path(stand_ins_undone(text));
}

std::string shown_path(std::string_view text) {
  if (!has_stand_in(text)) return lossy_utf8(text);
  return lossy_utf8(stand_ins_undone(text));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

size_t code_points(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  size_t count = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves `i` forward on ill-formed input as well, which ends the loop and makes such a
    // sequence count once.
    U8_NEXT(bytes, i, length, c);
    ++count;
  }
  return count;
}

std::string lower(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the user's language settings; Turkish rules,
  // for one, would lower "I" differently.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace kavro::util::text
