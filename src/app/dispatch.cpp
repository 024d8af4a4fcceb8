/*
 * Looks a call up in a table built once from the registered commands and moves it into a runtime
 * task. The task runs the body only if catalog_ready agrees, passes the result through
 * catalog_outcome, then responds. call_command puts a promise behind the responder to wait on that
 * same path.
 */
#include "app/dispatch.h"

#include <exception>
#include <future>
#include <memory>

#include "app/setup.h"

namespace kavro::app {

namespace {

// Lengths of the names, so a call whose length matches none is refused before
// any comparison.
const CommandEntry* find_command(std::string_view name) {
  // Holds pointers into command_table(), so its entries must stay in place while the program runs.
  static const auto by_length = [] {
    std::array<std::vector<const CommandEntry*>, 64> table{};
    for (const auto& e : command_table())
      if (e.name.size() < table.size()) table[e.name.size()].push_back(&e);
    return table;
  }();
  if (name.size() >= by_length.size()) return nullptr;
  for (const CommandEntry* e : by_length[name.size()])
    if (e->name == name) return e;
  return nullptr;
}

}  // namespace

bool dispatch(const shell::AppHandle& app, CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  app.runtime().spawn([app, entry, call = std::move(call)]() mutable {
    Result<Json> result = fail("");
    try {
      // Until the catalog opens, commands answer with its failure.
      if (Status ready = catalog_ready(app, entry->name); !ready.ok()) result = ready.take_error();
      else result = entry->run(app, call.args);
      // Sees refusals from catalog_ready too, but a throwing body skips it.
      catalog_outcome(app, result);
    } catch (const std::exception& e) {
      result = fail(std::string("Kavro hit an internal error: ") + e.what());
    } catch (...) {
      result = fail("Kavro hit an internal error.");
    }
    // Outside the try, so a throwing responder is not called a second time.
    call.respond(std::move(result));
  });
  return true;
}

std::optional<Result<Json>> call_command(const shell::AppHandle& app, const std::string& name,
                                         const nlohmann::json& args, std::chrono::milliseconds timeout) {
  // Shared because std::function needs a copyable capture, and so an answer after the timeout
  // still has a promise to fill.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  CommandCall call{name, args, [promise](Result<Json> r) { promise->set_value(std::move(r)); }};
  if (!dispatch(app, std::move(call))) return std::nullopt;
  // A timeout does not cancel the command; its changes may still happen.
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace kavro::app
