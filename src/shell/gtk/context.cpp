/*
 * Builds the shell's Context from data linked into the program: configuration, interface assets
 * and window icon. The first part that fails its check ends the build with an error.
 */
#include "shell/gtk/context.h"

#include <string_view>

extern "C" {
// Each pair marks a block's first byte and the address just past its last; the difference is the
// length.
extern const unsigned char kavro_config_json[];
extern const unsigned char kavro_config_json_end[];
extern const unsigned char kavro_ui_assets[];
extern const unsigned char kavro_ui_assets_end[];
extern const unsigned char kavro_window_icon[];
extern const unsigned char kavro_window_icon_end[];
}

namespace kavro::shell::gtk {

namespace {
std::span<const uint8_t> bytes(const unsigned char* begin, const unsigned char* end) {
  return {begin, static_cast<size_t>(end - begin)};
}
}  // namespace

Result<AppConfig> embedded_config() {
  auto text = bytes(kavro_config_json, kavro_config_json_end);
  return parse_app_config(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

Result<Context> build_context() {
  KAVRO_ASSIGN_OR_RETURN(AppConfig config, embedded_config());
  KAVRO_ASSIGN_OR_RETURN(AssetMap assets, AssetMap::read(bytes(kavro_ui_assets, kavro_ui_assets_end)));
  auto icon = bytes(kavro_window_icon, kavro_window_icon_end);
  // 32 * 32 * 4 = 4096 bytes, four for each pixel.
  if (icon.size() != 32 * 32 * 4) return fail("The window icon is not 32 by 32 RGBA pixels.");
  if (!config.window("main")) return fail("The configuration has no window \"main\".");
  // Must be written before config is moved from below. The icon stays a view of the linked data.
  std::string csp = csp_text(config.csp, SchemeForms::kSchemeOnly);
  return Context{std::move(config), std::move(assets), std::move(csp), icon};
}

}  // namespace kavro::shell::gtk
