// Another application on the tests' display, doing what a user's other
// programs do to the page:
//   desktop_peer clipboard TEXT   owns the clipboard with TEXT
//   desktop_peer drag FILE        shows a window "vael-drag-source" at the
//                                 top left whose face drags FILE's URI
// It prints "ready" once it serves, then runs until it is ended.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return FALSE;
}

int serve_clipboard(const char* text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}

int serve_drag(const char* file) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(file, nullptr, &err);
  if (!uri) {
    std::fprintf(stderr, "bad path: %s\n", err->message);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "vael-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* face = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(face), gtk_label_new("drag me"));
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(face, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(face, "drag-data-get", G_CALLBACK(on_drag_data_get), uri);
  gtk_container_add(GTK_CONTAINER(window), face);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc == 3 && std::strcmp(argv[1], "clipboard") == 0) return serve_clipboard(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "drag") == 0) return serve_drag(argv[2]);
  std::fprintf(stderr, "usage: desktop_peer clipboard TEXT | drag FILE\n");
  return 2;
}
