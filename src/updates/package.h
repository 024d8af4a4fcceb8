// The update package: a gzip-compressed tar archive holding the new `kavro`
// and, when the build has one, `kavro-describe` (at its top level, "./"
// allowed; other entries are ignored). Installing unpacks both into a new
// folder beside the running program, asks the new `kavro` there whether it
// runs, and only then swaps each program into place by rename, so that a
// failure at any step leaves the installed program as it was. The replaced
// programs wait in that folder until the new program has taken over the
// process; if it cannot, they are put back.
//
// Every touch of the install folder goes through the Env given, so that tests
// can refuse any step of it.
//
// Thread-safety: pure functions of their arguments and the file system.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/failure.h"
#include "util/env.h"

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

// The version query: `kavro --version` prints version_answer() of its
// version on one line and ends, before anything else starts (no window, no
// catalog).
inline constexpr std::string_view kVersionQuery = "--version";
std::string version_answer(std::string_view version);

// Runs `program` with the version query and waits at most `limit`. Success
// means it ended with status 0 after printing exactly version_answer(version);
// anything else fails (kOther) with what the program did instead.
Attempt<Done> confirm_program_version(const std::filesystem::path& program, std::string_view version,
                              std::chrono::milliseconds limit);

// The programs of a package swapped into place, and the folder where the
// programs they replaced wait.
class Installation {
 public:
  const std::filesystem::path& program() const { return program_; }   // the new kavro
  const std::filesystem::path& replaced() const { return staging_; }  // the replaced programs
  // Puts the replaced programs back in place and removes the folder, so the
  // install folder holds what it held before.
  void put_back();

  // One program moved into place, and how to put back what was there.
  struct Swapped {
    std::filesystem::path target;
    std::optional<std::filesystem::path> old;  // where the replaced program now is
    bool exchanged = false;                    // old sits where the new one was staged
  };

 private:
  friend Attempt<Installation> install_package(std::string_view, const std::filesystem::path&,
                                               const std::function<Attempt<Done>(const std::filesystem::path&)>&,
                                               std::shared_ptr<util::env::Env>);
  std::shared_ptr<util::env::Env> env_;  // what put_back moves the programs with
  std::filesystem::path program_;
  std::filesystem::path staging_;
  std::filesystem::path install_dir_;
  std::vector<Swapped> swaps_;
};

// Installs the package's programs into `install_dir`. `runs` is asked about
// the new `kavro` while it is still staged; its failure ends the installation
// before anything is swapped. A refused file operation fails as kPermission,
// any other fault as kOther; on every failure the folder holds the programs
// it held before. The installation keeps `env` for put_back.
Attempt<Installation> install_package(std::string_view package, const std::filesystem::path& install_dir,
                                      const std::function<Attempt<Done>(const std::filesystem::path&)>& runs,
                                      std::shared_ptr<util::env::Env> env = util::env::default_env());

// Removes `folder`, the replaced programs of an installation that has taken
// over, when it is such a folder directly inside `install_dir`; anything else
// is left alone.
void remove_replaced(const std::filesystem::path& folder, const std::filesystem::path& install_dir,
                     util::env::Env& env = *util::env::default_env());

}  // namespace kavro::updates
