// The application configuration: identity, the one window, the page's content
// security policy, what the page may ask of the shell beyond the program's own
// commands, and the self-updater's settings. The text is compiled into the
// program (config/kavro.json, embedded by the build) and turned into an
// AppConfig once at start-up; nothing is read from a file at run time.
//
// The desktop shell registers the parsed configuration as shared state before
// the setup hook runs, so commands reach it as app.state<AppConfig>() (the
// self-update reads the version and the updater settings there).
//
// Thread-safety: an AppConfig is an immutable value after parsing.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kavro::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // the entry page, relative to the application origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool drag_drop = true;
};

// One policy directive: its name and its sources. A source written
// "scheme:NAME" stands for a custom URI scheme; the shell writes it in the
// form(s) its web view addresses that scheme by (see SchemeForms).
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// How a custom scheme appears in a policy text.
enum class SchemeForms {
  // Only "NAME:" — WebKitGTK loads custom schemes as NAME://host/path and has
  // no web-address form for them.
  kSchemeOnly,
  // "NAME:" and "http://NAME.localhost" — the pair for web views that address
  // custom schemes as plain local web addresses.
  kSchemeAndLocalhost,
};

struct UpdaterConfig {
  std::string pubkey;  // base64 text of a minisign public-key file
  bool require_signed_version = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  // window label -> the permissions its page holds
  std::vector<std::pair<std::string, std::set<std::string>>> permissions;
  UpdaterConfig updater;
  std::string window_icon;  // path, in the source tree, of the raw RGBA window icon

  const WindowConfig* window(std::string_view label) const;
  bool permits(std::string_view label, std::string_view permission) const;
};

// Parses the configuration text; a missing or ill-typed setting fails with a
// sentence naming it.
Result<AppConfig> parse_app_config(std::string_view json_text);

// The policy as sent in the Content-Security-Policy header: each directive as
// its name and sources joined by spaces, directives joined by "; ".
std::string csp_text(const std::vector<CspDirective>& directives, SchemeForms forms);

}  // namespace kavro::shell
