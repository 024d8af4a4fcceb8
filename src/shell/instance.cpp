/*
 * Decides whether this process owns a data folder, and under which session-bus name and object
 * path its program is found. The open descriptor is the lock: take() gets it without waiting, a
 * move passes it on, and closing it lets go. The naming functions keep no state but may ask the
 * file system.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/siphash.h"

namespace kavro::shell {

namespace fs = std::filesystem;

InstanceLock InstanceLock::take(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return InstanceLock(-1, Outcome::kUnavailable, ec.message());
  // Close-on-exec: the page's processes and the helpers never hold the lock,
  // and a restart into an updated program lets go of it for the new one.
  int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return InstanceLock(-1, Outcome::kUnavailable, std::strerror(errno));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock(fd, Outcome::kOwned, "");
  // close() may overwrite errno, so the flock error is saved first. EWOULDBLOCK alone means
  // another holder; other errors give no lock and a reason.
  int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return InstanceLock(-1, Outcome::kHeld, "");
  return InstanceLock(-1, Outcome::kUnavailable, std::strerror(error));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(other.fd_), outcome_(other.outcome_), reason_(std::move(other.reason_)) {
  // Marks the source as empty, so that its destructor does not close the descriptor now owned
  // here.
  other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    outcome_ = other.outcome_;
    reason_ = std::move(other.reason_);
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path standard_data_dir(const std::function<const char*(const char*)>& getenv) {
  const char* home = getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / ".local" / "share" / "com.kavro.virazirazovi";
}

std::string bus_name_for(const fs::path& data_dir, const fs::path& standard_dir, std::string_view identifier) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(data_dir, ec);
  // When links cannot be resolved, the comparison falls back to the path's text with "." and ".."
  // folded away.
  if (ec) folder = data_dir.lexically_normal();
  if (!standard_dir.empty()) {
    fs::path standard = fs::weakly_canonical(standard_dir, ec);
    if (ec) standard = standard_dir.lexically_normal();
    if (standard == folder) return std::string(identifier);
  }
  // A bus name's elements are letters, digits and underscores, none starting
  // with a digit: "Data" leads the folder's hash.
  return fmt::format("{}.Data{:016x}", identifier, util::text_hash(folder.native()));
}

std::string application_object_path(std::string_view identifier) {
  std::string path = "/";
  // Object paths allow no hyphen, so "org.example.my-app" becomes "/org/example/my_app".
  for (char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

bool session_bus_present(const std::function<const char*(const char*)>& getenv) {
  if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // A relative folder would depend on the working directory, so it counts as no bus.
  if (!runtime || *runtime != '/') return false;
  struct stat st {};
  std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace kavro::shell
