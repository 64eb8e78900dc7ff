/*
 * Fills the shell's application context with fixed values; only the asset table comes from the
 * caller. The window icon is drawn in memory rather than loaded: each pixel gets its opacity from
 * a rounded square and its colour from the distance to two line segments.
 */
#include "app/context.hpp"

#include <algorithm>
#include <cmath>

#include "app/permission_tables.hpp"
#include "platform/shell/page_scripts.hpp"

namespace vael::app {

namespace {

// Also parsed into the context's version, where the result is dereferenced untested, so this text
// must stay one that parse_version accepts.
constexpr const char* kVersion = "0.1.5";

// Coverage of a pixel by a rounded square of the given corner radius.
double rounded_square(double x, double y, double size, double r) {
  // Clamping finds the nearest point of the inner square, so one formula serves corners and
  // straight edges. For size 32 and radius 7, pixel centre (0.5, 0.5) lies 9.19 from (7, 7) and
  // gets 0, while (0.5, 16.5) lies 6.5 away and gets 1.
  double cx = std::clamp(x, r, size - r), cy = std::clamp(y, r, size - r);
  double d = std::hypot(x - cx, y - cy);
  return std::clamp(r - d + 0.5, 0.0, 1.0);
}

}  // namespace

shell::Icon default_window_icon() {
  // The mark in its dark variant: a light stroke "V" over a dark rounded square.
  constexpr int n = 32;
  shell::Icon icon{n, n, std::vector<std::uint8_t>(n * n * 4, 0)};
  auto line_distance = [](double px, double py, double ax, double ay, double bx, double by) {
    // The clamped projection makes points beyond an end measure to that end. The two ends must
    // differ, or this divides by zero.
    double vx = bx - ax, vy = by - ay, t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Samples at the pixel's centre.
      double px = x + 0.5, py = y + 0.5;
      double bg = rounded_square(px, py, n, 7.0);
      double d = std::min(line_distance(px, py, 9, 9, 16, 24), line_distance(px, py, 16, 24, 23, 9));
      // The stroke reaches 2 pixels to each side with a soft edge: full up to a distance of 1.5,
      // half at 2, nothing from 2.5. The factor `bg` keeps it inside the square.
      double mark = std::clamp(2.0 - d + 0.5, 0.0, 1.0) * bg;
      std::uint8_t* p = &icon.rgba[(y * n + x) * 4];
      // The colours are not multiplied by the opacity: a fully transparent corner pixel still
      // holds the dark background colour.
      p[0] = static_cast<std::uint8_t>(0x1C + (0xEE - 0x1C) * mark);
      p[1] = static_cast<std::uint8_t>(0x1B + (0xE8 - 0x1B) * mark);
      p[2] = static_cast<std::uint8_t>(0x20 + (0xDC - 0x20) * mark);
      p[3] = static_cast<std::uint8_t>(255 * bg);
    }
  return icon;
}

shell::AppContext make_context(const shell::AssetTable& assets) {
  shell::AppContext c;
  c.identity.product_name = "Vael";
  c.identity.version_text = kVersion;
  c.identity.version = *shell::parse_version(kVersion);  // fixed and valid
  c.identity.identifier = "com.vael.notes";
  c.identity.package_name = "vael-app";
  c.identity.description = "Vael desktop GUI";

  shell::WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Vael";
  w.width = 1100;
  w.height = 700;
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = w.visible = w.focus = w.focusable = true;
  w.fullscreen = w.maximized = false;
  w.shadow = true;
  w.drag_drop_enabled = true;
  w.allow_link_preview = w.general_autofill_enabled = true;
  w.zoom_hotkeys_enabled = false;
  w.incognito = false;
  c.windows.push_back(w);

  c.global_bridge = true;
  c.page_scripts = {std::string(shell::global_interface_script()), std::string(shell::autostart_script()),
                    std::string(shell::barcode_scanner_script())};
  c.security = {};  // no content security policy, no prototype freezing
  c.packaging.active = true;
  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  c.default_window_icon = default_window_icon();
  c.permissions = permission_tables();
  c.assets = assets;
  return c;
}

}  // namespace vael::app
