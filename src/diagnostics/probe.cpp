/*
 * Tests how each library folder answers right now. A probe first asks for the folder's
 * availability, then walks a bounded part of it for one photo, and finally reads the start of that
 * photo, timing the first and last steps. Each folder's probe is started separately and awaited
 * against a deadline, so a slow folder need not hold up the others' answers. Failures end up as
 * text in the result or as a missing answer, and the error texts come from describe_io_error.
 */
#include "diagnostics/probe.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <cerrno>
#include <thread>
#include <utility>

#include "library/availability.h"
#include "scan/discovery.h"
#include "util/text.h"

namespace kavro::diagnostics {

namespace fs = std::filesystem;

namespace {

// On Linux both categories carry errno numbers, so a value from either can be looked up in kKinds.
bool is_os_error(const std::error_code& e) {
  return e.category() == std::system_category() || e.category() == std::generic_category();
}

// The size must match the list: a shorter list would still compile but leave rows with code 0 and
// a null name.
constexpr std::array<std::pair<int, const char*>, 37> kKinds = {{
    {ENOENT, "NotFound"},
    {EACCES, "PermissionDenied"},
    {EPERM, "PermissionDenied"},
    {ECONNREFUSED, "ConnectionRefused"},
    {ECONNRESET, "ConnectionReset"},
    {EHOSTUNREACH, "HostUnreachable"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ENOTCONN, "NotConnected"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {EPIPE, "BrokenPipe"},
    {EEXIST, "AlreadyExists"},
    {EAGAIN, "WouldBlock"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {EROFS, "ReadOnlyFilesystem"},
    {ELOOP, "FilesystemLoop"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EINVAL, "InvalidInput"},
    {ETIMEDOUT, "TimedOut"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EDQUOT, "FilesystemQuotaExceeded"},
    {EFBIG, "FileTooLarge"},
    {EBUSY, "ResourceBusy"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EDEADLK, "Deadlock"},
    {EXDEV, "CrossesDevices"},
    {EMLINK, "TooManyLinks"},
    {ENAMETOOLONG, "InvalidFilename"},
    {E2BIG, "ArgumentListTooLong"},
    {EINTR, "Interrupted"},
    {ENOSYS, "Unsupported"},
    {ENOMEM, "OutOfMemory"},
}};

// What the walk found: how many entries it looked at, the first photo, and
// the text of the first entry that failed.
struct WalkResult {
  uint64_t entries = 0;
  std::optional<fs::path> photo;
  std::optional<std::string> first_failure;
};

// Searches until a photo is found or the entry limit is reached. A failure does not end the walk;
// the first one is noted and the search goes on.
class Walker {
 public:
  Walker(util::env::Env& env, WalkResult& out) : env_(env), out_(out) {}

  // Depth first, each directory's entries in listing order, links not
  // followed; true once the walk should end.
  bool visit(const fs::path& dir, int depth) {
    std::vector<util::env::DirEntry> entries;
    // The error is held back until the entries that did arrive have been looked at, so a listing
    // that breaks off halfway can still yield a photo.
    std::error_code ec = env_.read_directory(dir, entries);
    for (const auto& e : entries) {
      // Checked before counting, so the total never passes the limit.
      if (out_.entries >= kWalkEntryLimit) return true;
      ++out_.entries;
      fs::path p = dir / e.name;
      util::env::DirEntry::Type type = e.type;
      if (type == util::env::DirEntry::Type::Unknown) {
        std::error_code sec;
        // Asks about the entry itself, not a link's target, so links stay unfollowed here too.
        auto st = fs::symlink_status(p, sec);
        if (sec) {
          failed(sec);
          continue;
        }
        type = fs::is_regular_file(st) ? util::env::DirEntry::Type::Regular
               : fs::is_directory(st)  ? util::env::DirEntry::Type::Directory
               : fs::is_symlink(st)    ? util::env::DirEntry::Type::Symlink
                                       : util::env::DirEntry::Type::Other;
      }
      if (type == util::env::DirEntry::Type::Regular && scan::is_supported_photo(p)) {
        out_.photo = p;
        return true;
      }
      // Entries lie one level below `dir`; those at the deepest level are
      // looked at but not opened.
      if (type == util::env::DirEntry::Type::Directory && depth + 1 < kWalkDepth) {
        // A true from below goes straight up and ends the whole walk. The starting folder has
        // depth 0, so a kWalkDepth of 2 would list it and its direct subfolders, but nothing
        // deeper.
        if (visit(p, depth + 1)) return true;
      }
    }
    if (ec) {
      // The listing's failure is an entry of the walk of its own.
      if (out_.entries >= kWalkEntryLimit) return true;
      ++out_.entries;
      failed(ec);
    }
    return false;
  }

 private:
  void failed(const std::error_code& ec) {
    if (!out_.first_failure) out_.first_failure = describe_io_error(ec);
  }

  util::env::Env& env_;
  WalkResult& out_;
};

uint64_t elapsed_ms(util::env::Env::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative duration becomes 0 rather than a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

std::string io_error_kind(const std::error_code& error) {
  // Numbers mean something only within their category: std::io_errc::stream has the value 1, which
  // would otherwise be read as EPERM.
  if (!is_os_error(error)) return "Other";
  for (const auto& [code, name] : kKinds)
    if (code == error.value()) return name;
  return "Uncategorized";
}

std::string describe_io_error(const std::error_code& error) {
  if (is_os_error(error)) {
    std::string own = fmt::format("{} (os error {})", error.message(), error.value());
    return fmt::format("{} ({}, OS error {})", own, io_error_kind(error), error.value());
  }
  return fmt::format("{} ({})", error.message(), io_error_kind(error));
}

SourceProbe probe_source(const fs::path& folder, util::env::Env& env, Host& host) {
  SourceProbe out;
  auto start = env.now();
  auto word = library::probe_folder(folder, env);
  out.elapsed_ms = elapsed_ms(env.now() - start);
  out.word = std::string(library::availability_word(word));
  // A folder that is not available is neither walked nor read, so the probe makes no further calls
  // into it.
  if (word != library::Availability::Available) {
    out.read_test = "skipped";
    return out;
  }

  WalkResult walk;
  walk.entries = 1;  // the folder itself
  Walker(env, walk).visit(folder, 0);
  out.entries = walk.entries;

  // A listing failure is reported only when no photo turned up; otherwise the read test speaks for
  // the folder.
  if (!walk.photo) {
    out.read_test = walk.first_failure
                        ? fmt::format("no photo found in the first {} entries; listing failed: {}",
                                      walk.entries, *walk.first_failure)
                        : fmt::format("no photo found in the first {} entries", walk.entries);
    return out;
  }

  // The path is shown relative to the folder, and file names need not be valid UTF-8, so it is
  // converted before it goes into the text.
  std::string name = util::text::lossy_utf8(walk.photo->lexically_relative(folder).native());
  auto read_start = env.now();
  size_t got = 0;
  std::error_code ec = host.read_once(*walk.photo, kReadTestBytes, got);
  uint64_t ms = elapsed_ms(env.now() - read_start);
  // Whole kilobytes, rounded down: 1500 bytes show as 1 KB, and a file of 900 bytes as 0 KB.
  out.read_test = ec ? fmt::format("could not read {} after {} ms: {}", name, ms, describe_io_error(ec))
                     : fmt::format("read {} KB of {} in {} ms", got / 1024, name, ms);
  return out;
}

std::vector<PendingProbe> probe_sources(const std::vector<fs::path>& folders, std::shared_ptr<util::env::Env> env,
                                        std::shared_ptr<Host> host) {
  std::vector<PendingProbe> probes;
  for (const auto& folder : folders) {
    // The slot is added before the start can fail, so probes[i] always belongs to folders[i]. The
    // reference is used only within this round, since the next emplace_back may move the elements.
    PendingProbe& probe = probes.emplace_back();
    try {
      // The task captures its own copies of the folder and both pointers, so it does not depend on
      // this function's variables once it has returned.
      probe = util::bounded::start<std::optional<SourceProbe>>(env, [folder, env, host]() -> std::optional<SourceProbe> {
        try {
          return probe_source(folder, *env, *host);
        } catch (const std::exception&) {
          return std::nullopt;  // a fault in the test leaves the folder without an answer
        }
      });
    } catch (const std::system_error&) {
      // no thread: a folder without an answer
    }
  }
  return probes;
}

// The deadline is a point in time, not a duration, so awaiting several probes with the same one
// does not add up their waits.
std::optional<SourceProbe> await_probe(const PendingProbe& probe, util::env::Env::Clock::time_point deadline) {
  if (!probe) return std::nullopt;
  auto answer = probe->await_until(deadline);
  // No answer from the wait and an answer that is itself empty, after a fault in the test, both
  // come out as nothing.
  return answer ? *answer : std::nullopt;
}

}  // namespace kavro::diagnostics
