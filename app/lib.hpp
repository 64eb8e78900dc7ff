#pragma once

// The vael program on the desktop shell: start-up (`run`), the setup hook and
// the application state, and the callbacks of the tray, the main window and
// a second launch.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/engine_start.hpp"
#include "platform/log/error.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/shell/app.hpp"

namespace vael::app {

inline constexpr const char* kAppTarget = "vael_app_lib";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayTooltip = "Vael \u2014 running in the background";

struct LastSync {
  std::string summary;
  std::int64_t at = 0;  // Unix seconds
};

// The last sync of all peers; users report a failed lock as "last_sync mutex poisoned".
struct LastSyncCell {
  std::mutex lock;  // "last_sync": held for a copy or a replace only
  std::optional<LastSync> value;
};

// Registered once by the setup hook; commands and tasks look it up by type.
struct AppState {
  std::filesystem::path data_dir;           // never changes during the run
  EngineHandle engine;                      // both stores of the data directory
  std::shared_ptr<rt::Notify> live_trigger; // fired by every command that changes notes
  std::shared_ptr<LastSyncCell> last_sync;  // empty at start
};

// The process's one asynchronous run time (worker threads start on first use).
rt::Runtime& runtime();

// The process entry's whole work: logging, the environment fix for the web
// view, the shell with its plug-ins, hook and command handler, then the event
// loop. Never returns.
[[noreturn]] void run();

// Called once by the shell on the main thread, after it created "main".
Result<void> setup_app(shell::App& app);

// Unminimize, show, focus "main"; nothing when there is no such window.
void show_main_window(shell::App& app);
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);
// Only a left-button click, on its release, brings the window.
bool tray_icon_event_shows_window(const shell::TrayIconEvent& event);
void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
// "open": show the window; "quit": exit with code 0; anything else: nothing.
void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event);
// A close request hides the window while background mode is on (the flag
// file is read anew every time); otherwise the close proceeds.
void handle_window_event(shell::Window& window, shell::WindowEvent& event, const std::filesystem::path& data_dir);

// Every command the page calls; the command layer plugs in here.
void invoke_command(shell::CommandCall call);

}  // namespace vael::app
