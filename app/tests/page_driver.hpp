#pragma once

// Driving the program's page through WebDriver the way a user would: real
// clicks and key presses, conditions polled with generous bounds, and the
// command trace read from the program's "cmd: " log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "platform/shell/tests/harness/harness.hpp"

namespace vael::shell::testing {

// Upper bounds only: sanitizer builds among many other tests are slow to start and to draw.
inline constexpr auto kPageSlow = std::chrono::seconds(90);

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

class PageDriver {
 public:
  // `who` names the program in failure messages.
  PageDriver(ShellUnderTest& app, std::string who = "page") : app_(app), who_(std::move(who)) {}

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
  // A real click on the first element matching `css`, once there is one.
  void click(const std::string& css) {
    ASSERT_TRUE(until("!!document.querySelector(" + nlohmann::json(css).dump() + ")")) << who_ << ": no " << css;
    std::string err;
    auto e = app_.call("POST", "/element", {{"using", "css selector"}, {"value", css}}, &err);
    ASSERT_TRUE(e) << who_ << " " << css << ": " << err;
    ASSERT_TRUE(app_.call("POST", "/element/" + e->begin().value().get<std::string>() + "/click",
                          nlohmann::json::object(), &err))
        << who_ << " " << css << ": " << err;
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
  // The toasts on screen, for failure messages.
  std::string toasts() {
    return js("return [...document.querySelectorAll('.toast-text')].map((t) => t.textContent);").dump();
  }
  bool toast_shown(const std::string& text) {
    return until("[...document.querySelectorAll('.toast-text')].some((t) => t.textContent === " +
                 nlohmann::json(text).dump() + ")");
  }
  bool toast_starting(const std::string& head) {
    return until("[...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith(" +
                 nlohmann::json(head).dump() + "))");
  }
  // This device's endpoint id as the status bar learnt it ("" until it has).
  std::string own_id() {
    if (!until("/^[0-9a-f]{64}$/.test(document.getElementById('status-own').title)")) return "";
    return js("return document.getElementById('status-own').title;").get<std::string>();
  }
  std::vector<std::string> commands() const { return command_trace(app_.log()); }
  size_t count(const std::string& command) const {
    auto trace = commands();
    return static_cast<size_t>(std::count(trace.begin(), trace.end(), command));
  }
  // Whether the program answers commands at all: a stand-in that refuses
  // every name answers "unknown command".
  bool answers_commands() {
    auto r = app_.run_async(R"JS(
const done = arguments[arguments.length - 1];
globalThis.__VAEL__.core.invoke('pairing_fingerprint', { ticket: 'probe' })
  .then(() => done(true), (e) => done(!String(e && e.message || e).includes('unknown command')));
)JS");
    return r.value_or(nlohmann::json()) == true;
  }

 private:
  ShellUnderTest& app_;
  std::string who_;
};

}  // namespace vael::shell::testing
