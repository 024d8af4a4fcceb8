#include "util/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

namespace kavro::env {

namespace {

void fill_status(const struct stat& st, FileStatus& out) {
  out.directory = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  out.modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

Directory& Directory::operator=(Directory&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code Env::status(const std::filesystem::path& path, FileStatus& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, std::system_category()};
  fill_status(st, out);
  return {};
}

Directory Env::open_directory(const std::filesystem::path& path) {
  return Directory(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::error_code Env::status_at(const Directory& dir, const std::string& name, const std::string& path,
                               FileStatus& out) {
  if (dir.fd() < 0) return status(std::filesystem::path(path), out);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0) return {errno, std::system_category()};
  fill_status(st, out);
  return {};
}

std::error_code Env::open_listing(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return {errno, std::system_category()};
  ::closedir(dir);
  return {};
}

std::error_code Env::read_directory(const std::filesystem::path& path, std::vector<DirEntry>& out) {
  out.clear();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return {errno, std::system_category()};
  std::error_code result;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) result = {errno, std::system_category()};
      break;
    }
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    DirEntry::Type type = DirEntry::Type::Unknown;
    switch (e->d_type) {
      case DT_REG: type = DirEntry::Type::Regular; break;
      case DT_DIR: type = DirEntry::Type::Directory; break;
      case DT_LNK: type = DirEntry::Type::Symlink; break;
      case DT_UNKNOWN: break;
      default: type = DirEntry::Type::Other; break;
    }
    out.push_back({e->d_name, type});
  }
  ::closedir(dir);
  return result;
}

std::string Env::mount_table() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Env::Clock::time_point Env::now() { return Clock::now(); }

void Env::sleep_for(Clock::duration d) { std::this_thread::sleep_for(d); }

bool Env::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point deadline,
                     const std::function<bool()>& ready) {
  return cv.wait_until(lock, deadline, ready);
}

std::shared_ptr<Env> default_env() {
  static const std::shared_ptr<Env> env = std::make_shared<Env>();
  return env;
}

}  // namespace kavro::env
