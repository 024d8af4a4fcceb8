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

}  // namespace kavro::util::text
