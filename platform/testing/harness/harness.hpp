#pragma once

// A private desktop for tests that run the real shell: Xvfb on a free display,
// openbox as window manager, and user sessions on it, each a private D-Bus
// session bus and a temporary home (HOME and the XDG folders). Programs can
// share a network namespace of their own. Child processes run in their own
// process groups and are ended, by id, when their handle goes away.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vael::shell::testing {

using Env = std::map<std::string, std::string>;

class Process {
 public:
  // Starts `argv` with the current environment plus `env` (an empty value
  // removes the variable); output goes to `log` (appended).
  // `cwd`, when given, is the child's working directory.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv, const Env& env,
                                        const std::filesystem::path& log, const std::filesystem::path& cwd = {});
  ~Process();  // SIGTERM, then SIGKILL after a grace period, to the group
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // The exit code (128 + signal when killed), or nothing if still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void terminate();
  // Adopts an already started child that leads its own process group.
  static std::unique_ptr<Process> adopt(int pid);

 private:
  Process() = default;
  int pid_ = -1;
  std::optional<int> status_;
};

// The mark in the environment of everything this process starts (and of what
// those start in turn). Once this process has ended, however it ended, a
// watchdog ends every process that still carries it.
const std::string& owner_mark();
// The processes whose environment carries `mark`.
std::vector<int> processes_marked(const std::string& mark);

// Runs a command to its end and returns its standard output (nothing on failure).
std::optional<std::string> run_capture(const std::vector<std::string>& argv, const Env& env,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

int free_tcp_port();

// A network namespace that several programs join, held open by a waiting
// process started under a namespace wrapper (a script that unshares, sets
// the namespace up and execs its arguments). The test's own connections to
// programs inside are made from inside it.
class NetNamespace {
 public:
  // `wrapper` is the wrapper's argv; its log goes into `dir`. Nothing, with `why`, on failure.
  static std::unique_ptr<NetNamespace> start(const std::vector<std::string>& wrapper, const std::filesystem::path& dir,
                                             std::string* why);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Put before a program to run it inside (network and mount namespaces of the holder).
  std::vector<std::string> prefix() const;
  // A TCP socket created inside, or -1; the caller owns it.
  int tcp_socket() const;
  // A loopback TCP port free inside at this moment and not handed out before by this namespace.
  int free_port();

 private:
  NetNamespace() = default;
  std::unique_ptr<Process> holder_;
  int fd_ = -1;           // the holder's network namespace, open for setns
  std::set<int> given_;   // ports already handed out
};

// Polls `ready` every 20 ms until it is true or `timeout` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

std::string read_file(const std::filesystem::path& p);

// The Unix time (seconds, to the microsecond) a line of the program's log
// begins with ("2026-01-02T03:04:05.678901Z ..."); none for another line.
std::optional<double> log_line_time(std::string_view line);

// One user on the display: a home of its own (HOME, XDG_* and a private
// runtime folder) and a session bus of its own, so programs of two sessions
// see neither each other's files nor each other's bus names.
class Session {
 public:
  // Creates the folders under `dir` and starts the bus; `display` holds the
  // display's variables. Nothing, with `why`, when the bus cannot start.
  static std::unique_ptr<Session> start(const std::filesystem::path& dir, const Env& display, std::string* why);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The display's variables, DBUS_SESSION_BUS_ADDRESS, HOME and XDG_*; for every child process.
  const Env& env() const { return env_; }
  // Where the session's home, runtime folder and logs live.
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& bus_address() const { return env_.at("DBUS_SESSION_BUS_ADDRESS"); }
  std::filesystem::path home() const { return env_.at("HOME"); }

  // gnome-keyring's secret service with an unlocked login collection on this
  // session's bus, for as long as the session lives. False, with `why`, when it does not come up.
  bool start_keyring(std::string* why);
  // Whether a connection owns `bus_name` on this session's bus.
  bool owns_name(const std::string& bus_name) const;

 private:
  Session() = default;
  std::filesystem::path dir_;
  Env env_;
  std::unique_ptr<Process> bus_, keyring_;
};

class Desktop {
 public:
  // Nothing, with the reason in `why`, when Xvfb or the bus cannot start.
  static std::unique_ptr<Desktop> start(std::string* why);
  ~Desktop();

  // The desktop's own session (the one its window manager runs in): DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, HOME, XDG_*; for every child process.
  const Env& env() const { return session_->env(); }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& bus_address() const { return session_->bus_address(); }
  const Session& session() const { return *session_; }

  // Another user on the same display, its folders under dir()/`name`.
  std::unique_ptr<Session> open_session(const std::string& name, std::string* why) const;

  // The secret service of the desktop's own session.
  bool start_keyring(std::string* why) { return session_->start_keyring(why); }

  // The X window ids whose WM_NAME is `title`, via xdotool.
  std::vector<std::string> windows_named(const std::string& title) const;
  // Saves a screenshot of the whole display (ImageMagick import).
  bool screenshot(const std::filesystem::path& png) const;
  // Ends the X server, as a session's end does; every program on it loses its display.
  void end_display();

 private:
  Desktop() = default;
  std::filesystem::path dir_;
  Env display_;  // DISPLAY and the toolkit settings every session shares
  std::unique_ptr<Process> xvfb_, wm_;
  std::unique_ptr<Session> session_;
};

// One private desktop with its secret service for the whole program, started
// at first use; null when it cannot start (the reason goes to the standard
// error). A missing secret service is reported and the desktop kept.
std::unique_ptr<Desktop>& shared_desktop();

// The Vael shell fixture (or any shell program) under automation, driven by
// WebKitWebDriver through its HTTP/JSON wire protocol.
struct LaunchOptions {
  std::filesystem::path cwd;          // empty: the test's own working directory
  std::vector<std::string> prefix;    // put before the program (a namespace wrapper)
  const Session* session = nullptr;   // the user it runs as; none: the desktop's own session
  // The network namespace the program and its WebDriver join; none: this process's.
  NetNamespace* netns = nullptr;
};

class ShellUnderTest {
 public:
  // Starts `program` with `args` on the desktop, with automation on, and a
  // WebDriver session attached to its main web view. Nothing (with `why`) on failure.
  static std::unique_ptr<ShellUnderTest> start(const Desktop& desktop, const std::string& program,
                                               const std::vector<std::string>& args, const Env& extra,
                                               std::string* why, bool with_driver = true,
                                               const LaunchOptions& options = {});
  // WebKitGTK's MiniBrowser, started by WebKitWebDriver itself, showing `url`;
  // `extra` is added to the desktop's environment; both run inside `netns`
  // when given. No program log; process() is unusable.
  static std::unique_ptr<ShellUnderTest> start_browser(const Desktop& desktop, const std::string& url,
                                                       const Env& extra, std::string* why,
                                                       NetNamespace* netns = nullptr);
  ~ShellUnderTest();

  Process& process() { return *app_; }
  const std::filesystem::path& log_path() const { return log_; }
  std::string log() const { return read_file(log_); }
  // True when a line of the log contains `text`.
  bool log_has(const std::string& text) const;

  // Runs `script` as an async WebDriver script: its last argument is the
  // callback ("arguments[arguments.length - 1]"). Nothing (and `error`) on failure.
  std::optional<nlohmann::json> run_async(const std::string& script, std::string* error = nullptr,
                                          std::chrono::seconds timeout = std::chrono::seconds(20));
  std::optional<nlohmann::json> run(const std::string& script, std::string* error = nullptr);
  // Any other WebDriver command of the session: `path` follows "/session/<id>".
  std::optional<nlohmann::json> call(const std::string& method, const std::string& path, const nlohmann::json& body,
                                     std::string* error = nullptr);

 private:
  ShellUnderTest() = default;
  std::optional<nlohmann::json> request(const std::string& method, const std::string& path, const nlohmann::json& body,
                                        std::string* error, std::chrono::seconds timeout);
  std::unique_ptr<Process> app_, driver_;
  std::filesystem::path log_;
  int driver_port_ = 0;
  const NetNamespace* netns_ = nullptr;  // where the driver listens; none: here
  std::string session_;
};

// A plain HTTP request to 127.0.0.1:port (inside `netns` when given); the response body, or nothing.
std::optional<std::string> http_request(int port, const std::string& method, const std::string& path,
                                        const std::string& body, std::chrono::seconds timeout, int* status = nullptr,
                                        const NetNamespace* netns = nullptr);

}  // namespace vael::shell::testing
