#include "shell/gtk/unique.h"

#include <cstdlib>

#include "shell/instance.h"

namespace kavro::shell::gtk {

namespace {

// How long a later start waits for the running program's answer: its main
// loop may be busy for a moment, but never for this long.
constexpr int kAnswerLimitMs = 15000;

}  // namespace

bool ask_running_program(const std::string& bus_name, const std::string& identifier) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  // The running program hands these to the desktop, which then lets its
  // window come to the front for this start.
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
    g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(id));
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
    g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(token));
  std::string path = application_object_path(identifier);
  GVariant* reply = g_dbus_connection_call_sync(bus, bus_name.c_str(), path.c_str(), "org.freedesktop.Application",
                                                "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerLimitMs, nullptr, &error);
  bool answered = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
  return answered;
}

GtkApplication* register_application(const std::string& identifier, const std::string& bus_name,
                                     std::function<void()> on_activate) {
  // Not unique by GApplication's own name: the bus name follows the data
  // folder, and is taken below. The application still serves its activation
  // under its identifier's object path, whichever name it is reached by.
  GtkApplication* app = gtk_application_new(identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  auto* handler = new std::function<void()>(std::move(on_activate));
  g_signal_connect_data(
      app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      handler, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    g_clear_error(&error);
    g_object_unref(app);
    return nullptr;
  }
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
  if (!bus) return app;
  // Queued when the name is still owned: after an update restarts the
  // program in place, the bus may not yet have seen the old connection go.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", bus_name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, &error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  return app;
}

}  // namespace kavro::shell::gtk
