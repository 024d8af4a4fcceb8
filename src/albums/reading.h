// Strict readers for the album records that arrive as command arguments
// (a new collection, event details, an assignment scope). They follow the
// filter reader's wording: "invalid type: string \"a\", expected i64",
// "missing field `name`".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kavro::albums::reading {

// How a refused value is named: "string \"a\"", "integer `5`", "null", "map".
std::string describe(const nlohmann::json& v);
Error invalid_type(const nlohmann::json& v, std::string_view expected);
Error missing_field(std::string_view key);

Result<int64_t> i64(const nlohmann::json& v);
Result<std::string> string(const nlohmann::json& v);
// null reads as none.
Result<std::optional<std::string>> optional_string(const nlohmann::json& v);
Result<std::vector<int64_t>> i64_list(const nlohmann::json& v);

// A record given as an object, or as an array of its values in key order
// (missing trailing values count as absent). Returns, per key, the value or
// null for none; a required key (the first) that is missing fails with
// missing_field. Keys the record does not define are skipped.
Result<std::vector<const nlohmann::json*>> record_fields(const nlohmann::json& v, std::string_view record,
                                                        const std::vector<std::string_view>& keys);

}  // namespace kavro::albums::reading
