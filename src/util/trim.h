// Trimming Unicode white space (the White_Space property) from both ends of
// UTF-8 text, as the interface's input fields need.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>

namespace kavro::util::text {

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is
// never trimmed away.
std::string trim_white_space(std::string_view s);

// A name as the user meant it: control characters (NUL, line breaks, tabs,
// escapes and the rest of their category) count as white space, so each run
// of them inside becomes one space, and white space is trimmed from both
// ends. A name of nothing but such characters is empty.
std::string clean_name(std::string_view s);

}  // namespace kavro::util::text
