#include "shell/gtk/clipboard.h"

#include <gtk/gtk.h>

namespace kavro::shell::gtk {

namespace {

struct Copy {
  std::string text;
  std::function<void(bool)> done;
};

// What gtk_clipboard_set_text does, keeping its answer: whether this program
// now owns the selection.
bool set_clipboard_text(GtkClipboard* clipboard, std::string text) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  auto* held = new std::string(std::move(text));
  gboolean owned = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(n),
      [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
        const auto* t = static_cast<const std::string*>(data);
        gtk_selection_data_set_text(selection, t->data(), static_cast<gint>(t->size()));
      },
      [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, held);
  gtk_target_table_free(targets, n);
  if (!owned) {
    delete held;  // GTK keeps it only when it took the selection
    return false;
  }
  // Every text target may be kept by a clipboard manager.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
  return true;
}

}  // namespace

void copy_text(std::string text, std::function<void(bool)> done) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* copy = static_cast<Copy*>(data);
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        bool ok = clipboard && set_clipboard_text(clipboard, std::move(copy->text));
        copy->done(ok);
        return G_SOURCE_REMOVE;
      },
      new Copy{std::move(text), std::move(done)}, [](gpointer data) { delete static_cast<Copy*>(data); });
}

}  // namespace kavro::shell::gtk
