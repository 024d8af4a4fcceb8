/*
 * Checks the language list against a table of small environments, covering precedence, repeats,
 * suffixes and locales that name no language.
 */
#include "shell/locale.h"

#include <gtest/gtest.h>

#include <map>

namespace kavro::shell {
namespace {

TEST(PreferredLanguages, FollowTheLocaleAsGettextReadsIt) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> languages;
  };
  // In the row with "ar_EG:ar::en", LANG repeats the first entry, so the answer has three tags,
  // not four. In the last row both variables are set but empty, which must act like the row with
  // none.
  const Case cases[] = {
      {{{"LANG", "ar_EG.UTF-8"}}, {"ar-EG"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ar_SA.UTF-8"}}, {"ar-SA"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ar_SA.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "ar:en_GB"}}, {"ar", "en-GB", "fr-FR"}},
      {{{"LANG", "ar_EG.UTF-8"}, {"LANGUAGE", "ar_EG:ar::en"}}, {"ar-EG", "ar", "en"}},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      // Under the C locale gettext ignores LANGUAGE, and "C" names no language.
      {{{"LANG", "C"}, {"LANGUAGE", "ar"}}, {"en-US"}},
      {{{"LC_ALL", "C.UTF-8"}}, {"en-US"}},
      {{{"LANG", "POSIX"}}, {"en-US"}},
      {{}, {"en-US"}},
      {{{"LANG", ""}, {"LC_ALL", ""}}, {"en-US"}},
  };
  for (const auto& c : cases) {
    auto got = preferred_languages([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    // Spells out the environment, so a failing row can be told from the others.
    std::string where;
    for (const auto& [k, v] : c.env) where += k + "=" + v + " ";
    EXPECT_EQ(got, c.languages) << where;
  }
}

}  // namespace
}  // namespace kavro::shell
