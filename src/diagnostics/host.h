// What the diagnostic report asks of the computer besides the catalog and the
// folders' file systems (those go through util::env::Env): environment variables,
// the system's name and kernel version, the first bytes of a photo, and the
// clipboard. The default Host talks to the real system; tests register their
// own with the shell (app.manage<diagnostics::Host>) and override only what
// they need, so that a permission refusal or a clipboard tool can be staged
// even for root and without a display.
//
// Thread-safety: the default Host is stateless; implementations must allow
// concurrent calls (the folder tests read photos from threads of their own).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/shell.h"

namespace kavro::diagnostics {

class Host {
 public:
  virtual ~Host() = default;

  // The variable's value, or nothing when it is not set.
  virtual std::optional<std::string> env_var(const std::string& name);

  // The text of the os-release file (/etc/os-release, else
  // /usr/lib/os-release), or nothing when neither can be read.
  virtual std::optional<std::string> os_release();

  // The running kernel's release (uname), or nothing.
  virtual std::optional<std::string> kernel_release();

  // Opens `path` for reading and reads once, at most `limit` bytes. Empty on
  // success with `got` set to the bytes read; otherwise the system's error.
  virtual std::error_code read_once(const std::filesystem::path& path, size_t limit, size_t& got);

  // The argument list of the clipboard tool to use, or nothing when this
  // computer has none (choose_clipboard_tool with this Host's variables).
  virtual std::optional<std::vector<std::string>> clipboard_command();

  // Starts the program (argv[0] looked up on PATH, no shell), writes `input`
  // to its standard input, closes it and waits. Its standard output and
  // error are the program's own. True when all of the input was taken and
  // the program exited with status 0.
  virtual bool run_with_input(const std::vector<std::string>& argv, std::string_view input);
};

// The Host registered with the shell, else the process-wide real one.
std::shared_ptr<Host> host_of(const shell::AppHandle& app);

// The clipboard tool for this session: `wl-copy` (told that the text is
// UTF-8) under Wayland, otherwise `xclip -selection clipboard`; each only when
// it is found on PATH. `env_var` reads the session's variables; `is_program`
// says whether a path names an executable file.
std::optional<std::vector<std::string>> choose_clipboard_tool(
    const std::function<std::optional<std::string>(const std::string&)>& env_var,
    const std::function<bool(const std::filesystem::path&)>& is_program);

}  // namespace kavro::diagnostics
