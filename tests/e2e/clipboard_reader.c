/* A test helper for the end-to-end tests: prints the text of the desktop's
 * clipboard (the CLIPBOARD selection) as another program pasting it would get
 * it, and ends with status 1 when the clipboard holds no text. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  gchar *text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!text) return 1;
  fwrite(text, 1, strlen(text), stdout);
  g_free(text);
  return 0;
}
