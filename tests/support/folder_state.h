// A folder as a test compares it before and after: every entry below it, by
// its path relative to the folder, with its kind, its permission bits and,
// for a file, its size and a hash of its bytes. Two states are equal exactly
// when nothing was made, removed, written or given other permissions.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace kavro::testing {

inline std::map<std::string, std::string> folder_state(const std::filesystem::path& dir,
                                                       const std::set<std::string>& skip = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> state;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).native();
    const std::string top = rel.substr(0, rel.find('/'));
    if (skip.count(top)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string entry = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISDIR(st.st_mode)) {
      entry += "folder";
    } else if (S_ISREG(st.st_mode)) {
      const std::string bytes = read_file(it->path());
      entry += "file " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string_view>{}(bytes));
    } else {
      entry += "other";
    }
    state[rel] = entry;
  }
  return state;
}

}  // namespace kavro::testing
