/*
 * Runs tasks on two asio pools, waits a bounded time for the clipboard's answer and derives the
 * data folder from the environment. The pools are defined here behind a pointer, which keeps asio
 * out of the header. copy_text() turns the shell's callback into a blocking call through a promise
 * that both sides share.
 */
#include "shell/shell.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <future>

namespace kavro::shell {

struct TaskRuntime::Pools {
  Pools(size_t w, size_t b) : workers(w), blocking(b) {}
  asio::thread_pool workers;
  asio::thread_pool blocking;
};

TaskRuntime::TaskRuntime(size_t workers, size_t blocking)
    : pools_(std::make_unique<Pools>(workers, blocking)) {}

TaskRuntime::~TaskRuntime() { join(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(pools_->workers, std::move(task)); }
void TaskRuntime::spawn_blocking(std::function<void()> task) {
  asio::post(pools_->blocking, std::move(task));
}

void TaskRuntime::join() {
  // Workers go first: a blocking job that a worker task posts while it finishes is then still
  // waited for.
  pools_->workers.join();
  pools_->blocking.join();
}

std::optional<bool> AppHandle::copy_text(std::string text, std::chrono::milliseconds limit) const {
  if (!core_->copy_text) return std::nullopt;
  // The answer may come after this call gave up waiting; it then finds the
  // promise still alive and nobody listening.
  auto answer = std::make_shared<std::promise<bool>>();
  auto got = answer->get_future();
  auto once = std::make_shared<std::once_flag>();
  // A second set_value() would throw, so the flag lets only the first answer through.
  core_->copy_text(std::move(text), [answer, once](bool ok) { std::call_once(*once, [&] { answer->set_value(ok); }); });
  if (got.wait_for(limit) != std::future_status::ready) return false;
  return got.get();
}

Result<std::filesystem::path> default_app_data_dir() {
  std::filesystem::path base;
  // An empty or relative XDG_DATA_HOME is passed over and HOME decides.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail("Could not find the home folder for the application data.");
  }
  return base / std::string(kAppIdentifier);
}

}  // namespace kavro::shell
