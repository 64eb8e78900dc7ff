/*
 * Puts an icon with a menu in the system tray through an indicator library loaded at run time.
 * create() opens the library, looks up its functions by name, writes the icon to a PNG, builds a
 * GTK menu and hands both to a new indicator. A click on an entry reaches the application's
 * handler through a context attached to that menu item. The Tray is filled in step by step, so a
 * late failure is cleaned up by the same destructor that ends a working tray.
 */
#include "platform/shell/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/log/log.hpp"
#include "platform/shell/app_impl.hpp"

namespace vael::shell {

namespace {

constexpr const char* kTarget = "vael_shell::tray";

// The few entry points of the indicator library, by their C signatures.
using NewFn = GObject* (*)(const char* id, const char* icon_name, int category);
using SetStatusFn = void (*)(GObject*, int status);
using SetMenuFn = void (*)(GObject*, GtkMenu*);
using SetIconFullFn = void (*)(GObject*, const char* icon_name, const char* description);
using SetTitleFn = void (*)(GObject*, const char* title);
using SetSecondaryTargetFn = void (*)(GObject*, GtkWidget*);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// What one menu entry needs when clicked. `on_menu` points into the Tray's own options_, whose
// address holds because the Tray is on the heap and cannot be copied.
struct ItemCtx {
  Tray* tray;
  App* app;
  std::function<void(App&, const MenuEvent&)>* on_menu;
  std::string id;
};

}  // namespace

std::vector<std::string> indicator_library_names() {
  // An empty variable counts as unset. Otherwise its value is the sole candidate, with no fallback
  // to the usual names.
  if (const char* forced = std::getenv("VAEL_TEST_INDICATOR_LIBRARY"); forced && *forced) return {forced};
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

std::expected<std::unique_ptr<Tray>, TrayError> Tray::create(App& app, TrayOptions options) {
  void* lib = nullptr;
  for (const auto& name : indicator_library_names())
    if ((lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
  if (!lib)
    return std::unexpected(TrayError{true, Error("ayatana-appindicator3/appindicator3 library not found")});

  auto new_fn = reinterpret_cast<NewFn>(dlsym(lib, "app_indicator_new"));
  auto status_fn = reinterpret_cast<SetStatusFn>(dlsym(lib, "app_indicator_set_status"));
  auto menu_fn = reinterpret_cast<SetMenuFn>(dlsym(lib, "app_indicator_set_menu"));
  auto icon_fn = reinterpret_cast<SetIconFullFn>(dlsym(lib, "app_indicator_set_icon_full"));
  auto title_fn = reinterpret_cast<SetTitleFn>(dlsym(lib, "app_indicator_set_title"));
  // The title function is not required: without it the title is simply not set. The flag is false
  // because a library did load.
  if (!new_fn || !status_fn || !menu_fn || !icon_fn)
    return std::unexpected(TrayError{false, Error("indicator library lacks app_indicator_new and friends")});

  std::unique_ptr<Tray> tray(new Tray());
  tray->app_ = &app;
  tray->options_ = std::move(options);
  tray->library_ = lib;

  // The indicator takes its image from a file: write the icon out once.
  if (tray->options_.icon) {
    const Icon& icon = *tray->options_.icon;
    // The buffer must hold exactly four bytes per pixel, so a 32x32 icon needs 4096. An icon of
    // another size is skipped and the stock icon name is used.
    if (icon.rgba.size() == static_cast<size_t>(icon.width) * icon.height * 4 && icon.width > 0) {
      // The pixbuf borrows these pixels without copying; options_ keeps them alive until the unref
      // below.
      GdkPixbuf* p = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                              icon.width * 4, nullptr, nullptr);
      std::string dir = g_get_user_runtime_dir();
      // The process id keeps two running instances of one application from overwriting each
      // other's image.
      tray->icon_path_ = dir + "/" + app.context().identity.identifier + "-tray-" + std::to_string(getpid()) + ".png";
      GError* e = nullptr;
      if (!gdk_pixbuf_save(p, tray->icon_path_.c_str(), "png", &e, nullptr)) {
        VAEL_WARN(kTarget, "tray icon image not written", {"error", e ? e->message : "?"});
        if (e) g_error_free(e);
        // An empty path selects the stock icon further down and leaves the destructor nothing to
        // unlink.
        tray->icon_path_.clear();
      }
      g_object_unref(p);
    }
  }

  tray->menu_ = gtk_menu_new();
  // A new widget's reference is floating; sinking it gives the Tray a reference of its own, which
  // the destructor drops.
  g_object_ref_sink(tray->menu_);
  for (const auto& item : tray->options_.menu.items) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    g_signal_connect_data(
        w, "activate", to_callback(+[](GtkMenuItem*, gpointer p) {
          auto* c = static_cast<ItemCtx*>(p);
          // Calling an empty std::function would throw, so without a handler the click is ignored.
          if (*c->on_menu) (*c->on_menu)(*c->app, MenuEvent{c->id});
        }),
        new ItemCtx{tray.get(), &app, &tray->options_.on_menu_event, item.id},
        [](gpointer p, GClosure*) { delete static_cast<ItemCtx*>(p); }, static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), w);
    gtk_widget_show(w);
  }

  std::string id = app.context().identity.identifier;
  tray->indicator_ = new_fn(id.c_str(), tray->icon_path_.empty() ? "application-x-executable" : tray->icon_path_.c_str(),
                            kCategoryApplicationStatus);
  if (!tray->indicator_) return std::unexpected(TrayError{false, Error("the indicator could not be created")});
  if (!tray->icon_path_.empty()) icon_fn(tray->indicator_, tray->icon_path_.c_str(), tray->options_.tooltip.c_str());
  // The indicator protocol has no tooltip of its own; its title is what hosts show.
  if (title_fn && !tray->options_.tooltip.empty()) title_fn(tray->indicator_, tray->options_.tooltip.c_str());
  menu_fn(tray->indicator_, GTK_MENU(tray->menu_));
  // A new indicator starts out passive, which hosts do not show, so it is activated once icon and
  // menu are in place.
  status_fn(tray->indicator_, kStatusActive);
  VAEL_DEBUG(kTarget, "tray created", {"items", tray->options_.menu.items.size()});
  return tray;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  if (!icon_path_.empty()) unlink(icon_path_.c_str());
  // The library stays loaded: its types are registered with GObject for good.
}

}  // namespace vael::shell
