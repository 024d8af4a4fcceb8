#include "shell/gtk/stop_signals.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

namespace kavro::shell::gtk {

void end_loop_on_stop_signals() {
  // GLib takes the signal in its own handler and calls this from the loop.
  // One that comes before the loop runs ends it as soon as it starts; one
  // that comes while the program is already ending finds no loop to end.
  auto end = [](gpointer) -> gboolean {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, end, nullptr);
  g_unix_signal_add(SIGINT, end, nullptr);
}

}  // namespace kavro::shell::gtk
