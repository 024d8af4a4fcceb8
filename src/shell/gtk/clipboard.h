// The desktop's clipboard through GTK: the diagnostic report is copied with
// it, as every GTK desktop (X11 or Wayland) offers it without further tools.
//
// Thread-safety: copy_text may be called from any thread; the clipboard
// itself is touched on the GTK main thread only.
#pragma once

#include <functional>
#include <string>

namespace kavro::shell::gtk {

// Puts `text` on the CLIPBOARD selection and asks a clipboard manager, when
// the desktop runs one, to keep it after the program ends. `done` gets
// whether GTK took the selection, on the main thread. Never waits.
void copy_text(std::string text, std::function<void(bool)> done);

}  // namespace kavro::shell::gtk
