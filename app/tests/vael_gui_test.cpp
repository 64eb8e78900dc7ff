// The real vael program on a private desktop (Xvfb, openbox, a private session
// bus with gnome-keyring, a fresh home), in a loopback-only network namespace.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/tests/page_driver.hpp"
#include "platform/testing/harness/bus_fixtures.hpp"
#include "platform/testing/harness/harness.hpp"

namespace vael::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Upper bounds only: a sanitizer build among many other tests is slow to start and to draw.
constexpr auto kSlow = 60s;

class VaelGui : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = start_program_desktop(&why);
    if (!desktop_) GTEST_SKIP() << why;
    if (!desktop_->start_keyring(&why)) GTEST_SKIP() << "no secret service: " << why;
    home_ = desktop_->env().at("HOME");
    store_ = home_ / ".local/share/vael";
  }

  struct Launch {  // every field has its default, so a launch names only what it changes
    Env env{};
    std::vector<std::string> args{};
    bool driver = false;       // a WebDriver session on the page, the driver in the program's namespace
    bool no_indicator = false;
    fs::path cwd{};
    std::vector<std::string> prefix{};
  };
  std::unique_ptr<ShellUnderTest> launch(const Launch& l) {
    LaunchOptions o;
    o.cwd = l.cwd;
    std::vector<std::string> wrapper = {kIsolated};
    if (l.no_indicator) wrapper.push_back("--no-indicator");
    if (l.driver) {
      // The test reaches the driver inside the namespace, so it lives as long as the test.
      std::string why;
      if (!netns_) netns_ = NetNamespace::start(wrapper, desktop_->dir(), &why);
      if (!netns_) {
        ADD_FAILURE() << why;
        return nullptr;
      }
      o.netns = netns_.get();
    } else {
      o.prefix = wrapper;
    }
    o.prefix.insert(o.prefix.end(), l.prefix.begin(), l.prefix.end());
    Env env = l.env;
    if (!env.contains("VAEL_LOG")) env["VAEL_LOG"] = "info,vael_shell=debug";
    std::string why;
    auto s = ShellUnderTest::start(*desktop_, VAEL_PROGRAM, l.args, env, &why, l.driver, o);
    if (!s) ADD_FAILURE() << why;
    return s;
  }
  bool setup_done(ShellUnderTest& s) {
    return wait_until([&] { return s.log_has("setup complete") || !s.process().running(); }, 2 * kSlow) &&
           s.log_has("setup complete");
  }
  std::string x(const std::vector<std::string>& argv) { return run_capture(argv, desktop_->env()).value_or(""); }
  // The main window (its role is the window's label), mapped or not.
  std::string window_id() {
    std::string found;
    wait_until([&] {
      std::istringstream in(x({"xdotool", "search", "--name", "^Vael$"}));
      for (std::string id; std::getline(in, id);)
        if (x({"xprop", "-id", id, "WM_WINDOW_ROLE"}).find("\"main\"") != std::string::npos) found = id;
      return !found.empty();
    }, kSlow);
    return found;
  }
  bool viewable(const std::string& id) { return x({"xwininfo", "-id", id}).find("IsViewable") != std::string::npos; }
  bool unmapped(const std::string& id) { return x({"xwininfo", "-id", id}).find("IsUnMapped") != std::string::npos; }
  bool minimised(const std::string& id) {
    return x({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN") != std::string::npos;
  }
  bool focused(const std::string& id) {
    std::string active = x({"xdotool", "getactivewindow"});
    while (!active.empty() && active.back() == '\n') active.pop_back();
    return active == id;
  }
  // Alt+F4 through the window manager. On a loaded machine the key can reach
  // the desktop before the window holds the focus and go nowhere, so it is
  // sent again until the window is gone from view (every close hides it at once).
  void close_window(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + kSlow;
    do {
      x({"xdotool", "windowactivate", "--sync", id});
      x({"xdotool", "key", "alt+F4"});
      if (wait_until([&] { return !viewable(id); }, std::chrono::seconds(3))) return;
    } while (std::chrono::steady_clock::now() < until);
  }
  void write_flag(const std::string& text) {
    fs::create_directories(store_);
    std::ofstream(store_ / "background.enabled") << text;
  }
  fs::path plugin_entry() const { return home_ / ".config/autostart/Vael.desktop"; }

  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<NetNamespace> netns_;  // shared by the launches with a driver
  fs::path home_, store_;
};

// The environment of the program's web process: it inherits what start-up set.
std::optional<std::string> child_env(int parent, const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::string env = read_file(e.path() / "environ");
    std::istringstream vars(env);
    for (std::string kv; std::getline(vars, kv, '\0');)
      if (kv.starts_with(name + "=")) return kv.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A program that runs its own X server in a namespace of its own (the keyring
// tests do) must leave the desktop's display reachable from other namespaces:
// there a client finds the server only through its socket file, which an X
// server started in another network namespace with the same number replaces.
TEST(IsolatedDisplay, AServerInsideLeavesTheDesktopsDisplayAlone) {
  std::string why;
  auto desktop = start_program_desktop(&why);
  if (!desktop) GTEST_SKIP() << why;
  const std::string display = desktop->env().at("DISPLAY");
  // Starts a server with the desktop's number, waits until it answers inside, and stops it.
  const std::string inner =
      "Xvfb " + display + " -nolisten tcp -noreset 2>/dev/null & x=$!; i=0; "
      "until xdpyinfo >/dev/null 2>&1 || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done; "
      "xdpyinfo >/dev/null 2>&1; up=$?; kill $x; wait $x; exit $up";
  ASSERT_TRUE(run_capture({kIsolated, "--own-display", "sh", "-c", inner}, desktop->env(), 60s))
      << "the server inside did not come up";
  // A namespaced client still reaches the desktop's server, which runs the window manager.
  auto wm = run_capture({kIsolated, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, desktop->env(), 30s);
  ASSERT_TRUE(wm) << "the desktop's display is gone for namespaced clients";
  EXPECT_NE(wm->find("window id"), std::string::npos) << *wm;
}

TEST_F(VaelGui, StartUpEventsAndTheWebViewSetting) {
  struct Case {
    const char* dmabuf;  // empty: unset
    const char* child_sees;
  } cases[] = {{"", "1"}, {"0", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dmabuf);
    auto s = launch({.env = {{"WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf}}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(setup_done(*s)) << s->log();
    std::istringstream log(s->log());
    std::string first;
    std::getline(log, first);
    EXPECT_NE(first.find(" INFO vael_app_lib: vael starting"), std::string::npos) << s->log();
    std::optional<std::string> seen;
    EXPECT_TRUE(wait_until([&] { return (seen = child_env(s->process().pid(), "WEBKIT_DISABLE_DMABUF_RENDERER")).has_value(); }, kSlow));
    EXPECT_EQ(seen.value_or("?"), c.child_sees);
    s.reset();
  }
}

TEST_F(VaelGui, DataDirectory) {
  fs::path work = desktop_->dir() / "work";
  fs::path chosen = desktop_->dir() / "chosen";
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> prefix;
    std::string logged;  // the fields of "using store dir"
    fs::path store;      // where notes.nesk must appear
  } cases[] = {
      {"HOME only", {}, {}, "dir=" + store_.string() + " from_env=false", store_},
      {"HOME unset", {{"HOME", ""}}, {}, "dir=./.local/share/vael from_env=false", work / ".local/share/vael"},
      {"empty VAEL_DATA_DIR", {}, {"env", "VAEL_DATA_DIR="}, "dir= from_env=true", work},
      {"VAEL_DATA_DIR not UTF-8", {{"VAEL_DATA_DIR", "/tmp/\xff\xfe"}}, {}, "dir=" + store_.string() + " from_env=true",
       store_},
      {"VAEL_DATA_DIR", {{"VAEL_DATA_DIR", chosen.string()}}, {}, "dir=" + chosen.string() + " from_env=true", chosen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    auto s = launch({.env = c.env, .cwd = work, .prefix = c.prefix});
    ASSERT_TRUE(s);
    ASSERT_TRUE(setup_done(*s)) << s->log();
    EXPECT_TRUE(s->log_has("using store dir " + c.logged)) << s->log();
    EXPECT_TRUE(fs::exists(c.store / "notes.nesk"));
    EXPECT_TRUE(fs::exists(c.store / "peers.nesk"));
    s.reset();
  }
}

TEST_F(VaelGui, KeptStorageKeyIsApplied) {
  {
    // The stores first: a key file alone is what a lost notes file leaves.
    auto first = launch({});
    ASSERT_TRUE(first);
    ASSERT_TRUE(setup_done(*first)) << first->log();
  }
  std::ofstream(store_ / "storage.key", std::ios::binary) << std::string(32, '\x5a');
  auto s = launch({});
  ASSERT_TRUE(s);
  ASSERT_TRUE(setup_done(*s)) << s->log();
  EXPECT_TRUE(s->log_has("storage key available; activating encryption at rest")) << s->log();
}

TEST_F(VaelGui, EmptiedNotesFileStopsStartUp) {
  fs::create_directories(store_);
  std::ofstream(store_ / "storage.key", std::ios::binary) << std::string(32, '\x5a');
  std::ofstream(store_ / "notes.nesk").flush();
  auto s = launch({});
  ASSERT_TRUE(s);
  auto code = s->process().wait(2 * kSlow);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(s->log_has("spawn sync engine: " + (store_ / "notes.nesk").string() +
                         " is empty, but this data directory was in use before (it holds storage.key)"))
      << s->log();
  EXPECT_FALSE(s->log_has("setup complete"));
  EXPECT_EQ(fs::file_size(store_ / "notes.nesk"), 0u);
  EXPECT_FALSE(fs::exists(store_ / "peers.nesk"));
}

TEST_F(VaelGui, LockedStoreStopsStartUp) {
  fs::create_directories(store_);
  int fd = open((store_ / "notes.nesk").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  auto s = launch({});
  ASSERT_TRUE(s);
  auto code = s->process().wait(2 * kSlow);
  close(fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(s->log_has("spawn sync engine: open nesk database at " + (store_ / "notes.nesk").string())) << s->log();
  EXPECT_FALSE(s->log_has("setup complete"));
}

TEST_F(VaelGui, WindowAndPage) {
  auto s = launch({.driver = true});
  ASSERT_TRUE(s);
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  std::string info = x({"xwininfo", "-id", id});
  EXPECT_NE(info.find("Width: 1100"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
  std::string props = x({"xprop", "-id", id, "_NET_WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_STATE"});
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Vael\""), std::string::npos) << props;
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << "resizable without limit";
  EXPECT_EQ(props.find("_NET_WM_STATE_MAXIMIZED"), std::string::npos);

  // The page found the bridge and booted: only then is the back hook installed.
  EXPECT_TRUE(wait_until([&] {
    return s->run("return typeof window.vaelHandleBack === 'function' && document.body.dataset.view === 'list';")
               .value_or(json()) == true;
  }, kSlow));
  std::string err;
  auto r = s->run_async(R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const out = {};
  const { default: MarkdownIt } = await import('markdown-it');
  const md = new MarkdownIt({ html: false, linkify: true, breaks: true });
  out.html = md.render('**Vael** <b>x</b>\nsee https://例え.jp');
  for (const family of ['Public Sans', 'Newsreader', 'Spline Sans Mono'])
    out[family] = (await document.fonts.load(`16px "${family}"`)).length;
  out.italic = (await document.fonts.load('italic 16px "Newsreader"')).length;
  done(out);
})().catch((e) => done({ error: String(e) }));
)JS", &err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ((*r)["html"], "<p><strong>Vael</strong> &lt;b&gt;x&lt;/b&gt;<br>\nsee <a href=\"https://xn--r8jz45g.jp\">"
                          "https://例え.jp</a></p>\n") << *r;
  for (const char* family : {"Public Sans", "Newsreader", "Spline Sans Mono", "italic"})
    EXPECT_GE((*r)[family].get<int>(), 1) << family << " " << *r;
}

// The desktop's own chain: gsettings in dconf, read by xdg-desktop-portal-gtk,
// served by xdg-desktop-portal, followed by the shell and seen by the page.
TEST_F(VaelGui, ColourSchemeFromTheDesktopPortal) {
  Env env = desktop_->env();
  env["XDG_CURRENT_DESKTOP"] = "GNOME";
  env["GSETTINGS_BACKEND"] = "dconf";
  auto gsettings = [&](const char* value) {
    return run_capture({"gsettings", "set", "org.gnome.desktop.interface", "color-scheme", value}, env).has_value();
  };
  // Services the bus starts on demand get the same desktop.
  ASSERT_TRUE(run_capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
                           "{'XDG_CURRENT_DESKTOP': 'GNOME', 'GSETTINGS_BACKEND': 'dconf'}"},
                          env));
  ASSERT_TRUE(gsettings("prefer-dark"));
  // Started before the program, whose own read waits one second at most.
  bool portal = wait_until([&] {
    auto out = run_capture({"gdbus", "call", "--session", "--timeout", "20", "--dest", "org.freedesktop.portal.Desktop",
                            "--object-path", "/org/freedesktop/portal/desktop", "--method",
                            "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance", "color-scheme"},
                           env, 25s);
    return out && out->find("uint32 1") != std::string::npos;
  }, 2 * kSlow);
  if (!portal) GTEST_SKIP() << "xdg-desktop-portal with its GTK back end did not come up on the private bus";

  auto s = launch({.env = {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"GSETTINGS_BACKEND", "dconf"}}, .driver = true});
  ASSERT_TRUE(s);
  const char* query = "return matchMedia('(prefers-color-scheme: dark)').matches;";
  EXPECT_TRUE(wait_until([&] { return s->run(query).value_or(json()) == true; }, kSlow)) << s->log();
  ASSERT_TRUE(gsettings("default"));
  EXPECT_TRUE(wait_until([&] { return s->run(query).value_or(json()) == false; }, kSlow)) << s->log();
}

TEST_F(VaelGui, BackgroundStart) {
  struct Case {
    const char* flag;  // nullptr: no flag file
    bool hidden;
    bool autostart;
  } cases[] = {{"0", false, false}, {nullptr, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag ? c.flag : "no flag file");
    fs::remove(store_ / "background.enabled");
    if (c.flag) write_flag(c.flag);
    // An entry from an earlier run must go when the flag is off.
    fs::create_directories(plugin_entry().parent_path());
    std::ofstream(plugin_entry()) << "[Desktop Entry]\n";
    auto s = launch({.args = {"--background"}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(setup_done(*s)) << s->log();
    std::string id = window_id();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(wait_until([&] { return c.hidden ? unmapped(id) : viewable(id); }, kSlow));
    EXPECT_EQ(fs::exists(plugin_entry()), c.autostart);
    EXPECT_TRUE(s->log_has(std::string("autostart registration updated enabled=") + (c.autostart ? "true" : "false")));
    if (c.autostart) {
      std::string text = read_file(plugin_entry());
      auto exec = text.find("\nExec=");
      ASSERT_NE(exec, std::string::npos) << text;
      std::string line = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
      EXPECT_EQ(line, fs::canonical(VAEL_PROGRAM).string() + " --background") << text;
    }
    s.reset();
  }
}

TEST_F(VaelGui, CloseEndsTheProgramWhenBackgroundModeIsOff) {
  write_flag(" 0\n");
  auto s = launch({});
  ASSERT_TRUE(s);
  ASSERT_TRUE(setup_done(*s)) << s->log();
  std::string id = window_id();
  ASSERT_TRUE(wait_until([&] { return viewable(id); }, kSlow));
  close_window(id);
  EXPECT_EQ(s->process().wait(kSlow), 0) << s->log();
}

TEST_F(VaelGui, TrayAndCloseInBackgroundMode) {
  auto watcher = StatusNotifierWatcher::start(desktop_->bus_address());
  ASSERT_TRUE(watcher);
  auto s = launch({});
  ASSERT_TRUE(s);
  ASSERT_TRUE(setup_done(*s)) << s->log();
  ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); }, kSlow)) << s->log();
  auto item = watcher->items().front();
  std::string err;
  EXPECT_EQ(watcher->string_property(item, "Title", &err).value_or(err), "Vael \u2014 running in the background");
  std::optional<std::vector<std::string>> labels;
  std::vector<int> ids;
  wait_until([&] {
    ids.clear();
    return (labels = watcher->menu_labels(item, &err, &ids)) && labels->size() == 2;
  }, kSlow);
  ASSERT_TRUE(labels) << err;
  ASSERT_EQ(*labels, (std::vector<std::string>{"Open Vael", "Quit"}));

  // No flag file: a close hides the window and the program keeps running.
  std::string id = window_id();
  ASSERT_TRUE(wait_until([&] { return viewable(id); }, kSlow));
  close_window(id);
  EXPECT_TRUE(wait_until([&] { return unmapped(id); }, kSlow));
  EXPECT_TRUE(s->process().running());
  EXPECT_TRUE(watcher->click_menu_entry(item, ids[0], &err)) << err;
  EXPECT_TRUE(wait_until([&] { return viewable(id) && focused(id); }, kSlow)) << "shown and focused";

  // Minimised, then "Open Vael": back, not minimised, focused.
  x({"xdotool", "windowminimize", "--sync", id});
  ASSERT_TRUE(wait_until([&] { return minimised(id); }, kSlow));
  EXPECT_TRUE(watcher->click_menu_entry(item, ids[0], &err)) << err;
  EXPECT_TRUE(wait_until([&] { return !minimised(id) && viewable(id) && focused(id); }, kSlow));

  // "Quit" ends the program soon after the click, so the process may leave the bus before it answers it.
  if (!watcher->click_menu_entry(item, ids[1], &err)) {
    EXPECT_NE(err.find("NoReply"), std::string::npos) << err;
  }
  EXPECT_EQ(s->process().wait(kSlow), 0) << s->log();
}

TEST_F(VaelGui, NoIndicatorLibraryNoTray) {
  auto watcher = StatusNotifierWatcher::start(desktop_->bus_address());
  ASSERT_TRUE(watcher);
  auto s = launch({.no_indicator = true});
  ASSERT_TRUE(s);
  ASSERT_TRUE(setup_done(*s)) << s->log();
  std::string log = s->log();
  const std::string warning =
      "WARN vael_app_lib::background: ayatana-appindicator3/appindicator3 library not found; background mode runs "
      "without a tray";
  auto at = log.find(warning);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "one warning";
  EXPECT_FALSE(s->log_has("tray created"));
  EXPECT_TRUE(watcher->items().empty());
  EXPECT_TRUE(s->process().running());
}

TEST_F(VaelGui, SecondLaunchRaisesTheFirst) {
  auto first = launch({});
  ASSERT_TRUE(first);
  ASSERT_TRUE(setup_done(*first)) << first->log();
  std::string id = window_id();
  ASSERT_TRUE(wait_until([&] { return viewable(id); }, kSlow));
  close_window(id);  // background mode on: hidden
  ASSERT_TRUE(wait_until([&] { return unmapped(id); }, kSlow));

  auto second = launch({.args = {"--background"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->process().wait(kSlow), 0) << second->log();
  EXPECT_FALSE(second->log_has("setup complete"));
  EXPECT_TRUE(wait_until([&] { return viewable(id) && focused(id); }, kSlow)) << first->log();
  EXPECT_TRUE(first->process().running());
}

}  // namespace
}  // namespace vael::shell::testing
