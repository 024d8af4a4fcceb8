// The update package: a gzip-compressed tar archive holding the new `kavro`
// and, when the build has one, `kavro-describe` (at its top level, "./"
// allowed; other entries are ignored). Installing unpacks both into a new
// folder beside the running program and swaps each into place by rename, so
// that a failure at any step leaves the installed program as it was.
//
// Thread-safety: pure functions of their arguments and the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "updates/failure.h"

namespace kavro::updates {

inline constexpr std::string_view kProgramName = "kavro";
inline constexpr std::string_view kHelperName = "kavro-describe";

struct PackageFile {
  std::string name;  // kProgramName or kHelperName
  std::string bytes;
};

// The programs in a package, `kavro` first. Anything that is not a gzip tar
// archive holding `kavro` as a regular file fails (kOther).
Attempt<std::vector<PackageFile>> read_package(std::string_view package);

// Installs the package's programs into `install_dir` and gives the path of the
// new `kavro`. A refused file operation fails as kPermission, any other fault
// as kOther; either way the folder holds the programs it held before.
Attempt<std::filesystem::path> install_package(std::string_view package, const std::filesystem::path& install_dir);

}  // namespace kavro::updates
