/*
 * Walks UTF-8 one code point at a time and cuts white space from both ends. clean_name first turns
 * each run of control characters into a space and then trims, so those at the ends vanish too.
 */
#include "util/trim.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kavro::util::text {

std::string trim_white_space(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // ICU reports ill-formed bytes as a negative `c`; trimming stops there and leaves them in
    // place.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string clean_name(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  std::string spaced;
  spaced.reserve(s.size());
  bool in_run = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_charType(c) == U_CONTROL_CHAR) {
      if (!in_run) spaced.push_back(' ');
      in_run = true;
      continue;
    }
    // Only control characters form a run. In "a\t b" the tab becomes a space and the real space is
    // kept, giving two.
    in_run = false;
    spaced.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return trim_white_space(spaced);
}

}  // namespace kavro::util::text
