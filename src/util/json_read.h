// Strict readers of JSON values that arrive from the interface (command
// arguments and the records inside them), with the wording every reader
// shares: "invalid type: string \"a\", expected i64", "invalid value: integer
// `9223372036854775808`, expected i64", "missing field `name`".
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

namespace kavro::util::json_read {

// How a refused value is named: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const nlohmann::json& v);
// "invalid type: {describe(v)}, expected {expected}".
Error invalid_type(const nlohmann::json& v, std::string_view expected);
// "invalid value: {describe(v)}, expected {expected}".
Error invalid_value(const nlohmann::json& v, std::string_view expected);
Error missing_field(std::string_view key);

// An integer within the signed 64-bit range.
Result<int64_t> i64(const nlohmann::json& v);
Result<std::string> string(const nlohmann::json& v);
Result<bool> boolean(const nlohmann::json& v);
// null reads as none.
Result<std::optional<std::string>> optional_string(const nlohmann::json& v);

// A sequence read item by item; the first refused item is the failure.
template <class T, class F>
Result<std::vector<T>> list(const nlohmann::json& v, F&& read_item) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_item(item);
    if (!r.ok()) return r.take_error();
    out.push_back(std::move(r).value());
  }
  return out;
}

inline Result<std::vector<int64_t>> i64_list(const nlohmann::json& v) { return list<int64_t>(v, i64); }

}  // namespace kavro::util::json_read
