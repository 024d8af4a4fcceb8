// The window "main": a GTK window holding one WebKitGTK web view that shows the
// embedded interface from the application scheme, answers kavro-cache
// requests through the core's routing, carries the page's calls to the
// dispatcher and the shell's own commands, hands events from any thread to the
// page, and turns files dragged onto it into events.
//
// Thread-safety: everything here runs on the GTK main thread, except the
// event queue's push (any thread) and the answers that command tasks and
// cache jobs hand back, which are marshalled onto the main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "shell/bridge.h"
#include "shell/gtk/context.h"
#include "shell/script_dialog.h"
#include "shell/shell.h"

namespace kavro::shell::gtk {

struct WindowOptions {
  bool automation = false;  // let WebKitWebDriver drive the window
  bool developer_tools = false;
  // The application the window belongs to (its application id), if any.
  GtkApplication* application = nullptr;
};

// Creates and shows the window from the configuration's window "main". The
// events of `queue` are delivered to its page from then on. Needs gtk_init.
void open_main_window(const Context& context, const AppHandle& app, std::shared_ptr<EventQueue> queue,
                      const WindowOptions& options);

// Brings the window "main" to the front: shown, un-minimised, raised and
// focused. Nothing before the window exists.
void present_main_window();

// Shows `text` in an error dialog of the shell's own, laid out in its
// direction, and returns when the person has closed it. For a start that
// failed before the window "main" opened; needs gtk_init. Under automation
// the dialog is logged as the page's dialogs are.
void run_start_failure_dialog(const ScriptDialogText& text, bool automation);

// Schedules the delivery of queued events on the main loop; safe from any
// thread, never waits.
void wake_event_delivery();

}  // namespace kavro::shell::gtk
