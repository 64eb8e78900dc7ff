/*
 * Lets one running process per identifier take over later launches through the session bus. claim
 * exports an object, then asks the bus for the name; the result decides whether it returns a
 * handle or sends its own arguments and working directory to the owner and ends the process. In
 * the owner, on_call copies the arguments out of the message, replies, and then runs the callback
 * stored in the handle. The handle must live as long as hand-overs are wanted, since its
 * destructor withdraws the object.
 */
#include "platform/shell/single_instance.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/log/log.hpp"

namespace vael::shell {

namespace {

constexpr const char* kTarget = "vael_shell::single_instance";

// Process arguments and paths can hold arbitrary bytes, but a D-Bus string must be valid UTF-8, so
// bad bytes are replaced with U+FFFD before they go into a message.
std::string valid_utf8(const std::string& s) {
  char* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

std::string interface_xml(const std::string& iface) {
  return "<node><interface name='" + iface +
         "'><method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
         "<arg type='s' name='cwd' direction='in'/></method></interface></node>";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<std::pair<App*, SecondInstanceCallback*>*>(data);
  if (std::string_view(method) != "ExecuteCallback" || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // The iterator is allocated here and must be freed below, while cwd and each argument only point
  // into params. Both are therefore copied before the reply gives up the invocation that holds
  // them.
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* a = nullptr;
  // A bounded hand-over: a launch's arguments, not an unbounded stream.
  while (g_variant_iter_loop(iter, "&s", &a) && args.size() < 4096) args.emplace_back(a);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";
  // The reply goes out before the callback runs, because the other launch is blocked in its call
  // and would otherwise wait for the callback as well.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  VAEL_INFO(kTarget, "second instance handed over", {"args", args.size()});
  if (*self->second) (*self->second)(*self->first, std::move(args), std::move(dir));
}

}  // namespace

// Splits at the NUL that ends each argument, so empty arguments survive, then drops the program
// name: app, NUL, --x, NUL gives just --x. An unreadable file gives an empty list.
std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string SingleInstance::bus_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

// A D-Bus path element may hold only letters, digits and underscores, so org.demo.my-app becomes
// /org/demo/my_app/SingleInstance.
std::string SingleInstance::object_path(const std::string& identifier) {
  std::string p = "/" + identifier + "/SingleInstance";
  for (char& c : p)
    if (c == '.' || c == '-') c = c == '.' ? '/' : '_';
  return p;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(App& app, const std::string& identifier,
                                                      SecondInstanceCallback callback) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    VAEL_WARN(kTarget, "no session bus; running without the single-instance guard", {"error", error ? error->message : "?"});
    if (error) g_error_free(error);
    return nullptr;
  }
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->app_ = &app;
  self->callback_ = std::move(callback);
  self->bus_ = bus;
  std::string name = bus_name(identifier), path = object_path(identifier);

  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interface_xml(name).c_str(), nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The pair points at callback_ inside the heap object, so moving the returned unique_ptr does
  // not invalidate it.
  auto* data = new std::pair<App*, SecondInstanceCallback*>(&app, &self->callback_);
  self->registration_ = g_dbus_connection_register_object(
      bus, path.c_str(), info->interfaces[0], &vtable, data,
      [](gpointer p) { delete static_cast<std::pair<App*, SecondInstanceCallback*>*>(p); }, &error);
  g_dbus_node_info_unref(info);
  if (!self->registration_) {
    VAEL_WARN(kTarget, "cannot export the single-instance object", {"error", error ? error->message : "?"});
    if (error) g_error_free(error);
    return nullptr;
  }

  // The name is requested only after the object is exported, so a launch that finds the name taken
  // has an object to call.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    VAEL_WARN(kTarget, "cannot ask for the single-instance name", {"error", error ? error->message : "?"});
    if (error) g_error_free(error);
    // This launch carries on without the name, so a non-null handle does not prove ownership.
    return self;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == 1 /* PRIMARY_OWNER */ || result == 4 /* ALREADY_OWNER */) return self;

  // Someone else runs: hand this launch over and leave.
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const auto& a : launch_arguments()) g_variant_builder_add(&argv, "s", valid_utf8(a).c_str());
  char* cwd = g_get_current_dir();
  GVariant* done = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), name.c_str(), "ExecuteCallback",
                                               g_variant_new("(ass)", &argv, valid_utf8(cwd).c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_free(cwd);
  if (done) {
    g_variant_unref(done);
    VAEL_INFO(kTarget, "another instance is running; handed over");
  } else {
    VAEL_WARN(kTarget, "another instance is running but did not answer", {"error", error ? error->message : "?"});
    if (error) g_error_free(error);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  std::fflush(stdout);
  // _Exit runs no destructors or exit handlers, which is why the bus and stdout are flushed by
  // hand just before.
  std::_Exit(0);
}

SingleInstance::~SingleInstance() {
  if (bus_ && registration_) g_dbus_connection_unregister_object(bus_, registration_);
  if (bus_) g_object_unref(bus_);
}

}  // namespace vael::shell
