/*
 * Sorts error codes into passing and lasting by errno number, after refusing other categories,
 * where the same number would mean something else.
 */
#include "util/io_retry.h"

#include <cerrno>

namespace kavro::util::io {

bool is_transient_io_error(const std::error_code& ec) {
  if (!ec) return false;
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  switch (ec.value()) {
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace kavro::util::io
