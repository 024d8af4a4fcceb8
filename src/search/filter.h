// The search filter: the one record that describes a photo search. Filtered
// search, collection rules, export and assignment scopes and the key of a
// description search all carry it, so it is read, written and brought into
// canonical form here, in one place.
//
// Reading (from parsed JSON arguments or from stored JSON text) checks types
// strictly and skips unknown keys; it never trims or de-duplicates. Writing
// gives compact JSON text with every key in declaration order, so one value
// always gives the same bytes. `normalized` validates and canonicalises a
// filter before it is compiled or stored.
//
// Thread-safety: plain values and pure functions; any thread, any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kavro::search {

enum class PeopleMode { All, Any };
enum class Composition { Any, Single, Group, Unclassified };
enum class DescriptionReach { Fewer, Usual, More };

// The lower-case value names used in JSON.
std::string_view name(PeopleMode m);
std::string_view name(Composition c);
std::string_view name(DescriptionReach r);

// A choice read from a JSON value: a string equal to one of the value names,
// letter case included. Failure: the reader's error naming the string read and
// the accepted values.
Result<PeopleMode> people_mode_from_json(const nlohmann::json& j);
Result<Composition> composition_from_json(const nlohmann::json& j);
Result<DescriptionReach> description_reach_from_json(const nlohmann::json& j);

// One library folder, or one sub-folder of it, that a photo may lie in.
struct FolderScope {
  int64_t folder_id = 0;
  std::optional<std::string> path;  // relative to the folder's root; absent: the whole folder

  static Result<FolderScope> from_arg(const nlohmann::json& j);
  nlohmann::ordered_json to_json() const;
  // Compact JSON text: {"folderId":..,"path":..}.
  std::string to_json_text() const;

  bool operator==(const FolderScope&) const = default;
};

struct FilterSpec {
  static constexpr uint32_t kCurrentVersion = 2;

  uint32_t version = kCurrentVersion;
  std::vector<int64_t> people;
  PeopleMode people_mode = PeopleMode::All;
  std::vector<int64_t> collections;
  std::vector<FolderScope> folders;
  std::optional<std::string> date_from;  // YYYY-MM-DD, inclusive
  std::optional<std::string> date_to;    // YYYY-MM-DD, inclusive
  std::vector<std::string> keywords;
  Composition composition = Composition::Any;
  std::string text;
  std::string description;
  DescriptionReach description_reach = DescriptionReach::Usual;

  // Reads a filter from a parsed JSON value (command arguments, the `filter`
  // member of a scope). Failure: the reader's error text, which names the key
  // or the expected type.
  static Result<FilterSpec> from_arg(const nlohmann::json& j);

  // Reads a filter from JSON text (a stored rule). Besides the rules of
  // from_arg, a key given twice in one object and anything but white space
  // after the value fail; errors carry the line and column.
  static Result<FilterSpec> from_json_text(std::string_view text);

  // Every key, in declaration order.
  nlohmann::ordered_json to_json() const;
  // Compact JSON text with minimal escaping; the same filter always gives the
  // same bytes. Never fails (invalid UTF-8 in a text is written as U+FFFD).
  std::string to_json_text() const;

  bool operator==(const FilterSpec&) const = default;
};

inline constexpr std::string_view kNewerVersionMessage = "This search was saved by a newer version of Kavro";
inline constexpr std::string_view kDescriptionTooLongMessage = "Keep a description under 200 characters";
inline constexpr std::string_view kTooManyValuesMessage = "Choose at most 20 values per filter";
inline constexpr std::string_view kDateOrderMessage = "The start date is after the end date";
inline constexpr size_t kMaxDescriptionChars = 200;
inline constexpr size_t kMaxListEntries = 20;

// "“{date}” is not a date; use YYYY-MM-DD".
std::string not_a_date_message(std::string_view date);

// The canonical form of `filter`: ids de-duplicated, keywords and the
// description folded, texts trimmed, folder paths stripped of separators at
// both ends, sizes and dates checked. Failure: the first sentence that applies
// (version, description length, list sizes, dates, date order).
Result<FilterSpec> normalized(FilterSpec filter);

// Words of `s` (maximal runs of non-white-space code points) joined by one
// U+0020. Shared by keywords and descriptions.
std::string fold_words(std::string_view s);

// True for a valid proleptic-Gregorian calendar date written exactly YYYY-MM-DD.
bool is_calendar_date(std::string_view s);

}  // namespace kavro::search
