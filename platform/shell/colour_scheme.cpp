/*
 * Keeps GTK's dark-theme preference in step with a setting read over the session bus.
 * follow_portal subscribes first and then reads the present value once; later changes reach
 * on_changed, and both routes pass through unwrap, prefers_dark and apply. A value that cannot be
 * read counts as 0 and so gives light. The object owns the bus reference and the subscription, so
 * changes are followed only while it lives.
 */
#include "platform/shell/colour_scheme.hpp"

#include <gtk/gtk.h>

#include <cstring>

#include "platform/log/log.hpp"

namespace vael::shell {

namespace {

constexpr const char* kTarget = "vael_shell::colour_scheme";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// The value may come wrapped in one or two variants (Read wraps twice).
std::optional<std::uint32_t> unwrap(GVariant* v) {
  // Takes a reference of its own, so the loop can release each layer as it goes and the caller's
  // value stays valid.
  GVariant* cur = g_variant_ref(v);
  // Taking "v" out of a reply tuple already removes one layer: a ReadOne number needs no turn
  // here, a doubly wrapped Read number needs one. The bound stops the loop on deeper nesting.
  for (int i = 0; i < 3 && g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT); ++i) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  std::optional<std::uint32_t> out;
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
  else if (g_variant_is_of_type(cur, G_VARIANT_TYPE_INT32)) out = static_cast<std::uint32_t>(g_variant_get_int32(cur));
  g_variant_unref(cur);
  return out;
}

std::optional<std::uint32_t> read_setting(GDBusConnection* bus, const char* method) {
  GError* error = nullptr;
  // Blocks the calling thread for up to 1000 ms. GDBus checks the reply against "(v)", so the
  // unpacking below can rely on that shape.
  GVariant* r = g_dbus_connection_call_sync(bus, kPortal, kPath, kSettings, method,
                                            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!r) {
    VAEL_DEBUG(kTarget, "portal colour scheme not read", {"method", method}, {"error", error ? error->message : "?"});
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  auto out = unwrap(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
  // g_variant_get needs a matching type, and the arguments come from another process, so the shape
  // is checked first.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar *ns = nullptr, *key = nullptr;
  GVariant* value = nullptr;
  // "&s" lends strings that belong to params and must not be freed; "v" hands over a reference,
  // released below.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    auto v = unwrap(value);
    ColourScheme::apply(ColourScheme::prefers_dark(v.value_or(0)));
  }
  g_variant_unref(value);
}

}  // namespace

void ColourScheme::apply(bool dark) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  VAEL_DEBUG(kTarget, "colour scheme", {"dark", dark});
}

std::unique_ptr<ColourScheme> ColourScheme::follow_portal() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    apply(false);
    return nullptr;
  }
  std::unique_ptr<ColourScheme> self(new ColourScheme());
  self->bus_ = bus;
  // Subscribing before the read means a change made in between is not lost: its signal waits for
  // the main loop and is applied after the value read here.
  self->subscription_ = g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPath, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
  auto v = read_setting(bus, "ReadOne");
  // Read is the older call, tried for portals that do not answer ReadOne.
  if (!v) v = read_setting(bus, "Read");
  apply(prefers_dark(v.value_or(0)));
  return self;
}

ColourScheme::~ColourScheme() {
  // Unsubscribing needs the connection, so it comes before the reference is given up.
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_) g_object_unref(bus_);
}

}  // namespace vael::shell
