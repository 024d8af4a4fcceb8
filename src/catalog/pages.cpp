/*
 * Checks the cursor's characters by hand before std::from_chars converts them, so that only the
 * 64-bit range is left for the conversion to refuse.
 */
#include "catalog/pages.h"

#include <charconv>

namespace kavro::catalog {

Result<int64_t> id_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return int64_t{0};
  const std::string& s = *cursor;
  size_t i = 0;
  bool negative = false;
  // from_chars accepts a minus but no plus, so the sign comes off first: "+42" is parsed as "42".
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return fail("Invalid page cursor");
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return fail("Invalid page cursor");
  // Parse with the sign so that the most negative value fits.
  std::string digits = (negative ? "-" : "") + s.substr(i);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return fail("Invalid page cursor");
  return v;
}

}  // namespace kavro::catalog
