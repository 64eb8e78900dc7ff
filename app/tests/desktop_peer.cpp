// Another application on the tests' display, holding what the user copied:
//   desktop_peer clipboard TEXT        owns the clipboard with TEXT
//   desktop_peer clipboard-file PATH   the same with the text in PATH (longer
//                                      than an argument may be)
// It prints "ready" once it serves, then runs until it is ended.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

int serve_clipboard(const char* text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text, -1);
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc == 3 && std::strcmp(argv[1], "clipboard") == 0) return serve_clipboard(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "clipboard-file") == 0) {
    gchar* text = nullptr;
    GError* err = nullptr;
    if (!g_file_get_contents(argv[2], &text, nullptr, &err)) {
      std::fprintf(stderr, "%s: %s\n", argv[2], err->message);
      g_error_free(err);
      return 1;
    }
    return serve_clipboard(text);
  }
  std::fprintf(stderr, "usage: desktop_peer clipboard TEXT | clipboard-file PATH\n");
  return 2;
}
