// Named pipes where a file should be, for tests of readers that must refuse
// them at once. A reader that blocks on one anyway fails its test instead of
// hanging it: when the call has not returned after a long wait, the pipe gets
// a writer that closes again at once, which ends any open or read waiting on
// it. A reader that refuses the pipe returns long before that wait matters.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

namespace kavro::testing {

inline void make_pipe(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Runs `call` and returns its result; adds a failure when it waited on the
// pipe at `pipe`.
template <class F>
auto without_waiting_on(const std::filesystem::path& pipe, F&& call) -> decltype(call()) {
  using namespace std::chrono_literals;
  auto pending = std::async(std::launch::async, std::forward<F>(call));
  if (pending.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on the named pipe " << pipe;
    while (pending.wait_for(10ms) != std::future_status::ready) {
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return pending.get();
}

}  // namespace kavro::testing
