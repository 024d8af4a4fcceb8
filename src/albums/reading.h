// The shape of the album records that arrive as command arguments (a new
// collection, event details): an object, or an array of its values. Their
// values are read with util/json_read.h, in the same wording.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kavro::albums::reading {

// A record given as an object, or as an array of its values in key order
// (missing trailing values count as absent). Returns, per key, the value or
// null for none; a required key (the first) that is missing fails with
// missing_field. Keys the record does not define are skipped.
Result<std::vector<const nlohmann::json*>> record_fields(const nlohmann::json& v, std::string_view record,
                                                        const std::vector<std::string_view>& keys);

}  // namespace kavro::albums::reading
