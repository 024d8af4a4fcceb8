// Small text helpers shared by every module: formatting a sentence with one
// underlying error, UTF-8 repair of path bytes, lengths in code points, and
// plain-ASCII checks.
//
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/result.h"

namespace kavro::text {

// "Could not open the catalog: {}" with `detail` in place of the braces. Only the
// first "{}" is replaced; a template without one gets nothing added.
std::string with_detail(std::string_view templ, std::string_view detail);

// That sentence as a failure.
Error fail_with(std::string_view templ, std::string_view detail);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as catalog text: its native bytes made valid UTF-8.
std::string path_text(const std::filesystem::path& p);

bool is_valid_utf8(std::string_view bytes);

// The number of code points in UTF-8 text (an invalid sequence counts as one),
// the measure of every length limit on names and texts.
size_t code_points(std::string_view s);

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

}  // namespace kavro::text
