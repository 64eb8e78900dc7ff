/*
 * Builds permission manifests from fixed command lists and flattens permission identifiers into
 * one entry per command. The lists in groups() are the source: permission_manifests() turns each
 * group into a manifest under its key and adds a "core" manifest that only refers to the other
 * core sets. resolve_grant() then walks from the requested identifiers through those default sets
 * down to single permissions, and writes the commands they allow or deny into the result. Nothing
 * is kept between calls, so each call builds its tables afresh. Identifiers that match nothing are
 * dropped without an error.
 */
#include "app/permission_tables.hpp"

#include <functional>

namespace vael::app {

namespace {

using Commands = std::vector<std::string>;

// The names carry no group key. resolve_grant() puts the key in front of a set member that has no
// colon, so these stay relative to the manifest they are stored in.
std::vector<std::string> allow_all(const Commands& c) {
  std::vector<std::string> out;
  for (const auto& x : c) out.push_back("allow-" + shell::permission_name(x));
  return out;
}

// One manifest's raw material. Whatever stands in defaults should also stand in commands, because
// a default is granted only if the manifest holds a permission of that name; a misspelt one is
// skipped in silence.
struct Group {
  const char* key;
  Commands commands;
  Commands defaults;  // the commands the default set allows
};

std::vector<Group> groups() {
  Commands app_default = {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                          "supports_multiple_windows", "shell_version", "version"};
  // The full list starts as a copy of the defaults and only grows, so it contains each default by
  // construction. A command added to the loop below is known to the manifest but stays out of the
  // default set.
  Commands app_all = app_default;
  for (const char* c : {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                        "remove_data_store", "set_app_theme", "set_dock_visibility"})
    app_all.push_back(c);

  Commands event = {"emit", "emit_to", "listen", "unlisten"};
  Commands image = {"from_bytes", "from_path", "new", "rgba", "size"};
  Commands menu = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                   "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                   "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                   "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  Commands path = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                   "resolve_directory"};
  Commands resources = {"close"};
  Commands tray = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                   "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                   "set_title", "set_tooltip", "set_visible"};

  Commands webview_default = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
  Commands webview_all = webview_default;
  for (const char* c : {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                        "webview_hide", "webview_show"})
    webview_all.push_back(c);

  Commands window_default = {
      "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
  // Same pattern as for app and webview: the window defaults only query state, apart from
  // internal_toggle_maximize, while commands such as "close" or "set_title" go below and need a
  // grant of their own.
  Commands window_all = window_default;
  for (const char* c :
       {"center", "close", "create", "destroy", "hide", "internal_on_mousedown", "internal_on_mousemove",
        "maximize", "minimize", "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
        "unminimize"})
    window_all.push_back(c);

  // Each row is key, all commands, default commands. Where the same list stands twice, the default
  // set allows the whole group. The key is also what identifiers are looked up by, so renaming one
  // breaks the identifiers that use it.
  return {
      {"autostart", {"enable", "disable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
      {"barcode-scanner",
       {"cancel", "check_permissions", "open_app_settings", "request_permissions", "scan", "vibrate"},
       {"cancel", "check_permissions", "open_app_settings", "request_permissions", "scan", "vibrate"}},
      {"core:app", app_all, app_default},
      {"core:event", event, event},
      {"core:image", image, image},
      {"core:menu", menu, menu},
      {"core:path", path, path},
      {"core:resources", resources, resources},
      {"core:tray", tray, tray},
      {"core:webview", webview_all, webview_default},
      {"core:window", window_all, window_default},
  };
}

// "core:window" -> "window"; a plug-in's key is its name.
std::string plugin_name(const std::string& key) { return key.starts_with("core:") ? key.substr(5) : key; }

}  // namespace

std::map<std::string, shell::Manifest> permission_manifests() {
  std::map<std::string, shell::Manifest> out;
  // allow_all() gets only the defaults, whereas manifest_for() sees all commands, so a command
  // outside the defaults can still be named by itself.
  for (const auto& g : groups()) out[g.key] = shell::manifest_for(g.commands, allow_all(g.defaults));
  // The "core" manifest has no permissions of its own, only references to nine other sets. Its
  // members contain colons and are therefore taken as full identifiers. A new core group must be
  // added here too, or "core:default" will not reach it.
  out["core"] = shell::Manifest{{"core:path:default", "core:event:default", "core:window:default",
                                 "core:webview:default", "core:app:default", "core:image:default",
                                 "core:resources:default", "core:menu:default", "core:tray:default"},
                                {}};
  return out;
}

shell::PermissionTables resolve_grant(std::map<std::string, shell::Manifest> manifests,
                                      const std::vector<std::string>& permissions, const std::string& window) {
  // The manifests move into the result first, since the walk below reads them from there and the
  // caller gets them back along with the commands.
  shell::PermissionTables t;
  t.manifests = std::move(manifests);
  // One grant value is shared by all entries: local context and the single given window.
  shell::CommandGrant grant{shell::ExecutionContext::local, {window}, {}};
  // "key:identifier", where "key:default" names the key's default set; sets
  // may name other sets, so the walk is bounded in depth.
  std::function<void(const std::string&, int)> expand = [&](const std::string& id, int depth) {
    // Depth 0 is the identifier as requested. "core:default" is at 0, "core:window:default" at 1
    // and its single permissions at 2, so the limit leaves room to spare while still ending sets
    // that name each other.
    if (depth > 8) return;
    // The split is at the last colon because keys may hold one themselves: "core:window:default"
    // gives key "core:window" and name "default". Splitting at the first would look up "core"
    // instead.
    auto colon = id.rfind(':');
    if (colon == std::string::npos) return;
    std::string key = id.substr(0, colon), name = id.substr(colon + 1);
    auto m = t.manifests.find(key);
    if (m == t.manifests.end()) return;
    // "default" is reserved for the set, so a permission of that name could never be reached.
    if (name == "default") {
      for (const auto& member : m->second.default_set)
        expand(member.find(':') == std::string::npos ? key + ":" + member : member, depth + 1);
      return;
    }
    auto p = m->second.permissions.find(name);
    if (p == m->second.permissions.end()) return;
    // Assignment rather than appending keeps a command reached twice at one grant. As an example,
    // "title" under "core:window" becomes "plugin:window|title". A command that is both allowed
    // and denied lands in both tables; no precedence is settled here.
    for (const auto& c : p->second.allowed) t.allowed_commands["plugin:" + plugin_name(key) + "|" + c] = {grant};
    for (const auto& c : p->second.denied) t.denied_commands["plugin:" + plugin_name(key) + "|" + c] = {grant};
  };
  for (const auto& id : permissions) expand(id, 0);
  return t;
}

// Only the core sets are granted, so the commands of "autostart" and "barcode-scanner" have
// manifests but no entry among the allowed commands.
shell::PermissionTables permission_tables() { return resolve_grant(permission_manifests(), {"core:default"}, "main"); }

}  // namespace vael::app
