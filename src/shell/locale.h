// The languages the page reports as preferred (navigator.languages), taken
// from the process locale the way gettext reads it: LANGUAGE (a colon list,
// ignored under the C locale), then the first of LC_ALL, LC_MESSAGES and LANG.
//
// Thread-safety: a pure function of the given environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavro::shell {

using EnvLookup = std::function<const char*(const char*)>;

// Language tags such as "ar-EG", "ar", "en-US", most preferred first, without
// codesets, modifiers or repeats. The C and POSIX locales name no language: when
// nothing else is left the answer is {"en-US"}, because the page's locale
// services reject "C" as a language tag.
std::vector<std::string> preferred_languages(const EnvLookup& env);

}  // namespace kavro::shell
