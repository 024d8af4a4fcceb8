/* A test helper for the end-to-end tests: saves what the X screen shows, the
 * program's own GTK dialogs included (WebDriver's screenshots hold the page
 * only), as a PNG at the path named on the command line. */
#include <gtk/gtk.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GdkWindow *root = gdk_get_default_root_window();
  GdkPixbuf *shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError *error = NULL;
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", &error, NULL)) {
    g_printerr("could not save the screen: %s\n", error ? error->message : "no picture");
    return 1;
  }
  return 0;
}
