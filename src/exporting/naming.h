// Names inside the export's zip: every original becomes one top-level entry
// whose name is safe to unpack anywhere (no folder separators, no control
// characters, never "." or ".."), optionally the photo's capture date and
// time, and unique within the archive regardless of letter case, because the
// file systems the zip is unpacked onto often ignore case. Also the size text
// of the free-space sentence.
//
// Thread-safety: pure functions; an EntryNamer belongs to one export.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace kavro::exporting {

// The file name trimmed of white space, with every control character
// (U+0000..U+001F, U+007F..U+009F), "/" and "\" replaced by "_"; "photo"
// when nothing (or only "." or "..") is left.
std::string safe_name(std::string_view file_name);

// "2023-07-14 18.22.05" for a capture time that begins "2023-07-14T18:22:05",
// "2023-07-14" for one that begins with only a date; nothing otherwise.
std::optional<std::string> date_stem(std::string_view capture_time);

// Hands out entry names in export order. A name already given (compared in
// lower case) gets " 2", " 3", ... before its extension; the numbers of one
// first choice go on across the whole export.
class EntryNamer {
 public:
  explicit EntryNamer(bool name_by_date) : by_date_(name_by_date) {}
  std::string next(std::string_view file_name, const std::optional<std::string>& capture_time);

 private:
  bool by_date_;
  util::text::TextSet taken_;
  std::map<std::string, uint64_t> counters_;
};

// "999 bytes", "1.5 MB", "1000.0 KB": decimal units up to TB, one decimal.
std::string size_text(uint64_t bytes);

}  // namespace kavro::exporting
