// The shell's application context: everything fixed at build time that the
// window needs, read once from the bytes embedded in the program.
#pragma once

#include <span>
#include <string>

#include "shell/assets.h"
#include "shell/config.h"

namespace kavro::shell::gtk {

struct Context {
  AppConfig config;
  AssetMap assets;
  std::string csp;                  // the policy text sent with every page
  std::span<const uint8_t> icon;    // 32 x 32 RGBA window icon
};

// Reads the embedded configuration, interface and icon; fails with the reason.
Result<Context> build_context();

// Reads the embedded configuration alone.
Result<AppConfig> embedded_config();

}  // namespace kavro::shell::gtk
