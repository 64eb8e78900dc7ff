#pragma once

// Driving the program's page through WebDriver the way a user would: real
// clicks and key presses, conditions polled with generous bounds, and the
// command trace read from the program's "cmd: " log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/harness/harness.hpp"

namespace vael::shell::testing {

// Upper bounds only: sanitizer builds among many other tests are slow to start and to draw.
inline constexpr auto kPageSlow = std::chrono::seconds(90);

// The wrapper that runs a program in network and mount namespaces of its own
// (loopback only); see the script.
inline constexpr const char* kIsolated = VAEL_SOURCE_DIR "/app/tests/isolated.sh";

// The private desktop the program's tests run on; nothing, with the reason to
// skip in `why`, when it or the namespace wrapper cannot run on this machine.
inline std::unique_ptr<Desktop> start_program_desktop(std::string* why) {
  auto desktop = Desktop::start(why);
  if (!desktop) {
    *why = "no private desktop (Xvfb, dbus-daemon, openbox): " + *why;
    return nullptr;
  }
  if (!run_capture({kIsolated, "true"}, desktop->env())) {
    *why = "unshare --net --mount is not permitted on this machine; the program's tests need it";
    return nullptr;
  }
  return desktop;
}

// What the program's desktop tests start first: the private desktop and one
// loopback-only network namespace that the test's programs, browsers and
// servers share. Members declared after these end before them.
class ProgramDesktopTest : public ::testing::Test {
 protected:
  // Skips the test when this machine runs no such desktop (or, with
  // `keyring`, no secret service on it); fails it when the namespace does
  // not start. The caller goes on only when netns_ is set.
  void start_program_desktop_and_namespace(bool keyring = false) {
    std::string why;
    desktop_ = start_program_desktop(&why);
    if (!desktop_) GTEST_SKIP() << why;
    if (keyring && !desktop_->start_keyring(&why)) GTEST_SKIP() << "no secret service: " << why;
    netns_ = NetNamespace::start({kIsolated}, desktop_->dir(), &why);
    ASSERT_TRUE(netns_) << why;
  }

  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<NetNamespace> netns_;
};

// WebDriver's special keys (three UTF-8 bytes each).
inline const std::string kKeyControl = "\xEE\x80\x89", kKeyEnter = "\xEE\x80\x87", kKeyBackspace = "\xEE\x80\x83",
                         kKeyEnd = "\xEE\x80\x90",
                         kKeyEscape = "\xEE\x80\x8C";

// The commands a program ran, in order, from its "cmd: " log lines.
inline std::vector<std::string> command_trace(const std::string& log) {
  static const std::regex cmd("cmd: ([a-z_]+)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(log.begin(), log.end(), cmd), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The visible main window ("Vael") of the program with this process id, or "".
inline std::string main_window_of(const Env& env, int pid) {
  std::string found;
  wait_until([&] {
    auto ids = run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Vael$"}, env,
                           std::chrono::seconds(5));
    if (ids && !ids->empty()) found = ids->substr(0, ids->find('\n'));
    return !found.empty();
  }, kPageSlow);
  return found;
}

// Closes the program's main window as a user would (Alt+F4) until the
// program ends; a busy window manager can drop a key. False if it still runs.
inline bool close_until_exit(const Env& env, Process& program) {
  const std::string id = main_window_of(env, program.pid());
  for (int attempt = 0; !id.empty() && attempt < 6; ++attempt) {
    run_capture({"xdotool", "windowactivate", "--sync", id}, env, std::chrono::seconds(10));
    run_capture({"xdotool", "key", "alt+F4"}, env, std::chrono::seconds(10));
    if (program.wait(std::chrono::seconds(15))) return true;
  }
  return !program.running();
}

inline std::string base64_decode(const std::string& in) {
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (v < 0) continue;
    acc = (acc << 6) | v;
    if ((bits += 6) >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Saves the view's screenshot as `dir`/`name`.png and returns the colour at
// (at.x, at.y) as "RRGGBB", "" when there is none.
inline std::string shoot(ShellUnderTest& s, const std::filesystem::path& dir, const std::string& name,
                         const nlohmann::json& at) {
  std::string err;
  std::filesystem::create_directories(dir);
  std::filesystem::path png = dir / (name + ".png");
  std::string where = std::to_string(at["x"].get<int>()) + "," + std::to_string(at["y"].get<int>());
  std::string colour;
  // A view just resized, on a loaded machine, may not have drawn every part
  // yet, and gives what it has not drawn as black: a colour the page never
  // paints at the points sampled, so the shot is taken again.
  for (int attempt = 0; attempt < 6 && (attempt == 0 || colour == "000000"); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The driver's screenshot waits for the page's next drawing after it is
    // asked for, and a page at rest draws nothing: while it waits, the bar's
    // own name is drawn again a few times, as it reads.
    s.run("const e = document.getElementById('status-own-id');"
          "for (const ms of [100, 400, 1000, 2500]) setTimeout(() => e && e.replaceChildren(document.createTextNode(e.textContent)), ms);"
          "return true;");
    auto shot = s.call("GET", "/screenshot", nullptr, &err);
    if (!shot || !shot->is_string()) {
      ADD_FAILURE() << name << ": " << err;
      return "";
    }
    std::ofstream(png, std::ios::binary) << base64_decode(shot->get<std::string>());
    auto pixel = run_capture({"convert", png.string(), "-format", "%[hex:p{" + where + "}]", "info:"}, {});
    colour = pixel ? pixel->substr(0, 6) : "";
  }
  return colour;
}

// Points to sample in a screenshot, as scripts: inside the status bar's right
// padding, and inside the padding of the pairing code's block. Both keep
// their colours (#1C1B20, #FBFAF7) in every theme.
inline constexpr const char* kBarPoint =
    "const r = document.getElementById('statusbar').getBoundingClientRect();"
    "return { x: Math.floor(r.right - 5), y: Math.floor(r.top + r.height / 2) };";
inline constexpr const char* kQrPoint =
    "const r = document.getElementById('qr-block').getBoundingClientRect();"
    "return { x: Math.floor(r.left + 6), y: Math.floor(r.top + r.height / 2) };";

class PageDriver {
 public:
  // `who` names the program in failure messages.
  // Starts watching the toasts (the page must have booted).
  PageDriver(ShellUnderTest& app, std::string who = "page") : app_(app), who_(std::move(who)) { watch_toasts(); }

  nlohmann::json js(const std::string& body) {
    std::string err;
    auto r = app_.run(body, &err);
    if (!r) ADD_FAILURE() << who_ << ": " << err;
    return r.value_or(nlohmann::json());
  }
  // An expression polled until it is true.
  bool until(const std::string& condition, std::chrono::milliseconds timeout = kPageSlow) {
    return wait_until([&] { return app_.run("return " + condition + ";").value_or(nlohmann::json()) == true; }, timeout);
  }
  // The text of the element with this id ("" when there is none).
  std::string text(const std::string& id) {
    auto t = js("const e = document.getElementById(" + nlohmann::json(id).dump() + "); return e ? e.textContent : null;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  std::string value(const std::string& id) {
    auto t = js("const e = document.getElementById(" + nlohmann::json(id).dump() + "); return e ? e.value : null;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // A real click on the first element matching `css`, once there is one. The
  // page may draw the element anew between finding it and clicking it; a user
  // would have clicked the new one, so it is found again.
  void click(const std::string& css) {
    std::string err;
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSERT_TRUE(until("!!document.querySelector(" + nlohmann::json(css).dump() + ")")) << who_ << ": no " << css;
      auto e = app_.call("POST", "/element", {{"using", "css selector"}, {"value", css}}, &err);
      if (!e) continue;
      if (app_.call("POST", "/element/" + e->begin().value().get<std::string>() + "/click",
                    nlohmann::json::object(), &err))
        return;
      if (err.find("stale element reference") == std::string::npos) break;
    }
    FAIL() << who_ << " " << css << ": " << err;
  }
  // A real click on `css` for what opens in its handler, pressed again while
  // `opened` stays false: the page can draw the element anew between the press
  // and the release, and such a click reaches no button.
  void click_to_open(const std::string& css, const std::string& opened) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(click(css));
      if (until(opened, std::chrono::seconds(5))) return;
    }
    FAIL() << who_ << ": " << css << " did not open " << opened;
  }
  // One key press with the keys before it in `chord` held.
  void chord(const std::vector<std::string>& chord) {
    nlohmann::json acts = nlohmann::json::array();
    for (const auto& k : chord) acts.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto k = chord.rbegin(); k != chord.rend(); ++k) acts.push_back({{"type", "keyUp"}, {"value", *k}});
    std::string err;
    ASSERT_TRUE(app_.call("POST", "/actions",
                          {{"actions", nlohmann::json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", acts}}})}},
                          &err))
        << who_ << ": " << err;
  }
  // Types `text` key by key; a special key counts as one.
  void type(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
      size_t n = static_cast<unsigned char>(text[i]) >= 0xE0 ? 3 : 1;
      chord({text.substr(i, n)});
      i += n;
    }
  }
  // From now on every toast the page shows is kept in window.toastsSeen, so a
  // short-lived one is not missed between two polls of a loaded machine.
  void watch_toasts() {
    js(R"JS(
if (!window.toastsSeen) {
  window.toastsSeen = [];
  const keep = (n) => n.querySelectorAll && n.querySelectorAll('.toast-text').forEach((t) => window.toastsSeen.push(t.textContent));
  new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach(keep)))
    .observe(document.getElementById('toast-stack'), { childList: true, subtree: true });
}
return true;
)JS");
  }
  // The toasts shown since watch_toasts, for failure messages.
  std::string toasts() { return js("return window.toastsSeen;").dump(); }
  // A toast with this text shown after the one the last check matched; a
  // check consumes the toasts up to its match, so the same text twice needs two toasts.
  bool toast_shown(const std::string& text) { return toast_where("(t) => t === " + nlohmann::json(text).dump()); }
  bool toast_starting(const std::string& head) {
    return toast_where("(t) => t.startsWith(" + nlohmann::json(head).dump() + ")");
  }
  // This device's endpoint id as the status bar learnt it ("" until it has).
  std::string own_id() {
    if (!until("/^[0-9a-f]{64}$/.test(document.getElementById('status-own').title)")) return "";
    return js("return document.getElementById('status-own').title;").get<std::string>();
  }
  // A bridge call of the test's own, awaited; the answer, or {"error": text,
  // "kind": the kind it carries, or null for a plain text}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string script = "const done = arguments[arguments.length - 1];\n"
                               "globalThis.__VAEL__.core.invoke(" + nlohmann::json(cmd).dump() + ", " + args.dump() +
                               ").then((r) => done({ ok: r === undefined ? null : r }), (e) => done({ "
                               "error: String(e), "
                               "kind: e !== null && typeof e === 'object' && typeof e.kind === 'string' ? e.kind : null "
                               "}));";
    std::string err;
    auto r = app_.run_async(script, &err);
    if (!r) return {{"error", err}};
    return r->contains("ok") ? (*r)["ok"] : *r;
  }
  std::vector<std::string> commands() const { return command_trace(app_.log()); }
  size_t count(const std::string& command) const {
    auto trace = commands();
    return static_cast<size_t>(std::count(trace.begin(), trace.end(), command));
  }
  // Whether the program answers commands at all: a stand-in that refuses
  // every name answers "unknown command".
  bool answers_commands() {
    std::string err;
    auto r = app_.run_async(R"JS(
const done = arguments[arguments.length - 1];
globalThis.__VAEL__.core.invoke('pairing_fingerprint', { ticket: 'probe' })
  .then(() => done(true), (e) => done(!String(e && e.message || e).includes('unknown command')));
)JS", &err, std::chrono::seconds(60));
    if (!r) ADD_FAILURE() << who_ << ": the command probe got no answer: " << err;
    return r.value_or(nlohmann::json()) == true;
  }

 private:
  bool toast_where(const std::string& predicate) {
    const std::string find = "window.toastsSeen.findIndex((t, i) => i >= " + std::to_string(toasts_consumed_) + " && (" +
                             predicate + ")(t))";
    if (!until(find + " >= 0")) return false;
    const auto at = js("return " + find + ";");
    if (!at.is_number_integer() || at.get<long>() < 0) return false;
    toasts_consumed_ = at.get<size_t>() + 1;
    return true;
  }
  size_t toasts_consumed_ = 0;  // toasts before this index have been matched by a check

  ShellUnderTest& app_;
  std::string who_;
};

}  // namespace vael::shell::testing
