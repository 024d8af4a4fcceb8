/*
 * Turns descriptions into a comparable form and builds the key for their matches: fold rewrites
 * code points and leaves spacing to fold_words, while match_key sets that folded text beside the
 * reach and a hash of the remaining filter.
 */
#include "search/description.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/siphash.h"

namespace kavro::search {

namespace {

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  (void)error;  // c is a valid code point here
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string fold(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  std::string mapped;
  mapped.reserve(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {  // not UTF-8: kept byte for byte
      mapped.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    if ((c >= 0x064B && c <= 0x0652) || c == 0x0640 || c == 0x0670) continue;
    if (c == 0x0622 || c == 0x0623 || c == 0x0625 || c == 0x0671) c = 0x0627;
    else if (c == 0x0629) c = 0x0647;
    else if (c == 0x0649) c = 0x064A;
    append_utf8(mapped, c);
  }
  // Spacing goes last because dropped marks can empty a word: "a ـ b" loses its tatweel, leaving
  // two spaces that become one.
  return fold_words(mapped);
}

std::string match_key(const FilterSpec& filter) {
  FilterSpec rest = filter;
  rest.description.clear();
  rest.description_reach = DescriptionReach::Usual;
  const uint64_t hash = util::text_hash(rest.to_json_text());
  // The folded text stands last since it may itself contain "|"; the parts before it cannot.
  return fmt::format("{}|{:016x}|{}", name(filter.description_reach), hash, fold(filter.description));
}

}  // namespace kavro::search
