// Feeds arbitrary bytes to the IPTC-IIM parser as Photoshop image resources,
// both as they come and behind a valid resource header so that the dataset
// walk is reached often.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metadata/iptc.h"
#include "util/text.h"

namespace {
void check(const kavro::metadata::Fields& f) {
  for (const auto& k : f.keywords)
    if (!kavro::util::text::is_valid_utf8(k) || k.empty()) std::abort();
  if (f.place && !kavro::util::text::is_valid_utf8(*f.place)) std::abort();
  if (f.gps || f.event || f.orientation || f.dimensions) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(kavro::metadata::parse_iim(raw));
  std::string wrapped = std::string("8BIM\x04\x04\0\0", 8);
  uint32_t n = static_cast<uint32_t>(size);
  wrapped += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  wrapped += raw;
  check(kavro::metadata::parse_iim(wrapped));
  return 0;
}
