// Small text helpers shared by every module: formatting a sentence with one
// underlying error, UTF-8 repair of path bytes, lengths in code points, the
// one lower-case mapping and the one ASCII lowering, and plain-ASCII checks.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/result.h"

namespace kavro::util::text {

// "Could not open the catalog: {}" with `detail` in place of the braces. Only the
// first "{}" is replaced; a template without one gets nothing added.
std::string with_detail(std::string_view templ, std::string_view detail);

// That sentence as a failure.
Error fail_with(std::string_view templ, std::string_view detail);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Paths as the catalog stores them. A file name need not be UTF-8 (old
// archives carry names like "caf\xe9.jpg"), yet the catalog holds text, and two
// files must never share a row nor lose the way back to their bytes. So the
// path text keeps every byte of a valid UTF-8 sequence as it is and writes
// each byte of an invalid one as the code point U+10FF00 plus the byte: one of
// U+10FF80..U+10FFFF, the end of the last private-use plane, which no
// character or file name uses. Those code points stand for their own bytes in
// the same way, so that every text reads back as exactly the path it came
// from. A UTF-8 path (every path in practice) is its own text, byte for byte.
std::string path_text(const std::filesystem::path& p);
// The same for a path's bytes held as a string.
std::string path_bytes_text(std::string_view native);
// path_bytes_text written into `out`, whose memory is reused.
void path_bytes_text_to(std::string_view native, std::string& out);
// The path that a path text names: the way back from path_text. Every use of
// a stored path on the file system goes through here.
std::filesystem::path path_from_text(std::string_view text);
// A path text as the interface shows it: its bytes as UTF-8, with U+FFFD for
// those that are not.
std::string shown_path(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The number of code points in UTF-8 text (an invalid sequence counts as one),
// the measure of every length limit on names and texts.
size_t code_points(std::string_view s);

// The full Unicode lower-case mapping (ICU's root locale: final sigma and
// the one-to-many mappings included), for matching and comparing text; never
// for text that is shown. Bytes that are not UTF-8 become U+FFFD.
std::string lower(std::string_view s);

// The ASCII letters lowered and every other byte left as it is, as SQLite's
// lower() and a file system's extensions have it: for matching names and
// extensions the same way the catalog's statements do.
std::string ascii_lower(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// A hash that lets an unordered container of std::string be searched with a
// string_view, without making a string for each lookup. (Deliberately not
// noexcept: that way the containers keep each text's hash, as they do for
// std::hash<std::string>, rather than hashing texts again while walking a
// bucket.)
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// An unordered set of texts searchable by string_view.
using TextSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

}  // namespace kavro::util::text
