/*
 * Presents a database file together with the committed part of its write-ahead log as one
 * read-only SQLite database, without changing either file. read_log() verifies the log and maps
 * each page to its newest committed frame. open_view() puts that map and the main file into a
 * Source, lists it in the registry under a made-up name and opens the name through a private
 * SQLite file system. There vfs_open() looks the Source up, and view_read() serves each page from
 * the log if it has one, else from the file. The registry entry is needed only during the open, as
 * the opened file keeps its own share of the Source.
 */
#include "catalog/view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace kavro::catalog {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLogMagic = 0x377f0682;  // the low bit: checksums over big-endian words
constexpr uint32_t kLogVersion = 3007000;
constexpr size_t kLogHeader = 32;
constexpr size_t kFrameHeader = 24;

uint32_t big_endian(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6000 & 5999 is
// not.
bool valid_page_size(uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// SQLite's log checksum: two running sums over pairs of 32-bit words, read in
// the byte order the log's magic names.
void checksum(bool big, const uint8_t* data, size_t n, uint32_t& s1, uint32_t& s2) {
  // The sums come in from the caller and go back changed, so successive calls form one chain.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint32_t a, b;
    if (big) {
      a = big_endian(data + i);
      b = big_endian(data + i + 4);
    } else {
      std::memcpy(&a, data + i, 4);
      std::memcpy(&b, data + i + 4, 4);
    }
    // Each sum feeds the other, modulo 2^32. From 0 and 0, the words 1 and 2 give s1 = 1 and s2 =
    // 3; the words 3 and 4 then give 7 and 14.
    s1 += a + s2;
    s2 += b + s1;
  }
}

// True only when all n bytes were read; reaching the end of the file early is a failure. pread
// leaves the file position alone, so holders of one descriptor do not disturb each other.
bool read_at(int fd, uint8_t* out, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Wraps a descriptor so that it is closed when the last LogFile, Source or local holder lets go.
std::shared_ptr<const int> hold(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

// ---- the file system of the views ----

struct Source {
  std::shared_ptr<const int> main;  // null: no file, reads as empty
  uint64_t main_size = 0;
  std::shared_ptr<const LogFile> log;  // null or without commits: the file alone
  uint64_t size = 0;  // what the view holds, in bytes
};

// SQLite allocates this as raw bytes and runs no constructor or destructor. The shared_ptr
// therefore lives on the heap, made in vfs_open() and deleted in view_close().
struct ViewFile {
  // Must stay the first member: the sqlite3_file pointers SQLite passes are cast to ViewFile.
  sqlite3_file base;
  std::shared_ptr<Source>* source;
};

std::mutex registry_mutex;
// Names of views being opened, guarded by registry_mutex. std::less<> allows a lookup by
// string_view.
std::map<std::string, std::shared_ptr<Source>, std::less<>> registry;
std::atomic<uint64_t> next_view = 0;

Source& source_of(sqlite3_file* f) { return **reinterpret_cast<ViewFile*>(f)->source; }

int view_close(sqlite3_file* f) {
  auto* file = reinterpret_cast<ViewFile*>(f);
  delete file->source;
  file->source = nullptr;
  return SQLITE_OK;
}

// Fills `out` with the view's bytes from `offset`; a read past the end gives
// zeros and says so, as SQLite expects of a short read.
int view_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  Source& s = source_of(f);
  auto* bytes = static_cast<uint8_t*>(out);
  // Zeros come first, so whatever neither the log nor the file supplies already has its value.
  std::memset(bytes, 0, static_cast<size_t>(amount));
  const uint64_t start = static_cast<uint64_t>(offset);
  const uint64_t end = start + static_cast<uint64_t>(amount);
  const bool logged = s.log && s.log->state == LogFile::State::kCommitted;
  uint64_t pos = start;
  while (pos < end && pos < s.size) {
    uint64_t n = std::min(end, s.size) - pos;
    if (logged) {
      const uint64_t page_size = s.log->page_size;
      const uint64_t in_page = pos % page_size;
      // One turn stays within one page, as neighbouring pages may lie in different places. With
      // 4096-byte pages, position 4196 is byte 100 of page 2, and at most 3996 bytes are read.
      n = std::min(n, page_size - in_page);
      auto frame = s.log->frames.find(static_cast<uint32_t>(pos / page_size + 1));
      if (frame != s.log->frames.end()) {
        // The stored offset points at the page's data, past the frame header, so only the place
        // within the page is added.
        if (!read_at(*s.log->fd, bytes + (pos - start), n, frame->second + in_page)) return SQLITE_IOERR_READ;
        pos += n;
        continue;
      }
    }
    if (s.main && pos < s.main_size) {
      // The last commit may make the database larger than the main file; bytes beyond the file
      // that no frame holds stay zero.
      const uint64_t m = std::min(n, s.main_size - pos);
      if (!read_at(*s.main, bytes + (pos - start), m, pos)) return SQLITE_IOERR_READ;
    }
    pos += n;
  }
  // The file's header names the write-ahead-log mode; the view is read as a
  // file of its own, without one.
  for (uint64_t at : {18u, 19u})
    if (at >= start && at < end && bytes[at - start] == 2) bytes[at - start] = 1;
  // In a view of 8192 bytes, a read of 4096 at offset 8192 fills zeros and returns the short-read
  // code.
  return end > s.size ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int view_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int view_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int view_sync(sqlite3_file*, int) { return SQLITE_OK; }
int view_size(sqlite3_file* f, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(source_of(f).size);
  return SQLITE_OK;
}
// Serves as both lock and unlock in the method table. There is nothing to lock, so each succeeds
// at once.
int view_lock(sqlite3_file*, int) { return SQLITE_OK; }
int view_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int view_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int view_sector(sqlite3_file*) { return 4096; }
// Immutable: SQLite takes no lock, keeps no journal and looks for no log.
int view_device(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// Version 1 ends before the shared-memory and mapping methods, so SQLite does not call the null
// entries.
const sqlite3_io_methods kViewMethods = {
    1,           view_close,    view_read, view_write, view_truncate, view_sync,   view_size,
    view_lock,   view_lock,     view_reserved, view_control, view_sector, view_device,
    nullptr,     nullptr,       nullptr,   nullptr,    nullptr,       nullptr,
};

// The view's file system is registered as a non-default one, so this lookup does not lead back to
// it.
sqlite3_vfs* base_vfs() { return sqlite3_vfs_find(nullptr); }

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int, int* out_flags) {
  auto* file = reinterpret_cast<ViewFile*>(f);
  // SQLite calls the close method only when pMethods is set. It stays null until the source is in
  // place, so a failed open is not followed by a close.
  file->base.pMethods = nullptr;
  file->source = nullptr;
  // A null name asks for a temporary file, which a view cannot provide; open_view() has temporary
  // data kept in memory instead.
  if (!name) return SQLITE_CANTOPEN;
  std::shared_ptr<Source> source;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(std::string_view(name));
    if (it == registry.end()) return SQLITE_CANTOPEN;
    source = it->second;
  }
  file->source = new std::shared_ptr<Source>(std::move(source));
  file->base.pMethods = &kViewMethods;
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB;
  return SQLITE_OK;
}
int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }
// Reports each path as absent, so SQLite finds no journal or log beside the made-up name.
int vfs_access(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;
  return SQLITE_OK;
}
// The name passes through unchanged, because vfs_open() must find exactly this text in the
// registry.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  sqlite3_snprintf(n, out, "%s", name);
  return SQLITE_OK;
}
int vfs_randomness(sqlite3_vfs*, int n, char* out) { return base_vfs()->xRandomness(base_vfs(), n, out); }
int vfs_sleep(sqlite3_vfs*, int us) { return base_vfs()->xSleep(base_vfs(), us); }
int vfs_time(sqlite3_vfs*, double* out) { return base_vfs()->xCurrentTime(base_vfs(), out); }
int vfs_last_error(sqlite3_vfs*, int, char*) { return 0; }

constexpr const char* kViewVfs = "kavro-view";

void register_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs = {};
    vfs.iVersion = 1;
    vfs.szOsFile = sizeof(ViewFile);
    vfs.mxPathname = 512;
    vfs.zName = kViewVfs;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_time;
    vfs.xGetLastError = vfs_last_error;
    sqlite3_vfs_register(&vfs, 0);
  });
}

}  // namespace

LogFile read_log(const fs::path& path) {
  LogFile log;
  struct stat st;
  // Looks at the path itself without following a symbolic link, matching O_NOFOLLOW in the open
  // below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return log;
    log.state = LogFile::State::kNotALog;
    log.error = errno;
    return log;
  }
  if (!S_ISREG(st.st_mode)) {
    log.state = LogFile::State::kNotALog;
    return log;
  }
  if (st.st_size == 0) {
    log.state = LogFile::State::kEmpty;
    return log;
  }
  // The path may come to name something else after lstat, so the type is checked again on the
  // descriptor. O_NONBLOCK keeps the open from waiting if it has become a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Holds for every early return until the header has been verified; error is set only when a
  // system call on the path fails.
  log.state = LogFile::State::kNotALog;
  if (fd < 0) {
    log.error = errno;
    return log;
  }
  log.fd = hold(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return log;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t header[kLogHeader];
  if (size < kLogHeader || !read_at(fd, header, kLogHeader, 0)) {
    return log;
  }
  const uint32_t magic = big_endian(header);
  const uint32_t page_size = big_endian(header + 8);
  // The lowest bit is masked out because it only selects the checksum's byte order, so both magic
  // values pass.
  if ((magic & ~1u) != kLogMagic || big_endian(header + 4) != kLogVersion || !valid_page_size(page_size)) {
    return log;
  }
  const bool big = (magic & 1u) != 0;
  uint32_t s1 = 0, s2 = 0;
  // Covers the first 24 bytes; the two sums stored after them must match. s1 and s2 are then
  // carried on as the start of the first frame's checksum.
  checksum(big, header, 24, s1, s2);
  if (s1 != big_endian(header + 24) || s2 != big_endian(header + 28)) {
    return log;
  }
  log.page_size = page_size;
  log.state = LogFile::State::kUncommitted;
  // Frames count while their salts and the checksum chain hold; those after
  // the last commit do not.
  std::unordered_map<uint32_t, uint64_t> pending;
  std::vector<uint8_t> frame(kFrameHeader + page_size);
  // With 4096-byte pages a frame takes 4120 bytes, so frames start at 32, 4152 and so on. An
  // incomplete one at the end is not read.
  for (uint64_t at = kLogHeader; at + frame.size() <= size; at += frame.size()) {
    if (!read_at(fd, frame.data(), frame.size(), at)) break;
    const uint32_t page = big_endian(frame.data());
    const uint32_t commit = big_endian(frame.data() + 4);
    // The frame must repeat the header's two salts. Frames left from an earlier round of the log
    // carry others, and the first such frame ends the scan.
    if (page == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
    // Only the page number and commit field of the frame header are summed, then the page data.
    // The chain continues from the previous frame, so nothing after a broken frame can count.
    checksum(big, frame.data(), 8, s1, s2);
    checksum(big, frame.data() + kFrameHeader, page_size, s1, s2);
    if (s1 != big_endian(frame.data() + 16) || s2 != big_endian(frame.data() + 20)) break;
    pending[page] = at + kFrameHeader;
    // A nonzero field marks a commit and gives the database size in pages. Given frames for page
    // 2, page 3 with a commit, then page 2 without one, the last stays in pending and page 2 is
    // read from the first frame.
    if (commit != 0) {
      for (const auto& [p, offset] : pending) log.frames[p] = offset;
      pending.clear();
      log.pages = commit;
      log.state = LogFile::State::kCommitted;
    }
  }
  // Pages beyond the size of the last commit are not part of the database.
  std::erase_if(log.frames, [&](const auto& f) { return f.first > log.pages; });
  return log;
}

// Returns 0 whenever no page size can be had: no readable regular file, fewer than 100 bytes,
// another format or an impossible size.
uint32_t database_page_size(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  auto held = hold(fd);
  struct stat st;
  uint8_t header[100];
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_at(fd, header, sizeof header, 0)) return 0;
  if (std::memcmp(header, "SQLite format 3\0", 16) != 0) return 0;
  const uint32_t size = (uint32_t(header[16]) << 8) | header[17];
  // 65536 does not fit the two-byte field, so the format stores it as 1. The bytes 0x10 0x00 mean
  // 4096.
  if (size == 1) return 65536;
  return valid_page_size(size) ? size : 0;
}

// The main file is read as queries run, and SQLite is told it is immutable, so it must not change
// while the view is open. When it does not exist, the view holds the log's pages alone, or
// nothing.
Result<Database> open_view(const fs::path& main, std::shared_ptr<const LogFile> log,
                           std::shared_ptr<DamageWatch> damage) {
  register_vfs();
  auto source = std::make_shared<Source>();
  int fd = ::open(main.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    source->main = hold(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    source->main_size = static_cast<uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return fail(std::strerror(errno));
  }
  source->size = source->main_size;
  if (log && log->state == LogFile::State::kCommitted) {
    source->log = log;
    // Widened before multiplying: 2,000,000 pages of 4096 bytes exceed 32 bits. The committed size
    // replaces the file's, whether larger or smaller.
    source->size = uint64_t(log->pages) * log->page_size;
  }
  // The counter gives every view in the process its own name, so opens running at once do not find
  // each other's Source.
  const std::string name = "/kavro-view-" + std::to_string(next_view.fetch_add(1));
  {
    std::lock_guard lock(registry_mutex);
    registry.emplace(name, source);
  }
  auto db = Database::open(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, std::move(damage), kViewVfs);
  {
    std::lock_guard lock(registry_mutex);
    // Removed whether or not the open succeeded, so a failed one leaves no Source and no
    // descriptor behind.
    registry.erase(name);
  }
  if (!db.ok()) return db.take_error();
  (void)db->exec("PRAGMA temp_store=MEMORY");
  return db;
}

}  // namespace kavro::catalog
