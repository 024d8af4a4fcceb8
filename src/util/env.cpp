/*
 * Puts the Env calls into effect with POSIX and std::filesystem, and hands system failures back as
 * error codes. The opening calls return a file object that owns its descriptor, so later reads,
 * writes and syncs reach the same file even if its path is renamed. A long write runs through
 * write_at, start_writeback and finish_writeback for each range, then sync and close. The writable
 * file remembers whether its file system supports ranged write-back, and the calls after that
 * depend on it.
 */
#include "util/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "util/files.h"

namespace kavro::util::env {

namespace {

// Shared by the stat, fstat and fstatat callers, so a file gives the same fields whichever way it
// was reached.
void fill_status(const struct stat& st, FileStatus& out) {
  out.directory = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  // A negative size would become a huge number in the unsigned cast, so it counts as 0.
  out.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  // Widened to 64 bits before multiplying. 2 s and 5 ns give 2000000005; a time half a second
  // before 1970 is stored as -1 s and 500000000 ns and gives -500000000.
  out.modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads errno, so call it directly after the failed call, before anything else can change it.
std::error_code last_error() { return {errno, std::system_category()}; }

class PosixReadableFile : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }
  std::error_code status(FileStatus& out) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    fill_status(st, out);
    return {};
  }
  std::error_code read(char* buf, size_t n, size_t& got) override {
    // Zeroed first, so a failed read leaves no stale count. Since 0 also means the end of the
    // file, callers must look at the error first.
    got = 0;
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) return last_error();
    got = static_cast<size_t>(r);
    return {};
  }

 private:
  int fd_;
};

class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  // An error from this close is lost; a caller that needs it must call close() itself beforehand.
  ~PosixWritableFile() override { close(); }
  std::error_code status(FileStatus& out) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    fill_status(st, out);
    return {};
  }
  std::error_code write_at(uint64_t offset, const char* data, size_t n) override {
    while (n > 0) {
      ssize_t r = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // No progress and no error would make this loop run for ever, so it ends as EIO.
      if (r == 0) return {EIO, std::system_category()};
      // All three move together: if 4 of 10 bytes at offset 100 were taken, the next round writes
      // the other 6 at offset 104.
      data += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
    }
    return {};
  }
  std::error_code truncate(uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_error();
    return {};
  }
  std::error_code sync() override {
    if (::fsync(fd_) != 0) return last_error();
    return {};
  }
  std::error_code set_mode(unsigned mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
  }
  std::error_code start_writeback(uint64_t offset, uint64_t length) override {
    return range_call(offset, length, SYNC_FILE_RANGE_WRITE);
  }
  std::error_code finish_writeback(uint64_t offset, uint64_t length) override {
    // The three flags wait for write-back already under way, start it for pages still dirty, and
    // wait for that as well. A failure returns before the cache is dropped.
    if (auto ec = range_call(offset, length, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                 SYNC_FILE_RANGE_WAIT_AFTER))
      return ec;
    // Pages written since are still dirty and stay; only clean ones go.
    if (writeback_) (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    return {};
  }
  std::error_code close() override {
    if (fd_ < 0) return {};
    // Cleared before closing, so a second call or the destructor cannot close a number the system
    // has since given to another file.
    int fd = std::exchange(fd_, -1);
    // Linux has released the descriptor even when close reports EINTR, so it counts as closed and
    // is not retried.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  // sync_file_range, or nothing once the file system has said it cannot.
  std::error_code range_call(uint64_t offset, uint64_t length, unsigned flags) {
    if (!writeback_ || fd_ < 0) return {};
    while (::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) != 0) {
      if (errno == EINTR) continue;
      // These codes mean that ranged write-back is unsupported here, not that data was lost. The
      // flag stays off for this object and later calls return at once; other errors, such as EIO,
      // reach the caller.
      if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) {
        writeback_ = false;
        return {};
      }
      return last_error();
    }
    return {};
  }

  int fd_;
  bool writeback_ = true;
};

}  // namespace

std::error_code WritableFile::status(FileStatus&) { return std::make_error_code(std::errc::not_supported); }
std::error_code WritableFile::set_mode(unsigned) { return std::make_error_code(std::errc::not_supported); }
// Write-back affects only when data reaches the disk, so doing nothing is a valid success here,
// unlike the two calls above.
std::error_code WritableFile::start_writeback(uint64_t, uint64_t) { return {}; }
std::error_code WritableFile::finish_writeback(uint64_t, uint64_t) { return {}; }

Directory& Directory::operator=(Directory&& o) noexcept {
  // Without this check, a self-move would close the descriptor it is meant to keep.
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

std::error_code Env::canonical(const std::filesystem::path& path, std::filesystem::path& out) {
  std::error_code ec;
  // The library returns an empty path on failure, so `out` is overwritten either way.
  out = std::filesystem::canonical(path, ec);
  return ec;
}

std::error_code Env::entry_type(const std::filesystem::path& path, DirEntry::Type& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  out = S_ISLNK(st.st_mode)   ? DirEntry::Type::Symlink
        : S_ISDIR(st.st_mode) ? DirEntry::Type::Directory
        : S_ISREG(st.st_mode) ? DirEntry::Type::Regular
                              : DirEntry::Type::Other;
  return {};
}

Directory Env::open_directory(const std::filesystem::path& path) {
  // O_PATH needs no read permission on the folder itself and is enough for fstatat. A failed open
  // passes -1 on and its error is dropped; status_at then tries the full path and reports what
  // that finds.
  return Directory(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::error_code Env::status_at(const Directory& dir, const std::string& name, const std::string& path,
                               FileStatus& out) {
  // Goes through the virtual status(), so a subclass that overrides only that call is asked here
  // too.
  if (dir.fd() < 0) return status(std::filesystem::path(path), out);
  struct stat st {};
  // Flag 0 follows symbolic links, which matches the fallback above.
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
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) result = {errno, std::system_category()};
      break;
    }
    // Skips exactly "." and ".."; names such as ".git" or "..x" pass.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    DirEntry::Type type = DirEntry::Type::Unknown;
    switch (e->d_type) {
      case DT_REG: type = DirEntry::Type::Regular; break;
      case DT_DIR: type = DirEntry::Type::Directory; break;
      case DT_LNK: type = DirEntry::Type::Symlink; break;
      case DT_UNKNOWN: break;
      // Pipes, sockets and devices end up here, while DT_UNKNOWN keeps Unknown so the caller knows
      // to look itself.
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
  // Files under /proc report size 0, so the text is read to its end instead of by size.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<ReadableFile> Env::open_readable(const std::filesystem::path& path, std::error_code& error) {
  int fd = util::files::open_regular_file(path, error);
  // open_regular_file has already set `error`.
  if (fd < 0) return nullptr;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  error.clear();
  return std::make_unique<PosixReadableFile>(fd);
}

std::unique_ptr<WritableFile> Env::create_new_file(const std::filesystem::path& path, std::error_code& error) {
  // O_EXCL makes the check and the creation one step, so two callers cannot both create the file;
  // a symbolic link at `path` also counts as existing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = last_error();
    return nullptr;
  }
  error.clear();
  return std::make_unique<PosixWritableFile>(fd);
}

std::error_code Env::rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both paths must be on the same file system, otherwise this fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::unique_ptr<WritableFile> Env::open_for_writing(const std::filesystem::path& path, bool truncate,
                                                    std::error_code& error, unsigned mode) {
  int fd;
  // `mode` matters only when the file is created; an existing file keeps its permission bits.
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = last_error();
    return nullptr;
  }
  error.clear();
  return std::make_unique<PosixWritableFile>(fd);
}

std::error_code Env::exchange_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return last_error();
  return {};
}

std::error_code Env::remove_file(const std::filesystem::path& path) {
  // unlink refuses a folder; remove_tree handles those.
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code Env::remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

std::error_code Env::create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

std::error_code Env::make_unique_directory(const std::filesystem::path& prefix, std::filesystem::path& out) {
  std::string templ = prefix.native() + "XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable copy; `out` changes only on
  // success.
  if (::mkdtemp(templ.data()) == nullptr) return last_error();
  out = std::move(templ);
  return {};
}

std::error_code Env::sync_file(const std::filesystem::path& path) {
  int fd;
  // A read-only descriptor is enough, because fsync flushes the file's data whoever wrote it.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  std::error_code result;
  // The error is taken before the close below, which could change errno.
  if (::fsync(fd) != 0) result = last_error();
  ::close(fd);
  return result;
}

std::error_code Env::sync_directory(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  std::error_code result;
  if (::fsync(fd) != 0) result = last_error();
  ::close(fd);
  return result;
}

std::error_code Env::read_symlink(const std::filesystem::path& path, std::filesystem::path& out) {
  std::error_code ec;
  out = std::filesystem::read_symlink(path, ec);
  return ec;
}

std::error_code Env::free_space(const std::filesystem::path& path, uint64_t& out) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return last_error();
  // f_bavail leaves out blocks reserved for root. 1000 blocks of 4096 bytes give 4096000.
  out = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  return {};
}

Env::Clock::time_point Env::now() { return Clock::now(); }

void Env::sleep_for(Clock::duration d) { std::this_thread::sleep_for(d); }

bool Env::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point deadline,
                     const std::function<bool()>& ready) {
  // Tests `ready` before waiting and after each wake-up, with the lock held, so a spurious wake-up
  // does not end the wait and a past deadline still gets one test.
  return cv.wait_until(lock, deadline, ready);
}

std::shared_ptr<Env> default_env() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race.
  static const std::shared_ptr<Env> env = std::make_shared<Env>();
  return env;
}

}  // namespace kavro::util::env
