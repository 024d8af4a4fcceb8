// What the desktop offers for drawing the window's page.
#pragma once

#include <filesystem>

namespace kavro::shell {

// Whether the machine has a GPU the page could draw with: a DRM render node
// (renderD128, ...) in `dri`, normally /dev/dri. Without one, GL is Mesa's
// software rasteriser.
bool gpu_render_node_present(const std::filesystem::path& dri);

}  // namespace kavro::shell
