// Pure text reading of kavro-describe: the image-token count of the command
// line and the two request headers. Kept apart from the model code so that
// the rules can be checked without loading a model.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kavro_describe {

// Reads a whole number the way atoi does (leading white space, an optional
// sign, then decimal digits; text that does not begin with a number gives 0),
// but saturates instead of overflowing: a value beyond the range of `long long`
// comes back as its nearest bound, which every range check then refuses.
inline long long read_leading_number(const char* s) {
  while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long value = 0;
  bool saturated = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    int digit = *s - '0';
    if (saturated || value > (kMax - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (saturated) return negative ? std::numeric_limits<long long>::min() : kMax;
  return negative ? -value : value;
}

// One unsigned number as scanf's %lu / %u read it: white space, an optional
// sign (a minus wraps around, as strtoul does), at least one digit. Values too
// large saturate at `max_value`, so a huge size is refused by the range check
// instead of wrapping to a small one. Returns false when no digit follows.
inline bool scan_unsigned(const char*& s, const char* end, uint64_t max_value, uint64_t& out) {
  while (s < end && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
  if (s >= end || *s < '0' || *s > '9') return false;
  uint64_t value = 0;
  bool saturated = false;
  for (; s < end && *s >= '0' && *s <= '9'; ++s) {
    unsigned digit = static_cast<unsigned>(*s - '0');
    if (saturated || value > (max_value - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (saturated) value = max_value;
  // A negated value is huge as an unsigned number (strtoul's wrap-around), so
  // it stays out of every range; zero stays zero.
  out = (negative && value != 0) ? max_value : value;
  return true;
}

// Matches `word` then any white space (scanf's blank directive matches none too).
inline bool scan_word(const char*& s, const char* end, const char* word) {
  for (; *word != '\0'; ++word, ++s) {
    if (s >= end || *s != *word) return false;
  }
  while (s < end && std::isspace(static_cast<unsigned char>(*s))) ++s;
  return true;
}

enum class RequestKind { Query, Image, Unknown };

struct Request {
  RequestKind kind = RequestKind::Unknown;
  uint64_t length = 0;  // query: the text's length in bytes
  uint64_t width = 0;   // image
  uint64_t height = 0;  // image
};

// The header line (its newline included) as "query %lu" or "image %u %u";
// anything after the numbers is ignored. A NUL byte ends the line's text, as
// it ends a C string.
inline Request parse_header(const char* line, size_t size) {
  const char* end = line;
  while (end < line + size && *end != '\0') ++end;
  Request r;
  const char* s = line;
  if (scan_word(s, end, "query") && scan_unsigned(s, end, std::numeric_limits<unsigned long>::max(), r.length)) {
    r.kind = RequestKind::Query;
    return r;
  }
  s = line;
  if (scan_word(s, end, "image") && scan_unsigned(s, end, std::numeric_limits<unsigned>::max(), r.width) &&
      scan_unsigned(s, end, std::numeric_limits<unsigned>::max(), r.height)) {
    r.kind = RequestKind::Image;
    return r;
  }
  return Request{};
}

}  // namespace kavro_describe
