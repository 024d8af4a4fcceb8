// The page side of the desktop shell, without any window: the bridge script
// the shell injects into the application's own top frame (window.__KAVRO_IPC__
// with invoke and listen, and the inDesktopShell marker), the messages that
// script sends, the shell's own commands and the permissions they need, the
// dialog options those commands carry, the queue that carries events from any
// thread to the window's thread, and the scripts that hand an answer or
// events to the page.
//
// Answers and events reach the page as scripts that carry JSON text, which
// the bridge in the page parses: a record keeps the key order the core wrote,
// and nothing of the web view's script engine is held while a command runs.
//
// Thread-safety: EventQueue may be used from any thread; everything else is
// made of pure functions and plain values.
#pragma once

#include <chrono>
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

// One call from the page: {"token", "id", "name", "args"} as JSON text. The
// id names the call in its answer; it is unique within the page's life.
struct BridgeMessage {
  std::string token;
  std::string id;
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// Fails when the text is not such an object, the name is not text or the
// arguments are not an object (absent or null arguments are an empty object).
// A token or id that is missing or not text is left empty.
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

// The script that settles the call `id`: resolved with the value of the JSON
// text `json`, or rejected with an Error whose message is `message`. A page
// that made no such call (one loaded since) ignores it.
std::string answer_script(std::string_view id, std::string_view json);
std::string rejection_script(std::string_view id, std::string_view message);

// The script that hands one event (payload as JSON text) to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// Carries events from any thread to the window's thread. emit() never waits
// for the window: it queues and, when nothing was waiting to be drained, calls
// `wake` (which must only schedule drain() on the window's thread, never run
// it inline).
//
// Every event of the core carries a state record, the same one its read
// command answers, so only the newest of each matters: a state that arrives
// while an older one of the same event still waits replaces it (and moves to
// the end). The queue thus holds at most one item per event of the core,
// however long the page takes to take them. The shell's own events (named
// "shell:…", the steps of a drag) are kept, each one, in order.
class EventQueue : public EventSink {
 public:
  struct Item {
    std::string event;
    std::string payload_json;
  };
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  void emit(std::string_view event, const Json& payload) override;
  // Takes every queued event, in the order of their (last) emission.
  std::vector<Item> drain();

  // Whether a newer state of `event` replaces one still queued.
  static bool replaces_queued(std::string_view event);
  // Whether one of the shell's own events (a step of a drag) waits.
  bool holds_shell_event();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::vector<Item> items_;
  bool scheduled_ = false;
};

// Every delivery of events has the page drawn again, and a page drawn without
// a graphics processor costs a good part of a core each time: the window
// starts deliveries of the core's states at least this far apart, however
// fast a job makes them (a count shown four times a second still reads as
// running), and since a newer state replaces an older one, a state that
// waits is still the newest when it goes. A step of a drag goes as soon as
// the page is free, for the hand that holds the files.
inline constexpr std::chrono::milliseconds kEventDeliverySpacing{250};

// How long the next delivery waits: `last` is when the last one started
// (none yet: nothing), `shell_event` whether one of the shell's own events
// waits.
std::chrono::milliseconds delivery_wait(std::optional<std::chrono::steady_clock::time_point> last,
                                        std::chrono::steady_clock::time_point now, bool shell_event);

}  // namespace kavro::shell
