#include "shell/gtk/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cache_routing.h"
#include "app/dispatch.h"
#include "core/state.h"
#include "shell/locale.h"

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

// ---- replies to the page ----

// One answer owed to the page; answered once, on the main thread.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  Reply(const Reply&) = delete;
  ~Reply() {
    // The last holder may be a runtime thread; WebKit's objects are let go on
    // the main thread.
    auto release = [reply = reply_, js = js_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (g_main_context_is_owner(g_main_context_default())) release();
    else on_main_thread(release);
  }
  void resolve_json(const std::string& json) {
    JSCValue* value = jsc_value_new_from_json(js_, json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void resolve_null() { resolve_json("null"); }
  void resolve_text(const std::string& text) { resolve_json(json_text(nlohmann::json(text))); }
  void reject(const std::string& message) { webkit_script_message_reply_return_error_message(reply_, message.c_str()); }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

using ReplyPtr = std::shared_ptr<Reply>;

// ---- the shell's own commands ----

GtkFileFilter* gtk_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
  return filter;
}

void run_dialog(GtkFileChooserNative* dialog, ReplyPtr reply) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* held = new ReplyPtr(std::move(reply));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        ReplyPtr& r = *static_cast<ReplyPtr*>(data);
        char* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr;
        if (chosen) r->resolve_text(chosen);
        else r->resolve_null();
        g_free(chosen);
        g_object_unref(d);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<ReplyPtr*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open_dialog(const OpenDialogOptions& o, ReplyPtr reply) {
  GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      o.title.empty() ? nullptr : o.title.c_str(), GTK_WINDOW(g_main->window), action,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!o.default_path.empty()) {
    if (g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
    else
      gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
  }
  for (const auto& f : o.filters) gtk_file_chooser_add_filter(chooser, gtk_filter(f));
  run_dialog(dialog, std::move(reply));
}

void save_dialog(const SaveDialogOptions& o, ReplyPtr reply) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), GTK_WINDOW(g_main->window),
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!o.default_path.empty()) {
    char* dir = g_path_get_dirname(o.default_path.c_str());
    char* base = g_path_get_basename(o.default_path.c_str());
    if (o.default_path.find('/') != std::string::npos && g_file_test(dir, G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  }
  for (const auto& f : o.filters) gtk_file_chooser_add_filter(chooser, gtk_filter(f));
  run_dialog(dialog, std::move(reply));
}

void shell_command(const BridgeMessage& m, ReplyPtr reply) {
  if (m.name == kShellEmitTestEvent && g_main->options.automation) {
    auto event = event_name_arg(m.args);
    if (!event.ok()) return reply->reject(event.error());
    Json payload = m.args.contains("payload") ? Json(m.args["payload"]) : Json(nullptr);
    AppHandle app = g_main->app;
    // Emitted the way jobs emit: from a runtime worker, or from a thread of its
    // own ("thread": "job"), holding the catalog lock.
    auto emit = [app, name = *event, payload = std::move(payload)] {
      auto state = app.state<core::AppState>();
      std::optional<core::CatalogLock> lock;
      if (state) lock.emplace(state->lock_catalog());
      app.emit(name, payload);
    };
    if (m.args.value("thread", std::string("pool")) == "job") std::thread(emit).detach();
    else app.runtime().spawn(emit);
    return reply->resolve_null();
  }
  auto permission = shell_command_permission(m.name);
  if (!permission) return reply->reject(fmt::format("Unknown command: {}", m.name));
  if (!g_main->context->config.permits(kMainLabel, *permission))
    return reply->reject(fmt::format("The window may not use {}.", m.name));
  if (m.name == kShellListen || m.name == kShellUnlisten) {
    auto event = event_name_arg(m.args);
    if (!event.ok()) return reply->reject(event.error());
    if (m.name == kShellListen) g_main->listened.insert(*event);
    else g_main->listened.erase(*event);
    return reply->resolve_null();
  }
  if (m.name == kShellOpenDialog) {
    auto o = open_dialog_options(m.args);
    if (!o.ok()) return reply->reject(o.error());
    return open_dialog(*o, std::move(reply));
  }
  auto o = save_dialog_options(m.args);
  if (!o.ok()) return reply->reject(o.error());
  save_dialog(*o, std::move(reply));
}

// ---- calls from the page ----

bool from_app_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && !app_path(uri).empty();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw, gpointer) {
  auto reply = std::make_shared<Reply>(raw, jsc_value_get_context(value));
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
    reply->reject(message.error());
    return TRUE;
  }
  if (message->token != g_main->token || !from_app_origin(g_main->view)) {
    reply->reject("This page may not call Kavro.");
    return TRUE;
  }
  if (is_shell_command(message->name)) {
    shell_command(*message, std::move(reply));
    return TRUE;
  }
  std::string name = message->name;
  bool handled = app::dispatch(g_main->app, app::CommandCall{std::move(message->name), std::move(message->args),
                                                             [reply](Result<Json> r) {
                                                               std::string json = r.ok() ? json_text(*r) : std::string();
                                                               std::string error = r.ok() ? std::string() : r.error();
                                                               bool ok = r.ok();
                                                               on_main_thread([reply, ok, json, error] {
                                                                 if (ok) reply->resolve_json(json);
                                                                 else reply->reject(error);
                                                               });
                                                             }});
  if (!handled) reply->reject(fmt::format("Unknown command: {}", name));
  return TRUE;
}

// ---- events to the page ----

gboolean deliver_events(gpointer) {
  if (!g_main) return G_SOURCE_REMOVE;
  for (auto& item : g_main->queue->drain()) {
    if (!g_main->listened.count(item.event)) continue;
    std::string script = event_script(item.event, item.payload_json);
    webkit_web_view_evaluate_javascript(g_main->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED && g_main) g_main->listened.clear();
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

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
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
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  std::string url = std::string(kAppOrigin) + "/" + wc.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  wake_event_delivery();
}

}  // namespace kavro::shell::gtk
