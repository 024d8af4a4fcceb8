#include "shell/gtk/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/cache_routing.h"
#include "app/dispatch.h"
#include "core/state.h"
#include "shell/display.h"
#include "shell/input_order.h"
#include "shell/locale.h"
#include "shell/script_dialog.h"

namespace kavro::shell::gtk {

namespace {

constexpr const char* kMainLabel = "main";

struct MainWindow {
  const Context* context = nullptr;
  AppHandle app;
  std::shared_ptr<EventQueue> queue;
  WindowOptions options;
  std::string token;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Events the current page listens to; a new page starts with none.
  std::set<std::string> listened;
  // A delivery of events is with the page until it has run them; events that
  // come meanwhile wait in the queue, where a newer state replaces an older
  // one, so a busy page is never handed more than it can take.
  bool delivering = false;
  // When the last delivery started, and the timer of one that waits for its
  // turn (see kEventDeliverySpacing).
  std::optional<std::chrono::steady_clock::time_point> last_delivery;
  guint delivery_timer = 0;
  // Counts the pages shown: a delivery that ends after its page went is not
  // the current page's.
  unsigned page = 0;
  // The interface's address, loaded again when the web process ends.
  std::string url;
  gint64 web_process_ended_at = 0;  // monotonic, microseconds
  guint reload_delay_ms = 0;
  // Keys and presses reach the page in the order they were made (see
  // shell/input_order.h); the held ones are copies, handed on later.
  struct HeldEvent {
    GdkEvent* event = nullptr;
    HeldEvent(GdkEvent* e) : event(e) {}
    HeldEvent(HeldEvent&& other) noexcept : event(std::exchange(other.event, nullptr)) {}
    HeldEvent& operator=(HeldEvent&& other) noexcept {
      std::swap(event, other.event);
      return *this;
    }
    ~HeldEvent() {
      if (event) gdk_event_free(event);
    }
  };
  InputOrder<HeldEvent> input;
  bool handing_on = false;  // a held event is on its way to the view
  std::deque<GdkEventKey> keys_given;  // key presses given to the view, oldest first
  guint input_stall_timer = 0;
  // Drag of files from outside onto the window.
  struct Drag {
    GdkDragContext* context = nullptr;
    bool entered = false;
    bool dropping = false;
    bool leave_pending = false;
  } drag;
};

// The one window; touched on the main thread only.
MainWindow* g_main = nullptr;

std::string random_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

// Schedules `fn` on the main loop; from any thread, never running it inline
// and never waiting. (g_main_context_invoke would run it on a calling thread
// that happens to acquire the default context, such as before the loop runs.)
template <class F>
void on_main_thread(F fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      new F(std::move(fn)), [](gpointer data) { delete static_cast<F*>(data); });
}

// ---- application scheme and kavro-cache ----

void finish(WebKitURISchemeRequest* request, SchemeResponse r) {
  // The body's bytes move into the stream without a copy.
  auto* held = new std::string(std::move(r.body));
  GBytes* body = g_bytes_new_with_free_func(held->data(), held->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

SchemeRequest scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest out;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
  out.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<Headers*>(data)->emplace_back(name, value);
        },
        &out.headers);
  }
  return out;
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (!g_main) return;
  finish(request, serve_asset(g_main->context->assets, scheme_request(request), g_main->context->csp));
}

void serve_cache_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (!g_main) return;
  std::string label = webkit_uri_scheme_request_get_web_view(request) == g_main->view ? kMainLabel : "";
  g_object_ref(request);
  // The response may come from a blocking-pool thread; WebKit is answered on
  // the main thread.
  app::route_cache_request(g_main->app, label, scheme_request(request), [request](SchemeResponse r) {
    on_main_thread([request, r = std::move(r)]() mutable {
      finish(request, std::move(r));
      g_object_unref(request);
    });
  });
}

// ---- answers to the page ----

void run_script(const std::string& script) {
  if (!g_main) return;
  webkit_web_view_evaluate_javascript(g_main->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// The answer owed to one call of the page, given on the main thread as a
// script that settles the call by its id. It holds nothing of WebKit's: a
// value made for WebKit's own reply belongs to the script context the message
// came in, which WebKit drops once no message has come for a few seconds, and
// a reply made of a dropped context's value crashes the program.
class Answer {
 public:
  explicit Answer(std::string id) : id_(std::move(id)) {}
  void resolve_json(const std::string& json) const { run_script(answer_script(id_, json)); }
  void resolve_null() const { resolve_json("null"); }
  void resolve_text(const std::string& text) const { resolve_json(json_text(nlohmann::json(text))); }
  void reject(const std::string& message) const { run_script(rejection_script(id_, message)); }

 private:
  std::string id_;
};

// ---- the shell's own commands ----

GtkFileFilter* gtk_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
  return filter;
}

void run_dialog(GtkFileChooserNative* dialog, Answer answer) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* held = new Answer(std::move(answer));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        const Answer& answer = *static_cast<Answer*>(data);
        char* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr;
        if (chosen) answer.resolve_text(chosen);
        else answer.resolve_null();
        g_free(chosen);
        g_object_unref(d);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A dialog opens in a folder, never on GTK's recent files: those hold no
// folders, and a path typed there is not taken with Enter until the dialog
// has switched itself to browsing. The folder is the one the page asked for
// when it exists, else the user's home.
void start_in_folder(GtkFileChooser* chooser, const char* folder) {
  if (folder && g_file_test(folder, G_FILE_TEST_IS_DIR) && gtk_file_chooser_set_current_folder(chooser, folder)) return;
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
}

void open_dialog(const OpenDialogOptions& o, Answer answer) {
  GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      o.title.empty() ? nullptr : o.title.c_str(), GTK_WINDOW(g_main->window), action,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!o.default_path.empty() && g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
  } else {
    start_in_folder(chooser, o.default_path.empty() ? nullptr : o.default_path.c_str());
  }
  for (const auto& f : o.filters) gtk_file_chooser_add_filter(chooser, gtk_filter(f));
  run_dialog(dialog, std::move(answer));
}

void save_dialog(const SaveDialogOptions& o, Answer answer) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), GTK_WINDOW(g_main->window),
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!o.default_path.empty()) {
    char* dir = g_path_get_dirname(o.default_path.c_str());
    char* base = g_path_get_basename(o.default_path.c_str());
    start_in_folder(chooser, o.default_path.find('/') != std::string::npos ? dir : nullptr);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  } else {
    start_in_folder(chooser, nullptr);
  }
  for (const auto& f : o.filters) gtk_file_chooser_add_filter(chooser, gtk_filter(f));
  run_dialog(dialog, std::move(answer));
}

// The holds of the catalog that automation asked for (see shell_command):
// each ends after its time or when a call lets every hold go.
struct TestHolds {
  std::mutex mutex;
  std::condition_variable released;
  unsigned releases = 0;
};

TestHolds& test_holds() {
  static TestHolds holds;
  return holds;
}

void shell_command(const BridgeMessage& m, const Answer& answer) {
  if (m.name == kShellEmitTestEvent && g_main->options.automation) {
    // "release": true lets every hold go at once, without an event.
    if (auto it = m.args.find("release"); it != m.args.end() && *it == true) {
      {
        std::lock_guard lock(test_holds().mutex);
        ++test_holds().releases;
      }
      test_holds().released.notify_all();
      return answer.resolve_null();
    }
    auto event = event_name_arg(m.args);
    if (!event.ok()) return answer.reject(event.error());
    Json payload = m.args.contains("payload") ? Json(m.args["payload"]) : Json(nullptr);
    // "holdMs": the catalog lock is held that long (or until a release) before
    // the event, as a long write of a job holds it; the call is answered once
    // it is held. Up to ten minutes, so that a test which releases it itself
    // is never let go of early on a loaded machine.
    int hold_ms = 0;
    if (auto it = m.args.find("holdMs"); it != m.args.end() && it->is_number_integer())
      hold_ms = std::clamp(it->get<int>(), 0, 600000);
    auto thread = m.args.find("thread");
    // "thread": "main" with "repeat": n emits n states at once on the window's
    // own thread, payload {"i": 0…n-1}, before the window can hand any over.
    if (thread != m.args.end() && *thread == "main") {
      int repeat = 1;
      if (auto it = m.args.find("repeat"); it != m.args.end() && it->is_number_integer())
        repeat = std::clamp(it->get<int>(), 1, 100000);
      for (int i = 0; i < repeat; ++i) g_main->app.emit(*event, Json{{"i", i}});
      return answer.resolve_null();
    }
    bool own_thread = thread != m.args.end() && *thread == "job";
    AppHandle app = g_main->app;
    // Emitted the way jobs emit: from a runtime worker, or from a thread of its
    // own ("thread": "job"), holding the catalog lock.
    auto emit = [app, name = *event, payload = std::move(payload), hold_ms, answer] {
      auto state = app.state<core::AppState>();
      std::optional<core::CatalogLock> lock;
      if (state) lock.emplace(state->lock_catalog());
      if (hold_ms > 0) {
        std::unique_lock hold(test_holds().mutex);
        unsigned releases = test_holds().releases;
        on_main_thread([answer] { answer.resolve_null(); });
        test_holds().released.wait_for(hold, std::chrono::milliseconds(hold_ms),
                                       [&] { return test_holds().releases != releases; });
      }
      app.emit(name, payload);
    };
    if (own_thread) std::thread(emit).detach();
    else app.runtime().spawn(emit);
    if (hold_ms <= 0) answer.resolve_null();
    return;
  }
  auto permission = shell_command_permission(m.name);
  if (!permission) return answer.reject(fmt::format("Unknown command: {}", m.name));
  if (!g_main->context->config.permits(kMainLabel, *permission))
    return answer.reject(fmt::format("The window may not use {}.", m.name));
  if (m.name == kShellListen || m.name == kShellUnlisten) {
    auto event = event_name_arg(m.args);
    if (!event.ok()) return answer.reject(event.error());
    if (m.name == kShellListen) g_main->listened.insert(*event);
    else g_main->listened.erase(*event);
    return answer.resolve_null();
  }
  if (m.name == kShellOpenDialog) {
    auto o = open_dialog_options(m.args);
    if (!o.ok()) return answer.reject(o.error());
    return open_dialog(*o, answer);
  }
  auto o = save_dialog_options(m.args);
  if (!o.ok()) return answer.reject(o.error());
  save_dialog(*o, answer);
}

// ---- calls from the page ----

bool from_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && !app_path(uri).empty();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // A refusal is given here, through WebKit's reply; everything else is
  // answered later by script (see Answer), and WebKit resolves the message's
  // own promise with nothing once this handler returns.
  if (!g_main) return TRUE;
  // Only the bridge script knows the token, and it is injected only into the
  // top frame of the application origin; the page's address is checked again
  // in case it changed since.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  auto message = parse_bridge_message(text);
  if (!message.ok()) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return TRUE;
  }
  if (message->token != g_main->token || !from_app_origin(g_main->view)) {
    webkit_script_message_reply_return_error_message(reply, "This page may not call Kavro.");
    return TRUE;
  }
  if (message->id.empty()) {
    webkit_script_message_reply_return_error_message(reply, "A call must carry its id.");
    return TRUE;
  }
  Answer answer(message->id);
  if (is_shell_command(message->name)) {
    shell_command(*message, answer);
    return TRUE;
  }
  std::string name = message->name;
  bool handled = app::dispatch(g_main->app, app::CommandCall{std::move(message->name), std::move(message->args),
                                                             [answer](Result<Json> r) {
                                                               // Made into text on the task's own thread.
                                                               bool ok = r.ok();
                                                               std::string text = ok ? json_text(*r) : r.error();
                                                               on_main_thread([answer, ok, text = std::move(text)] {
                                                                 if (ok) answer.resolve_json(text);
                                                                 else answer.reject(text);
                                                               });
                                                             }});
  if (!handled) answer.reject(fmt::format("Unknown command: {}", name));
  return TRUE;
}

// ---- events to the page ----

gboolean deliver_events(gpointer);

void on_events_delivered(GObject* view, GAsyncResult* result, gpointer page) {
  // The value is made and let go here, in the callback, as WebKit expects.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(value);
  if (!g_main || GPOINTER_TO_UINT(page) != g_main->page) return;
  g_main->delivering = false;
  deliver_events(nullptr);
}

// Hands every waiting event the page listens to over in one script, and the
// next ones only once the page has run it and their turn has come.
gboolean deliver_events(gpointer) {
  if (!g_main || g_main->delivering) return G_SOURCE_REMOVE;
  const bool shell_event = g_main->queue->holds_shell_event();
  if (g_main->delivery_timer != 0) {
    // States already wait for their turn; a step of a drag does not.
    if (!shell_event) return G_SOURCE_REMOVE;
    g_source_remove(g_main->delivery_timer);
    g_main->delivery_timer = 0;
  }
  auto now = std::chrono::steady_clock::now();
  auto wait = delivery_wait(g_main->last_delivery, now, shell_event);
  if (wait.count() > 0) {
    g_main->delivery_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer) -> gboolean {
          if (g_main) {
            g_main->delivery_timer = 0;
            deliver_events(nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }
  std::string script;
  for (auto& item : g_main->queue->drain())
    if (g_main->listened.count(item.event)) script += event_script(item.event, item.payload_json);
  if (script.empty()) return G_SOURCE_REMOVE;
  g_main->last_delivery = now;
  g_main->delivering = true;
  webkit_web_view_evaluate_javascript(g_main->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, on_events_delivered, GUINT_TO_POINTER(g_main->page));
  return G_SOURCE_REMOVE;
}

// ---- navigation, permissions, menus, downloads ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page never leaves the application origin: no web address, no file.
    if (!uri || app_path(uri).empty()) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The interface asks for no device, location, notification or clipboard access.
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Keep editing and copying; drop what opens, saves, navigates or inspects.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        if (g_main && g_main->options.developer_tools) break;
        [[fallthrough]];
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The page writes no files.
  webkit_download_cancel(download);
}

// ---- the order of keys and presses ----

// A page that has not said it had a key or a press for this long is not
// counting them (an input method kept a key to itself; a page that loads is
// told apart as it starts). Long, since a page busy drawing on a loaded
// processor can take more than a second to say it had a key, and what is
// handed on after a stall may overtake the keys before it.
constexpr guint kInputStallMs = 5000;

// A key press the page did not take is sent back through the window by
// WebKit, for the window's own shortcuts, and the view then passes it on to
// its parents. It is no new key: it is neither counted nor held (holding it
// would leave the view waiting to pass on the next key, a real one, which the
// page would then never get). The view is told each press it was given; one
// the page took never comes back and is forgotten after a minute.
constexpr guint32 kKeyKeptMs = 60000;

bool same_key(const GdkEventKey& a, const GdkEventKey& b) {
  return a.time == b.time && a.hardware_keycode == b.hardware_keycode && a.keyval == b.keyval && a.state == b.state;
}

void given_to_view(const GdkEvent* event) {
  if (event->type != GDK_KEY_PRESS) return;
  auto& given = g_main->keys_given;
  while (!given.empty() && (event->key.time - given.front().time > kKeyKeptMs || given.size() >= 4096))
    given.pop_front();
  given.push_back(event->key);
}

bool sent_back(const GdkEvent* event) {
  if (event->type != GDK_KEY_PRESS) return false;
  auto& given = g_main->keys_given;
  auto it = std::find_if(given.begin(), given.end(), [&](const GdkEventKey& k) { return same_key(k, event->key); });
  if (it == given.end()) return false;
  given.erase(it);
  return true;
}

void hand_on(std::vector<MainWindow::HeldEvent> events) {
  for (auto& held : events) {
    given_to_view(held.event);
    g_main->handing_on = true;
    gtk_widget_event(GTK_WIDGET(g_main->view), held.event);
    g_main->handing_on = false;
  }
}

void watch_input_stall() {
  if (g_main->input_stall_timer) g_source_remove(g_main->input_stall_timer);
  g_main->input_stall_timer = 0;
  if (!g_main->input.holding()) return;
  g_main->input_stall_timer = g_timeout_add(kInputStallMs, [](gpointer) -> gboolean {
    if (!g_main) return G_SOURCE_REMOVE;
    g_main->input_stall_timer = 0;
    hand_on(g_main->input.stalled());
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// Runs before the view's own handlers, which hand the event to the page.
gboolean on_view_input(GtkWidget*, GdkEvent* event, gpointer) {
  if (!g_main || g_main->handing_on) return FALSE;
  if (sent_back(event)) return FALSE;
  InputKind kind;
  switch (event->type) {
    case GDK_KEY_PRESS: kind = InputKind::key_press; break;
    case GDK_KEY_RELEASE: kind = InputKind::key_release; break;
    case GDK_BUTTON_PRESS: kind = InputKind::button_press; break;
    case GDK_BUTTON_RELEASE: kind = InputKind::button_release; break;
    case GDK_MOTION_NOTIFY:
      if (!g_main->input.holding()) return FALSE;
      kind = InputKind::motion;
      break;
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      // Comes after the plain press GDK sent first. A held press is counted
      // as a double click by the view itself as it is handed on, so this one
      // goes; a press that went already was dropped by the view for this
      // one, whose press the page tells of.
      return g_main->input.holding() ? TRUE : FALSE;
    default: return FALSE;
  }
  if (g_main->input.offer(kind, MainWindow::HeldEvent(gdk_event_copy(event)))) {
    given_to_view(event);
    return FALSE;
  }
  if (!g_main->input_stall_timer) watch_input_stall();
  return TRUE;
}

// The bridge script tells of each key and each press the page was handed.
void on_input_told(bool key) {
  if (!g_main) return;
  hand_on(g_main->input.told(key));
  watch_input_stall();
}

// A new page starts with no listener and nothing with it.
void forget_page() {
  hand_on(g_main->input.stalled());
  watch_input_stall();
  g_main->listened.clear();
  g_main->delivering = false;
  ++g_main->page;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED && g_main) forget_page();
}

// The page runs in a process of its own, which can end by itself (a fault of
// the renderer, memory). The window and the core's jobs go on: the interface
// is loaded again as it starts, and reads the state of the jobs still running.
// A page that keeps ending at once is loaded again ever more slowly, up to
// once every 30 s, rather than in a tight loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (!g_main || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "Kavro: the web view's process ended (%s); loading the interface again.\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
  forget_page();
  gint64 now = g_get_monotonic_time();
  bool again_soon = g_main->web_process_ended_at != 0 && now - g_main->web_process_ended_at < 60 * G_USEC_PER_SEC;
  g_main->web_process_ended_at = now;
  g_main->reload_delay_ms = again_soon ? std::min<guint>(std::max<guint>(g_main->reload_delay_ms * 2, 1000), 30000) : 0;
  g_object_ref(view);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, g_main->reload_delay_ms,
      [](gpointer data) -> gboolean {
        if (g_main) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(data), g_main->url.c_str());
        return G_SOURCE_REMOVE;
      },
      view, g_object_unref);
}

// ---- files dragged onto the window ----

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GdkDragContext* context) {
  // Drags that start inside the page stay the page's own business.
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  return false;
}

void emit_drop_event(std::string_view type, const std::vector<std::string>& paths) {
  g_main->app.emit(kFileDropEvent, file_drop_payload(type, paths));
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!g_main || !carries_files(context)) return FALSE;
  auto& drag = g_main->drag;
  drag.leave_pending = false;
  if (drag.context != context) {
    drag = MainWindow::Drag{context, false, false, false};
    // The paths come with the data, which GTK gives only on request.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (drag.entered) {
    emit_drop_event("over", {});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!g_main || !carries_files(context)) return FALSE;
  g_main->drag.context = context;
  g_main->drag.dropping = true;
  g_main->drag.leave_pending = false;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (!g_main || !carries_files(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before a drop, in the same dispatch; wait a turn of
  // the loop to tell them apart. At the default priority, not the idle one:
  // drawing and the page's own work can keep a busy loop above idle priority
  // for seconds, and the leave would wait behind them.
  g_main->drag.leave_pending = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        if (g_main && g_main->drag.leave_pending && !g_main->drag.dropping) {
          bool entered = g_main->drag.entered;
          g_main->drag = MainWindow::Drag{};
          if (entered) emit_drop_event("leave", {});
        }
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer) {
  if (!g_main || g_main->drag.context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gtk_selection_data_get_length(data) > 0) {
    const guchar* raw = gtk_selection_data_get_data(data);
    paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw),
                                                 static_cast<size_t>(gtk_selection_data_get_length(data))));
  }
  auto& drag = g_main->drag;
  if (drag.dropping) {
    if (!drag.entered) emit_drop_event("enter", paths);
    emit_drop_event("drop", paths);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    drag = MainWindow::Drag{};
  } else if (!drag.entered) {
    drag.entered = true;
    emit_drop_event("enter", paths);
  }
}

// ---- confirmations and alerts of the page ----

// Gives `widget` and everything inside it the dialog's direction: a GTK
// widget left at "none" follows the process's default, which is the
// system's, not the interface's.
void set_direction_within(GtkWidget* widget, GtkTextDirection direction) {
  gtk_widget_set_direction(widget, direction);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget),
                         [](GtkWidget* child, gpointer d) {
                           set_direction_within(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(d)));
                         },
                         GINT_TO_POINTER(direction));
}

void collect_button_labels(GtkWidget* widget, gpointer out) {
  if (GTK_IS_BUTTON(widget)) {
    if (const char* label = gtk_button_get_label(GTK_BUTTON(widget)))
      static_cast<Json*>(out)->push_back(label);
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), collect_button_labels, out);
  }
}

// Under automation, KAVRO_TEST_DIALOG_LOG names a file that gets one line of
// JSON for each dialog shown, read back from its widgets once it is on the
// screen, so that a test can check what the person sees and then answer it.
void log_dialog(GtkWidget* dialog, const ScriptDialogText& text, bool automation) {
  const char* path = automation ? g_getenv("KAVRO_TEST_DIALOG_LOG") : nullptr;
  if (!path || !*path) return;
  Json buttons = Json::array();
  collect_button_labels(gtk_dialog_get_action_area(GTK_DIALOG(dialog)), &buttons);
  Json line;
  line["title"] = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
  line["primary"] = text.primary;
  line["secondary"] = text.secondary;
  line["buttons"] = buttons;
  line["direction"] = gtk_widget_get_direction(dialog) == GTK_TEXT_DIR_RTL ? "rtl" : "ltr";
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  line["buttonsDirection"] = gtk_widget_get_direction(area) == GTK_TEXT_DIR_RTL ? "rtl" : "ltr";
  line["modal"] = gtk_window_get_modal(GTK_WINDOW(dialog)) ? true : false;
  line["transientForMain"] =
      g_main != nullptr && gtk_window_get_transient_for(GTK_WINDOW(dialog)) == GTK_WINDOW(g_main->window);
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs((line.dump() + "\n").c_str(), f);
    std::fclose(f);
  }
}

// Logs the dialog once it is on the screen; `text` must outlive the dialog.
void log_when_shown(GtkWidget* dialog, const ScriptDialogText& text, bool automation) {
  if (!automation) return;
  g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* shown, GdkEvent*, gpointer data) -> gboolean {
                     log_dialog(shown, *static_cast<const ScriptDialogText*>(data), true);
                     return FALSE;
                   }),
                   const_cast<ScriptDialogText*>(&text));
}

// The page's window.confirm and window.alert: the shell's own dialog, titled
// with the product's name, modal to the window, its buttons in the language of
// the question and laid out in its direction. Other kinds keep WebKit's.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(request);
  if (!g_main || (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT)) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  const ScriptDialogText text = script_dialog_text(webkit_script_dialog_get_message(request));
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_main->window),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", text.primary.c_str());
  if (!text.secondary.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(dialog), text.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text.accept.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Enter answers OK and Escape cancels, as in the web view's own dialog.
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  set_direction_within(dialog, text.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  log_when_shown(dialog, text, g_main->options.automation);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (confirm) webkit_script_dialog_confirm_set_confirmed(request, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(dialog);
  return TRUE;
}

// The page's title (in the interface's language) is the window's.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (g_main && title && *title) gtk_window_set_title(GTK_WINDOW(g_main->window), title);
}

// ---- automation ----

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
  return g_main ? g_main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_main ? g_main->context->config.product_name.c_str() : "Kavro");
  unsigned major = 0, minor = 0, micro = 0;
  if (g_main) std::sscanf(g_main->context->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}

}  // namespace

void wake_event_delivery() {
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_events, nullptr, nullptr);
}

void open_main_window(const Context& context, const AppHandle& app, std::shared_ptr<EventQueue> queue,
                      const WindowOptions& options) {
  const WindowConfig& wc = *context.config.window(kMainLabel);
  auto* w = new MainWindow;  // lives as long as the process
  w->context = &context;
  w->app = app;
  w->queue = std::move(queue);
  w->options = options;
  w->token = random_token();
  g_main = w;

  WebKitWebContext* web = webkit_web_context_new();
  std::vector<std::string> languages = preferred_languages([](const char* name) { return g_getenv(name); });
  std::vector<const char*> language_ptrs;
  for (const auto& l : languages) language_ptrs.push_back(l.c_str());
  language_ptrs.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web, language_ptrs.data());
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), serve_app_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(web, "kavro-cache", serve_cache_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kavro-cache");
  g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string origin_pattern = std::string(kAppOrigin) + "/*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  std::string script = bridge_script(w->token);
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "key");
  webkit_user_content_manager_register_script_message_handler(content, "press");
  g_signal_connect(content, "script-message-received::key",
                   G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) { on_input_told(true); }), nullptr);
  g_signal_connect(content, "script-message-received::press",
                   G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) { on_input_told(false); }), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Without a GPU the compositor would run on Mesa's software rasteriser:
  // every frame of the whole window through GL on the CPU, most of a core
  // for each second anything moves. Painted without compositing, a change
  // costs only the repaint of what changed.
  if (!shell::gpu_render_node_present("/dev/dri"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(w->view, "notify::title", G_CALLBACK(on_title_changed), nullptr);
  for (const char* signal : {"key-press-event", "key-release-event", "button-press-event", "button-release-event",
                             "motion-notify-event"})
    g_signal_connect(w->view, signal, G_CALLBACK(on_view_input), nullptr);
  // A close request of the web view (automation ending its session) closes the window.
  g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                     if (g_main) gtk_widget_destroy(g_main->window);
                   }),
                   nullptr);
  if (wc.drag_drop) {
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(w->window, kMainLabel);
  gtk_window_set_role(GTK_WINDOW(w->window), kMainLabel);
  gtk_window_set_title(GTK_WINDOW(w->window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), wc.width, wc.height);
  gtk_window_set_resizable(GTK_WINDOW(w->window), wc.resizable);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                             nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(w->window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  if (options.application) gtk_window_set_application(GTK_WINDOW(w->window), options.application);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  w->url = std::string(kAppOrigin) + "/" + wc.url;
  webkit_web_view_load_uri(w->view, w->url.c_str());
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  wake_event_delivery();
}

void present_main_window() {
  if (!g_main || !g_main->window) return;
  gtk_window_deiconify(GTK_WINDOW(g_main->window));
  gtk_window_present(GTK_WINDOW(g_main->window));
}

void run_start_failure_dialog(const ScriptDialogText& text, bool automation) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             text.primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text.accept.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  set_direction_within(dialog, text.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
  log_when_shown(dialog, text, automation);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace kavro::shell::gtk
