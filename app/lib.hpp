#pragma once

// The vael program on the desktop shell: start-up (`run`), the setup hook and
// the application state, and the callbacks of the tray, the main window and
// a second launch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "platform/base/error.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/shell/app.hpp"

namespace vael::app {

inline constexpr const char* kAppTarget = "vael_app_lib";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayTooltip = "Vael \u2014 running in the background";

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
// How long the page gets to store what its editor shows before the program ends.
inline constexpr std::chrono::seconds kExitSaveLimit{4};
// The exit status when typing the page held was not stored (its process went first).
inline constexpr int kLostTypingStatus = 1;
// Hides the main window at once, asks its page to store what the editor
// shows and not yet stored, and exits with `code` when that is done or after
// kExitSaveLimit; with kLostTypingStatus instead, and an error logged, when
// the page held unsaved typing it did not store. Later calls do nothing. Main thread.
void exit_after_page_saved(shell::App& app, int code);
// "open": show the window; "quit": exit with code 0 once the page saved; anything else: nothing.
void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& event);
// A close request hides the window while background mode is on (the flag
// file is read anew every time); otherwise the program ends once the page saved.
void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event,
                         const std::filesystem::path& data_dir);

// The shell's command handler: the command layer over the running app;
// names it does not know get "command not found".
void handle_command(shell::CommandCall call);

}  // namespace vael::app
