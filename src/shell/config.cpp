/*
 * Turns the configuration's JSON text into a checked AppConfig, and its policy into header text.
 * Small helpers each fetch one key and give a typed value or an error naming it; parse_app_config
 * chains them, so the first failure ends the parse and no half-filled configuration gets out.
 * Identity, windows, policy and updater key are required, while flags, capabilities and the icon
 * path have fallbacks.
 */
#include "shell/config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kavro::shell {

namespace {

using nlohmann::json;

// An absent key and a value of another type give the same error, for example "lacks the text
// window.title". Empty text is accepted.
Result<std::string> text_at(const json& j, const char* key, const char* where) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fail(fmt::format("The configuration lacks the text {}.{}.", where, key));
  return it->get<std::string>();
}

Result<int> size_at(const json& j, const char* key, const char* where) {
  auto it = j.find(key);
  // The range 1 to 100000 is tested in 64 bits, before the cast to int could cut a large number
  // down to a plausible one. A size written 1280.0 is a floating-point number in JSON and is
  // refused.
  if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > 100000)
    return fail(fmt::format("The configuration lacks the size {}.{}.", where, key));
  return static_cast<int>(it->get<int64_t>());
}

// Unlike the two helpers above, this one never fails: a value of the wrong type, such as "no" in
// quotes, silently gives the fallback.
bool flag_at(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Result<std::vector<CspDirective>> directives_at(const json& security) {
  auto it = security.find("csp");
  if (it == security.end() || !it->is_array() || it->empty())
    return fail("The configuration lacks the content security policy.");
  std::vector<CspDirective> out;
  for (const auto& d : *it) {
    if (!d.is_array() || d.size() < 2) return fail("A policy directive needs a name and at least one source.");
    CspDirective directive;
    for (size_t i = 0; i < d.size(); ++i) {
      // The type test must come first, since get_ref throws when the value is not text.
      if (!d[i].is_string() || d[i].get_ref<const std::string&>().empty())
        return fail("A policy directive holds something other than text.");
      if (i == 0) directive.name = d[i].get<std::string>();
      else directive.sources.push_back(d[i].get<std::string>());
    }
    out.push_back(std::move(directive));
  }
  return out;
}

}  // namespace

// The pointer leads into windows, so it holds only while that vector is left unchanged; an unknown
// label gives null.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool AppConfig::permits(std::string_view label, std::string_view permission) const {
  // A label can occur several times, once for each capability naming it, so the search goes on
  // after an entry that lacks the permission.
  for (const auto& [window_label, granted] : permissions)
    if (window_label == label && granted.count(std::string(permission))) return true;
  return false;
}

Result<AppConfig> parse_app_config(std::string_view json_text) {
  // With false as third argument a syntax error gives a discarded value instead of an exception.
  json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return fail("The configuration is not a JSON object.");
  AppConfig c;
  KAVRO_ASSIGN_OR_RETURN(c.product_name, text_at(root, "productName", "config"));
  KAVRO_ASSIGN_OR_RETURN(c.version, text_at(root, "version", "config"));
  KAVRO_ASSIGN_OR_RETURN(c.identifier, text_at(root, "identifier", "config"));
  KAVRO_ASSIGN_OR_RETURN(c.description, text_at(root, "description", "config"));
  KAVRO_ASSIGN_OR_RETURN(c.package_name, text_at(root, "packageName", "config"));

  // value() returns a copy; binding it to a const reference keeps that copy alive until the
  // function ends.
  const json& app = root.value("app", json::object());
  const json& windows = app.value("windows", json::array());
  if (!windows.is_array() || windows.empty()) return fail("The configuration defines no window.");
  for (const auto& w : windows) {
    if (!w.is_object()) return fail("A window of the configuration is not an object.");
    WindowConfig wc;
    KAVRO_ASSIGN_OR_RETURN(wc.label, text_at(w, "label", "window"));
    KAVRO_ASSIGN_OR_RETURN(wc.url, text_at(w, "url", "window"));
    KAVRO_ASSIGN_OR_RETURN(wc.title, text_at(w, "title", "window"));
    KAVRO_ASSIGN_OR_RETURN(wc.width, size_at(w, "width", "window"));
    KAVRO_ASSIGN_OR_RETURN(wc.height, size_at(w, "height", "window"));
    KAVRO_ASSIGN_OR_RETURN(wc.min_width, size_at(w, "minWidth", "window"));
    KAVRO_ASSIGN_OR_RETURN(wc.min_height, size_at(w, "minHeight", "window"));
    if (wc.min_width > wc.width || wc.min_height > wc.height)
      return fail("A window's minimum size exceeds its size.");
    wc.resizable = flag_at(w, "resizable", true);
    wc.drag_drop = flag_at(w, "dragDropEnabled", true);
    // The lookup runs before the push, so it sees earlier windows only and a window cannot clash
    // with itself.
    if (c.window(wc.label)) return fail(fmt::format("Two windows carry the label {}.", wc.label));
    c.windows.push_back(std::move(wc));
  }

  const json& security = app.value("security", json::object());
  KAVRO_ASSIGN_OR_RETURN(c.csp, directives_at(security));
  // Without capabilities the page simply holds no permissions. Each window label gets its own copy
  // of the granted set, and entries that are not text are skipped.
  for (const auto& cap : security.value("capabilities", json::array())) {
    std::set<std::string> granted;
    for (const auto& p : cap.value("permissions", json::array()))
      if (p.is_string()) granted.insert(p.get<std::string>());
    for (const auto& label : cap.value("windows", json::array()))
      if (label.is_string()) c.permissions.emplace_back(label.get<std::string>(), granted);
  }

  const json& updater = root.value("plugins", json::object()).value("updater", json::object());
  KAVRO_ASSIGN_OR_RETURN(c.updater.pubkey, text_at(updater, "pubkey", "plugins.updater"));
  // Leaving the flag out keeps the stricter setting.
  c.updater.require_signed_version = flag_at(updater, "requireSignedVersion", true);
  c.window_icon = root.value("bundle", json::object()).value("windowIcon", std::string());
  return c;
}

std::string csp_text(const std::vector<CspDirective>& directives, SchemeForms forms) {
  std::string out;
  for (const auto& d : directives) {
    // The separator goes in front of each directive but the first, so the text never ends in one.
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& source : d.sources) {
      constexpr std::string_view kScheme = "scheme:";
      if (source.starts_with(kScheme)) {
        std::string scheme = source.substr(kScheme.size());
        out += ' ' + scheme + ':';
        if (forms == SchemeForms::kSchemeAndLocalhost) out += " http://" + scheme + ".localhost";
      } else {
        out += ' ' + source;
      }
    }
  }
  return out;
}

}  // namespace kavro::shell
