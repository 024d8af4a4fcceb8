/*
 * Turns the page's messages into checked values and the shell's results into scripts for the page.
 * A call arrives as JSON text, is validated by parse_bridge_message and the option readers, and is
 * settled by answer_script or rejection_script, which name its id so that the injected script
 * finds the waiting promise. Events go another way: EventQueue gathers them under a mutex and
 * wakes the window's thread once per batch, delivery_wait spaces the batches, and event_script
 * hands an event to the page's listeners.
 */
#include "shell/bridge.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavro::shell {

namespace {

using nlohmann::json;

// A missing key and null both give empty text, so callers cannot tell them from an empty string
// the page sent.
Result<std::string> optional_text(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("The dialog option {} must be text.", key));
  return it->get<std::string>();
}

// The list itself may be absent or empty, but a filter that is present needs at least one
// extension.
Result<std::vector<FileFilter>> filters_arg(const json& args) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("The dialog option filters must be a list.");
  for (const auto& f : *it) {
    // The order matters: indexing a const JSON object with a key it lacks is undefined behaviour,
    // so contains() has to come before each f[...].
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return fail("A dialog filter needs a name and a list of extensions.");
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      // is_string() must come first because get_ref throws on another type. The characters refused
      // include those with a meaning in shell patterns, where "*" as an extension would match far
      // more than one file type.
      if (!e.is_string() || e.get_ref<const std::string&>().empty() ||
          e.get_ref<const std::string&>().find_first_of("/*?[]") != std::string::npos)
        return fail("A dialog filter's extensions must be plain text.");
      filter.extensions.push_back(e.get<std::string>());
    }
    if (filter.extensions.empty()) return fail("A dialog filter needs at least one extension.");
    out.push_back(std::move(filter));
  }
  return out;
}

// Returns -1 for anything but a hex digit, which callers must check before combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more characters: "%4" has size 2, and 0 + 2 >= 2 fails the decode, while
    // "%41" passes and gives "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoding works on bytes, so "%C3%A9" yields the two bytes of one UTF-8 character; the result
    // is not checked to be valid UTF-8.
    char c = static_cast<char>(hi * 16 + lo);
    // A zero byte would cut the path short wherever it is used as a C string.
    if (c == '\0') return std::nullopt;
    out += c;
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

// Installs itself once, and only where the ipc channel exists. Each call waits in pending under
// "page:counter" and is removed before it settles, so a second answer finds nothing. The shell
// hears shell:listen only for an event's first handler and shell:unlisten after its last. Handlers
// are wrapped in their own entry, so one function registered twice counts twice. deliver walks a
// copy of the set, so a handler may unlisten while it runs, and rethrows a handler's error from a
// timer so the remaining handlers still run.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__KAVRO_IPC__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.ipc) return;
  const token = @TOKEN@;
  const channel = window.webkit.messageHandlers.ipc;
  // Calls are answered by a script that names them; the page's own mark keeps
  // an answer meant for an earlier page from settling a call of this one.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(16)).join('');
  let calls = 0;
  const pending = new Map();
  const handlers = new Map();
  const send = (name, args) => {
    const id = `${page}:${++calls}`;
    let text;
    try {
      text = JSON.stringify({ token, id, name, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(e);
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      // The channel itself answers only a refusal; the answer comes as a script.
      const refused = (e) => {
        if (pending.delete(id)) reject(e);
      };
      try {
        channel.postMessage(text).catch(refused);
      } catch (e) {
        refused(e);
      }
    });
  };
  const settle = (id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) return call.reject(new Error(text));
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return call.reject(e);
    }
    call.resolve(value);
  };
  const invoke = (name, args) =>
    typeof name === 'string' ? send(name, args) : Promise.reject(new Error('A command name must be text.'));
  const listen = (event, handler) => {
    if (typeof event !== 'string' || typeof handler !== 'function')
      return Promise.reject(new Error('listen needs an event name and a function.'));
    let set = handlers.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      handlers.set(event, set);
    }
    const entry = { handler };
    set.add(entry);
    let done = false;
    const unlisten = () => {
      if (done) return;
      done = true;
      set.delete(entry);
      if (set.size === 0 && handlers.get(event) === set) {
        handlers.delete(event);
        send('shell:unlisten', { event }).catch(() => {});
      }
    };
    if (!first) return Promise.resolve(unlisten);
    return send('shell:listen', { event }).then(
      () => unlisten,
      (e) => { unlisten(); throw e; });
  };
  const deliver = (event, payload) => {
    const set = handlers.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry.handler(payload);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };
  // Tells the window of each key and each press of a mouse button the page
  // is handed: it hands on a key only after the presses before it, and a
  // press only after the keys (shell/input_order.h). Heard before any of the
  // page's own listeners; a press heard as a pointer and as a mouse is one.
  const told = window.webkit.messageHandlers;
  if (told.key && told.press) {
    const tell = (handler) => {
      try {
        handler.postMessage(null);
      } catch (e) {}
    };
    let pressedAt = null;
    window.addEventListener('keydown', () => tell(told.key), true);
    window.addEventListener('pointerdown', (e) => {
      if (e.pointerType !== 'mouse') return;
      pressedAt = e.timeStamp;
      tell(told.press);
    }, true);
    window.addEventListener('mousedown', (e) => {
      if (e.timeStamp !== pressedAt) tell(told.press);
      pressedAt = null;
    }, true);
  }
  Object.defineProperty(window, '__KAVRO_IPC_ANSWER__', { value: settle });
  Object.defineProperty(window, '__KAVRO_IPC_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KAVRO_IPC__', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, 'inDesktopShell', { value: true, enumerable: true });
})();
)JS";

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // The last argument turns exceptions off, so text that is not JSON comes back as a discarded
  // value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("The shell received a message that is not a JSON object.");
  BridgeMessage m;
  // The token is only copied, not compared; a caller must check it before acting on the message.
  if (auto it = j.find("token"); it != j.end() && it->is_string()) m.token = it->get<std::string>();
  if (auto it = j.find("id"); it != j.end() && it->is_string()) m.id = it->get<std::string>();
  auto name = j.find("name");
  // A failure from here on returns only the error text, without the id that was already read.
  if (name == j.end() || !name->is_string()) return fail("A command name must be text.");
  m.name = name->get<std::string>();
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
    if (!args->is_object()) return fail(fmt::format("The arguments of {} must be an object.", m.name));
    m.args = std::move(*args);
  }
  return m;
}

bool is_shell_command(std::string_view name) { return name.starts_with("shell:"); }

// is_shell_command looks at the prefix alone, so an unknown "shell:" name counts as a shell
// command there and gives nullopt here. Callers need both answers.
std::optional<std::string> shell_command_permission(std::string_view name) {
  if (name == kShellListen) return "events:listen";
  if (name == kShellUnlisten) return "events:unlisten";
  if (name == kShellOpenDialog) return "dialogs:open";
  if (name == kShellSaveDialog) return "dialogs:save";
  return std::nullopt;
}

Result<std::string> event_name_arg(const nlohmann::json& args) {
  auto it = args.find("event");
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fail("An event name must be text.");
  return it->get<std::string>();
}

Result<OpenDialogOptions> open_dialog_options(const nlohmann::json& args) {
  OpenDialogOptions o;
  KAVRO_ASSIGN_OR_RETURN(o.title, optional_text(args, "title"));
  KAVRO_ASSIGN_OR_RETURN(o.default_path, optional_text(args, "defaultPath"));
  if (auto it = args.find("directory"); it != args.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("The dialog option directory must be true or false.");
    o.directory = it->get<bool>();
  }
  // This compares with the JSON value false, so 0 or a text is refused just as true is.
  if (auto it = args.find("multiple"); it != args.end() && !it->is_null() && *it != false)
    return fail("The open dialog chooses one entry only.");
  KAVRO_ASSIGN_OR_RETURN(o.filters, filters_arg(args));
  return o;
}

// Only these three options are read; directory and multiple are passed over without an error.
Result<SaveDialogOptions> save_dialog_options(const nlohmann::json& args) {
  SaveDialogOptions o;
  KAVRO_ASSIGN_OR_RETURN(o.title, optional_text(args, "title"));
  KAVRO_ASSIGN_OR_RETURN(o.default_path, optional_text(args, "defaultPath"));
  KAVRO_ASSIGN_OR_RETURN(o.filters, filters_arg(args));
  return o;
}

std::string extension_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    // Only ASCII letters change case, whatever the locale. Digits and UTF-8 bytes have equal forms
    // and go in bare: "mp4" gives "*.[mM][pP]4".
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lower == upper) out += c;
    else out += fmt::format("[{}{}]", lower, upper);
  }
  return out;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    size_t nl = uri_list.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so the last line needs no
    // line ending.
    std::string_view line = uri_list.substr(0, nl);
    uri_list = nl == std::string_view::npos ? std::string_view() : uri_list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kFile = "file://";
    if (!line.starts_with(kFile)) continue;
    std::string_view rest = line.substr(kFile.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    // A broken escape drops only this entry; the rest of the list is still read.
    auto path = percent_decode(rest.substr(slash));
    if (path && !path->empty()) out.push_back(std::move(*path));
  }
  return out;
}

Json file_drop_payload(std::string_view type, const std::vector<std::string>& paths) {
  Json p = Json::object();
  p["type"] = std::string(type);
  p["paths"] = paths;
  return p;
}

// The -1 keeps the text compact on one line, and the replace handler is needed because the default
// one throws on invalid UTF-8. Json and nlohmann::json are distinct types, hence the two
// overloads.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  // Dumped as a JSON string, the token brings its own quotes and escapes, so the placeholder in
  // the script stands without quotes.
  std::string quoted = json_text(nlohmann::json(std::string(token)));
  // 7 is the length of the placeholder. It must stay in the script: if find() returned npos,
  // replace() would throw.
  script.replace(script.find("@TOKEN@"), 7, quoted);
  return script;
}

namespace {
std::string quoted(std::string_view text) { return json_text(nlohmann::json(std::string(text))); }
}  // namespace

// The JSON text is quoted again, so {"a":1} travels as a string that the page parses itself. The
// && guard makes the script do nothing on a page without the bridge.
std::string answer_script(std::string_view id, std::string_view json) {
  return fmt::format("window.__KAVRO_IPC_ANSWER__ && window.__KAVRO_IPC_ANSWER__({}, true, {});", quoted(id),
                     quoted(json));
}

// With false as the second argument the page uses the text as the Error's message and does not
// parse it.
std::string rejection_script(std::string_view id, std::string_view message) {
  return fmt::format("window.__KAVRO_IPC_ANSWER__ && window.__KAVRO_IPC_ANSWER__({}, false, {});", quoted(id),
                     quoted(message));
}

// Unlike an answer, the payload is inserted as an expression and not as a string, so it must
// already be valid JSON text.
std::string event_script(std::string_view event, std::string_view payload_json) {
  return fmt::format("window.__KAVRO_IPC_DELIVER__ && window.__KAVRO_IPC_DELIVER__({}, {});",
                     json_text(nlohmann::json(std::string(event))), payload_json);
}

bool EventQueue::replaces_queued(std::string_view event) { return !is_shell_command(event); }

void EventQueue::emit(std::string_view event, const Json& payload) {
  // Serializing before the lock is taken keeps the lock short and frees the queue from the
  // payload's lifetime.
  Item item{std::string(event), json_text(payload)};
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Removing the old item and appending the new one moves the event to the end: A, B and then a
    // newer A leave B, A.
    if (replaces_queued(event))
      std::erase_if(items_, [&](const Item& queued) { return queued.event == item.event; });
    items_.push_back(std::move(item));
    // The flag stays set until drain() clears it, so ten emits in a row wake the window once.
    if (!scheduled_) scheduled_ = wake = true;
  }
  // Called after the lock is released, so a wake that takes locks of its own cannot deadlock with
  // this mutex.
  if (wake) wake_();
}

// Clears the flag and takes the items under one lock, so an emit that comes later wakes again and
// no item is left behind. A wake must lead to a drain, because until then further emits only
// queue.
std::vector<EventQueue::Item> EventQueue::drain() {
  std::lock_guard lock(mutex_);
  scheduled_ = false;
  return std::exchange(items_, {});
}

// Only looks and removes nothing; the answer may be outdated once the lock is released, as another
// thread can emit.
bool EventQueue::holds_shell_event() {
  std::lock_guard lock(mutex_);
  return std::any_of(items_.begin(), items_.end(), [](const Item& item) { return !replaces_queued(item.event); });
}

std::chrono::milliseconds delivery_wait(std::optional<std::chrono::steady_clock::time_point> last,
                                        std::chrono::steady_clock::time_point now, bool shell_event) {
  using std::chrono::milliseconds;
  // The first delivery and a waiting shell event go at once, whatever the spacing.
  if (!last || shell_event) return milliseconds(0);
  // The cast drops fractions, so 100.9 ms counts as 100 and the wait comes out slightly long
  // rather than short.
  auto since = std::chrono::duration_cast<milliseconds>(now - *last);
  // A clock that went back (it should not) waits no longer than the spacing.
  if (since < milliseconds(0)) return kEventDeliverySpacing;
  // With a spacing of 250 ms, 100 ms since the last start leaves 150 to wait, and 250 or more
  // leaves none.
  return since >= kEventDeliverySpacing ? milliseconds(0) : kEventDeliverySpacing - since;
}

}  // namespace kavro::shell
