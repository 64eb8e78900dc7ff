#pragma once

// Requests from outside to end the program: SIGTERM, SIGINT and SIGHUP, and
// the desktop session ending. Instead of the process dying where it stands,
// each reaches one callback on the main thread, so the program can store what
// it still holds and then exit.
//
// The session end is followed on the GNOME session manager's bus interface:
//
//   RegisterClient(s app_id, s startup_id) -> o client   on org.gnome.SessionManager
//   client signals: QueryEndSession(u), EndSession(u), CancelEndSession(), Stop()
//   client method:  EndSessionResponse(b is_ok, s reason)
//
// A query is answered "ok" at once; EndSession and Stop call the callback,
// and EndSession is answered once the program says it is ready to go.
// Without that service (other desktops end their sessions with SIGTERM and
// SIGHUP) only the signals apply.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace vael::shell {

enum class EndReason { signal, session_end };

class EndRequests {
 public:
  // Main thread. `callback` runs on the main thread for each request (a
  // second signal calls it again); it gets the reason and, for a signal,
  // its number.
  using Callback = std::function<void(EndReason, int signal)>;
  static std::unique_ptr<EndRequests> install(const std::string& app_id, Callback callback);
  ~EndRequests();
  EndRequests(const EndRequests&) = delete;
  EndRequests& operator=(const EndRequests&) = delete;

  // Main thread: tells the session manager, when it asked, that the program
  // may go now. Harmless otherwise.
  void ready_to_end();

 private:
  EndRequests() = default;
  void register_with_session_manager(const std::string& app_id);
  static void on_client_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                               GVariant*, gpointer self);
  void respond(bool ok);

  Callback callback_;
  unsigned signal_sources_[3] = {0, 0, 0};
  GDBusConnection* bus_ = nullptr;
  std::string client_path_;  // the session manager's object for us; empty when not registered
  unsigned subscription_ = 0;
  bool end_pending_ = false;  // EndSession came and is not answered yet
};

}  // namespace vael::shell
