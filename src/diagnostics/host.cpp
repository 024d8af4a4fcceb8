/*
 * Answers the report's questions from the real system: environment, os-release, uname, a single
 * read of a file, and a child process for the clipboard. The clipboard path has two halves: one
 * call picks an argument list, the other starts that program and pipes the text into it. The
 * choice reads its variables through the virtual env_var, so a Host that overrides only that
 * method steers it too. The class keeps no state, which lets one shared object serve as the
 * fallback for each caller.
 */
#include "diagnostics/host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/process.h"

namespace kavro::diagnostics {

namespace fs = std::filesystem;

namespace {

// Writes everything, riding out interruptions. A reader that went away gives
// EPIPE instead of killing the program: SIGPIPE is blocked on this thread
// while writing and a signal raised here is taken back before unblocking.
bool write_all(int fd, std::string_view data) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending_before;
  sigpending(&pending_before);
  // A SIGPIPE that was pending before the write is not ours; remembering it keeps the cleanup
  // below from swallowing it.
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;

  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A pipe may take only part of the data, so the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }

  if (!ok && !was_pending) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      // The zero timeout makes this a poll: if the signal is gone by now, the call fails with
      // EAGAIN and the loop ends instead of hanging.
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  // Must follow the cleanup, since a SIGPIPE still pending would be delivered as soon as it is
  // unblocked.
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return text;
}

// Looks `name` up in the PATH text as the shell would, without running one.
std::optional<fs::path> find_on_path(const std::string& name, const std::string& path_var,
                                     const std::function<bool(const fs::path&)>& is_program) {
  size_t start = 0;
  for (;;) {
    size_t end = path_var.find(':', start);
    // An empty entry means the current directory: "/usr/bin::/opt" tries /usr/bin, then ".", then
    // /opt.
    std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_program(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> Host::env_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable set to an empty text comes back as an empty string, not as nothing.
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> Host::os_release() {
  if (auto t = read_whole("/etc/os-release")) return t;
  return read_whole("/usr/lib/os-release");
}

std::optional<std::string> Host::kernel_release() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.release);
}

std::error_code Host::read_once(const fs::path& path, size_t limit, size_t& got) {
  got = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, std::system_category()};
  // The bytes are thrown away; callers learn only how many arrived, which can be fewer than
  // `limit`, or 0 for an empty file.
  std::vector<char> buffer(limit);
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  std::error_code result;
  // errno is taken before close, which could overwrite it.
  if (n < 0)
    result = {errno, std::system_category()};
  else
    got = static_cast<size_t>(n);
  ::close(fd);
  return result;
}

std::optional<std::vector<std::string>> Host::clipboard_command() {
  // access with X_OK also succeeds for directories that can be entered, hence the second test.
  return choose_clipboard_tool(
      [this](const std::string& name) { return env_var(name); },
      [](const fs::path& p) { return ::access(p.c_str(), X_OK) == 0 && !fs::is_directory(p); });
}

bool Host::run_with_input(const std::vector<std::string>& argv, std::string_view input) {
  if (argv.empty()) return false;
  // The tool may stay behind to serve the selection; as every child, it
  // keeps none of the program's other files (the catalog, sockets) open.
  auto child = util::process::start({argv, util::process::Stream::Pipe});
  if (!child.ok()) return false;
  const bool written = write_all(child->in, input);
  ::close(child->in);
  // Waits even after a failed write, so the child is always reaped. The pipe is closed first,
  // because a tool that reads to the end of its input would otherwise never exit.
  auto status = util::process::wait(child->pid);
  return written && status.ok() && util::process::exited_cleanly(*status);
}

std::shared_ptr<Host> host_of(const shell::AppHandle& app) {
  static const std::shared_ptr<Host> real = std::make_shared<Host>();
  auto registered = app ? app.state<Host>() : nullptr;
  return registered ? registered : real;
}

std::optional<std::vector<std::string>> choose_clipboard_tool(
    const std::function<std::optional<std::string>(const std::string&)>& env_var,
    const std::function<bool(const fs::path&)>& is_program) {
  // The default list stands in only for an unset PATH; an empty one searches just the current
  // directory.
  const std::string path_var = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  auto wayland = env_var("WAYLAND_DISPLAY");
  // An empty WAYLAND_DISPLAY counts as unset, and a Wayland session without wl-copy still falls
  // through to xclip.
  if (wayland && !wayland->empty()) {
    if (auto p = find_on_path("wl-copy", path_var, is_program))
      return std::vector<std::string>{p->string(), "--type", "text/plain;charset=utf-8"};
  }
  if (auto p = find_on_path("xclip", path_var, is_program))
    return std::vector<std::string>{p->string(), "-selection", "clipboard"};
  return std::nullopt;
}

}  // namespace kavro::diagnostics
