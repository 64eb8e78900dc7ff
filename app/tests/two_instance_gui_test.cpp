// Two real programs side by side on one display, as two people would run them
// on two machines: each with a session bus of its own (the single-instance
// name lives there), its own home, data directory and WebDriver, and both in
// one loopback-only network namespace. They share the X display and so its
// clipboard: a copy on one is a paste on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "platform/shell/tests/harness/harness.hpp"

namespace vael::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kIsolated = VAEL_SOURCE_DIR "/app/tests/isolated.sh";
constexpr const char* kSingleInstanceName = "com.vael.notes.SingleInstance";
// Upper bounds only: two sanitizer builds among many other tests are slow to start and to draw.
constexpr auto kSlow = 90s;

// The commands a program ran, in order, from its "cmd: " log lines.
std::vector<std::string> command_trace(const std::string& log) {
  static const std::regex cmd("cmd: ([a-z_]+)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(log.begin(), log.end(), cmd), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// One program and the user it runs as.
struct Instance {
  std::string name;
  std::unique_ptr<Session> session{};
  std::unique_ptr<ShellUnderTest> app{};

  json js(const std::string& body) {
    std::string err;
    auto r = app->run(body, &err);
    if (!r) ADD_FAILURE() << name << ": " << err;
    return r.value_or(json());
  }
  // A script that answers true; polled until it does.
  bool until(const std::string& condition, std::chrono::milliseconds timeout = kSlow) {
    return wait_until([&] { return app->run("return " + condition + ";").value_or(json()) == true; }, timeout);
  }
  // A real click on the first element matching `css`.
  void click(const std::string& css) {
    std::string err;
    auto e = app->call("POST", "/element", {{"using", "css selector"}, {"value", css}}, &err);
    ASSERT_TRUE(e) << name << " " << css << ": " << err;
    ASSERT_TRUE(app->call("POST", "/element/" + e->begin().value().get<std::string>() + "/click", json::object(), &err))
        << name << " " << css << ": " << err;
  }
  // Key presses; each entry is pressed with the ones before it in `chord` held.
  void keys(const std::vector<std::string>& chord) {
    json acts = json::array();
    for (const auto& k : chord) acts.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto k = chord.rbegin(); k != chord.rend(); ++k) acts.push_back({{"type", "keyUp"}, {"value", *k}});
    std::string err;
    ASSERT_TRUE(app->call("POST", "/actions",
                          {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", acts}}})}}, &err))
        << name << ": " << err;
  }
  void type(const std::string& text) {
    for (char c : text) keys({std::string(1, c)});
  }
  // Raises the program's main window and gives it the keyboard: key actions
  // reach only the window the display has focused.
  void focus() {
    const Env& env = session->env();
    std::string found;
    wait_until([&] {
      auto ids = run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->process().pid()),
                              "--name", "^Vael$"}, env, 5s);
      if (ids && !ids->empty()) found = ids->substr(0, ids->find('\n'));
      return !found.empty();
    }, kSlow);
    ASSERT_FALSE(found.empty()) << name << ": no main window";
    run_capture({"xdotool", "windowactivate", "--sync", found}, env, 10s);
    ASSERT_TRUE(until("document.hasFocus()")) << name << ": the page did not get the focus";
  }
  std::vector<std::string> commands() const { return command_trace(app->log()); }
  bool owns_bus_name(const std::string& bus_name) const {
    auto out = run_capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", bus_name},
                           session->env(), 5s);
    return out && out->find("true") != std::string::npos;
  }
};

const std::string kControl = "\xEE\x80\x89";  // WebDriver's Control key, U+E009

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = Desktop::start(&why);
    if (!desktop_) GTEST_SKIP() << "no private desktop (Xvfb, dbus-daemon, openbox): " << why;
    if (!run_capture({kIsolated, "true"}, desktop_->env()))
      GTEST_SKIP() << "unshare --net --mount is not permitted on this machine; the program's tests need it";
    netns_ = NetNamespace::start({kIsolated}, desktop_->dir(), &why);
    ASSERT_TRUE(netns_) << why;
    for (Instance* i : {&a_, &b_}) {
      i->session = desktop_->open_session(i->name, &why);
      ASSERT_TRUE(i->session) << i->name << ": " << why;
      ASSERT_TRUE(i->session->start_keyring(&why)) << i->name << ": " << why;
    }
  }
  void TearDown() override {
    for (Instance* i : {&a_, &b_})
      if (HasFailure() && i->app) std::cerr << "---- log of " << i->name << " ----\n" << i->app->log() << "\n";
  }

  // Starts the program as `i`'s user inside the shared namespace; its page has booted against the bridge.
  void launch(Instance& i) {
    LaunchOptions o;
    o.session = i.session.get();
    o.netns = netns_.get();
    std::string why;
    i.app = ShellUnderTest::start(*desktop_, VAEL_PROGRAM, {}, {{"VAEL_LOG", "info"}}, &why, true, o);
    ASSERT_TRUE(i.app) << i.name << ": " << why;
    ASSERT_TRUE(i.until("typeof window.vaelHandleBack === 'function'")) << i.name << ": the page did not boot";
  }

  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<NetNamespace> netns_;
  Instance a_{"a"}, b_{"b"};
};

std::string net_namespace_of(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

TEST_F(TwoInstances, BootSideBySideAndShareTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(launch(a_));
  ASSERT_NO_FATAL_FAILURE(launch(b_));

  // Both run: neither handed itself over to the other, since each registered
  // the single-instance name on its own bus.
  EXPECT_TRUE(a_.app->process().running());
  EXPECT_TRUE(b_.app->process().running());
  EXPECT_NE(a_.session->bus_address(), b_.session->bus_address());
  EXPECT_TRUE(wait_until([&] { return a_.owns_bus_name(kSingleInstanceName) && b_.owns_bus_name(kSingleInstanceName); }, kSlow));
  for (Instance* i : {&a_, &b_}) {
    SCOPED_TRACE(i->name);
    EXPECT_TRUE(fs::is_directory(i->session->home() / ".local/share/vael")) << "the data directory is under its own home";
  }

  // One namespace for both, not this process's, with loopback as its only link.
  const std::string ns = net_namespace_of(a_.app->process().pid());
  EXPECT_FALSE(ns.empty());
  EXPECT_EQ(net_namespace_of(b_.app->process().pid()), ns);
  EXPECT_NE(net_namespace_of(getpid()), ns);
  std::vector<std::string> links = netns_->prefix();
  links.insert(links.end(), {"ip", "-o", "link", "show"});
  auto shown = run_capture(links, {});
  ASSERT_TRUE(shown);
  EXPECT_TRUE(std::regex_search(*shown, std::regex("^1: lo: <[^>]*\\bUP\\b"))) << *shown;
  EXPECT_EQ(std::count(shown->begin(), shown->end(), '\n'), 1) << *shown;

  // The pages are driven apart: A goes to its devices screen, B opens the enter step.
  a_.click("#open-devices");
  ASSERT_TRUE(a_.until("document.body.dataset.view === 'devices'"));
  b_.click("#empty-enter-code");
  ASSERT_TRUE(b_.until("document.activeElement && document.activeElement.id === 'pair-ticket-in'"));
  EXPECT_EQ(a_.js("return [document.body.dataset.view, document.getElementById('pair-overlay').hidden];"),
            json({"devices", true}));
  EXPECT_EQ(b_.js("return [document.body.dataset.view, document.getElementById('pair-overlay').hidden];"),
            json({"list", false}));

  // A copies a text only it has seen; B's Paste button reads it from the display's clipboard.
  std::mt19937_64 rng(std::random_device{}());
  const std::string token = "clip" + std::to_string(rng());
  a_.click("#open-devices");
  ASSERT_TRUE(a_.until("document.body.dataset.view === 'list'"));
  ASSERT_NO_FATAL_FAILURE(a_.focus());
  a_.click("#search");
  a_.type(token);
  ASSERT_TRUE(a_.until("document.getElementById('search').value === " + json(token).dump()))
      << a_.js("return [document.activeElement.id, document.getElementById('search').value];");
  a_.keys({kControl, "a"});
  a_.keys({kControl, "c"});
  ASSERT_NO_FATAL_FAILURE(b_.focus());
  b_.click("#pair-paste");
  EXPECT_TRUE(b_.until("document.getElementById('pair-ticket-in').value === " + json(token).dump()))
      << "B's field holds " << b_.js("return document.getElementById('pair-ticket-in').value;");
  EXPECT_EQ(b_.js("return document.getElementById('search').value;"), "") << "B typed nothing of it";
}

}  // namespace
}  // namespace vael::shell::testing
