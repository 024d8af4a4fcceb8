// The people list: keyset pages of present people sorted by photo count or by
// name, and the records of a given list of ids.
//
// Thread-safety: each command holds the catalog lock for its whole run, so a
// page's total, items and revision come from one state of the catalog.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "people/records.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::people {

enum class PeopleSort { Photos, Name };

// The argument "photos" or "name"; anything else is refused.
struct PeopleSortArg {
  PeopleSort value = PeopleSort::Photos;
  static Result<PeopleSortArg> from_arg(const nlohmann::json& j);
};

// The keyset values after the cursor for `sort`: (count, id) for photos,
// (unnamed flag, name, id) for name. Failure: "Invalid page cursor".
struct PeopleKey {
  int64_t count_or_unnamed = 0;
  std::string name;
  int64_t id = 0;
};
Result<PeopleKey> parse_people_cursor(PeopleSort sort, const std::optional<std::string>& cursor);
std::string people_cursor(PeopleSort sort, const Person& last);

// 60 without a limit, else the limit held to 1..100.
size_t page_size(std::optional<int64_t> limit);

}  // namespace kavro::people
