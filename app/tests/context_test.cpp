/*
 * Pins data that is built into the application: the context's identity, window and security
 * settings, the default icon, the permission tables and the embedded page. The tests share no
 * mutable state and can run in any order. The permission tests go in two steps, from the
 * manifests, which list an allow and a deny entry per command, to the resolved table, on which
 * shell::check_access is then asked about sample calls. The asset test compares with the source
 * tree under VAEL_SOURCE_DIR instead of with literals. A new command, default grant or page script
 * therefore means new counts here.
 */
#include "app/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/permission_tables.hpp"

namespace vael::app {
namespace {

TEST(AppContext, IdentityWindowAndSecurity) {
  auto c = make_context(embedded_assets());
  EXPECT_EQ(c.identity.product_name, "Vael");
  EXPECT_EQ(c.identity.version_text, "0.1.5");
  EXPECT_EQ(c.identity.version, (shell::Version{0, 1, 5, "", ""}));
  EXPECT_EQ(c.identity.identifier, "com.vael.notes");
  EXPECT_EQ(c.identity.package_name, "vael-app");
  EXPECT_EQ(c.identity.description, "Vael desktop GUI");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vael");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 700);
  EXPECT_TRUE(w.resizable && w.visible && w.focus && w.decorations && w.closable);
  EXPECT_FALSE(w.center || w.maximized || w.fullscreen || w.incognito || w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.min_width || w.max_width || w.min_height || w.max_height || w.x || w.y);
  EXPECT_FALSE(c.security.csp || c.security.dev_csp || c.security.freeze_prototype);
  EXPECT_EQ(c.page_scripts.size(), 3u);
  // The order is pinned too: the script holding "__VAEL__" comes before the two plugin scripts.
  EXPECT_NE(c.page_scripts[0].find("__VAEL__"), std::string::npos);
  EXPECT_NE(c.page_scripts[1].find("plugin:autostart|"), std::string::npos);
  EXPECT_NE(c.page_scripts[2].find("plugin:barcode-scanner|"), std::string::npos);
  EXPECT_EQ(c.packaging.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppContext, DefaultIconIsA32SquareWithTransparentCorners) {
  auto icon = default_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes are 4096. These checks are fatal because the lookups below index the
  // buffer directly; the last one, alpha of (31, 31), is byte (31 * 32 + 31) * 4 + 3 = 4095.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0);
  EXPECT_EQ(px(3, 16)[3], 255);
  // Red may be 26 to 30 and, on the next line, blue 30 to 34, so slight rounding in the drawing
  // does not fail the test.
  EXPECT_NEAR(px(3, 16)[0], 0x1C, 2);
  EXPECT_NEAR(px(3, 16)[2], 0x20, 2);
}

TEST(PermissionTables, ManifestsFollowTheOneRule) {
  auto m = permission_manifests();
  // The number is the count of commands, not of permissions. Each command gives two permissions,
  // so the 172 commands listed here make the total of 344 checked below.
  const std::pair<std::string, size_t> commands[] = {
      {"autostart", 3}, {"barcode-scanner", 6}, {"core", 0},       {"core:app", 15},      {"core:event", 4},
      {"core:image", 5}, {"core:menu", 22},     {"core:path", 8},  {"core:resources", 1}, {"core:tray", 12},
      {"core:webview", 18}, {"core:window", 78}};
  ASSERT_EQ(m.size(), 12u);
  size_t total = 0;
  for (const auto& [key, n] : commands) {
    // Fatal, because m[key] below would insert an empty manifest for a missing key.
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m[key].permissions.size(), 2 * n) << key;
    total += m[key].permissions.size();
    for (const auto& [id, p] : m[key].permissions) {
      EXPECT_EQ(p.identifier, id);
      // Exactly one command in exactly one of the two lists; the next line relies on it when it
      // takes the first element of whichever is filled.
      EXPECT_EQ(p.allowed.size() + p.denied.size(), 1u);
      const std::string& c = p.allowed.empty() ? p.denied[0] : p.allowed[0];
      EXPECT_EQ(id, (p.allowed.empty() ? "deny-" : "allow-") + shell::permission_name(c));
    }
  }
  EXPECT_EQ(total, 344u);
  EXPECT_EQ(m["core:app"].default_set.size(), 8u);
  EXPECT_EQ(m["core:webview"].default_set.size(), 4u);
  EXPECT_EQ(m["core:window"].default_set.size(), 28u);
  EXPECT_EQ(m["core"].default_set.front(), "core:path:default");
  // "core" has no commands of its own; its default set names other sets, and nine is also the
  // number of "core:" manifests above.
  EXPECT_EQ(m["core"].default_set.size(), 9u);
}

TEST(PermissionTables, GrantResolvesToTheCoreDefaultsForMain) {
  auto t = permission_tables();
  EXPECT_EQ(t.allowed_commands.size(), 92u);
  EXPECT_TRUE(t.denied_commands.empty());
  std::map<std::string, int> per_group;
  for (const auto& [key, grants] : t.allowed_commands) {
    ASSERT_TRUE(key.starts_with("plugin:"));
    // "plugin:" is 7 characters long, so "plugin:app|version", with its bar at 10, gives substr(7,
    // 3), "app".
    per_group[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].context, shell::ExecutionContext::local);
  }
  // These add up to the 92 above. Webview gets 4 of its 18 commands, window 28 of 78 and app 8 of
  // 15, while the other groups get all of theirs. The two plugins, autostart and barcode-scanner,
  // get none.
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                   {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}}));
  struct Case {
    const char* cmd;
    const char* window;
    bool allowed;
  } cases[] = {
      {"plugin:window|title", "main", true},          {"plugin:window|title", "second", false},
      {"plugin:window|set_size", "main", false},      {"plugin:webview|create_webview", "main", false},
      {"plugin:barcode-scanner|scan", "main", false}, {"plugin:barcode-scanner|check_permissions", "main", false},
      {"plugin:autostart|enable", "main", false},     {"plugin:autostart|is_enabled", "main", false},
      {"plugin:app|version", "main", true},
  };
  for (const auto& c : cases) {
    auto r = shell::check_access(t, c.cmd, c.window, true);
    // An empty result means the call is allowed; a refusal carries its message.
    EXPECT_EQ(!r, c.allowed) << c.cmd << " " << c.window;
    if (r) {
      EXPECT_EQ(r->find("cancelled"), std::string::npos);
    }
  }
}

// Every file of the page, its modules under page/ included, is served as it
// is in the tree, and every script served has its hash in the table; the
// page's own tests/ are not served.
TEST(EmbeddedAssets, PageFilesServedByteExact) {
  namespace fs = std::filesystem;
  const auto& t = embedded_assets();
  const fs::path ui = fs::path(VAEL_SOURCE_DIR) / "ui";
  std::set<std::string> seen;
  for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "vendor" || name == "node_modules" || name == "tests")) {
      // Without this the iterator would still enter the directory after the continue.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name.starts_with(".") || name.starts_with("package")) continue;
    const std::string rel = fs::relative(it->path(), ui).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    auto body = t.get("/" + rel);
    ASSERT_TRUE(body) << rel;
    EXPECT_EQ(std::string(body->begin(), body->end()), s.str()) << rel;
    seen.insert(rel);
  }
  // Guards against a walk that finds too little: with no files the loop above would pass without a
  // single comparison.
  for (const char* rel : {"index.html", "app.js", "style.css", "page/editor.js", "page/rules.js"})
    EXPECT_TRUE(seen.contains(rel)) << rel;
  std::size_t scripts = 0;
  for (const auto& e : t.entries())
    if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) ++scripts;
  // Compares numbers, not hash values; the vendor scripts, which the walk skips, count here as
  // well.
  EXPECT_EQ(t.script_hashes("/index.html").size(), scripts);
  EXPECT_TRUE(t.find("/vendor/vael-shell/core.js"));
  EXPECT_TRUE(t.find("/vendor/barcode-scanner.js"));
  EXPECT_FALSE(t.find("/package.json"));
  EXPECT_FALSE(t.find("/tests/rules.test.js"));
}

}  // namespace
}  // namespace vael::app
