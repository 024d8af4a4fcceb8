/*
 * Installs an update package, a gzip-compressed tar, over the installed programs and can undo it.
 * install_package() unpacks in memory, writes the programs to a staging folder inside the
 * installation folder, has the caller's check run the new program there, and only then swaps each
 * file in. Each swap is recorded in the Installation, so put_back() can reverse them; until then
 * the staging folder holds the replaced programs, and remove_replaced() deletes such a folder.
 * confirm_program_version() starts a program and compares its answer with the expected version.
 */
#include "updates/package.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "util/process.h"
#include "util/text.h"
#include "util/trim.h"

namespace kavro::updates {

namespace fs = std::filesystem;

namespace {

// The folders an installation stages its programs in, beside the installed ones.
constexpr std::string_view kStagingPrefix = ".kavro-update-";

// The last line of `text` that is not blank, trimmed.
std::string last_line(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line = util::text::trim_white_space(text.substr(at, end - at));
    if (!line.empty()) out = std::move(line);
    at = end + 1;
  }
  return out;
}

// What a program printed, as it may stand in a sentence: valid text on one
// line, not too long.
std::string shown(std::string_view said) {
  // The cut at 200 bytes may split a character, so it comes before the conversion, which then
  // deals with the broken end.
  std::string out = util::text::lossy_utf8(said.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

UpdaterFailure not_a_package(std::string why) {
  return updater_failure(FailureKind::kOther, "the package is not an update package: " + why);
}

Attempt<std::string> gunzip(std::string_view in) {
  // The two gzip magic bytes are checked first so that a wrong kind of file gets its own message
  // instead of one about damage.
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b)
    return not_a_package("it is not gzip-compressed");
  z_stream z{};
  // Adding 16 makes zlib expect a gzip header and trailer, so the checksum in the trailer is
  // verified too. From here on every way out has to call inflateEnd().
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return updater_failure(FailureKind::kOther, "could not start gzip");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : "corrupt data";
      inflateEnd(&z);
      return not_a_package("its gzip data is damaged (" + why + ")");
    }
    out.append(buf, sizeof buf - z.avail_out);
    // All input is used and the buffer still has room, yet the stream has not ended: the data was
    // cut off. Another inflate() call could make no progress and would be reported as damage.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return not_a_package("its gzip data ends early");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Reads a tar number: leading spaces, octal digits, then nothing but spaces or zero bytes.
// "0000644" gives 420. A field without digits, or with other characters, gives nothing.
std::optional<uint64_t> octal(std::string_view field) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Stops before v * 8 could overflow 64 bits.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

// A tar field that is completely filled has no zero byte; find() then returns npos, and min()
// takes the whole field.
std::string_view cstr(std::string_view field) { return field.substr(0, std::min(field.find('\0'), field.size())); }

// Archives may name the same entry "./kavro" or "kavro"; both become "kavro".
std::string top_level_name(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// The value of "path" in a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
  // A record is "<length> <key>=<value>" and a newline, where the length counts the whole record,
  // its own digits included. For "14 path=kavro" and its newline, space is 2, and the 14 - 2 - 2 =
  // 10 characters from offset 3 are "path=kavro". With several path records the last one counts.
  std::optional<std::string> path;
  while (!records.empty()) {
    size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    size_t len = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    // A length that leaves no room for content or runs past the header ends the reading, with the
    // path found so far. It also keeps the subtraction below from wrapping.
    if (len <= space + 1 || len > records.size()) return path;
    std::string_view rec = records.substr(space + 1, len - space - 2);  // without the final newline
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    records.remove_prefix(len);
  }
  return path;
}

// Error texts of the file system with the action that failed.
UpdaterFailure io_failure(int err, const std::string& what) {
  // Refused access and a read-only file system count as a permission problem, which is reported to
  // the user differently from other failures.
  FailureKind kind = (err == EACCES || err == EPERM || err == EROFS) ? FailureKind::kPermission : FailureKind::kOther;
  return updater_failure(kind, "could not " + what + ": " + std::strerror(err));
}

std::string q(const fs::path& p) { return util::text::lossy_utf8(p.native()); }

Attempt<Done> write_program(util::env::Env& env, const fs::path& path, const std::string& bytes) {
  // Each step stores its result in ec and the first failure ends the chain, so the message tells
  // of that one. The file is synced before it is closed, so its bytes are on disk before it is
  // moved into place.
  std::error_code ec;
  auto file = env.create_new_file(path, ec);
  if (!file) return io_failure(ec.value(), "write " + q(path));
  // The mode is set outright: the process's umask must not strip the
  // execute bits of the new program.
  if ((ec = file->write_at(0, bytes.data(), bytes.size())) || (ec = file->set_mode(0755)) || (ec = file->sync())) {
    (void)file->close();
    return io_failure(ec.value(), "write " + q(path));
  }
  if ((ec = file->close())) return io_failure(ec.value(), "write " + q(path));
  return Done{};
}

using Swapped = Installation::Swapped;

// Reverses one swap by the way it was made. A file that had no predecessor is removed, an exchange
// is repeated, and an old program that was renamed aside is renamed back over the new one. Errors
// are ignored, as there is no further fallback.
void undo(util::env::Env& env, const Swapped& s) {
  if (!s.old) {
    (void)env.remove_file(s.target);
  } else if (s.exchanged) {
    (void)env.exchange_files(*s.old, s.target);
  } else {
    (void)env.rename_file(*s.old, s.target);
  }
}

// Puts one staged file in place and returns what undo() needs to reverse it. old_place is used
// only when the file system cannot exchange two files.
Attempt<Swapped> swap_in(util::env::Env& env, const fs::path& staged, const fs::path& target, const fs::path& old_place) {
  util::env::DirEntry::Type type;
  if (auto ec = env.entry_type(target, type)) {
    // Only a missing target is expected here: a package may bring a program that was not installed
    // before. A plain rename is enough then, and undoing it means removing the file.
    if (ec.value() != ENOENT) return io_failure(ec.value(), "read " + q(target));
    if ((ec = env.rename_file(staged, target))) return io_failure(ec.value(), "move the new program to " + q(target));
    return Swapped{target, std::nullopt, false};
  }
  if (type != util::env::DirEntry::Type::Regular)
    return updater_failure(FailureKind::kOther, "could not replace " + q(target) + ": it is not a file");
  // An atomic exchange leaves no moment without a program in place; file
  // systems without it get a rename aside and a rename in.
  auto ec = env.exchange_files(staged, target);
  // After the exchange the staged path holds the old program, so it is recorded as the place of
  // the old one.
  if (!ec) return Swapped{target, staged, true};
  // These codes say that the exchange is not supported here, which the two renames below can make
  // up for. Any other error is a real failure and is reported.
  if (ec.value() != EINVAL && ec.value() != ENOSYS && ec.value() != ENOTSUP)
    return io_failure(ec.value(), "replace " + q(target));
  if ((ec = env.rename_file(target, old_place))) return io_failure(ec.value(), "replace " + q(target));
  // Between the two renames no program is in place, so if the second one fails the old program is
  // moved back before returning.
  if ((ec = env.rename_file(staged, target))) {
    (void)env.rename_file(old_place, target);
    return io_failure(ec.value(), "replace " + q(target));
  }
  return Swapped{target, old_place, false};
}

}  // namespace

// Returns the main program first and then the helper if the package has one; other entries are
// skipped. A damaged archive, a duplicate or a missing main program fails the whole package, so
// the caller never gets part of one.
Attempt<std::vector<PackageFile>> read_package(std::string_view package) {
  auto tar = gunzip(package);
  if (!tar.ok()) return tar.failure();
  std::string_view data = tar.value();
  std::vector<PackageFile> out;
  std::optional<std::string> long_name;
  bool ended = false;
  size_t at = 0;
  while (at + 512 <= data.size()) {
    std::string_view h = data.substr(at, 512);
    // A block of zeros marks the end of a tar archive; what follows it is not read.
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    unsigned sum = 0;
    // The header's checksum is the sum of its 512 bytes, with the checksum field itself, bytes 148
    // to 155, counted as spaces.
    for (size_t i = 0; i < 512; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = octal(h.substr(148, 8));
    // A wrong sum in the very first block most likely means that this is no tar at all, hence the
    // different message.
    if (!stored || *stored != sum) return not_a_package(at == 0 ? "it holds no tar archive" : "a tar header is damaged");
    auto size = octal(h.substr(124, 12));
    if (!size) return not_a_package("a tar header has no valid size");
    char type = h[156];
    size_t body = at + 512;
    // Contents are filled up to whole blocks: 1000 bytes take 1024, so the next header is 1536
    // bytes after this one.
    uint64_t padded = (*size + 511) / 512 * 512;
    if (padded > data.size() - body) return not_a_package("the tar archive ends early");
    std::string_view content = data.substr(body, *size);
    at = body + padded;

    if (type == 'L') {  // GNU long name of the next entry
      long_name = std::string(cstr(content));
      continue;
    }
    if (type == 'x') {
      // The path from a pax header replaces the name in the next entry's own header, just as a GNU
      // long name does.
      if (auto p = pax_path(content)) long_name = *p;
      continue;
    }
    // A global pax header describes no file, and nothing in it is used here.
    if (type == 'g') continue;
    std::string name;
    if (long_name) {
      name = *long_name;
      // The long name belongs to this entry alone; if it stayed set, the following entries would
      // get it too.
      long_name.reset();
    } else {
      name = std::string(cstr(h.substr(0, 100)));
      std::string_view prefix = cstr(h.substr(345, 155));
      // The ustar form splits long paths into a prefix and a name, which are joined with a slash.
      // In headers without that mark these bytes have another meaning.
      if (h.substr(257, 5) == "ustar" && !prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    name = top_level_name(name);
    if (name != kProgramName && name != kHelperName) continue;
    // '0' and a zero byte mark regular files, and '7' is read as one. A link or folder with a
    // program's name is refused, not skipped.
    if (type != '0' && type != '\0' && type != '7') return not_a_package(name + " in it is not a regular file");
    for (const auto& f : out)
      if (f.name == name) return not_a_package("it holds " + name + " twice");
    out.push_back({name, std::string(content)});
  }
  // An archive without the closing zero block is accepted only when it ends exactly after an
  // entry.
  if (!ended && at != data.size()) return not_a_package("the tar archive ends early");
  auto program = std::find_if(out.begin(), out.end(), [](const PackageFile& f) { return f.name == kProgramName; });
  if (program == out.end()) return not_a_package("it holds no kavro program");
  // install_package() works in this order, so the main program is written and swapped first, and
  // put_back() restores it last.
  std::iter_swap(out.begin(), program);
  return out;
}

Attempt<Installation> install_package(std::string_view package, const fs::path& install_dir,
                                      const std::function<Attempt<Done>(const fs::path&)>& runs,
                                      std::shared_ptr<util::env::Env> env) {
  auto files = read_package(package);
  if (!files.ok()) return files.failure();

  // The folder lies inside install_dir so that staged and installed files share a file system,
  // which renames and exchanges need.
  fs::path staging;
  if (auto ec = env->make_unique_directory(install_dir / kStagingPrefix, staging))
    return io_failure(ec.value(), "make a folder in " + q(install_dir));
  auto cleanup = [&] { (void)env->remove_tree(staging); };

  for (const auto& f : files.value()) {
    auto written = write_program(*env, staging / f.name, f.bytes);
    if (!written.ok()) {
      cleanup();
      return written.failure();
    }
  }
  (void)env->sync_directory(staging);
  // A program that cannot run is never put in the place of one that can.
  if (auto ran = runs(staging / kProgramName); !ran.ok()) {
    // Nothing installed has been touched yet, so removing the staging folder is all there is to
    // undo.
    cleanup();
    return ran.failure();
  }

  // From here on the staging folder must not simply be cleaned up, because the swaps move the old
  // programs into it.
  Installation done;
  done.program_ = install_dir / kProgramName;
  done.staging_ = staging;
  done.install_dir_ = install_dir;
  done.env_ = env;
  for (const auto& f : files.value()) {
    auto s = swap_in(*env, staging / f.name, install_dir / f.name, staging / (f.name + ".old"));
    if (!s.ok()) {
      // Reverses the swaps that succeeded before this one. The failed swap is not in the list, so
      // swap_in() has to deal with its own half-done work.
      done.put_back();
      return s.failure();
    }
    done.swaps_.push_back(s.value());
  }
  (void)env->sync_directory(install_dir);
  return done;
}

void Installation::put_back() {
  // Undone newest first. This has to come before the staging folder is removed, as the old
  // programs are in there. Clearing the list keeps a second call from undoing the swaps again.
  for (auto it = swaps_.rbegin(); it != swaps_.rend(); ++it) undo(*env_, *it);
  swaps_.clear();
  (void)env_->sync_directory(install_dir_);
  (void)env_->remove_tree(staging_);
}

// Deletes a folder only if it is absolute, lies directly in install_dir and has the staging
// prefix; otherwise it returns without a word.
void remove_replaced(const fs::path& folder, const fs::path& install_dir, util::env::Env& env) {
  // Paths are normalised before comparing, so a ".." cannot lead from a staging name to some other
  // folder.
  const fs::path normal = folder.lexically_normal();
  if (!normal.is_absolute() || normal.parent_path() != install_dir.lexically_normal()) return;
  if (!normal.filename().native().starts_with(kStagingPrefix)) return;
  (void)env.remove_tree(normal);
}

// The exact answer expected from a program, such as "Kavro 0.14.0".
std::string version_answer(std::string_view version) { return "Kavro " + std::string(version); }

Attempt<Done> confirm_program_version(const fs::path& program, std::string_view version, std::chrono::milliseconds limit) {
  auto failed = [](std::string why) { return updater_failure(FailureKind::kOther, "the new version " + why); };
  // The new program starts as every child does: with the default signal
  // handling and mask, whatever this process changed.
  auto child = util::process::start({{program.native(), std::string(kVersionQuery)},
                                     util::process::Stream::Null,
                                     util::process::Stream::Pipe,
                                     util::process::Stream::Pipe,
                                     {}});
  if (!child.ok()) return failed("could not be started: " + child.error());
  const pid_t pid = child->pid;

  // Both outputs until they close, within the limit; a little of each is enough.
  std::string texts[2];
  // Both pipes are watched together: reading one to its end first could block the child once the
  // other is full.
  pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (int open = 2; open > 0;) {
    // Worked out anew each round, so that interruptions or steady output do not extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        // Stops storing once 4096 bytes are there, so at most 8191 are kept. Reading goes on
        // regardless, or a talkative child would block on a full pipe.
        if (texts[i].size() < 4096) texts[i].append(buf, static_cast<size_t>(got));
        continue;
      }
      ::close(fds[i].fd);
      // poll() ignores negative descriptors, so a closed pipe is no longer watched, and the loop
      // below does not close it twice.
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // Has to come before the wait, which would otherwise last as long as the child keeps running.
  if (timed_out) ::kill(pid, SIGKILL);
  auto waited = util::process::wait(pid);
  const int status = waited.ok() ? *waited : 0;

  if (timed_out)
    return failed(fmt::format("did not answer its version query within {:g} seconds", limit.count() / 1000.0));
  const std::string said = util::text::trim_white_space(texts[0]);
  // The last line of the error output is added to the failure, as programs usually end with the
  // actual reason.
  const std::string complained = shown(last_line(texts[1]));
  const std::string because = complained.empty() ? std::string() : " (" + complained + ")";
  if (WIFSIGNALED(status))
    return failed("ended with signal " + std::to_string(WTERMSIG(status)) + " when asked for its version" + because);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return failed("ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                  " when asked for its version" + because);
  const std::string expected = version_answer(version);
  // Apart from white space at the ends the answer must match exactly, so a program that runs but
  // reports another version fails as well.
  if (said != expected) return failed("answered “" + shown(said) + "” instead of “" + expected + "”");
  return Done{};
}

}  // namespace kavro::updates
