// The page side of the desktop shell, without any window: the bridge script
// the shell injects into the application's own top frame (window.__KAVRO_IPC__
// with invoke and listen, and the inDesktopShell marker), the messages that
// script sends, the shell's own commands and the permissions they need, the
// dialog options those commands carry, the queue that carries events from any
// thread to the window's thread, and the script that hands one event to the
// page.
//
// Thread-safety: EventQueue may be used from any thread; everything else is
// made of pure functions and plain values.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "util/result.h"

namespace kavro::shell {

// One call from the page: {"token", "name", "args"} as JSON text.
struct BridgeMessage {
  std::string token;
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// Fails when the text is not such an object, the name is not text or the
// arguments are not an object (absent or null arguments are an empty object).
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The shell's own commands. They are told from the program's commands by the
// "shell:" prefix, which no program command carries.
inline constexpr std::string_view kShellListen = "shell:listen";
inline constexpr std::string_view kShellUnlisten = "shell:unlisten";
inline constexpr std::string_view kShellOpenDialog = "shell:open_dialog";
inline constexpr std::string_view kShellSaveDialog = "shell:save_dialog";
// Automation mode only: emits an event from a runtime worker thread, so that
// end-to-end tests see the path a job's event takes.
inline constexpr std::string_view kShellEmitTestEvent = "shell:emit_test_event";
// The drag-and-drop event of the window: {"type": "enter"|"over"|"drop"|"leave", "paths": [...]}.
inline constexpr std::string_view kFileDropEvent = "shell:file-drop";

bool is_shell_command(std::string_view name);
// The permission a shell command needs, or nullopt for a name that is no
// shell command (the test hook needs none; it exists only in automation mode).
std::optional<std::string> shell_command_permission(std::string_view name);

// The "event" argument of shell:listen / shell:unlisten.
Result<std::string> event_name_arg(const nlohmann::json& args);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  std::string default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a file name, or a path whose folder is opened
  std::vector<FileFilter> filters;
};

// Arguments {title?, directory?, defaultPath?, filters?: [{name, extensions}]};
// "multiple" may be given only as false: the dialogs choose one entry.
Result<OpenDialogOptions> open_dialog_options(const nlohmann::json& args);
Result<SaveDialogOptions> save_dialog_options(const nlohmann::json& args);

// The shell-style pattern for one extension, matching it in any case:
// "jpg" -> "*.[jJ][pP][gG]".
std::string extension_pattern(std::string_view extension);

// The local paths of a text/uri-list (file: URIs of this host only,
// percent-decoded; comment lines, other schemes and other hosts are left out).
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// The payload of one drag-and-drop event.
Json file_drop_payload(std::string_view type, const std::vector<std::string>& paths);

// JSON text of a value for the page; text that is not valid UTF-8 is replaced,
// never thrown on.
std::string json_text(const Json& value);
std::string json_text(const nlohmann::json& value);

// The script injected at document start into the application's top frame.
// `token` is the secret of this run that every message must carry.
std::string bridge_script(std::string_view token);

// The script that hands one event (payload as JSON text) to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// Carries events from any thread to the window's thread. push() never waits
// for the window: it queues and, when the queue was empty, calls `wake` (which
// must only schedule drain() on the window's thread, never run it inline).
class EventQueue : public EventSink {
 public:
  struct Item {
    std::string event;
    std::string payload_json;
  };
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void emit(std::string_view event, const Json& payload) override;
  // Takes every queued event, oldest first.
  std::vector<Item> drain();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::vector<Item> items_;
  bool scheduled_ = false;
};

}  // namespace kavro::shell
