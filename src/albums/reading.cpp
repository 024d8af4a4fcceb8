/*
 * Turns a record in object or array form into one list of value pointers in key order, so that
 * callers read both forms alike. The pointers lead into the given JSON value, which must outlive
 * them.
 */
#include "albums/reading.h"

#include "util/json_read.h"

namespace kavro::albums::reading {

using nlohmann::json;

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
    // With three keys and two values, the third pointer stays null.
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    if (v.empty()) return fail("invalid length 0, expected struct " + std::string(record));
  } else {
    return util::json_read::invalid_type(v, "struct " + std::string(record));
  }
  // A first key that is present with JSON null has a pointer and passes this check.
  if (!keys.empty() && !out[0]) return util::json_read::missing_field(keys[0]);
  return out;
}

}  // namespace kavro::albums::reading
