#pragma once

// Inside the shell: what App holds. Main thread only, unless said.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app.hpp"

namespace vael::shell {

class Tray;
class SingleInstance;
class ColourScheme;
class EndRequests;

struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;       // owned by GTK (a toplevel)
  WebKitWebView* view = nullptr;     // child of window
  std::vector<WindowEventCallback> callbacks;
  std::string start_uri;
  bool page_unsaved = false;  // the page last said it holds typing it has not stored
  bool typing_lost = false;   // the page's process ended while it held such typing
};

struct AppImpl {
  App* owner = nullptr;
  AppContext context;
  StateManager state;
  CommandHandler handler;
  SetupHook setup;
  std::unique_ptr<Autostart> autostart;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<SingleInstance> single_instance;
  std::unique_ptr<ColourScheme> colours;
  std::unique_ptr<EndRequests> end_requests;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentFilter* filter = nullptr;  // blocks everything outside the page's own schemes
  bool automation = false;
  std::map<std::string, std::unique_ptr<WindowState>> windows;  // by label
  std::atomic<int> exit_code{0};
  int pending_loads = 0;

  WindowState* find(std::string_view label);
  void create_window(const WindowConfig& config);
  void load_windows();  // once the content filter is in place
  void on_window_gone(const std::string& label);
  void quit(int code);
};

// Runs `fn` on the main thread (at once when already there). Any thread.
void run_on_main(std::function<void()> fn);

// Installed by the builder: GLib, GTK and WebKit records go into the log.
void install_glib_log_writer();

// The custom scheme and the bridge, set up on the web context / a view.
void register_scheme(AppImpl& app);
void attach_bridge(AppImpl& app, WindowState& window, WebKitUserContentManager* content);
void attach_policies(AppImpl& app, WindowState& window);

// The content filter that keeps the page off the network; calls `done` when ready.
void compile_content_filter(AppImpl& app, std::function<void()> done);

}  // namespace vael::shell

namespace vael::shell {
// G_CALLBACK is a macro, so a lambda with commas cannot go through it.
template <class F>
GCallback to_callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}
}  // namespace vael::shell
