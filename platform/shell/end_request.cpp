/*
 * Brings requests to end the program, from Unix signals and from the session manager, to one
 * callback. install sets up the signals and then registers over D-Bus without waiting; the reply,
 * handled later by the main loop, brings the client path that the subscription and the responses
 * need. An EndSession stays pending until ready_to_end answers it, so the owner has to call that
 * once its own ending work is done.
 */
#include "platform/shell/end_request.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>

#include "platform/log/log.hpp"

namespace vael::shell {

namespace {

constexpr const char* kTarget = "vael_shell::end";
constexpr const char* kManager = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";

// Owned by its signal source and freed when that source is removed. The callback pointer leads
// into the EndRequests object, so the source must go before the object does.
struct SignalSource {
  EndRequests::Callback* callback;
  int number;
};

}  // namespace

std::unique_ptr<EndRequests> EndRequests::install(const std::string& app_id, Callback callback) {
  std::unique_ptr<EndRequests> self(new EndRequests());
  self->callback_ = std::move(callback);
  const int numbers[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    auto* source = new SignalSource{&self->callback_, numbers[i]};
    // GLib runs this function from the main loop, not inside the signal handler, so the callback
    // may allocate, lock and log.
    self->signal_sources_[i] = g_unix_signal_add_full(
        G_PRIORITY_HIGH, numbers[i],
        [](gpointer p) -> gboolean {
          auto* s = static_cast<SignalSource*>(p);
          VAEL_INFO(kTarget, "asked to end by a signal", {"signal", s->number});
          (*s->callback)(EndReason::signal, s->number);
          // Keeps the source, so a repeated signal calls the callback again and the stored id
          // stays valid for the destructor.
          return G_SOURCE_CONTINUE;
        },
        source, [](gpointer p) { delete static_cast<SignalSource*>(p); });
  }
  self->register_with_session_manager(app_id);
  return self;
}

EndRequests::~EndRequests() {
  for (unsigned id : signal_sources_)
    if (id) g_source_remove(id);
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_) g_object_unref(bus_);
}

void EndRequests::register_with_session_manager(const std::string& app_id) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the signals still work; only the session manager is not followed.
  if (!bus_) return;
  // The id the session manager gave this launch, when it started it; children must not reuse it.
  const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
  // Copied before the variable is removed, as the pointer from getenv may not outlast unsetenv.
  std::string startup_id = startup ? startup : "";
  unsetenv("DESKTOP_AUTOSTART_ID");
  // Asynchronous, so start-up does not wait for the reply, and the flag keeps the bus from
  // launching a session manager where none runs.
  g_dbus_connection_call(
      bus_, kManager, kManagerPath, kManager, "RegisterClient",
      g_variant_new("(ss)", app_id.c_str(), startup_id.c_str()), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer p) {
        auto* self = static_cast<EndRequests*>(p);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) {
          VAEL_DEBUG(kTarget, "no session manager to follow", {"error", error ? error->message : "?"});
          if (error) g_error_free(error);
          return;
        }
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        // The path borrowed by "&o" lives inside the reply, so it is copied before the reply is
        // released.
        self->client_path_ = path;
        g_variant_unref(reply);
        // The null signal name subscribes to every signal of the client interface on this path;
        // on_client_signal picks out the ones it handles.
        self->subscription_ = g_dbus_connection_signal_subscribe(
            self->bus_, kManager, kClientInterface, nullptr, self->client_path_.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_client_signal, self, nullptr);
        VAEL_INFO(kTarget, "following the session manager", {"client", self->client_path_});
      },
      this);
}

void EndRequests::on_client_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                   GVariant*, gpointer p) {
  auto* self = static_cast<EndRequests*>(p);
  std::string_view s = signal;
  if (s == "QueryEndSession") {
    // The query is agreed to at once and does not reach the callback, since nothing is ending yet.
    self->respond(true);
  } else if (s == "CancelEndSession") {
    // With the end called off, a later ready_to_end sends nothing.
    self->end_pending_ = false;
  } else if (s == "EndSession" || s == "Stop") {
    VAEL_INFO(kTarget, "asked to end by the session manager", {"signal", std::string(s)});
    // Set before the callback, which may call ready_to_end straight away. "Stop" leaves it false,
    // so no response follows.
    self->end_pending_ = s == "EndSession";
    self->callback_(EndReason::session_end, 0);
  }
}

void EndRequests::ready_to_end() {
  // Makes the call harmless after a signal or a second time: each EndSession gets at most one
  // response from here.
  if (!end_pending_) return;
  end_pending_ = false;
  respond(true);
}

void EndRequests::respond(bool ok) {
  // The path is empty until registration has succeeded, and without it there is no client to
  // answer for.
  if (!bus_ || client_path_.empty()) return;
  g_dbus_connection_call(bus_, kManager, client_path_.c_str(), kClientInterface, "EndSessionResponse",
                         g_variant_new("(bs)", ok, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr,
                         nullptr);
  // The program may exit right after; the answer must be on its way first.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

}  // namespace vael::shell
