#include "albums/reading.h"

#include <limits>

namespace kavro::albums::reading {

using nlohmann::json;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }

Result<int64_t> i64(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail("invalid value: " + describe(v) + ", expected i64");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

Result<std::string> string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid_type(v, "a string");
}

Result<std::optional<std::string>> optional_string(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  KAVRO_ASSIGN_OR_RETURN(auto s, string(v));
  return std::optional<std::string>(std::move(s));
}

Result<std::vector<int64_t>> i64_list(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    KAVRO_ASSIGN_OR_RETURN(auto id, i64(item));
    out.push_back(id);
  }
  return out;
}

Result<std::vector<const json*>> record_fields(const json& v, std::string_view record,
                                               const std::vector<std::string_view>& keys) {
  std::vector<const json*> out(keys.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (auto it = v.find(keys[i]); it != v.end()) out[i] = &*it;
  } else if (v.is_array()) {
    if (v.size() > keys.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record) +
                  " with " + std::to_string(keys.size()) + " elements");
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    if (v.empty()) return fail("invalid length 0, expected struct " + std::string(record));
  } else {
    return invalid_type(v, "struct " + std::string(record));
  }
  if (!keys.empty() && !out[0]) return missing_field(keys[0]);
  return out;
}

}  // namespace kavro::albums::reading
