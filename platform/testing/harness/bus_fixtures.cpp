/*
 * Plays the desktop's side of three D-Bus conversations so that a test can drive and observe a
 * client. BusService opens a connection, lets the derived class export its objects from a service
 * thread, and claims the bus name; the static start() functions return an object only once that
 * name is held. From then on GDBus runs the method handlers on the service thread while the test
 * calls the public methods from its own, so the recorded state is shared under each class's lock_.
 * Calls to a tray item and emitted signals go out over the same connection.
 */
#include "platform/testing/harness/bus_fixtures.hpp"

#include <chrono>
#include <condition_variable>

namespace vael::shell::testing {

namespace {

// Records that the name was obtained. The first outcome sticks, here and in on_lost, so losing the
// name later does not alter what start() reports; an empty optional means no answer yet.
void on_name(GDBusConnection*, const gchar*, gpointer p) {
  auto* r = static_cast<std::pair<std::mutex, std::optional<bool>>*>(p);
  std::lock_guard g(r->first);
  if (!r->second) r->second = true;
}
// Runs when the name is already taken, as DO_NOT_QUEUE makes the request fail at once instead of
// waiting in line.
void on_lost(GDBusConnection*, const gchar*, gpointer p) {
  auto* r = static_cast<std::pair<std::mutex, std::optional<bool>>*>(p);
  std::lock_guard g(r->first);
  if (!r->second) r->second = false;
}

}  // namespace

// Returns true once the bus has granted the name. It must be called on a fully constructed object,
// as the start() factories do, because the new thread calls the virtual setup(). After a false
// return the destructor still stops whatever was started.
bool BusService::start(const std::string& address, const std::string& name) {
  GError* e = nullptr;
  // This opens a connection of its own instead of sharing the process-wide one. The
  // MESSAGE_BUS_CONNECTION flag makes it say hello to the bus, which gives it a unique name.
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!bus_) {
    if (e) g_error_free(e);
    return false;
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  owned_ = std::make_unique<std::pair<std::mutex, std::optional<bool>>>();
  auto* owned = owned_.get();
  std::mutex ready_lock;
  std::condition_variable ready;
  bool set_up = false;
  thread_ = std::thread([this, name, owned, &ready_lock, &ready, &set_up] {
    // GDBus delivers method calls and name callbacks to the context that is the thread default at
    // the time of registration. The push must therefore come before setup() and the name request,
    // or the handlers would not run on this loop.
    g_main_context_push_thread_default(context_);
    // Objects are exported before the name is requested, so a client that sees the name appear
    // finds them already there.
    setup(bus_);
    g_bus_own_name_on_connection(bus_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name, on_lost, owned,
                                 nullptr);
    {
      std::lock_guard g(ready_lock);
      set_up = true;
    }
    ready.notify_all();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  {
    std::unique_lock g(ready_lock);
    // The thread uses this function's locals by reference, so start() waits here until it has
    // finished registering.
    ready.wait(g, [&] { return set_up; });
  }
  // The outcome arrives through the running loop, so it is polled: 500 rounds of 10 ms give the
  // bus about 5 seconds before this counts as failure.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard g(owned->first);
      if (owned->second) {
        return *owned->second;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Order matters: the loop is stopped and the thread joined before the connection, loop and context
// it uses are released. When the connection failed in start(), loop_ is null, no thread exists and
// each step is skipped.
BusService::~BusService() {
  if (loop_) {
    GMainLoop* loop = loop_;
    // The quit is posted to the loop's own context, so it takes effect even if the thread has not
    // yet entered g_main_loop_run; a direct quit at that moment would be lost.
    g_main_context_invoke(context_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  }
  if (thread_.joinable()) thread_.join();
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

// ---- watcher ----

namespace {

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

// Returns null when the bus cannot be reached or the name is not obtained. The call is qualified
// because this static start() hides the inherited one.
std::unique_ptr<StatusNotifierWatcher> StatusNotifierWatcher::start(const std::string& address) {
  std::unique_ptr<StatusNotifierWatcher> w(new StatusNotifierWatcher());
  if (!w->BusService::start(address, "org.kde.StatusNotifierWatcher")) return nullptr;
  return w;
}

// Exports the watcher object. Registrations are noted with their sender, since an item may give
// just an object path, which is of no use without the connection it lives on.
void StatusNotifierWatcher::setup(GDBusConnection* bus) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
         GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<StatusNotifierWatcher*>(p);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          // "&s" borrows the string from `params`; the push_back below makes the copy that
          // outlives the call.
          g_variant_get(params, "(&s)", &service);
          {
            std::lock_guard g(self->lock_);
            self->items_.push_back({sender, service});
          }
          g_dbus_connection_emit_signal(c, nullptr, path, iface, "StatusNotifierItemRegistered",
                                        g_variant_new("(s)", service), nullptr);
        }
        // Host registrations come here too: they get the same empty reply and are not recorded.
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer p) -> GVariant* {
        auto* self = static_cast<StatusNotifierWatcher*>(p);
        std::string_view name = prop;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        // GDBus checks property names against the XML, so what remains is
        // RegisteredStatusNotifierItems. Each entry joins sender and service: ":1.7" and
        // "/org/example/Item" give ":1.7/org/example/Item".
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard g(self->lock_);
        for (const auto& i : self->items_) g_variant_builder_add(&b, "s", (i.sender + i.service).c_str());
        return g_variant_builder_end(&b);
      },
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
  // The registration holds its own reference to the interface description, so the parsed tree can
  // go.
  g_dbus_node_info_unref(info);
}

// Returns a copy, so the caller can walk it while the service thread adds further items.
std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::items() {
  std::lock_guard g(lock_);
  return items_;
}

namespace {
// The bus name to call for an item. For ":1.7" registering "/org/example/Item" it is ":1.7"; for
// one registering "org.example.Item" it is that name, and string_property then uses the default
// path "/StatusNotifierItem".
std::string item_dest(const StatusNotifierWatcher::Item& item) {
  return item.service.starts_with("/") ? item.sender : item.service;
}
}  // namespace

// Asks the item itself over the bus and blocks for up to 5 seconds. On failure it returns nullopt
// and writes the reason to `error`, which must not be null.
std::optional<std::string> StatusNotifierWatcher::string_property(const Item& item, const std::string& name,
                                                                   std::string* error) {
  std::string dest = item_dest(item);
  std::string path = item.service.starts_with("/") ? item.service : "/StatusNotifierItem";
  GError* e = nullptr;
  GVariant* got = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!got) {
    *error = name + " property: " + (e ? e->message : "?");
    if (e) g_error_free(e);
    return std::nullopt;
  }
  GVariant* v = nullptr;
  g_variant_get(got, "(v)", &v);
  // Object paths are accepted beside strings because Menu is commonly sent as one;
  // g_variant_get_string reads both.
  bool text = g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) || g_variant_is_of_type(v, G_VARIANT_TYPE_STRING);
  std::optional<std::string> out;
  if (text) out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(got);
  if (!out) *error = name + " property is not a string";
  return out;
}

// An empty Menu value is turned into an error here, so callers can use the result as an object
// path directly.
std::optional<std::string> StatusNotifierWatcher::menu_path(const Item& item, std::string* error) {
  auto out = string_property(item, "Menu", error);
  if (out && out->empty()) {
    *error = "Menu property is empty";
    return std::nullopt;
  }
  return out;
}

// `id` is a dbusmenu id, as menu_labels() hands out, not a position in the menu. True means the
// item answered the call; it does not show that the application has acted on the click.
bool StatusNotifierWatcher::click_menu_entry(const Item& item, int id, std::string* error) {
  auto path = menu_path(item, error);
  if (!path) return false;
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus_, item_dest(item).c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    *error = std::string("Event: ") + (e ? e->message : "?");
    if (e) g_error_free(e);
    return false;
  }
  g_variant_unref(r);
  return true;
}

// Fetches the menu over dbusmenu and reads the first level below the root. Labels and ids are
// appended in step, so `ids` should be passed in empty if labels[i] is to match ids[i].
std::optional<std::vector<std::string>> StatusNotifierWatcher::menu_labels(const Item& item, std::string* error,
                                                                           std::vector<int>* ids) {
  auto path = menu_path(item, error);
  if (!path) return std::nullopt;
  std::string dest = item_dest(item), menu_path = *path;
  GError* e = nullptr;
  // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
  // properties.
  GVariant* layout = g_dbus_connection_call_sync(bus_, dest.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                 "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                 G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!layout) {
    *error = std::string("GetLayout: ") + (e ? e->message : "?");
    if (e) g_error_free(e);
    return std::nullopt;
  }
  std::vector<std::string> labels;
  // The reply is (revision, root), and each node is (id, properties, children). Child 1 of the
  // reply is therefore the root, and child 2 of the root is its list of entries.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each has to be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    GVariant* id = g_variant_get_child_value(child, 0);
    const gchar* label = nullptr;
    // Entries without a label, such as separators, are left out together with their id, which
    // keeps the two lists aligned. The label is borrowed from `props` and so is copied before the
    // unrefs below.
    if (g_variant_lookup(props, "label", "&s", &label)) {
      labels.emplace_back(label);
      if (ids) ids->push_back(g_variant_get_int32(id));
    }
    g_variant_unref(id);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return labels;
}

// ---- portal ----

namespace {
constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";
}

// The value is set before the service starts, because a client may read it as soon as the name
// appears.
std::unique_ptr<ColourSchemePortal> ColourSchemePortal::start(const std::string& address, std::uint32_t initial) {
  std::unique_ptr<ColourSchemePortal> p(new ColourSchemePortal());
  p->value_ = initial;
  if (!p->BusService::start(address, "org.freedesktop.portal.Desktop")) return nullptr;
  return p;
}

// Exports the settings object, which knows a single setting; any other namespace or key is
// answered with a NotFound error.
void ColourSchemePortal::setup(GDBusConnection* bus) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<ColourSchemePortal*>(p);
        const gchar *ns = nullptr, *key = nullptr;
        g_variant_get(params, "(&s&s)", &ns, &key);
        if (std::string_view(ns) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
          g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "no such setting");
          return;
        }
        std::uint32_t v;
        {
          std::lock_guard g(self->lock_);
          v = self->value_;
        }
        GVariant* value = g_variant_new_uint32(v);
        // Read wraps the value in one variant more than ReadOne does. For a value of 1, ReadOne
        // answers (<uint32 1>) and Read answers (<<uint32 1>>).
        if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) -> GVariant* {
        return g_variant_new_uint32(2);
      },
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(info);
}

// The value is stored before the signal goes out, so a client that reads again on SettingChanged
// gets the new one. The signal is sent even if the value is the same as before.
void ColourSchemePortal::set(std::uint32_t value) {
  {
    std::lock_guard g(lock_);
    value_ = value;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(value)),
                                nullptr);
  // The flush blocks until the signal has been written out, so it is not left in the send queue on
  // return.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

// ---- session manager ----

namespace {

constexpr const char* kSessionManagerXml =
    "<node><interface name='org.gnome.SessionManager'>"
    "<method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "</interface></node>";
constexpr const char* kClientXml =
    "<node><interface name='org.gnome.SessionManager.ClientPrivate'>"
    "<method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='QueryEndSession'><arg type='u'/></signal>"
    "<signal name='EndSession'><arg type='u'/></signal>"
    "<signal name='CancelEndSession'/>"
    "<signal name='Stop'/>"
    "</interface></node>";

}  // namespace

std::unique_ptr<SessionManager> SessionManager::start(const std::string& address) {
  std::unique_ptr<SessionManager> m(new SessionManager());
  if (!m->BusService::start(address, "org.gnome.SessionManager")) return nullptr;
  return m;
}

// Exports two objects on one connection: the manager, where clients register, and the one client
// object that they all share. As the path does not tell clients apart, the handlers go by the
// sender's unique name.
void SessionManager::setup(GDBusConnection* bus) {
  static const GDBusInterfaceVTable manager = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<SessionManager*>(p);
        if (std::string_view(method) != "RegisterClient") {
          g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
          return;
        }
        {
          std::lock_guard g(self->lock_);
          // Repeated registrations count each time, and the latest caller replaces the one before
          // it as the target of end_session().
          ++self->registrations_;
          self->last_client_ = sender;
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kClientPath));
      },
      nullptr, nullptr, {}};
  static const GDBusInterfaceVTable client = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<SessionManager*>(p);
        if (std::string_view(method) == "EndSessionResponse") {
          gboolean ok = FALSE;
          const gchar* reason = nullptr;
          g_variant_get(params, "(b&s)", &ok, &reason);
          std::lock_guard g(self->lock_);
          // Answers from other connections are acknowledged like the rest but not recorded, so
          // responses() reflects the last registered client alone.
          if (self->last_client_ == sender) self->responses_.push_back(ok);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      nullptr, nullptr, {}};
  GDBusNodeInfo* m = g_dbus_node_info_new_for_xml(kSessionManagerXml, nullptr);
  GDBusNodeInfo* c = g_dbus_node_info_new_for_xml(kClientXml, nullptr);
  g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", m->interfaces[0], &manager, this, nullptr,
                                    nullptr);
  g_dbus_connection_register_object(bus, kClientPath, c->interfaces[0], &client, this, nullptr, nullptr);
  g_dbus_node_info_unref(m);
  g_dbus_node_info_unref(c);
}

int SessionManager::registrations() {
  std::lock_guard g(lock_);
  return registrations_;
}

// Needs a client to have registered, because last_client_ is the signals' destination; a test can
// wait on registrations() first. EndSession follows at once, without waiting for the answer to
// QueryEndSession, and the answers arrive later on the service thread.
void SessionManager::end_session() {
  const char* iface = "org.gnome.SessionManager.ClientPrivate";
  std::string to;
  {
    std::lock_guard g(lock_);
    // Copied under the lock, since a registration on the service thread may replace it at any
    // time.
    to = last_client_;
  }
  g_dbus_connection_emit_signal(bus_, to.c_str(), kClientPath, iface, "QueryEndSession", g_variant_new("(u)", 0u),
                                nullptr);
  g_dbus_connection_emit_signal(bus_, to.c_str(), kClientPath, iface, "EndSession", g_variant_new("(u)", 0u), nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

std::vector<bool> SessionManager::responses() {
  std::lock_guard g(lock_);
  return responses_;
}

}  // namespace vael::shell::testing
