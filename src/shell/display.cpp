/*
 * Looks for a render node by file name alone; a missing or unreadable folder counts as having
 * none.
 */
#include "shell/display.h"

#include <system_error>

namespace kavro::shell {

bool gpu_render_node_present(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace kavro::shell
