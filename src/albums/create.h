// Creating albums, events and collections, and editing an album's name,
// kind, event days, place and cover, and deleting it. Every command holds the
// catalog lock for its whole run and writes in one transaction that ends with
// the revision increment; the answer is the album's record as it stands
// after the change (null for a deletion).
//
// Thread-safety: commands take the catalog lock themselves; the text rules are
// pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sql.h"
#include "search/description.h"
#include "search/filter.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::albums {

struct Album;

inline constexpr std::string_view kChooseKind = "Choose an album or an event";
inline constexpr std::string_view kEventOrder = "The event starts after it ends";
inline constexpr std::string_view kPlaceTooLong = "Use a place of 120 characters or fewer";
inline constexpr std::string_view kCoverNotMember = "Choose a photo in this album as its cover";
inline constexpr size_t kMaxPlaceChars = 120;

// The `collection` argument of create_collection_command.
struct NewCollection {
  std::string name;
  std::optional<std::string> kind;
  std::vector<int64_t> photo_ids;
  std::optional<search::FilterSpec> rule;
  std::optional<std::string> event_start;
  std::optional<std::string> event_end;
  std::optional<std::string> location;

  // An object (unknown keys skipped) or an array of the values in this order;
  // `name` is required.
  static Result<NewCollection> from_arg(const nlohmann::json& j);
};

// The `details` argument of update_album_details.
struct CollectionDetails {
  std::string kind;
  std::optional<std::string> event_start;
  std::optional<std::string> event_end;
  std::optional<std::string> location;

  static Result<CollectionDetails> from_arg(const nlohmann::json& j);
};

// "album" or "event" exactly. Failure: "Choose an album or an event".
Result<std::string> album_kind(const std::string& kind);

// Each day trimmed (blank counts as none) and checked as YYYY-MM-DD; the first
// may not come after the last. Failure: "“{}” is not a date; use YYYY-MM-DD"
// (first day before last) or "The event starts after it ends".
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> event_dates(
    const std::optional<std::string>& first, const std::optional<std::string>& last);

// White space collapsed to single spaces and trimmed; blank counts as none.
// Failure: "Use a place of 120 characters or fewer".
Result<std::optional<std::string>> clean_location(const std::optional<std::string>& text);

// Creates the album in its own transaction on the locked connection; its rule
// is checked through `descriptions` (see checked_rule).
Result<Album> create_collection(catalog::Database& db, const NewCollection& collection,
                                search::DescriptionMatches* descriptions);

}  // namespace kavro::albums
