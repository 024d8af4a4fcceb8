// A fresh folder for one benchmark run: made with mkdtemp under the system's
// temporary folder ($TMPDIR, else /tmp), so runs side by side never share or
// delete each other's catalogs, and removed when the run ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kavro::bench {

class RunDir {
 public:
  explicit RunDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("Could not make a folder for the run: " + pattern);
    path_ = pattern;
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  ~RunDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavro::bench
