// The command dispatcher: the door through which the interface reaches the
// core. A call names one of the registered commands and carries one JSON
// object of arguments; a known name runs as a task on the shell's runtime and
// answers once, with the body's JSON value or its error sentence unchanged.
// While the catalog has not opened, a call answers with the catalog's failure
// instead (see app/setup.h).
//
// Thread-safety: dispatch() may be called from any thread and never waits for
// the command; bodies run on runtime workers, any number at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "core/operations.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::app {

using Json = core::Json;

// Answers a call exactly once: a value resolves it, an error rejects it with
// that text.
using Responder = std::function<void(Result<Json>)>;

struct CommandCall {
  std::string name;
  nlohmann::json args;  // one JSON object
  Responder respond;
};

// One registered command: its name and the wrapper that reads its arguments
// and runs its body.
struct CommandEntry {
  std::string_view name;
  std::function<Result<Json>(const shell::AppHandle&, const nlohmann::json&)> run;
};

// ---- details of command() ----

template <class... A, class F, size_t... I>
Result<Json> read_and_run(const shell::AppHandle& app, const nlohmann::json& args, std::string_view name,
                          const std::array<std::string_view, sizeof...(A)>& keys, const F& body,
                          std::index_sequence<I...>) {
  (void)name;
  (void)keys;
  (void)args;
  std::tuple<std::optional<A>...> values;
  std::optional<Error> error;
  // Read in parameter order; stop at the first bad argument.
  (
      [&] {
        if (error) return;
        auto r = read_arg<A>(args, name, keys[I]);
        if (!r.ok()) error = r.take_error();
        else std::get<I>(values).emplace(std::move(r).value());
      }(),
      ...);
  if (error) return std::move(*error);
  return body(app, std::move(*std::get<I>(values))...);
}

// Builds an entry whose body takes the application handle and the typed
// arguments named by `keys`, read in that order.
template <class... A, class F>
CommandEntry command(std::string_view name, std::array<std::string_view, sizeof...(A)> keys, F body) {
  return CommandEntry{
      name, [name, keys, body](const shell::AppHandle& app, const nlohmann::json& args) -> Result<Json> {
        return read_and_run<A...>(app, args, name, keys, body, std::index_sequence_for<A...>{});
      }};
}

// The registered commands, in the order of registration.
std::span<const CommandEntry> command_table();

// Handles the call when its name is registered (exact bytes, case-sensitive):
// the call moves into a runtime task and true is returned at once. An unknown
// name returns false and nothing runs.
bool dispatch(const shell::AppHandle& app, CommandCall call);

// Dispatches and waits for the answer; nullopt when the name is not handled or
// no answer came in time. For tests, benchmarks and the automation hook.
std::optional<Result<Json>> call_command(const shell::AppHandle& app, const std::string& name,
                                         const nlohmann::json& args,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace kavro::app
