#pragma once

// Follows the desktop portal's colour scheme: org.freedesktop.appearance
// "color-scheme" (0 no preference, 1 prefer dark, 2 prefer light), read at
// start and on every SettingChanged, sets GTK's dark-theme preference, which
// the web view's prefers-color-scheme follows. No portal: light.

#include <gio/gio.h>

#include <memory>
#include <optional>

namespace vael::shell {

class ColourScheme {
 public:
  // Main thread. Null when there is no session bus.
  static std::unique_ptr<ColourScheme> follow_portal();
  ~ColourScheme();

  // Dark for 1; light otherwise.
  static bool prefers_dark(std::uint32_t portal_value) { return portal_value == 1; }
  static void apply(bool dark);

 private:
  ColourScheme() = default;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace vael::shell
