/*
 * Builds a private desktop for tests and drives programs on it: an X server, a session bus, a
 * keyring, a window manager, optional network namespaces and a web view steered over WebDriver.
 * Children other than the watchdog go through spawn(), which gives each its own process group and
 * the owner mark, so a Process can end its group and the watchdog can end what outlives the test.
 * Desktop brings up Xvfb, then a Session, then openbox; ShellUnderTest runs on top and reaches its
 * driver through http_request. Destructors stop things in the reverse of their start order.
 */
#include "platform/testing/harness/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vael::shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Upper bounds for start-up steps: sanitizer builds on a machine busy with
// other tests can take many times their usual second.
constexpr auto kStartBound = 120s;

// The pointers aim into the strings of `v`, so `v` must stay alive and unchanged until the spawn
// call has returned. The closing null is what the exec family uses to find the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A test process can end without running a destructor (SIGTERM from a CI
// time-out, Ctrl-C, a crash), and daemons such as the bus's activated
// services leave the process groups we end. So everything this process starts
// carries one mark in its environment, which children inherit, and a watchdog
// outside our process group waits for this process to go (the pipe's write end
// is ours alone) and then ends whatever still carries the mark.
constexpr const char* kOwnerVariable = "VAEL_TEST_OWNER";
// `cat` blocks until the pipe's last write end closes, which happens however the test process
// ends. grep reads each environ as NUL-separated entries (-z) and wants a whole, literal entry
// (-x, -F), so a mark that merely starts the same does not match. Marked processes get SIGTERM,
// then ten checks 0.3 s apart, about 3 s, before SIGKILL. The traps keep the watchdog alive
// through a Ctrl-C or a polite kill.
constexpr const char* kWatchdog = R"SH(
trap '' INT TERM HUP
cat >/dev/null
mark="VAEL_TEST_OWNER=$1"
marked() { grep -lzxF "$mark" /proc/[0-9]*/environ 2>/dev/null | sed 's,^/proc/\([0-9]*\)/environ$,\1,'; }
left=$(marked)
[ -z "$left" ] && exit 0
kill -TERM $left 2>/dev/null
for i in 1 2 3 4 5 6 7 8 9 10; do
  sleep 0.3
  left=$(marked)
  [ -z "$left" ] && exit 0
done
kill -KILL $left 2>/dev/null
exit 0
)SH";

// Starts `argv` in a process group of its own with no signal blocked, and
// destroys `fa`; the child's pid, or -1.
int spawn_group_leader(std::vector<char*>& argv, char* const* envp, posix_spawn_file_actions_t& fa) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose id is the child's own pid. Process::terminate and run_capture
  // rely on this when they signal `-pid`.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  // A child inherits the caller's signal mask, and a blocked SIGTERM would make the gentle stop in
  // Process::terminate run into its time-out.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp);
  // Both are released whether or not the spawn worked, so callers must not touch `fa` again.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp reports failure through its return value, and `pid` means nothing then.
  return rc == 0 ? pid : -1;
}

// Returns the mark even when no watchdog could be started; the children are then still marked, but
// nothing waits for this process to end.
std::string start_watchdog() {
  // The pid alone could come round again in a later run; the clock count beside it keeps two runs'
  // marks apart.
  std::string mark = std::to_string(getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  int fds[2];
  // Close-on-exec matters for the write end: a child that inherited it would hold the pipe open,
  // and the watchdog's `cat` would go on waiting after this process had gone.
  if (pipe2(fds, O_CLOEXEC) != 0) return mark;
  // With `sh -c`, the first word after the script becomes $0 and the next $1, so the mark arrives
  // as the `$1` the script reads.
  std::vector<std::string> argv{"sh", "-c", kWatchdog, "vael-test-watchdog", mark};
  auto cargv = c_strings(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 yields a descriptor without close-on-exec, so the read end survives the exec as the
  // shell's stdin while the original closes.
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  // Not the test's output: a runner waits for every holder of that pipe.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The watchdog's own environment lacks the mark, or it would end itself.
  spawn_group_leader(cargv, environ, fa);
  close(fds[0]);  // the write end stays open, unused, until this process ends
  return mark;
}

}  // namespace

// The first call starts the watchdog and later calls return the same mark. merged_env calls this
// for each child, so the watchdog is started before the first marked process exists.
const std::string& owner_mark() {
  static const std::string mark = start_watchdog();
  return mark;
}

// Lists the pids whose start-up environment holds exactly this mark. Processes that vanish during
// the scan, or whose environ cannot be read, yield no entries and are left out; an unreadable
// /proc gives an empty list instead of an exception.
std::vector<int> processes_marked(const std::string& mark) {
  const std::string entry = std::string(kOwnerVariable) + "=" + mark;
  std::vector<int> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename();
    // /proc also holds entries such as `self` and `meminfo`; only all-digit names are processes,
    // and std::stoi below depends on that.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(d.path() / "environ", std::ios::binary);
    std::string kv;
    // The kernel separates environ entries with NUL bytes, so a value that contains a newline
    // still comes through as one entry.
    while (std::getline(in, kv, '\0')) {
      if (kv == entry) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

namespace {

// Lays `extra` over this process's environment, with one entry per name because the map replaces
// duplicates. An empty value removes the variable: {"WAYLAND_DISPLAY", ""} means the child has no
// WAYLAND_DISPLAY at all, not an empty one.
std::vector<std::string> merged_env(const Env& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty()) all.erase(k);
    else all[k] = v;
  }
  // Set last, so neither the inherited environment nor `extra` can replace the mark the watchdog
  // looks for.
  all[kOwnerVariable] = owner_mark();
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Starts a marked child with /dev/null as stdin and returns its pid, or -1. A negative `out_fd`
// leaves stdout and stderr as this process has them; otherwise both go to that one descriptor, so
// their output is interleaved.
int spawn(std::vector<std::string> argv, const Env& env, int out_fd, int keep_fd = -1, int close_fd = -1,
          const fs::path& cwd = {}) {
  auto envs = merged_env(env);
  // `argv` is taken by value because c_strings needs writable strings; it and `envs` live until
  // the spawn below returns.
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  (void)keep_fd;
  return spawn_group_leader(cargv, cenv.data(), fa);
}

// Folds a wait status into one number the way a shell does: exit 3 gives 3, and death by SIGKILL
// (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Returns null when the program cannot be started. The log is opened here, before the child
// changes to `cwd`, so a relative log path is resolved against this process's folder. Append mode
// keeps earlier output when a log is used again, as a restarted keyring does.
std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv, const Env& env, const fs::path& log,
                                        const fs::path& cwd) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int pid = spawn(argv, env, fd, -1, -1, cwd);
  // The child has its own copies as stdout and stderr, so ours can go.
  if (fd >= 0) close(fd);
  if (pid < 0) return nullptr;
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  return p;
}

// Takes over a child that is already running. The pid must be a direct child, or waitpid fails,
// and must lead its own group, or terminate() signals the wrong processes; spawn() gives both.
std::unique_ptr<Process> Process::adopt(int pid) {
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  return p;
}

// Not a pure query: a child that has ended is reaped here and its status kept for later wait()
// calls.
bool Process::running() { return !wait(0ms).has_value(); }

// Polls every 10 ms until the child ends or the time is up. At least one check is made even with a
// zero timeout, which is how running() uses it. nullopt means still running.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped just once, so the first result is kept and given to every later caller.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      return status_;
    }
    // waitpid has no such child to report on, so its exit code is unknown; recording -1 stops
    // later calls from asking again.
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::terminate() {
  // Once the status is known there is nothing to do, which makes a second call harmless. The pid
  // check matters because kill with 0 would signal our own process group.
  if (status_ || pid_ <= 0) return;
  // The child leads its own group: this reaches it and what it started, nothing else.
  kill(-pid_, SIGTERM);
  // SIGTERM gets 3 s to work so that the program can clean up after itself; the 5 s after SIGKILL
  // serve to reap it.
  if (!wait(3s)) {
    kill(-pid_, SIGKILL);
    wait(5s);
  }
  kill(-pid_, SIGKILL);  // helpers left behind in the group
}

Process::~Process() { terminate(); }

// Runs a command and returns its stdout and stderr together, but only when it exits with 0 in
// time. A start failure, a time-out, a non-zero exit and death by a signal all give nullopt.
std::optional<std::string> run_capture(const std::vector<std::string>& argv, const Env& env,
                                       std::chrono::milliseconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  int pid = spawn(argv, env, fds[1]);
  // While our copy of the write end is open, read() would never report end of file, and each call
  // would last the full timeout.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    // poll takes a negative time as "wait forever", so an expired deadline has to leave the loop
    // before poll is called.
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  close(fds[0]);
  int st = 0;
  // Output closed; the exit follows shortly.
  while (waitpid(pid, &st, WNOHANG) != pid) {
    // This is also where a time-out in the read loop ends up: the deadline has passed, so after
    // one more waitpid the group is killed and the child reaped, leaving no zombie.
    if (std::chrono::steady_clock::now() >= until) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (decode_status(st) != 0) return std::nullopt;
  return out;
}

namespace {

// The port the kernel hands a socket bound to 127.0.0.1:0 (the socket is closed), or 0.
int bound_port(int s) {
  // Callers pass the result of socket() unchecked, so a failed socket arrives here as -1.
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Port 0 in the bind asks the kernel to choose; getsockname then tells which port it chose. If
  // the bind failed the socket has no port and this gives 0.
  int port = getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
  close(s);
  return port;
}

}  // namespace

int free_tcp_port() { return bound_port(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// ---- NetNamespace ----

std::unique_ptr<NetNamespace> NetNamespace::start(const std::vector<std::string>& wrapper, const fs::path& dir,
                                                  std::string* why) {
  std::unique_ptr<NetNamespace> n(new NetNamespace());
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {"sleep", "infinity"});
  fs::path log = dir / "netns.log";
  // The sleeping process keeps the namespace alive and gives nsenter a pid to aim at.
  n->holder_ = Process::start(argv, {}, log);
  if (!n->holder_) {
    *why = "cannot start " + wrapper.front();
    return nullptr;
  }
  // The namespace is ready once the wrapper has set it up and exec'd the wait.
  fs::path proc = "/proc/" + std::to_string(n->holder_->pid());
  // The wrapper has to exec its command and not fork it, since the check reads the name of the pid
  // we started. It changes to `sleep` at the last exec. A wrapper that dies ends the wait at once,
  // which is why running() is asked again below.
  bool ready = wait_until([&] { return !n->holder_->running() || read_file(proc / "comm") == "sleep\n"; }, kStartBound);
  if (!ready || !n->holder_->running()) {
    *why = "the namespace wrapper did not come up: " + read_file(log);
    return nullptr;
  }
  // The open descriptor is what tcp_socket() hands to setns.
  n->fd_ = open((proc / "ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (n->fd_ < 0) {
    *why = std::string("cannot open the namespace: ") + std::strerror(errno);
    return nullptr;
  }
  return n;
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) close(fd_);
  holder_.reset();
}

// Words to put before a command so that it runs in this namespace. nsenter execs the command here,
// so the pid a Process holds becomes the program's own.
std::vector<std::string> NetNamespace::prefix() const {
  return {"nsenter", "--target", std::to_string(holder_->pid()), "--net", "--mount", "--"};
}

int NetNamespace::tcp_socket() const {
  // A socket belongs to the namespace of the thread that makes it; a thread of
  // its own enters the namespace so this one stays where it is.
  int s = -1;
  std::thread([&] {
    if (setns(fd_, CLONE_NEWNET) == 0) s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return s;
}

// Ports handed out before are remembered in `given_`, because the kernel may offer the same one
// again before its first taker has bound it. After 100 fruitless tries the result is 0.
int NetNamespace::free_port() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = bound_port(tcp_socket());
    if (port != 0 && given_.insert(port).second) return port;
  }
  return 0;
}

// Calls `ready` every 20 ms and once more after the deadline, so it runs at least once and a
// condition met during the last sleep still counts. A slow `ready` is not interrupted, so the
// whole wait can outlast `timeout`.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// A missing or unreadable file gives an empty string, so callers can poll a path that does not
// exist yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Session ----

namespace {

// Reads one line a child writes to the pipe `fd` (its display number, its bus address).
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Collects pieces until a newline, end of file or silence. The timeout bounds each wait for more
  // data, not the whole line. Trailing newlines and spaces are dropped, so "99\n" becomes "99".
  std::string line;
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  while (poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
    if (line.find('\n') != std::string::npos) break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// A daemon that reports one line on an inherited pipe, and that line ("" when none came).
struct Reported {
  std::unique_ptr<Process> process;  // none when it could not start
  std::string line;
};

// Starts `argv(fd)`, fd being the pipe's write end, with its output in `log`.
// The output goes to the log, so closing the pipe later cannot hurt the daemon.
Reported start_reporting(const std::function<std::vector<std::string>(int)>& argv, const Env& env, const fs::path& log) {
  Reported r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  // Only the read end is closed on exec. The write end has to be inherited under the same number,
  // because `argv` has put that number on the daemon's command line.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int pid = spawn(argv(fds[1]), env, logfd);
  // With our copy gone, a daemon that dies without reporting closes the pipe, and read_line
  // returns at once instead of after 10 s.
  close(fds[1]);
  if (logfd >= 0) close(logfd);
  if (pid >= 0) {
    r.process = Process::adopt(pid);
    r.line = read_line(fds[0], 10s);
  }
  close(fds[0]);
  return r;
}

}  // namespace

// Makes a home and runtime folder under `dir` and starts a session bus that uses them. On failure
// it fills `why` and returns null, and the half-built Session stops whatever was started.
std::unique_ptr<Session> Session::start(const fs::path& dir, const Env& display, std::string* why) {
  std::unique_ptr<Session> u(new Session());
  u->dir_ = dir;
  for (const char* sub : {"home", "home/.config", "home/.local/share", "home/.cache", "runtime"})
    fs::create_directories(dir / sub);
  // The XDG base directory specification wants the runtime folder open to its owner alone.
  chmod((dir / "runtime").c_str(), 0700);
  fs::path home = dir / "home";
  u->env_ = display;
  // insert() keeps keys that are already there, so a value given in `display` wins over these.
  u->env_.insert({{"HOME", home.string()},
                  {"XDG_CONFIG_HOME", (home / ".config").string()},
                  {"XDG_DATA_HOME", (home / ".local/share").string()},
                  {"XDG_CACHE_HOME", (home / ".cache").string()},
                  {"XDG_RUNTIME_DIR", (dir / "runtime").string()}});

  auto bus = start_reporting(
      [](int fd) {
        return std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                        "--print-address=" + std::to_string(fd)};
      },
      u->env_, dir / "dbus.log");
  // Moved into the Session before the address is checked, so the early return below still stops
  // the daemon.
  u->bus_ = std::move(bus.process);
  if (!u->bus_) {
    *why = "dbus-daemon cannot start";
    return nullptr;
  }
  const std::string& address = bus.line;
  if (address.empty()) {
    *why = "dbus-daemon printed no address";
    return nullptr;
  }
  // Added only after the bus is up; programs started with this environment from here on find the
  // private bus and not the user's own.
  u->env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  return u;
}

bool Session::start_keyring(std::string* why) {
  // The login collection is created unlocked with the password read from
  // stdin; without one none is made, and the first write waits on a prompt.
  // A daemon started before ends first: on its way out it removes the
  // control directory the new one binds, and gives up the bus name.
  keyring_.reset();
  keyring_ = Process::start({"sh", "-c", "printf %s test-password | exec gnome-keyring-daemon --foreground --unlock "
                                         "--components=secrets"},
                            env_, dir_ / "keyring.log");
  bool up = keyring_ && wait_until([&] { return owns_name("org.freedesktop.secrets"); }, kStartBound);
  if (!up) *why = "gnome-keyring-daemon did not own org.freedesktop.secrets: " + read_file(dir_ / "keyring.log");
  return up;
}

// Asks the bus itself. gdbus prints "(true,)" or "(false,)", so looking for "true" is enough; a
// failed or late call counts as not owned.
bool Session::owns_name(const std::string& bus_name) const {
  auto out = run_capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", bus_name},
                         env_, 5s);
  return out && out->find("true") != std::string::npos;
}

Session::~Session() {
  // The keyring is a client of the bus, so it goes first.
  keyring_.reset();
  bus_.reset();
}

// ---- Desktop ----

std::unique_ptr<Desktop>& shared_desktop() {
  // Built once, on first use. A failed start is remembered as null and not tried again; a failed
  // keyring only prints a message, and the desktop is still returned.
  static std::unique_ptr<Desktop> d = [] {
    std::string why;
    auto made = Desktop::start(&why);
    if (!made) std::fprintf(stderr, "no private desktop: %s\n", why.c_str());
    else if (!made->start_keyring(&why)) std::fprintf(stderr, "no secret service: %s\n", why.c_str());
    return made;
  }();
  return d;
}

// Reads the UTC time at the head of a log line as seconds since 1970, or nullopt.
// "1970-01-02T00:00:01.500000Z" gives 86401 + 500000 / 1e6 = 86401.5.
std::optional<double> log_line_time(std::string_view line) {
  // Colour codes may come first.
  while (line.starts_with("\x1b[")) {
    const auto end = line.find('m');
    if (end == std::string_view::npos) return std::nullopt;
    line.remove_prefix(end + 1);
  }
  std::tm tm{};
  int micros = 0;
  // The stamp is 27 characters long. These fixed positions are checked here because sscanf's count
  // of seven numbers says nothing about the final Z.
  if (line.size() < 27 || line[4] != '-' || line[10] != 'T' || line[19] != '.' || line[26] != 'Z') return std::nullopt;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string head(line.substr(0, 27));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + micros / 1e6;
}

// Stops the X server but keeps the rest of the desktop, so a test can watch programs lose their
// display. The destructor's later terminate() then finds the status known and does nothing.
void Desktop::end_display() {
  if (xvfb_) xvfb_->terminate();
}

std::unique_ptr<Desktop> Desktop::start(std::string* why) {
  std::unique_ptr<Desktop> d(new Desktop());
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/vael-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "cannot create a temporary folder";
    return nullptr;
  }
  d->dir_ = tmpl;
  // The empty values take the variable away from the children (see merged_env), so GTK programs
  // cannot find the developer's own Wayland display.
  d->display_ = {{"GDK_BACKEND", "x11"},
                 {"NO_AT_BRIDGE", "1"},
                 {"GTK_A11Y", "none"},
                 {"WAYLAND_DISPLAY", ""},
                 {"XDG_CURRENT_DESKTOP", ""},
                 {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                 {"LIBGL_ALWAYS_SOFTWARE", "1"}};

  // Xvfb picks a free display and writes its number to the pipe.
  fs::path xlog = d->dir_ / "xvfb.log";
  auto x = start_reporting(
      [](int fd) {
        return std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd), "-screen", "0", "1600x1000x24",
                                        "-nolisten", "tcp", "-noreset"};
      },
      {}, xlog);
  d->xvfb_ = std::move(x.process);
  if (!d->xvfb_) {
    *why = "Xvfb cannot start (is it installed?)";
    return nullptr;
  }
  const std::string& display = x.line;
  if (display.empty()) {
    *why = "Xvfb did not start: " + read_file(xlog);
    return nullptr;
  }
  // Has to be set before Session::start, which copies these variables into the environment of the
  // bus and of what the bus activates.
  d->display_["DISPLAY"] = ":" + display;

  d->session_ = Session::start(d->dir_, d->display_, why);
  if (!d->session_) return nullptr;

  d->wm_ = Process::start({"openbox", "--sm-disable"}, d->env(), d->dir_ / "openbox.log");
  bool wm = d->wm_ && wait_until(
                          [&] {
                            // A window manager sets this root property once it has taken over;
                            // until then xprop prints no window id.
                            auto out = run_capture({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, d->env(), 2s);
                            return out && out->find("window id") != std::string::npos;
                          },
                          kStartBound);
  if (!wm) {
    *why = "openbox did not start";
    return nullptr;
  }
  return d;
}

// A further session on the same display, with its own home, runtime folder and bus. Its folder
// lies inside the desktop's, so it must be dropped before the Desktop, whose destructor removes
// the whole tree.
std::unique_ptr<Session> Desktop::open_session(const std::string& name, std::string* why) const {
  return Session::start(dir_ / name, display_, why);
}

Desktop::~Desktop() {
  // X clients go before the X server, and the folder goes last because the processes keep their
  // logs and homes in it. The error code keeps a failed removal from throwing out of the
  // destructor.
  wm_.reset();
  session_.reset();
  xvfb_.reset();
  std::error_code ec;
  if (!dir_.empty() && !std::getenv("VAEL_KEEP_TEST_DESKTOP")) fs::remove_all(dir_, ec);
}

std::vector<std::string> Desktop::windows_named(const std::string& title) const {
  std::vector<std::string> ids;
  // xdotool takes the name as a regular expression. The anchors demand the whole title, and
  // special characters in `title` act as pattern characters.
  auto out = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env(), 5s);
  if (!out) return ids;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

bool Desktop::screenshot(const fs::path& png) const {
  return run_capture({"import", "-window", "root", png.string()}, env(), 10s).has_value();
}

// ---- HTTP ----

std::optional<std::string> http_request(int port, const std::string& method, const std::string& path,
                                        const std::string& body, std::chrono::seconds timeout, int* status,
                                        const NetNamespace* netns) {
  int s = netns ? netns->tcp_socket() : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return std::nullopt;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(s, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(s);
      return std::nullopt;
    }
    sent += n;
  }
  std::string resp;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, n);
    // Stop once a Content-Length body is complete (the server may keep the socket).
    auto hdr_end = resp.find("\r\n\r\n");
    if (hdr_end != std::string::npos) {
      std::string head = resp.substr(0, hdr_end);
      // Header names may come in any case. Lowering the letters does not change lengths, so
      // offsets stay valid.
      for (auto& c : head) c = static_cast<char>(std::tolower(c));
      auto cl = head.find("content-length:");
      // The body starts 4 bytes after `hdr_end`, past the blank line: headers ending at 40 with a
      // length of 10 are complete at 54 bytes. The 15 is the length of "content-length:"; stoul
      // skips the space that follows and stops at the line's end.
      if (cl != std::string::npos && resp.size() >= hdr_end + 4 + std::stoul(head.substr(cl + 15))) break;
    }
  }
  close(s);
  auto hdr_end = resp.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status digits starting at offset 9. Anything
  // shorter, or without a full header block, counts as no answer and leaves `status` untouched.
  if (resp.size() < 12 || hdr_end == std::string::npos) return std::nullopt;
  if (status) *status = std::atoi(resp.c_str() + 9);
  std::string head = resp.substr(0, hdr_end);
  std::string payload = resp.substr(hdr_end + 4);
  for (auto& c : head) c = static_cast<char>(std::tolower(c));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    size_t at = 0;
    while (at < payload.size()) {
      size_t eol = payload.find("\r\n", at);
      if (eol == std::string::npos) break;
      // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", `eol` is 1 and `n` is 5, so
      // "hello" is taken from offset 3 and `at` moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends
      // the body.
      size_t n = std::stoul(payload.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      decoded += payload.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    payload = decoded;
  } else if (auto cl = head.find("content-length:"); cl != std::string::npos) {
    payload = payload.substr(0, std::stoul(head.substr(cl + 15)));
  }
  return payload;
}

// ---- ShellUnderTest ----

std::unique_ptr<ShellUnderTest> ShellUnderTest::start(const Desktop& desktop, const std::string& program,
                                                      const std::vector<std::string>& args, const Env& extra,
                                                      std::string* why, bool with_driver,
                                                      const LaunchOptions& options) {
  std::unique_ptr<ShellUnderTest> s(new ShellUnderTest());
  const Session& user = options.session ? *options.session : desktop.session();
  NetNamespace* netns = options.netns;
  s->netns_ = netns;
  static int counter = 0;
  // Logs are opened for appending, so each start gets a file of its own; otherwise "setup
  // complete" from an earlier shell would satisfy the wait below.
  s->log_ = user.dir() / ("shell-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".log");
  // Chosen before the shell starts, because the shell listens on this port and the driver's
  // --target must name the same one.
  int inspector = netns ? netns->free_port() : free_tcp_port();
  Env env = user.env();
  // Without a driver the empty value removes the variable, even if the test runner's environment
  // has it.
  env["VAEL_TEST_AUTOMATION"] = with_driver ? "1" : "";
  if (with_driver) env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
  // GTK and WebKit keep allocations for the process's life; leak reports are theirs.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  // JavaScriptCore runs our copy of shared_ptr's cold release path on its own
  // objects, which carry no RTTI: the dynamic-type check misfires there.
  fs::path supp = desktop.dir() / "ubsan.supp";
  if (!fs::exists(supp)) std::ofstream(supp) << "vptr_check:_Sp_counted_base\n";
  env["UBSAN_OPTIONS"] = "print_stacktrace=1:suppressions=" + supp.string();
  env["NO_COLOR"] = "1";
  if (!env.contains("VAEL_LOG")) env["VAEL_LOG"] = "debug";
  // Applied last, so a test can override any setting above, or remove it with an empty value.
  for (const auto& [k, v] : extra) env[k] = v;
  // The namespace comes first, so the caller's own prefix and the program both run inside it.
  std::vector<std::string> argv = netns ? netns->prefix() : std::vector<std::string>{};
  argv.insert(argv.end(), options.prefix.begin(), options.prefix.end());
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  s->app_ = Process::start(argv, env, s->log_, options.cwd);
  if (!s->app_) {
    *why = "cannot start " + program;
    return nullptr;
  }
  // Without a driver the shell is returned as soon as it has been spawned; the caller has to wait
  // for whatever it needs.
  if (!with_driver) return s;

  // The page must be served before the driver attaches to the view.
  if (!wait_until([&] { return s->log_has("setup complete") || !s->app_->running(); }, kStartBound) || !s->app_->running()) {
    *why = "the shell did not finish setup:\n" + s->log();
    return nullptr;
  }
  s->driver_port_ = netns ? netns->free_port() : free_tcp_port();
  std::vector<std::string> driver = netns ? netns->prefix() : std::vector<std::string>{};
  driver.insert(driver.end(), {"WebKitWebDriver", "--port=" + std::to_string(s->driver_port_),
                               "--target=127.0.0.1:" + std::to_string(inspector)});
  s->driver_ = Process::start(driver, user.env(), user.dir() / "webdriver.log");
  // The driver's /status is polled until it answers at all; the status code is not looked at.
  if (!s->driver_ ||
      !wait_until([&] { return http_request(s->driver_port_, "GET", "/status", "", 2s, nullptr, netns).has_value(); },
                  kStartBound)) {
    *why = "WebKitWebDriver did not start";
    return nullptr;
  }
  nlohmann::json caps = {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}};
  std::string err;
  std::optional<nlohmann::json> session;
  // The driver can be up before it can attach to the view, so a refused session is tried again,
  // five times at most with 250 ms between.
  for (int attempt = 0; attempt < 5 && !session; ++attempt) {
    session = s->request("POST", "/session", caps, &err, 30s);
    if (!session) std::this_thread::sleep_for(250ms);
  }
  if (!session || !session->contains("sessionId")) {
    *why = "no WebDriver session: " + err;
    return nullptr;
  }
  // Must be set before run(), which builds its path from it. From here on the destructor also ends
  // the session.
  s->session_ = (*session)["sessionId"].get<std::string>();
  bool ready = wait_until(
      [&] {
        // A page that sets `fixtureReady` can report ready before it has finished loading. A
        // failed script call counts as not ready yet and is repeated.
        auto r = s->run("return window.fixtureReady === true || document.readyState === 'complete';");
        return r && r->is_boolean() && r->get<bool>();
      },
      kStartBound);
  if (!ready) {
    *why = "the page did not load:\n" + s->log();
    return nullptr;
  }
  return s;
}

// Here the driver launches the browser itself, so `app_` stays empty. The environment and the
// namespace are given to the driver, and the browser inherits both.
std::unique_ptr<ShellUnderTest> ShellUnderTest::start_browser(const Desktop& desktop, const std::string& url,
                                                              const Env& extra, std::string* why, NetNamespace* netns) {
  const char* browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  if (!fs::exists(browser)) {
    *why = std::string("no ") + browser;
    return nullptr;
  }
  std::unique_ptr<ShellUnderTest> s(new ShellUnderTest());
  Env env = desktop.env();
  for (const auto& [k, v] : extra) env[k] = v;
  s->netns_ = netns;
  s->driver_port_ = netns ? netns->free_port() : free_tcp_port();
  std::vector<std::string> driver = netns ? netns->prefix() : std::vector<std::string>{};
  driver.insert(driver.end(), {"WebKitWebDriver", "--port=" + std::to_string(s->driver_port_)});
  s->driver_ = Process::start(driver, env, desktop.dir() / "webdriver.log");
  if (!s->driver_ ||
      !wait_until([&] { return http_request(s->driver_port_, "GET", "/status", "", 2s, nullptr, netns).has_value(); },
                  kStartBound)) {
    *why = "WebKitWebDriver did not start";
    return nullptr;
  }
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", browser}, {"args", {"--automation"}}}}}}}}};
  std::string err;
  auto session = s->request("POST", "/session", caps, &err, 60s);
  if (!session || !session->contains("sessionId")) {
    *why = "no WebDriver session: " + err;
    return nullptr;
  }
  s->session_ = (*session)["sessionId"].get<std::string>();
  // Opening the page is a separate step because a new session starts without it.
  if (!s->call("POST", "/url", {{"url", url}}, &err)) {
    *why = "cannot open " + url + ": " + err;
    return nullptr;
  }
  return s;
}

// Sends a command inside the current session: "/url" becomes "/session/<id>/url", so `path` must
// begin with a slash, and a session must exist.
std::optional<nlohmann::json> ShellUnderTest::call(const std::string& method, const std::string& path,
                                                   const nlohmann::json& body, std::string* error) {
  return request(method, "/session/" + session_ + path, body, error, 30s);
}

ShellUnderTest::~ShellUnderTest() {
  // The driver has to be running to take this, so it comes before the resets. The id is empty when
  // start-up failed early, and then there is nothing to end.
  if (!session_.empty()) request("DELETE", "/session/" + session_, nullptr, nullptr, 3s);
  driver_.reset();
  app_.reset();
}

bool ShellUnderTest::log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

// WebDriver wraps its results in a "value" member, which is unwrapped here. On failure `error`, if
// given, says which stage failed. A script that returns null still yields an engaged optional
// holding JSON null, unlike nullopt.
std::optional<nlohmann::json> ShellUnderTest::request(const std::string& method, const std::string& path,
                                                      const nlohmann::json& body, std::string* error,
                                                      std::chrono::seconds timeout) {
  int status = 0;
  auto text = http_request(driver_port_, method, path, body.is_null() ? "" : body.dump(), timeout, &status, netns_);
  if (!text) {
    if (error) *error = "no answer from WebKitWebDriver";
    return std::nullopt;
  }
  // The last argument turns parse exceptions off; bad text gives a discarded document, which is
  // tested next.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("value")) {
    if (error) *error = "bad answer: " + *text;
    return std::nullopt;
  }
  // For an error status, "value" holds the driver's description of what went wrong, so it becomes
  // the error text.
  if (status != 200) {
    if (error) *error = doc["value"].dump();
    return std::nullopt;
  }
  return doc["value"];
}

std::optional<nlohmann::json> ShellUnderTest::run_async(const std::string& script, std::string* error,
                                                        std::chrono::seconds timeout) {
  // WebDriver counts this limit in milliseconds: 20 s is sent as 20000. It stays in force for the
  // session, so it also covers later run() calls.
  request("POST", "/session/" + session_ + "/timeouts", {{"script", timeout.count() * 1000}}, nullptr, 5s);
  // The script finishes by calling the function passed as its last argument. Waiting 5 s longer
  // than the script's limit lets the driver's own time-out error arrive before ours cuts the
  // request off.
  return request("POST", "/session/" + session_ + "/execute/async",
                 {{"script", script}, {"args", nlohmann::json::array()}}, error, timeout + 5s);
}

// Runs the script as a function body, so it needs a `return` to hand back a value.
std::optional<nlohmann::json> ShellUnderTest::run(const std::string& script, std::string* error) {
  return request("POST", "/session/" + session_ + "/execute/sync",
                 {{"script", script}, {"args", nlohmann::json::array()}}, error, 20s);
}

}  // namespace vael::shell::testing
