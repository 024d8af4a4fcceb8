#include "updates/package.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "util/text.h"

namespace kavro::updates {

namespace fs = std::filesystem;

namespace {

UpdaterFailure not_a_package(std::string why) {
  return updater_failure(FailureKind::kOther, "the package is not an update package: " + why);
}

Attempt<std::string> gunzip(std::string_view in) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b)
    return not_a_package("it is not gzip-compressed");
  z_stream z{};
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
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return not_a_package("its gzip data ends early");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::optional<uint64_t> octal(std::string_view field) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

std::string_view cstr(std::string_view field) { return field.substr(0, std::min(field.find('\0'), field.size())); }

std::string top_level_name(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// The value of "path" in a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    size_t len = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (len <= space + 1 || len > records.size()) return path;
    std::string_view rec = records.substr(space + 1, len - space - 2);  // without the final newline
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    records.remove_prefix(len);
  }
  return path;
}

// Error texts of the file system with the action that failed.
UpdaterFailure io_failure(int err, const std::string& what) {
  FailureKind kind = (err == EACCES || err == EPERM || err == EROFS) ? FailureKind::kPermission : FailureKind::kOther;
  return updater_failure(kind, "could not " + what + ": " + std::strerror(err));
}

std::string q(const fs::path& p) { return text::path_text(p); }

Attempt<Done> write_program(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return io_failure(errno, "write " + q(path));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_failure(err, "write " + q(path));
    }
    done += static_cast<size_t>(n);
  }
  // The mode is set outright: the process's umask must not strip the
  // execute bits of the new program.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return io_failure(err, "write " + q(path));
  }
  if (::close(fd) != 0) return io_failure(errno, "write " + q(path));
  return Done{};
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// One program moved into place, and how to put back what was there.
struct Swapped {
  fs::path target;
  std::optional<fs::path> old;  // where the replaced program now is
  bool exchanged = false;       // old sits where the new one was staged
};

void undo(const Swapped& s) {
  if (!s.old) {
    ::unlink(s.target.c_str());
  } else if (s.exchanged) {
    ::renameat2(AT_FDCWD, s.old->c_str(), AT_FDCWD, s.target.c_str(), RENAME_EXCHANGE);
  } else {
    ::rename(s.old->c_str(), s.target.c_str());
  }
}

Attempt<Swapped> swap_in(const fs::path& staged, const fs::path& target, const fs::path& old_place) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return io_failure(errno, "read " + q(target));
    if (::rename(staged.c_str(), target.c_str()) != 0) return io_failure(errno, "move the new program to " + q(target));
    return Swapped{target, std::nullopt, false};
  }
  if (!S_ISREG(st.st_mode))
    return updater_failure(FailureKind::kOther, "could not replace " + q(target) + ": it is not a file");
  // An atomic exchange leaves no moment without a program in place; file
  // systems without it get a rename aside and a rename in.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return Swapped{target, staged, true};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return io_failure(errno, "replace " + q(target));
  if (::rename(target.c_str(), old_place.c_str()) != 0) return io_failure(errno, "replace " + q(target));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::rename(old_place.c_str(), target.c_str());
    return io_failure(err, "replace " + q(target));
  }
  return Swapped{target, old_place, false};
}

}  // namespace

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
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = octal(h.substr(148, 8));
    if (!stored || *stored != sum) return not_a_package(at == 0 ? "it holds no tar archive" : "a tar header is damaged");
    auto size = octal(h.substr(124, 12));
    if (!size) return not_a_package("a tar header has no valid size");
    char type = h[156];
    size_t body = at + 512;
    uint64_t padded = (*size + 511) / 512 * 512;
    if (padded > data.size() - body) return not_a_package("the tar archive ends early");
    std::string_view content = data.substr(body, *size);
    at = body + padded;

    if (type == 'L') {  // GNU long name of the next entry
      long_name = std::string(cstr(content));
      continue;
    }
    if (type == 'x') {
      if (auto p = pax_path(content)) long_name = *p;
      continue;
    }
    if (type == 'g') continue;
    std::string name;
    if (long_name) {
      name = *long_name;
      long_name.reset();
    } else {
      name = std::string(cstr(h.substr(0, 100)));
      std::string_view prefix = cstr(h.substr(345, 155));
      if (h.substr(257, 5) == "ustar" && !prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    name = top_level_name(name);
    if (name != kProgramName && name != kHelperName) continue;
    if (type != '0' && type != '\0' && type != '7') return not_a_package(name + " in it is not a regular file");
    for (const auto& f : out)
      if (f.name == name) return not_a_package("it holds " + name + " twice");
    out.push_back({name, std::string(content)});
  }
  if (!ended && at != data.size()) return not_a_package("the tar archive ends early");
  auto program = std::find_if(out.begin(), out.end(), [](const PackageFile& f) { return f.name == kProgramName; });
  if (program == out.end()) return not_a_package("it holds no kavro program");
  std::iter_swap(out.begin(), program);
  return out;
}

Attempt<fs::path> install_package(std::string_view package, const fs::path& install_dir) {
  auto files = read_package(package);
  if (!files.ok()) return files.failure();

  std::string templ = (install_dir / ".kavro-update-XXXXXX").native();
  if (::mkdtemp(templ.data()) == nullptr) return io_failure(errno, "make a folder in " + q(install_dir));
  fs::path staging(templ);
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };

  for (const auto& f : files.value()) {
    auto written = write_program(staging / f.name, f.bytes);
    if (!written.ok()) {
      cleanup();
      return written.failure();
    }
  }
  sync_dir(staging);

  std::vector<Swapped> done;
  for (const auto& f : files.value()) {
    auto s = swap_in(staging / f.name, install_dir / f.name, staging / (f.name + ".old"));
    if (!s.ok()) {
      for (auto it = done.rbegin(); it != done.rend(); ++it) undo(*it);
      sync_dir(install_dir);
      cleanup();
      return s.failure();
    }
    done.push_back(s.value());
  }
  sync_dir(install_dir);
  cleanup();  // the replaced programs went there
  return install_dir / kProgramName;
}

}  // namespace kavro::updates
