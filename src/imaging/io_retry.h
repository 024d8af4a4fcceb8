// The transient-I/O retry rule for opening photo files: at most three
// attempts, 100 ms and then 200 ms apart, only while the failure is of a kind
// that a slow or flapping network volume produces. A missing file or a refused
// permission is final at once.
//
// Thread-safety: stateless; `sleep` is called on the calling thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

namespace kavro::imaging {

inline bool is_transient_io_error(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return false;
  switch (ec.value()) {
    case ECONNRESET: case ECONNABORTED: case ENOTCONN: case EPIPE:
    case EAGAIN: case ETIMEDOUT: case EINTR:
      return true;
    default:
      return false;
  }
}

using RetrySleep = std::function<void(std::chrono::milliseconds)>;

inline void sleep_for_retry(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Runs `op` (() -> std::error_code, empty on success) up to three times; the
// last result stands, whatever it is.
template <class Op>
std::error_code retry_transient_io(Op&& op, const RetrySleep& sleep = sleep_for_retry) {
  using namespace std::chrono_literals;
  std::error_code ec = op();
  for (auto pause : {100ms, 200ms}) {
    if (!ec || !is_transient_io_error(ec)) return ec;
    sleep(pause);
    ec = op();
  }
  return ec;
}

}  // namespace kavro::imaging
