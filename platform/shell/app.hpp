#pragma once

// The desktop shell: a builder, the application it builds, its windows and
// its tray. Everything here runs on GTK's main thread unless a function says
// "any thread". This header pulls in no GTK; the native objects stay inside
// the shell, in app_impl.hpp.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/state.hpp"

namespace vael::shell {

class App;
struct AppImpl;

// Lets a window-event callback keep the window open.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

enum class WindowEventKind { close_requested, destroyed };

struct WindowEvent {
  WindowEventKind kind;
  CloseRequest* close = nullptr;  // set for close_requested only, valid during the callback
};

class Window;
using WindowEventCallback = std::function<void(Window&, WindowEvent&)>;

// A handle to a window by label. Cheap to copy; requests on a window that is
// gone do nothing.
class Window {
 public:
  const std::string& label() const { return label_; }

  // Fire-and-forget, any thread: carried out on the main thread.
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  // Main thread: the callback sees every event of this window.
  void on_window_event(WindowEventCallback callback) const;
  // Main thread.
  std::string title() const;
  bool is_visible() const;
  // Main thread: whether the page last said it holds typing it has not
  // stored yet (its script's __VAEL__.page.unsaved), or its web process
  // ended while it did.
  bool holds_unsaved_typing() const;
  // Main thread: runs `body`, a function body that may await, in the page's
  // own world. `done` runs once, on the main thread, with the JSON text of
  // the result, or with nothing when it threw, there is no such window or
  // `limit` passed first.
  void call_page(const std::string& body, std::chrono::milliseconds limit,
                 std::function<void(std::optional<std::string>)> done) const;

 private:
  friend class App;
  friend struct AppImpl;
  Window(AppImpl* app, std::string label) : app_(app), label_(std::move(label)) {}
  AppImpl* app_;
  std::string label_;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { released, pressed };

struct TrayIconEvent {
  TrayIconEventKind kind;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

struct MenuEvent {
  std::string id;
};

struct TrayOptions {
  Menu menu;
  std::string tooltip;
  std::optional<Icon> icon;
  bool menu_on_left_click = true;
  std::function<void(const TrayIconEvent&)> on_icon_event;  // when the desktop delivers any
  std::function<void(App&, const MenuEvent&)> on_menu_event;
};

struct [[nodiscard]] TrayError {
  bool library_missing = false;  // neither indicator library could be loaded
  Error error;
};

using SecondInstanceCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// This launch's arguments without the program name, as the kernel keeps them
// (byte strings, not necessarily UTF-8). Any thread.
std::vector<std::string> launch_arguments();
using SetupHook = std::function<Result<void>(App&)>;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const;
  StateManager& state();
  std::optional<Window> window(std::string_view label);
  const std::optional<Icon>& default_window_icon() const;
  // Any thread: ends the event loop; the process then exits with `code`.
  void exit(int code);
  // Main thread: from now on SIGTERM, SIGINT, SIGHUP and the desktop
  // session's end call `callback` on the main thread instead of ending the
  // process at once (see end_request.hpp); a later call replaces it.
  void on_end_request(std::function<void()> callback);
  // Main thread: the program is about to exit; a session manager that asked
  // it to end hears that it may go.
  void ready_to_end();
  // The autostart plug-in; null when the builder did not add it.
  const Autostart* autostart() const;
  // Builds the tray; a second call replaces the first tray.
  [[nodiscard]] std::expected<void, TrayError> create_tray(TrayOptions options);

  // Hands the main thread to GTK: creates the configured windows, calls the
  // setup hook (its failure is fatal), then runs the loop. Never returns: the
  // process exits with the code of exit(), or 0 after the last window closed.
  [[noreturn]] void run();

  AppImpl& impl() { return *impl_; }

 private:
  friend class Builder;
  explicit App(std::unique_ptr<AppImpl> impl);
  std::unique_ptr<AppImpl> impl_;
};

class Builder {
 public:
  Builder& single_instance(SecondInstanceCallback callback);
  Builder& autostart(std::vector<std::string> args);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);

  // Initialises GTK and the web context. When another instance runs for this
  // user (and single_instance was given), hands this launch's arguments and
  // working directory to it and exits the process with code 0.
  [[nodiscard]] Result<std::unique_ptr<App>> build(AppContext context);

 private:
  SecondInstanceCallback second_instance_;
  std::optional<std::vector<std::string>> autostart_args_;
  SetupHook setup_;
  CommandHandler handler_;
};

}  // namespace vael::shell
