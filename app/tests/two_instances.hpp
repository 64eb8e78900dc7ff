#pragma once

// Two real programs side by side on one display, each as its own user (own
// session bus with a keyring, home, data directory and WebDriver), both in one
// loopback-only network namespace; and the page steps the two-instance tests
// share: pairing through both pages, opening screens and notes, writing notes.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "app/tests/page_driver.hpp"
#include "platform/testing/harness/harness.hpp"

namespace vael::shell::testing {

// One program and the user it runs as.
struct Instance {
  std::string name;
  std::unique_ptr<Session> session{};
  std::unique_ptr<ShellUnderTest> app{};
  std::unique_ptr<PageDriver> page{};

  // Raises the program's main window and gives it the keyboard: key actions
  // reach only the window the display has focused.
  void focus() {
    const Env& env = session->env();
    const std::string found = main_window_of(env, app->process().pid());
    ASSERT_FALSE(found.empty()) << name << ": no main window";
    // Activating the window that already has the focus takes it from its page.
    bool focused = page->js("return document.hasFocus();") == true;
    // A loaded window manager can drop an activation: ask again until the page has the focus.
    for (int attempt = 0; attempt < 6 && !focused; ++attempt) {
      run_capture({"xdotool", "windowactivate", "--sync", found}, env, std::chrono::seconds(10));
      run_capture({"xdotool", "windowfocus", "--sync", found}, env, std::chrono::seconds(10));
      focused = page->until("document.hasFocus()", std::chrono::seconds(10));
    }
    ASSERT_TRUE(focused) << name << ": the page did not get the focus";
  }
};

class TwoInstances : public ProgramDesktopTest {
 protected:
  void SetUp() override {
    start_program_desktop_and_namespace();
    if (!netns_) return;
    std::string why;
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
    i.app = ShellUnderTest::start(*desktop_, VAEL_PROGRAM, {}, {{"VAEL_LOG", "info"}, {"VAEL_NET_INTERFACES", "lo"}},
                                  &why, true, o);
    ASSERT_TRUE(i.app) << i.name << ": " << why;
    i.page = std::make_unique<PageDriver>(*i.app, i.name);
    ASSERT_TRUE(i.page->until("typeof window.vaelHandleBack === 'function'")) << i.name << ": the page did not boot";
  }
  // Both programs, for a test that needs them to answer commands.
  void launch_answering() {
    ASSERT_NO_FATAL_FAILURE(launch(a_));
    if (!a_.page->answers_commands()) GTEST_SKIP() << "the program does not answer commands yet";
    ASSERT_NO_FATAL_FAILURE(launch(b_));
  }

  // Opens the pairing overlay at `step` ("show" or "enter"): from the empty
  // state's button while no device is paired, else from the devices screen.
  static void open_pairing_step(PageDriver& p, const std::string& step) {
    const std::string empty = step == "show" ? "empty-show-code" : "empty-enter-code";
    if (p.js("return document.getElementById('" + empty + "').hidden;") == false) {
      p.click("#" + empty);
      return;
    }
    if (p.js("return document.body.dataset.view;") != "devices") p.click("#open-devices");
    ASSERT_TRUE(p.until("document.body.dataset.view === 'devices'"));
    p.click("#pair-device");
    p.click("#choose-" + step);
  }

  // One pairing through the pages: `shower` shows its code, Copy puts it on
  // the display's clipboard, `enterer` pastes it, compares the fingerprint and
  // connects. Both end with the overlay closed.
  void pair(Instance& showing, Instance& entering) {
    PageDriver& shower = *showing.page;
    PageDriver& enterer = *entering.page;
    const std::string shower_id = shower.own_id(), enterer_id = enterer.own_id();
    ASSERT_FALSE(shower_id.empty() || enterer_id.empty()) << "no endpoint ids in the status";

    ASSERT_NO_FATAL_FAILURE(showing.focus());
    ASSERT_NO_FATAL_FAILURE(open_pairing_step(shower, "show"));
    ASSERT_TRUE(shower.until("document.getElementById('pair-ticket-out').value !== 'Generating…' || "
                             "document.getElementById('wait-card').classList.contains('has-error')"));
    ASSERT_EQ(shower.text("wait-title"), "Waiting for a device") << shower.text("wait-detail");
    EXPECT_EQ(shower.text("wait-detail"), "LISTENING ON LAN + RELAY");
    const std::string ticket = shower.value("pair-ticket-out");
    const std::string fingerprint = shower.text("show-fingerprint");
    shower.click("#pair-copy");
    EXPECT_TRUE(shower.toast_shown("Code copied"));

    ASSERT_NO_FATAL_FAILURE(entering.focus());
    ASSERT_NO_FATAL_FAILURE(open_pairing_step(enterer, "enter"));
    ASSERT_TRUE(enterer.until("document.activeElement && document.activeElement.id === 'pair-ticket-in'"));
    enterer.click("#pair-paste");
    ASSERT_TRUE(enterer.until("document.getElementById('pair-ticket-in').value === " + nlohmann::json(ticket).dump()))
        << "the code did not cross the clipboard";
    EXPECT_TRUE(enterer.until("document.getElementById('enter-fingerprint').textContent === " + nlohmann::json(fingerprint).dump()))
        << "both screens show the same fingerprint: " << fingerprint << " and " << enterer.text("enter-fingerprint");

    // Every text the status takes is recorded: the overlay closes and clears
    // it soon after a pairing, sooner than a busy machine's next look.
    enterer.js("const el = document.getElementById('pair-enter-status'); window.__enterStatuses = [];"
               "new MutationObserver(() => window.__enterStatuses.push(el.textContent))"
               ".observe(el, { childList: true, characterData: true, subtree: true }); return true;");
    // Connect sets its status before it awaits anything: no status after the
    // click means the click reached no button, so it is pressed again.
    ASSERT_NO_FATAL_FAILURE(enterer.click_to_open("#pair-connect", "window.__enterStatuses.length > 0"));
    const std::string shower_label = "device-" + shower_id.substr(0, 4), enterer_label = "device-" + enterer_id.substr(0, 4);
    const std::string outcome = "window.__enterStatuses.find((t) => t !== 'Connecting…')";
    ASSERT_TRUE(enterer.until(outcome + " !== undefined"));
    EXPECT_EQ(enterer.js("return " + outcome + ";"), "Paired with " + shower_label + ".");
    EXPECT_TRUE(enterer.toast_shown("Paired with " + shower_label));

    // The showing side learns of it at its next status poll, then closes on its own.
    EXPECT_TRUE(shower.until("document.getElementById('wait-title').textContent.startsWith('Paired with ')"))
        << shower.text("wait-title");
    EXPECT_EQ(shower.text("wait-title"), "Paired with " + enterer_label);
    EXPECT_EQ(shower.text("wait-detail"), "LINK ESTABLISHED");
    EXPECT_TRUE(shower.toast_shown("Paired with " + enterer_label));
    EXPECT_TRUE(shower.until("document.getElementById('pair-overlay').hidden"));
    EXPECT_TRUE(enterer.until("document.getElementById('pair-overlay').hidden"));
  }

  // Opens the devices screen (from any view) and waits for its rows.
  static void open_devices(PageDriver& p) {
    if (p.js("return document.body.dataset.view;") != "devices") p.click("#open-devices");
    ASSERT_TRUE(p.until("document.body.dataset.view === 'devices' && !!document.querySelector('#peer-rows .peer-row')"));
  }
  // Writes a note through the editor and saves it with Ctrl+S; it stays open.
  // Skips the test while the program has no note documents.
  void write_note(Instance& i, const std::string& title, const std::string& body) {
    PageDriver& p = *i.page;
    ASSERT_NO_FATAL_FAILURE(i.focus());
    if (p.js("return document.body.dataset.view;") == "devices") p.click("#open-devices");
    p.click("#new-note");
    constexpr const char* kFailed = "window.toastsSeen.some((t) => t.startsWith('create note failed: '))";
    ASSERT_TRUE(p.until(std::string("(document.activeElement && document.activeElement.id === 'note-title') || ") + kFailed))
        << p.toasts();
    if (p.js(std::string("return ") + kFailed + ";") == true) {
      const std::string toasts = p.toasts();
      if (toasts.find("note documents are not available in this build") != std::string::npos) {
        notes_missing_ = true;
        GTEST_SKIP() << "the program has no note documents yet: " << toasts;
      }
      FAIL() << toasts;
    }
    p.type(title);
    p.click("#note-body");
    p.type(body);
    p.chord({kKeyControl, "s"});
    ASSERT_TRUE(p.toast_shown("Saved"));
  }
  // The list row of the note titled `title`, as a script expression.
  static std::string row(const std::string& title) {
    return "[...document.querySelectorAll('#note-list li')].find((li) => "
           "li.querySelector('.row-title').textContent === " + nlohmann::json(title).dump() + ")";
  }
  // Selects the note titled `title` in the list once it is there.
  static void open_note(PageDriver& p, const std::string& title) {
    ASSERT_TRUE(p.until("!!" + row(title))) << "no note " << title << " in the list";
    p.js(row(title) + ".click(); return true;");
    ASSERT_TRUE(p.until("document.getElementById('note-title').value === " + nlohmann::json(title).dump()));
  }

  Instance a_{"a"}, b_{"b"};
  bool notes_missing_ = false;  // write_note found the program without note documents
};

// A note's "updatedAt" counts whole seconds, so a change within the second of
// the last one reads as no change on the other device: this waits for the next second.
inline void wait_for_next_second() {
  using std::chrono::system_clock;
  const auto second = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  ASSERT_TRUE(wait_until([&] { return system_clock::now() >= second + std::chrono::seconds(1); }, kPageSlow));
}

// A device's default name as the page shows it upper-cased: "LINUX-" and the id's first four characters.
inline std::string bar_name(const std::string& id) {
  std::string name = "LINUX-" + id.substr(0, 4);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace vael::shell::testing
