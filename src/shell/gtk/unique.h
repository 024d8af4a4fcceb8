// The program of a data folder on the session bus: the first one registers a
// GtkApplication (whose identifier is the window's application id) and owns
// the bus name of its data folder; a later start on that folder asks it, by
// that name, to show its window.
//
// Thread-safety: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace kavro::shell::gtk {

// Asks the program that owns `bus_name` to show its window (the
// org.freedesktop.Application activation, with this start's startup
// notification), and waits for its answer. False when no program answered
// (no bus, no owner of the name, no answer in time).
bool ask_running_program(const std::string& bus_name, const std::string& identifier);

// Registers this program's application of `identifier` on the session bus
// and takes `bus_name`; `on_activate` runs on the main loop whenever a later
// start asks for the window. Null when there is no bus to register on; needs
// gtk_init. The application lives as long as the process.
GtkApplication* register_application(const std::string& identifier, const std::string& bus_name,
                                     std::function<void()> on_activate);

}  // namespace kavro::shell::gtk
