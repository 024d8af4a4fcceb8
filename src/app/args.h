// Typed readers for command arguments. A command's JSON arguments are read in
// the order of its parameters before its body runs; the first one that is
// missing, null where null is not allowed, or of the wrong type rejects the
// call with the shell's own text, and the body never sees it.
//
// Integers are JSON numbers read as 64-bit signed integers (no fractions, no
// values outside the range); texts are JSON strings; an optional argument may
// be null or absent. Record types provide `static Result<T> from_arg(const
// nlohmann::json&)`.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kavro::app {

template <class T>
struct ArgReader;

template <>
struct ArgReader<int64_t> {
  static constexpr std::string_view kind = "i64";
  static Result<int64_t> read(const nlohmann::json& v) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail("invalid value: integer `" + v.dump() + "`, expected i64");
      return v.get<int64_t>();
    }
    return fail("invalid type: " + describe(v) + ", expected i64");
  }
  static std::string describe(const nlohmann::json& v);
};

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail("invalid type: " + ArgReader<int64_t>::describe(v) + ", expected a string");
  }
};

template <>
struct ArgReader<bool> {
  static Result<bool> read(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail("invalid type: " + ArgReader<int64_t>::describe(v) + ", expected a boolean");
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return fail("invalid type: " + ArgReader<int64_t>::describe(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = ArgReader<T>::read(item);
      if (!r.ok()) return r.take_error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

template <class T>
struct ArgReader<std::optional<T>> {
  static Result<std::optional<T>> read(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ArgReader<T>::read(v);
    if (!r.ok()) return r.take_error();
    return std::optional<T>(std::move(r).value());
  }
};

// Record types (FilterSpec, ExportScope, ...) read themselves.
template <class T>
  requires requires(const nlohmann::json& j) { { T::from_arg(j) } -> std::same_as<Result<T>>; }
struct ArgReader<T> {
  static Result<T> read(const nlohmann::json& v) { return T::from_arg(v); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads argument `key` of `args` for command `command`. Failure: the shell's
// text naming the key and the command.
template <class T>
Result<T> read_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) v = &*it;
  }
  auto invalid = [&](const std::string& why) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + why);
  };
  if (!v) {
    if constexpr (IsOptional<T>::value) return T{};
    return invalid("command " + std::string(command) + " missing required key " + std::string(key));
  }
  auto r = ArgReader<T>::read(*v);
  if (!r.ok()) return invalid(r.error());
  return std::move(r).value();
}

}  // namespace kavro::app
