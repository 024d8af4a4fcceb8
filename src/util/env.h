// Env: every touch of the operating system that the availability probes, the
// file readers, the export's archive writing, the model download, the update
// install, the cover store and the catalog backups need, behind one small
// interface, so that tests can make a folder unreadable (even for root), a
// volume hang, a disk fill up, a rename or a sync fail, or the clock jump
// without sleeping. The default implementation talks to the real system; a
// test overrides only the calls it cares about.
//
// Thread-safety: the default Env is stateless and may be used from any
// thread. Implementations must allow concurrent calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavro::util::env {

// What the probes and the scan read of a file's status.
struct FileStatus {
  bool directory = false;
  bool regular = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  // Nanoseconds since 1970 (negative before); absent when the system gives none.
  std::optional<int64_t> modified_ns;
};

// One entry of a directory listing, typed as the listing reports it (Unknown
// when the file system does not say; the caller then looks itself).
struct DirEntry {
  enum class Type { Unknown, Regular, Directory, Symlink, Other };
  std::string name;
  Type type = Type::Unknown;
};

// A directory held open, so that the status of many files in it is read
// without looking up the directory's own path again for each one. Invalid
// (fd < 0) when the directory could not be opened; status_at then falls back
// to the whole path. Closed on destruction.
class Directory {
 public:
  Directory() = default;
  explicit Directory(int fd) : fd_(fd) {}
  Directory(Directory&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Directory& operator=(Directory&& o) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A file opened for reading from its start. Not shared between threads.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The status of the open file itself (no second look-up of its path).
  virtual std::error_code status(FileStatus& out) = 0;
  // Reads up to `n` bytes into `buf`; `got` 0 means the end of the file. An
  // interrupted read comes back as EINTR for the caller to repeat.
  virtual std::error_code read(char* buf, size_t n, size_t& got) = 0;
};

// A file opened for writing at given offsets. Not shared between threads.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // The status of the open file itself (no look-up of its path). A file that
  // cannot tell reports ENOTSUP.
  virtual std::error_code status(FileStatus& out);
  // Writes all `n` bytes at `offset` (a short write is repeated; what is left
  // unwritten comes back as an error).
  virtual std::error_code write_at(uint64_t offset, const char* data, size_t n) = 0;
  virtual std::error_code truncate(uint64_t length) = 0;
  // Writes the file's data through to the disk.
  virtual std::error_code sync() = 0;
  // Sets the file's permission bits to exactly `mode`, whatever the
  // process's file-creation mask. A file that cannot reports ENOTSUP.
  virtual std::error_code set_mode(unsigned mode);
  // Write-behind for a long stream of writes, so that the disk writes while
  // the stream is made instead of all at the final sync(), and so that a
  // stream larger than memory does not push other files out of the cache.
  // start_writeback hands [offset, offset + length) to the disk without
  // waiting; finish_writeback waits until that range is written and lets the
  // system drop it from its cache. Neither makes anything durable (only sync()
  // does). An error of finish_writeback is a write error of the range, which
  // a later sync() of this file would no longer report. A file that cannot do
  // either does nothing and reports no error.
  virtual std::error_code start_writeback(uint64_t offset, uint64_t length);
  virtual std::error_code finish_writeback(uint64_t offset, uint64_t length);
  // Closes the file; the error of the close itself (a network file system may
  // report a lost write only here). Later calls do nothing.
  virtual std::error_code close() = 0;
};

class Env {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Env() = default;

  // The status of `path`, symbolic links followed. An empty error code means
  // `out` was filled; otherwise it is the operating system's error.
  virtual std::error_code status(const std::filesystem::path& path, FileStatus& out);

  // The absolute path with every symbolic link resolved. Empty on success.
  virtual std::error_code canonical(const std::filesystem::path& path, std::filesystem::path& out);

  // The type of the entry at `path` itself, a symbolic link not followed
  // (Symlink then). Empty on success; otherwise the operating system's error.
  virtual std::error_code entry_type(const std::filesystem::path& path, DirEntry::Type& out);

  // The directory at `path` held open for status_at (invalid on failure).
  virtual Directory open_directory(const std::filesystem::path& path);

  // As status(path), for the entry `name` of `dir`, where `path` is `dir`'s
  // path joined with `name`.
  virtual std::error_code status_at(const Directory& dir, const std::string& name, const std::string& path,
                                    FileStatus& out);

  // Opens a listing of the directory and closes it again without reading an
  // entry, so the cost does not grow with the folder. Empty on success.
  virtual std::error_code open_listing(const std::filesystem::path& path);

  // Every entry of the directory but "." and "..", in the order the file
  // system lists them. Empty on success; on failure `out` holds what was read.
  virtual std::error_code read_directory(const std::filesystem::path& path, std::vector<DirEntry>& out);

  // The text of the process's mount table (/proc/self/mountinfo); empty when
  // it cannot be read.
  virtual std::string mount_table();

  // Opens `path` read-only, for reading from start to end (the system is told
  // so, and reads further ahead); only a regular file is opened, without
  // waiting on anything else (util::files::open_regular_file). Null with `error` set
  // on failure.
  virtual std::unique_ptr<ReadableFile> open_readable(const std::filesystem::path& path, std::error_code& error);

  // Creates `path` for writing, only if nothing of that name exists (EEXIST
  // otherwise), with permission bits 0666 before the process's file-creation
  // mask. Null with `error` set on failure.
  virtual std::unique_ptr<WritableFile> create_new_file(const std::filesystem::path& path, std::error_code& error);

  // Opens `path` for writing, creating it with permission bits `mode` before
  // the process's file-creation mask when nothing of that name exists, and
  // cutting it to nothing first when `truncate` (otherwise its bytes stay and
  // the caller writes after them). Null with `error` set on failure.
  virtual std::unique_ptr<WritableFile> open_for_writing(const std::filesystem::path& path, bool truncate,
                                                         std::error_code& error, unsigned mode = 0666);

  // Renames `from` to `to`, replacing a file at `to`.
  virtual std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

  // Swaps the entries `a` and `b` in one step, so that neither name is ever
  // missing. A file system that cannot reports EINVAL, ENOSYS or ENOTSUP.
  virtual std::error_code exchange_files(const std::filesystem::path& a, const std::filesystem::path& b);

  // Removes the file at `path`.
  virtual std::error_code remove_file(const std::filesystem::path& path);

  // Removes `path` and, when it is a folder, everything in it (symbolic links
  // are removed, never followed). A path that is not there is no error.
  virtual std::error_code remove_tree(const std::filesystem::path& path);

  // Creates the folder `path` and every missing folder above it. A folder
  // already there is no error.
  virtual std::error_code create_directories(const std::filesystem::path& path);

  // Creates a new folder named `prefix` followed by six characters chosen so
  // that no entry of that name existed, with permission bits 0700; `out` is
  // its path. Empty on success.
  virtual std::error_code make_unique_directory(const std::filesystem::path& prefix, std::filesystem::path& out);

  // Writes the data of the file at `path`, written by someone else, through
  // to the disk.
  virtual std::error_code sync_file(const std::filesystem::path& path);

  // Writes the folder's entries through to the disk, so that files created,
  // renamed or removed in it stay so after a crash.
  virtual std::error_code sync_directory(const std::filesystem::path& path);

  // Where the symbolic link at `path` points, as the link says it.
  virtual std::error_code read_symlink(const std::filesystem::path& path, std::filesystem::path& out);

  // Bytes available to this user on the file system that holds `path`
  // (available blocks times the fragment size).
  virtual std::error_code free_space(const std::filesystem::path& path, uint64_t& out);

  // The monotonic clock.
  virtual Clock::time_point now();
  virtual void sleep_for(Clock::duration d);

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` holds or this
  // Env's clock reaches `deadline`. Returns the last value of `ready()`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Clock::time_point deadline, const std::function<bool()>& ready);
};

// The process-wide real Env. Never null; lives until the process ends.
std::shared_ptr<Env> default_env();

}  // namespace kavro::util::env
