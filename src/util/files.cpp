/*
 * Opens a path without waiting, then keeps the descriptor only if it proves to be a regular file;
 * otherwise closes it and reports why.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kavro::util::files {

namespace {

class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "Not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() {
  // Static, because an error_code keeps a pointer to its category and compares categories by
  // address.
  static const FileKindCategory category;
  // Must not be 0, which would read as success.
  return {1, category};
}

int open_regular_file(const std::filesystem::path& path, std::error_code& error) {
  // Non-blocking, so that opening a pipe returns at once; O_NOCTTY, so that a
  // terminal never becomes ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return -1;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file returned.
  if (::fstat(fd, &st) != 0) {
    error.assign(errno, std::generic_category());
  } else if (S_ISDIR(st.st_mode)) {
    error.assign(EISDIR, std::generic_category());
  } else if (!S_ISREG(st.st_mode)) {
    error = not_a_regular_file();
  } else {
    // Removes only O_NONBLOCK, which was needed just for the open, and keeps the other flags.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
      error.clear();
      return fd;
    }
    error.assign(errno, std::generic_category());
  }
  ::close(fd);
  return -1;
}

}  // namespace kavro::util::files
