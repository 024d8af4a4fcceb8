/*
 * Builds an ordered list of language tags from locale variables. The message locale is chosen
 * first, because it decides whether LANGUAGE counts; it is then added after that list.
 */
#include "shell/locale.h"

#include <algorithm>
#include <string_view>

namespace kavro::shell {

namespace {

// "ar_EG.UTF-8@latin" -> "ar-EG"; "" for C, POSIX and empty names.
std::string language_tag(std::string_view locale) {
  // Cutting the suffix before the test makes "C.UTF-8" count as "C".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

}  // namespace

std::vector<std::string> preferred_languages(const EnvLookup& env) {
  auto get = [&](const char* name) -> std::string_view {
    const char* v = env(name);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view messages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messages = get(name);
    // An empty variable counts as unset, so the search moves on.
    if (!messages.empty()) break;
  }
  std::vector<std::string> out;
  auto add = [&](std::string_view locale) {
    std::string tag = language_tag(locale);
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  if (!language_tag(messages).empty()) {
    std::string_view list = get("LANGUAGE");
    while (!list.empty()) {
      size_t colon = list.find(':');
      add(list.substr(0, colon));
      // Empty entries are dropped by add(): "ar_EG:ar::en" gives "ar-EG", "ar", "en".
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  add(messages);
  if (out.empty()) out.push_back("en-US");
  return out;
}

}  // namespace kavro::shell
