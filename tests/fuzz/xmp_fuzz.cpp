// Feeds arbitrary text to the XMP parser and its helpers. They must never
// crash, and every text they hand back must be valid UTF-8 when the input was.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metadata/xmp.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = kavro::util::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto f = kavro::metadata::parse_xmp(text);
  auto check = [](const std::string& s) {
    if (!kavro::util::text::is_valid_utf8(s)) std::abort();
  };
  for (const auto& k : f.keywords) check(k);
  if (f.place) check(*f.place);
  if (f.event) check(*f.event);
  if (f.keywords.size() > 100) std::abort();
  if (f.captured && f.captured->local.size() != 10 && f.captured->local.size() != 19) std::abort();
  check(kavro::metadata::unescape(text));
  (void)kavro::metadata::parse_xmp_coordinate(text);
  return 0;
}
