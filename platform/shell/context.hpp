#pragma once

// The fixed record the shell is built from: identity, the window, the page's
// bridge and security settings, icons, permission tables and the assets.
// Built once before the shell exists and moved into it; never changed after.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/asset_table.hpp"
#include "platform/shell/permission.hpp"

namespace vael::shell {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty when none
  std::string build;        // empty when none
  friend bool operator==(const Version&, const Version&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; nothing when the text is not such a version.
std::optional<Version> parse_version(std::string_view text);

struct Identity {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
};

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a path inside the application, such as "index.html"
  std::string title;
  int width = 800, height = 600;  // logical pixels
  std::optional<int> x, y;
  bool center = false;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true, general_autofill_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  std::optional<bool> devtools;  // unset: the shell's default (off)
};

struct SecurityConfig {
  std::optional<std::string> csp;      // none: no policy header
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
};

struct Packaging {
  bool active = true;
  std::vector<std::string> icons;
};

// Raw RGBA, 8 bits per channel, row by row.
struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  bool global_bridge = true;
  // Run in every page of every window before the page's own scripts, in order.
  std::vector<std::string> page_scripts;
  SecurityConfig security;
  Packaging packaging;
  std::optional<Icon> default_window_icon;
  PermissionTables permissions;
  AssetTable assets;
};

}  // namespace vael::shell
