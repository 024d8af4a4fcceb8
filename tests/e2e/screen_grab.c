/* A test helper for the end-to-end tests: saves the whole screen (the root
 * window, with every window on it) as a PNG file, for screens that are not
 * the web view's own, such as the file dialogs. Usage: screen_grab FILE.png */
#include <gtk/gtk.h>
#include <stdio.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
    return 2;
  }
  GdkWindow *root = gdk_get_default_root_window();
  GdkPixbuf *shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError *error = NULL;
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", &error, NULL)) {
    fprintf(stderr, "%s\n", error ? error->message : "the screen could not be read");
    return 1;
  }
  g_object_unref(shot);
  return 0;
}
