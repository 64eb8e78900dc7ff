#pragma once

// Background mode's login registration. Inside the Flatpak sandbox the
// program writes its own entry, "$HOME/.config/autostart/vael.desktop":
//
//   [Desktop Entry]
//   Type=Application
//   Name=Vael
//   Exec=flatpak run <id> --background
//   X-Flatpak=<id>
//
// (<id> is FLATPAK_ID when it is valid UTF-8, else com.vael.notes; five lines,
// each ended by "\n"). Elsewhere the shell's autostart plug-in keeps the entry.

#include <filesystem>
#include <string>

namespace vael::shell {
class App;
class Autostart;
}  // namespace vael::shell

namespace vael::app {

inline constexpr const char* kBackgroundTarget = "vael_app_lib::background";

// The sandbox entry's text for the application identifier `id`.
std::string flatpak_autostart_entry(const std::string& id);

// Makes the login registration follow `enabled`: the sandbox branch when
// FLATPAK_ID is defined at all, else `plugin` (null: the builder added none,
// which is logged as a failure). Every call writes or removes anew; failures
// are logged, never returned. Main thread.
void update_autostart(const shell::Autostart* plugin, bool enabled);
void update_autostart(shell::App& app, bool enabled);

}  // namespace vael::app
