// Semantic versions (major.minor.patch, an optional pre-release after "-" and
// build metadata after "+"), compared by the precedence rules of semantic
// versioning: build metadata does not count, a pre-release sorts before its
// release, and pre-release identifiers compare numerically when both are
// numbers, as text otherwise, a number before a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::updates {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
};

// Nothing when the text is not a semantic version (no leading "v", no
// leading zeros in numbers, no empty identifiers).
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a sorts before, with or after b.
int compare(const SemVer& a, const SemVer& b);

}  // namespace kavro::updates
