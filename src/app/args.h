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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_read.h"
#include "util/result.h"

namespace kavro::app {

template <class T>
struct ArgReader;

template <>
struct ArgReader<int64_t> {
  static Result<int64_t> read(const nlohmann::json& v) { return util::json_read::i64(v); }
};

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const nlohmann::json& v) { return util::json_read::string(v); }
};

template <>
struct ArgReader<bool> {
  static Result<bool> read(const nlohmann::json& v) { return util::json_read::boolean(v); }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& v) { return util::json_read::list<T>(v, ArgReader<T>::read); }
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
