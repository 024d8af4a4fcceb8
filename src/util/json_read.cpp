/*
 * Reads single JSON values into typed results, or refuses them in words. Each reader tests the
 * stored type before calling get, because the library's own conversions would quietly turn a
 * boolean or a float into an integer. A wrong type goes to invalid_type and an integer out of
 * range to invalid_value, both naming the value through describe.
 */
#include "util/json_read.h"

#include <limits>

namespace kavro::util::json_read {

using nlohmann::json;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    // Replaced, not thrown on: a string need not be valid UTF-8 to be named.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_value(const json& v, std::string_view expected) {
  return fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }

Result<int64_t> i64(const json& v) {
  // Comes before the is_number_integer test, which also holds for unsigned values: there
  // 9223372036854775808 would wrap to a negative number.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid_value(v, "i64");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

Result<std::string> string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid_type(v, "a string");
}

Result<bool> boolean(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid_type(v, "a boolean");
}

Result<std::optional<std::string>> optional_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  // A refusal by string passes through unchanged, so the wording is "expected a string" although
  // null is accepted too.
  KAVRO_ASSIGN_OR_RETURN(auto s, string(v));
  return std::optional<std::string>(std::move(s));
}

}  // namespace kavro::util::json_read
