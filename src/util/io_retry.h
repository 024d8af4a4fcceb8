// Retrying file operations that fail for a passing reason: a network share
// that dropped a connection, an interrupted call. Such an operation gets at
// most three attempts, 100 ms and then 200 ms apart; any other failure is
// final at once.
//
// Thread-safety: pure, apart from the sleeps of the Env it is given.
#pragma once

#include <chrono>
#include <system_error>

#include "util/env.h"

namespace kavro::util::io {

// Connection reset or aborted, not connected, broken pipe, would block, timed
// out, interrupted.
bool is_transient_io_error(const std::error_code& ec);

// Runs `op` (a callable returning std::error_code, empty on success) until it
// succeeds or fails for a lasting reason, at most three times; the third
// result stands whatever it is. The pauses go through `env`.
template <class Op>
std::error_code retry_transient_io(Op&& op, util::env::Env& env) {
  using namespace std::chrono_literals;
  std::error_code ec = op();
  for (auto pause : {100ms, 200ms}) {
    if (!ec || !is_transient_io_error(ec)) return ec;
    env.sleep_for(pause);
    ec = op();
  }
  return ec;
}

template <class Op>
std::error_code retry_transient_io(Op&& op) {
  return retry_transient_io(std::forward<Op>(op), *util::env::default_env());
}

}  // namespace kavro::util::io
