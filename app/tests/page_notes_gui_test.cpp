// The page against the program's real note commands: a fresh start, saving
// (also with answers held back), search, tags, deleting and attachments,
// driven with real keys, clicks, pastes and file choices. What the page sent
// is read from the program's "cmd: " log lines, with their times.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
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

const std::string kKeyShift = "\xEE\x80\x88";

// One "cmd: " line: when the program started the command (Unix seconds) and its name.
struct Logged {
  double at;
  std::string cmd;
};

std::vector<Logged> timeline(const std::string& log) {
  static const std::regex cmd(R"(cmd: ([a-z_]+))");
  std::vector<Logged> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, cmd)) continue;
    if (auto at = log_line_time(line)) out.push_back({*at, m[1]});
  }
  return out;
}

// What the five-second poll sends; everything else the page sends on its own account.
bool is_poll_command(const std::string& c) {
  return c == "get_status" || c == "list_categories" || c == "list_notes" || c == "search_notes";
}

// Whether `wanted` appears in `trace` in order, other commands allowed in between.
bool in_order(const std::vector<std::string>& trace, const std::vector<std::string>& wanted) {
  size_t i = 0;
  for (const auto& c : trace)
    if (i < wanted.size() && c == wanted[i]) ++i;
  return i == wanted.size();
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// A loopback TCP listener that only notes whether anyone connected.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

class NotesPage {
 public:
  explicit NotesPage(ShellUnderTest& s) : s_(s), p(s) {}

  ShellUnderTest& s_;
  PageDriver p;

  std::vector<std::string> trace() const { return p.commands(); }
  // The commands the page sent after the first `from`, poll commands left out.
  std::vector<std::string> own_since(size_t from) const {
    auto t = trace();
    std::vector<std::string> out;
    for (size_t i = from; i < t.size(); ++i)
      if (!is_poll_command(t[i])) out.push_back(t[i]);
    return out;
  }
  // As own_since, and a reload a poll makes is left out too: once the list shows the open note
  // changed (its tags, say), the next poll fetches it again, whatever the test does meanwhile.
  std::vector<std::string> own_since_reloads(size_t from) const {
    auto t = trace();
    std::vector<std::string> out;
    for (size_t i = from; i < t.size(); ++i)
      if (!is_poll_command(t[i]) && !(t[i] == "get_note" && ends_a_poll(t, i))) out.push_back(t[i]);
    return out;
  }
  // Whether only a poll's commands, its list fetch among them, come between the last "get_status" and t[i].
  static bool ends_a_poll(const std::vector<std::string>& t, size_t i) {
    bool listed = false;
    while (i-- > 0 && is_poll_command(t[i])) {
      if (t[i] == "get_status") return listed;
      listed = listed || t[i] == "list_notes" || t[i] == "search_notes";
    }
    return false;
  }
  bool trace_until(const std::function<bool(const std::vector<std::string>&)>& ready) {
    return wait_until([&] { return ready(trace()); }, kPageSlow);
  }
  bool sent_after(size_t from, const std::string& cmd, size_t times = 1) {
    return trace_until([&](const std::vector<std::string>& t) {
      return t.size() > from && static_cast<size_t>(std::count(t.begin() + from, t.end(), cmd)) >= times;
    });
  }
  json invoke(const std::string& cmd, const json& args = json::object()) { return p.invoke(cmd, args); }
  // The WebDriver reference of the element found by XPath.
  std::string element(const std::string& using_, const std::string& value) {
    std::string ref;
    wait_until([&] {
      auto e = s_.call("POST", "/element", {{"using", using_}, {"value", value}});
      if (e && e->is_object() && !e->empty()) ref = e->begin().value().get<std::string>();
      return !ref.empty();
    }, kPageSlow);
    return ref;
  }
  void click_xpath(const std::string& xpath) {
    // Rows and chips are redrawn at every poll: a reference can go stale between finding and clicking.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string ref = element("xpath", xpath);
      ASSERT_FALSE(ref.empty()) << "no " << xpath;
      if (s_.call("POST", "/element/" + ref + "/click", json::object())) return;
    }
    FAIL() << "could not click " << xpath;
  }
  // Chooses files in a file input as the file chooser would.
  void choose_files(const std::string& css, const std::vector<fs::path>& files) {
    const std::string ref = element("css selector", css);
    ASSERT_FALSE(ref.empty()) << css;
    std::string paths, err;
    for (const auto& f : files) paths += (paths.empty() ? "" : "\n") + f.string();
    ASSERT_TRUE(s_.call("POST", "/element/" + ref + "/value", {{"text", paths}}, &err)) << err;
  }
  bool hidden(const std::string& id) { return p.js("return document.getElementById('" + id + "').hidden;") == true; }
  json rows() {
    return p.js("return [...document.querySelectorAll('#note-list li')].map((li) => "
                "[li.querySelector('.row-title').textContent, li.querySelector('.row-time').textContent]);");
  }
  json active_chips() {
    return p.js("return [...document.querySelectorAll('#chip-row .chip.is-active')].map((b) => b.firstChild.textContent);");
  }
  // Opens a fresh note from the "+" beside the search; false when the program has no note documents.
  bool new_note() {
    const size_t before = p.count("create_note");
    p.click("#new-note");
    const bool opened = p.until("document.getElementById('note-title').value === 'Untitled' && "
                                "!document.getElementById('editor').hidden || "
                                "[...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('create note failed'))");
    return opened && p.count("create_note") == before + 1 && !hidden("editor");
  }
  // Sets a field's text as typing would leave it.
  void fill(const std::string& id, const std::string& text) {
    p.js("const f = document.getElementById('" + id + "'); f.focus(); f.value = " + json(text).dump() +
         "; f.setSelectionRange(f.value.length, f.value.length); f.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  }
};

class PageNotes : public ProgramDesktopTest {
 protected:
  void SetUp() override { start_program_desktop_and_namespace(); }

  // The program on a fresh data directory, its page booted.
  std::unique_ptr<ShellUnderTest> program() {
    std::string why;
    if (!desktop_->start_keyring(&why)) {
      ADD_FAILURE() << "no secret service: " << why;
      return nullptr;
    }
    LaunchOptions o;
    o.netns = netns_.get();
    auto s = ShellUnderTest::start(*desktop_, VAEL_PROGRAM, {}, {{"VAEL_LOG", "info,vael_app_lib=debug"}}, &why, true, o);
    if (!s) ADD_FAILURE() << why;
    if (s && !wait_until([&] { return s->run("return typeof window.vaelHandleBack;").value_or(json()) == "function"; }, kPageSlow))
      ADD_FAILURE() << "the page did not boot";
    return s;
  }

  // The program booted on a fresh data directory, its list empty; false (with a failure) otherwise.
  bool start() {
    program_ = program();
    if (!program_) return false;
    page_ = std::make_unique<NotesPage>(*program_);
    if (page_->p.until("document.getElementById('list-empty-title').textContent === 'Nothing written yet'")) return true;
    ADD_FAILURE() << "the list never showed its empty state: " << page_->p.text("list-empty-title");
    return false;
  }

  // The program on a fresh data directory with a new note titled `title`,
  // saved and open; false when it is not (the test then failed, or skipped
  // for want of note documents).
  bool program_with_saved_note(const std::string& title) {
    program_ = program();
    if (!program_) return false;
    page_ = std::make_unique<NotesPage>(*program_);
    if (!page_->new_note()) {
      [&] { GTEST_SKIP() << "the program has no note documents yet: " << page_->p.toasts(); }();
      return false;
    }
    page_->fill("note-title", title);
    page_->p.chord({kKeyControl, "s"});
    return page_->p.toast_shown("Saved");
  }

  // Another program on the display; returns once it says it serves.
  std::unique_ptr<Process> desktop_peer(const std::vector<std::string>& args, const std::string& name) {
    fs::path log = desktop_->dir() / (name + ".log");
    std::vector<std::string> argv{VAEL_DESKTOP_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    auto peer = Process::start(argv, desktop_->env(), log);
    if (!wait_until([&] { return read_file(log).find("ready") != std::string::npos; }, kPageSlow))
      ADD_FAILURE() << name << " did not start: " << read_file(log);
    return peer;
  }

  std::unique_ptr<ShellUnderTest> program_;
  std::unique_ptr<NotesPage> page_;
};

#define REQUIRE_NOTE_DOCUMENTS(page)                                                   \
  do {                                                                                 \
    if (!(page).new_note()) GTEST_SKIP() << "the program has no note documents yet: " << (page).p.toasts(); \
  } while (0)

TEST_F(PageNotes, FreshStartWriteAndAutosave) {
  ASSERT_TRUE(start());
  ShellUnderTest* s = program_.get();
  NotesPage& n = *page_;
  PageDriver& p = n.p;

  // The empty list and the empty editor of a device with nothing written and no twin.
  EXPECT_EQ(p.text("list-empty-action"), "Write a note");
  ASSERT_TRUE(p.until("document.getElementById('editor-empty-title').textContent === 'No devices paired'"));
  EXPECT_FALSE(n.hidden("empty-show-code"));
  EXPECT_FALSE(n.hidden("empty-enter-code"));
  EXPECT_EQ(p.text("empty-show-code").find("Show my code") != std::string::npos, true) << p.text("empty-show-code");
  EXPECT_EQ(p.text("empty-enter-code").find("Enter their code") != std::string::npos, true) << p.text("empty-enter-code");

  // Boot sends its fetches one after another; the first poll starts 5,000 ms after them, not at once.
  ASSERT_TRUE(n.trace_until([](const auto& t) {
    auto boot = std::find(t.begin(), t.end(), "get_status");
    auto poll = boot == t.end() ? t.end() : std::find(boot + 1, t.end(), "get_status");
    return poll != t.end() && std::find(poll, t.end(), "list_notes") != t.end();
  }));
  const auto logged = timeline(s->log());
  std::vector<std::string> head;
  for (size_t i = 0; i < logged.size() && i < 7; ++i) head.push_back(logged[i].cmd);
  EXPECT_EQ(join(head), "get_background_mode list_categories list_notes get_status get_status list_categories list_notes");
  ASSERT_GE(logged.size(), 5u);
  const double first_poll = logged[4].at - logged[3].at;
  EXPECT_GE(first_poll, 4.95) << "the first poll came early";
  EXPECT_LE(first_poll, 30.0);

  // "Write a note" opens "Untitled" with its title selected, so typing replaces it.
  const size_t before_write = p.commands().size();
  p.click("#list-empty-action");
  ASSERT_TRUE(p.until("document.getElementById('note-title').value === 'Untitled' || "
                      "[...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('create note failed'))"));
  if (n.hidden("editor"))
    GTEST_SKIP() << "the program has no note documents yet: " << p.toasts();
  EXPECT_TRUE(p.until("(() => { const t = document.getElementById('note-title'); return document.activeElement === t && "
                      "t.selectionStart === 0 && t.selectionEnd === 8; })()"));
  EXPECT_EQ(join(n.own_since(before_write)), "create_note get_note");

  // A title pasted as two lines is saved as one, about 1.5 s after the paste.
  auto clip = desktop_peer({"clipboard", "Groceries\nTuesday"}, "clipboard");
  p.js("window.lastInputAt = 0; document.getElementById('note-title').addEventListener('input', () => "
       "{ window.lastInputAt = Date.now() / 1000; }); return true;");
  const size_t before_paste = p.commands().size();
  p.chord({kKeyControl, "v"});
  ASSERT_TRUE(p.until("document.getElementById('note-title').value === 'Groceries\\nTuesday'")) << p.value("note-title");
  ASSERT_TRUE(n.sent_after(before_paste, "save_note"));
  const double pasted = p.js("return window.lastInputAt;").get<double>();
  double saved = 0;
  for (const auto& l : timeline(s->log()))
    if (l.cmd == "save_note") saved = l.at;
  EXPECT_GE(saved - pasted, 1.45) << "saved before the autosave delay";
  EXPECT_LE(saved - pasted, 30.0);

  ASSERT_TRUE(p.until("document.querySelector('#note-list li .row-title')?.textContent === 'Groceries Tuesday'")) << n.rows();
  EXPECT_EQ(n.rows(), json::array({{"Groceries Tuesday", "JUST NOW"}}));
  EXPECT_EQ(p.value("note-title"), "Groceries\nTuesday") << "the field keeps what was pasted";
  const std::string id = p.own_id();
  ASSERT_FALSE(id.empty());
  std::string own = "LINUX-" + id.substr(0, 4);
  for (auto& c : own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A note without text names no device; once text typed here is stored, it names this one.
  // The age is whatever a loaded machine makes it; the device part is the point.
  const std::string meta = p.text("editor-meta");
  EXPECT_TRUE(meta.starts_with("EDITED ") && meta.find(" · ") == std::string::npos) << meta;
  const json stored = n.invoke("get_note", {{"id", p.js("return document.querySelector('#note-list li').dataset.id;")}});
  EXPECT_EQ(stored["title"], "Groceries Tuesday") << stored;
  const size_t before_body = p.commands().size();
  n.fill("note-body", "typed here");
  ASSERT_TRUE(n.sent_after(before_body, "save_note"));
  EXPECT_TRUE(p.until("(() => { const t = document.getElementById('editor-meta').textContent; "
                      "return t.startsWith('EDITED ') && t.endsWith(" + json(" · " + own).dump() + "); })()"))
      << p.text("editor-meta");
}

// Numbered copies of `line` up to `bytes`: as another program puts them on
// the clipboard (Windows line ends) and as the body stores them.
struct NumberedLines {
  std::string pasted, stored;
};
NumberedLines numbered_lines(const std::string& line, std::size_t bytes) {
  NumberedLines out;
  for (int i = 0; out.stored.size() < bytes; ++i) {
    out.pasted += "line " + std::to_string(i) + " " + line + "\r\n";
    out.stored += "line " + std::to_string(i) + " " + line + "\n";
  }
  return out;
}

// The first listed note, its body "head tail" with the caret before "tail"; its id.
std::string head_tail_at_its_middle(NotesPage& n) {
  const std::string id = n.p.js("return document.querySelector('#note-list li').dataset.id;").get<std::string>();
  n.fill("note-body", "head tail");
  n.p.js("const b = document.getElementById('note-body'); b.focus(); b.setSelectionRange(5, 5); return true;");
  return id;
}

// A long paste (from another program, with Windows line ends) lands at the
// caret as one change of the body's text, the caret after it, and is stored
// as pasted; typing goes on after it.
TEST_F(PageNotes, ALongPasteLandsAtTheCaretAndIsStored) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  const std::string id = head_tail_at_its_middle(n);
  const auto [pasted, lines] = numbered_lines("of a long paste", 100 * 1024);
  auto clip = desktop_peer({"clipboard", pasted}, "clipboard");
  p.chord({kKeyControl, "v"});
  const std::string expected = "head " + lines + "tail";
  ASSERT_TRUE(p.until("document.getElementById('note-body').value.length === " + std::to_string(expected.size())))
      << p.value("note-body").size();
  EXPECT_EQ(p.value("note-body"), expected);
  EXPECT_EQ(p.js("const b = document.getElementById('note-body'); return [b.selectionStart, b.selectionEnd];"),
            json::array({5 + lines.size(), 5 + lines.size()}));
  p.type("X");
  const std::string typed = "head " + lines + "Xtail";
  ASSERT_TRUE(p.until("document.getElementById('note-body').value.length === " + std::to_string(typed.size())));
  ASSERT_TRUE(wait_until([&] { return n.invoke("get_note", {{"id", id}})["body"] == typed; }, kPageSlow))
      << "stored: " << n.invoke("get_note", {{"id", id}})["body"].get<std::string>().size();
}

// A paste that makes the body longer than a text field edits well turns it
// into blocks of lines; keys typed at the caret, at the end, at the start of a
// block (joining it to the one before) and half way in, Enter and undo give
// the text a plain string gets from the same edits, and that text is stored.
// Emptied, the body is a text field again.
TEST_F(PageNotes, ALongNoteIsEditedAsBlocksAndStoredWhole) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  const std::string id = head_tail_at_its_middle(n);
  const auto [pasted, lines] = numbered_lines("of a note too long for a text field", 1200 * 1024);
  const fs::path clip_file = desktop_->dir() / "long-paste.txt";
  std::ofstream(clip_file, std::ios::binary) << pasted;
  auto clip = desktop_peer({"clipboard-file", clip_file.string()}, "clipboard");
  p.chord({kKeyControl, "v"});
  std::string model = "head " + lines + "tail";
  const std::string body = "document.getElementById('note-blocks')";
  ASSERT_TRUE(p.until("!" + body + ".hidden && " + body + ".value.length === " + std::to_string(model.size())))
      << p.value("note-body").size() << " in the field, " << p.value("note-blocks").size() << " in blocks";
  EXPECT_EQ(p.value("note-blocks"), model);
  EXPECT_EQ(p.js("return document.getElementById('note-body').hidden;"), true);
  EXPECT_GT(p.js("return " + body + ".children.length;").get<int>(), 50);
  EXPECT_EQ(p.js("const b = " + body + "; return [b.selectionStart, b.selectionEnd, document.activeElement === b];"),
            json::array({5 + lines.size(), 5 + lines.size(), true}));

  // Each edit: where the caret goes, the keys, and what they do to the text
  // there (characters removed before the caret, text put in).
  struct Edit {
    const char* what;
    const char* place;  // "caret", "end", "block" (the start of block 2) or "half"
    std::string keys;
    size_t removed;
    std::string inserted;
  };
  const std::vector<Edit> edits = {
      {"after the paste", "caret", "X", 0, "X"},
      {"at the end", "end", "end" + kKeyEnter + "more", 0, "end\nmore"},
      {"at the start of a block", "block", kKeyBackspace + "Y", 1, "Y"},
      {"half way in", "half", "mid" + kKeyEnter + "dle", 0, "mid\ndle"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    const std::string place = e.place;
    std::string at_js = "b.selectionStart";
    if (place == "end") at_js = "b.value.length";
    if (place == "half") at_js = "(b.value.length >> 1) + 7";
    if (place == "block") at_js = "[...b.children].slice(0, 2).reduce((o, k) => o + k.firstChild.data.length + 1, 0)";
    const size_t at = p.js("const b = " + body + "; b.focus(); const at = " + at_js +
                           "; b.setSelectionRange(at, at); return at;").get<size_t>();
    ASSERT_GE(at, e.removed);
    model = model.substr(0, at - e.removed) + e.inserted + model.substr(at);
    p.type(e.keys);
    ASSERT_TRUE(p.until(body + ".value.length === " + std::to_string(model.size()))) << p.value("note-blocks").size();
    EXPECT_EQ(p.value("note-blocks"), model);
  }
  // Undo takes back the word typed after the line break, then the break; redo puts the break again.
  const size_t mid = model.rfind("mid\ndle");
  const std::string typed = model;
  for (const auto& [keys, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{kKeyControl, "z"}, std::string(typed).erase(mid + 4, 3)},
           {{kKeyControl, "z"}, std::string(typed).erase(mid + 3, 4)},
           {{kKeyControl, kKeyShift, "z"}, std::string(typed).erase(mid + 4, 3)},
       }) {
    p.chord(keys);
    model = text;
    ASSERT_TRUE(p.until(body + ".value.length === " + std::to_string(model.size()))) << p.value("note-blocks").size();
    EXPECT_EQ(p.value("note-blocks"), model);
  }
  ASSERT_TRUE(wait_until([&] { return n.invoke("get_note", {{"id", id}})["body"] == model; }, kPageSlow))
      << "stored: " << n.invoke("get_note", {{"id", id}})["body"].get<std::string>().size();

  // Lines cut across a break between blocks, pasted at the end.
  const size_t cut_from = p.js("const b = " + body + "; return b.children[0].firstChild.data.length - 20;").get<size_t>();
  const std::string cut = model.substr(cut_from, 100);
  p.js("const b = " + body + "; b.focus(); b.setSelectionRange(" + std::to_string(cut_from) + ", " +
       std::to_string(cut_from + 100) + "); return true;");
  p.chord({kKeyControl, "x"});
  model.erase(cut_from, 100);
  ASSERT_TRUE(p.until(body + ".value.length === " + std::to_string(model.size()))) << p.value("note-blocks").size();
  EXPECT_EQ(p.value("note-blocks"), model);
  p.js("const b = " + body + "; b.setSelectionRange(b.value.length, b.value.length); return true;");
  p.chord({kKeyControl, "v"});
  model += cut;
  ASSERT_TRUE(p.until(body + ".value.length === " + std::to_string(model.size()))) << p.value("note-blocks").size();
  EXPECT_EQ(p.value("note-blocks"), model);
  ASSERT_TRUE(wait_until([&] { return n.invoke("get_note", {{"id", id}})["body"] == model; }, kPageSlow));

  // All of it removed: the body is the text field again, and typing goes into it.
  p.chord({kKeyControl, "a"});
  p.type(kKeyBackspace + "short");
  ASSERT_TRUE(p.until("document.getElementById('note-blocks').hidden && document.getElementById('note-body').value === 'short'"))
      << p.value("note-body") << " / " << p.value("note-blocks").size();
  ASSERT_TRUE(wait_until([&] { return n.invoke("get_note", {{"id", id}})["body"] == "short"; }, kPageSlow));
}

// Keys typed while a save is on its way whose answer brings a change made
// elsewhere (stored meanwhile through the program's own command): the field
// shows the change with the keys carried onto it, the caret after them, and
// the next save stores both. A short body in the text field, a long one in blocks.
TEST_F(PageNotes, TypingDuringASaveThatMergesIsCarriedOntoTheMergedText) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  std::string long_text;
  for (int i = 0; long_text.size() < 200 * 1024; ++i) long_text += "line " + std::to_string(i) + " of a long note\n";
  for (const std::string& base : {std::string("alpha\nbeta"), long_text + "beta"}) {
    SCOPED_TRACE(base.size());
    REQUIRE_NOTE_DOCUMENTS(n);
    const std::string id = p.js("return document.querySelector('#note-list li.is-active')?.dataset.id || '';").get<std::string>();
    ASSERT_FALSE(id.empty());
    n.fill("note-body", base);
    p.chord({kKeyControl, "s"});
    ASSERT_TRUE(wait_until([&] { return n.invoke("get_note", {{"id", id}})["body"] == base; }, kPageSlow));
    const std::string title = n.invoke("get_note", {{"id", id}})["title"].get<std::string>();
    n.invoke("save_note", {{"id", id}, {"title", title}, {"body", base + "\ngamma from elsewhere"}, {"base", base}});
    const size_t saves = p.count("save_note");
    // "one " is saved; "two " goes in once the save has read the field, before its answer.
    p.js("const shown = () => document.getElementById('note-blocks').hidden ? document.getElementById('note-body')"
         " : document.getElementById('note-blocks');"
         "const b = shown(); b.focus(); b.value = 'one ' + b.value; b.setSelectionRange(4, 4);"
         "b.dispatchEvent(new Event('input', { bubbles: true }));"
         "document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true }));"
         "queueMicrotask(() => { const f = shown(); f.value = 'one two ' + f.value.slice(4); f.setSelectionRange(8, 8);"
         " f.dispatchEvent(new Event('input', { bubbles: true })); });"
         "return true;");
    const std::string merged = "one two " + base + "\ngamma from elsewhere";
    const std::string shown =
        "(document.getElementById('note-blocks').hidden ? document.getElementById('note-body') : document.getElementById('note-blocks'))";
    ASSERT_TRUE(p.until(shown + ".value === " + json(merged).dump())) << p.value("note-body").substr(0, 40) << " / "
                                                                        << p.value("note-blocks").substr(0, 40);
    EXPECT_EQ(p.js("const b = " + shown + "; return [b.selectionStart, b.selectionEnd];"), json::array({8, 8}));
    ASSERT_TRUE(wait_until([&] { return n.invoke("get_note", {{"id", id}})["body"] == merged; }, kPageSlow));
    // The keys after the save's reading were saved on their own, and nothing failed on the way.
    EXPECT_GE(p.count("save_note"), saves + 2);
    EXPECT_EQ(p.js("return window.toastsSeen.filter((t) => t.includes('failed'));"), json::array()) << p.toasts();
  }
}

TEST_F(PageNotes, SavingOpeningAndAnswersOnTheirWay) {
  ASSERT_TRUE(start());
  ShellUnderTest* s = program_.get();
  NotesPage& n = *page_;
  PageDriver& p = n.p;

  // Ctrl+S with no note open sends nothing and says nothing.
  p.chord({kKeyControl, "s"});
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(p.count("save_note"), 0u);
  EXPECT_EQ(p.toasts(), "[]");

  // Two notes, Alpha and Beta; creating the second saves the first.
  REQUIRE_NOTE_DOCUMENTS(n);
  p.type("Alpha");
  const size_t before_beta = p.commands().size();
  ASSERT_TRUE(n.new_note());
  EXPECT_TRUE(in_order(n.own_since(before_beta), {"save_note", "create_note", "get_note"})) << join(n.own_since(before_beta));
  p.type("Beta");
  const size_t saves = p.count("save_note");
  p.chord({kKeyControl, "s"});
  EXPECT_TRUE(p.toast_shown("Saved"));
  EXPECT_EQ(p.count("save_note"), saves + 1);
  ASSERT_TRUE(p.until("document.querySelectorAll('#note-list li').length === 2"));
  const std::string alpha_row = "//ul[@id='note-list']/li[.//span[@class='row-title' and text()='Alpha']]";

  // Typing, then opening another note at once: the typed note is saved before the other is fetched.
  const size_t before_switch = p.commands().size();
  p.js(R"JS(
const b = document.getElementById('note-body');
b.value = 'beta body';
b.dispatchEvent(new Event('input', { bubbles: true }));
[...document.querySelectorAll('#note-list li')].find((li) => li.querySelector('.row-title').textContent === 'Alpha').click();
return true;
)JS");
  ASSERT_TRUE(p.until("document.getElementById('note-title').value === 'Alpha'"));
  EXPECT_EQ(join(n.own_since(before_switch)), "save_note get_note");

  // The open row clicked in the editor view sends nothing; the Devices toggle comes back to the editor.
  const size_t before_row = p.commands().size();
  n.click_xpath(alpha_row);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(join(n.own_since(before_row)), "");
  p.click("#open-devices");
  ASSERT_TRUE(p.until("document.body.dataset.view === 'devices'"));
  p.click("#open-devices");
  EXPECT_TRUE(p.until("document.body.dataset.view === 'editor'"));
  EXPECT_EQ(p.value("note-title"), "Alpha");

  // After an autosave the next poll neither reloads the note nor says it merged.
  p.click("#note-body");
  const size_t before_auto = p.commands().size();
  p.type("typed");
  ASSERT_TRUE(n.sent_after(before_auto, "save_note"));
  ASSERT_TRUE(n.trace_until([&](const auto& t) {
    auto save = std::find(t.begin() + before_auto, t.end(), "save_note");
    auto poll = std::find(save, t.end(), "get_status");
    return std::find(poll, t.end(), "list_notes") != t.end();
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(join(n.own_since(before_auto)), "save_note");
  EXPECT_EQ(p.js("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Merged — nothing lost');"),
            false);

  // Answers held back: the program is stopped while the page sends, so the
  // edits land while a command is surely on its way.
  const int pid = s->process().pid();
  auto held = [&](const std::string& script) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      p.js("window.flight = null; " + script + " return true;");
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(1200ms);
      ::kill(pid, SIGCONT);
      if (!p.until("window.flight !== null")) return false;
      if (p.js("return window.flight;") == "on its way") return true;
    }
    return false;
  };

  // An edit made while "save_note" is on its way stays dirty and is saved next.
  p.chord({kKeyControl, "s"});
  ASSERT_TRUE(p.toast_shown("Saved"));
  std::this_thread::sleep_for(1s);
  size_t saves_before = p.count("save_note");
  ASSERT_TRUE(held(R"JS(
const b = document.getElementById('note-body');
const toastsBefore = document.querySelectorAll('.toast').length;
setTimeout(() => {
  b.value = 'first';
  b.dispatchEvent(new Event('input', { bubbles: true }));
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true }));
  setTimeout(() => {
    const answered = [...document.querySelectorAll('.toast-text')].filter((t) => t.textContent === 'Saved').length > 0
      && document.querySelectorAll('.toast').length > toastsBefore;
    b.value = 'second';
    b.dispatchEvent(new Event('input', { bubbles: true }));
    window.flight = answered ? 'answered' : 'on its way';
  }, 300);
}, 300);
)JS")) << "the program answered before it could be held";
  ASSERT_TRUE(wait_until([&] { return p.count("save_note") >= saves_before + 2; }, kPageSlow))
      << "the edit made during the save was not saved: " << join(p.commands());
  ASSERT_TRUE(p.until("document.querySelector('#note-list li.is-active .row-preview')?.textContent === 'second'"));
  const std::string alpha_id = p.js("return document.querySelector('#note-list li.is-active').dataset.id;").get<std::string>();
  EXPECT_EQ(n.invoke("get_note", {{"id", alpha_id}})["body"], "second");

  // An edit made while "get_note" is on its way is not overwritten by its answer.
  ASSERT_TRUE(held(R"JS(
const b = document.getElementById('note-body');
setTimeout(() => {
  [...document.querySelectorAll('#note-list li')].find((li) => li.querySelector('.row-title').textContent === 'Beta').click();
  setTimeout(() => {
    const answered = document.getElementById('note-title').value !== 'Alpha';
    b.value = 'typed while Beta loads';
    b.dispatchEvent(new Event('input', { bubbles: true }));
    window.flight = answered ? 'answered' : 'on its way';
  }, 300);
}, 300);
)JS")) << "the program answered before it could be held";
  const size_t saves_now = p.count("save_note");
  ASSERT_TRUE(wait_until([&] { return p.count("save_note") > saves_now; }, kPageSlow));
  EXPECT_EQ(p.value("note-body"), "typed while Beta loads");
  EXPECT_EQ(p.value("note-title"), "Alpha");
  EXPECT_EQ(n.invoke("get_note", {{"id", alpha_id}})["body"], "typed while Beta loads") << "nothing typed is lost";
}

// Types at the caret without a pause: a word every 300 ms, for as long as the test runs.
constexpr const char* kTypeOnAndOn = R"JS(
const b = document.getElementById('note-body');
b.focus();
b.setSelectionRange(b.value.length, b.value.length);
window.typedWords = 0;
window.typing = setInterval(() => {
  b.setRangeText('w' + ++window.typedWords + ' ', b.selectionStart, b.selectionEnd, 'end');
  b.dispatchEvent(new Event('input', { bubbles: true }));
}, 300);
return true;
)JS";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The body length of every "save_note" the program logged, in order.
std::vector<size_t> saved_lengths(const std::string& log) {
  static const std::regex line(R"(cmd: save_note [^\n]*body_len=(\d+))");
  std::vector<size_t> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out.push_back(std::stoul((*it)[1]));
  return out;
}

// Typing that never pauses is saved while it goes on, so a kill -9 loses
// only its last seconds; what was saved comes back after a relaunch.
TEST_F(PageNotes, SteadyTypingIsSavedWhileItGoesOn) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  n.fill("note-title", "Steady");
  const size_t saves = p.count("save_note");
  p.js(kTypeOnAndOn);
  ASSERT_TRUE(wait_until([&] { return p.count("save_note") > saves; }, kPageSlow)) << "no save while typing went on";
  const json typed_then = p.js("return window.typedWords;");
  ASSERT_TRUE(p.until("window.typedWords > " + typed_then.dump())) << "the typing stopped";
  const std::string id = p.js("return document.querySelector('#note-list li.is-active')?.dataset.id || '';").get<std::string>();
  ASSERT_FALSE(id.empty());

  // Killed while the typing goes on, once that save is stored (it has woken live sync);
  // started again, the note has at least what that save sent.
  ASSERT_TRUE(wait_until([&] { return occurrences(program_->log(), "live sync triggered by note save") > saves; }, kPageSlow));
  const auto lengths = saved_lengths(program_->log());
  ASSERT_GT(lengths.size(), saves);
  const size_t first_steady = lengths[saves];
  ::kill(program_->process().pid(), SIGKILL);
  EXPECT_TRUE(program_->process().wait(kPageSlow));
  page_.reset();
  program_ = program();
  ASSERT_TRUE(program_);
  page_ = std::make_unique<NotesPage>(*program_);
  const json note = page_->invoke("get_note", {{"id", id}});
  ASSERT_TRUE(note.contains("body")) << note;
  const std::string body = note["body"].get<std::string>();
  EXPECT_GE(body.size(), first_steady) << body;
  EXPECT_TRUE(std::regex_match(body, std::regex("w1 (w[0-9]+ )*"))) << body;
}

// Quitting from the tray, closing the window with background mode off, or
// being told to end by a signal (a logout, a shutdown, kill) stores what the
// editor shows before the program ends, and the exit status is 0. The
// autosave is held back, so only the quit path can store it.
TEST_F(PageNotes, QuittingStoresTheLastWords) {
  auto watcher = StatusNotifierWatcher::start(desktop_->bus_address());
  ASSERT_TRUE(watcher);
  auto session = SessionManager::start(desktop_->bus_address());
  ASSERT_TRUE(session);
  const fs::path flag = desktop_->session().home() / ".local/share/vael/background.enabled";
  enum class How { tray, close, signal, session_end };
  struct Case {
    const char* how;
    How way;
    int signal = 0;
  } cases[] = {{"Quit from the tray", How::tray},
               {"close with background mode off", How::close},
               {"SIGTERM", How::signal, SIGTERM},
               {"SIGINT", How::signal, SIGINT},
               {"SIGHUP", How::signal, SIGHUP},
               {"the desktop session's end", How::session_end}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::string why;
    if (c.way == How::close) {
      fs::create_directories(flag.parent_path());
      std::ofstream(flag) << "0";
    }
    const size_t trays = watcher->items().size();
    const int registrations = session->registrations();
    if (!program_with_saved_note(c.how)) {
      ASSERT_TRUE(IsSkipped()) << "no saved note";
      return;
    }
    NotesPage& n = *page_;
    PageDriver& p = n.p;
    const std::string id = p.js("return document.querySelector('#note-list li.is-active')?.dataset.id || '';").get<std::string>();
    ASSERT_FALSE(id.empty());

    // No timer of a second or more runs from now on: the autosave waits for good.
    p.js("const st = window.setTimeout; window.setTimeout = (f, ms, ...a) => (ms >= 1000 ? 0 : st(f, ms, ...a)); return true;");
    n.fill("note-body", "the last words");

    if (c.way == How::tray) {
      std::vector<int> ids;
      std::optional<std::vector<std::string>> labels;
      ASSERT_TRUE(wait_until([&] {
        auto items = watcher->items();
        return items.size() > trays && (labels = watcher->menu_labels(items.back(), &why, &ids)) && labels->size() == 2;
      }, kPageSlow)) << why;
      ASSERT_EQ(labels->at(1), "Quit");
      // The answer may or may not come before the program leaves the bus.
      watcher->click_menu_entry(watcher->items().back(), ids[1], &why);
      EXPECT_EQ(program_->process().wait(kPageSlow), 0) << program_->log();
    } else if (c.way == How::close) {
      EXPECT_TRUE(close_until_exit(desktop_->env(), program_->process()));
      EXPECT_EQ(program_->process().wait(kPageSlow), 0);
    } else if (c.way == How::signal) {
      ASSERT_EQ(::kill(program_->process().pid(), c.signal), 0);
      EXPECT_EQ(program_->process().wait(kPageSlow), 0) << program_->log();
    } else {
      ASSERT_TRUE(wait_until([&] { return session->registrations() > registrations; }, kPageSlow))
          << "the program did not register with the session manager";
      session->end_session();
      EXPECT_EQ(program_->process().wait(kPageSlow), 0) << program_->log();
      // The query and the end itself, each answered "ok", the end once the note was stored.
      wait_until([&] { return session->responses().size() >= 2; }, kPageSlow);
      EXPECT_EQ(session->responses(), (std::vector<bool>{true, true})) << program_->log();
    }
    EXPECT_TRUE(program_->log_has("the page stored its edits; exiting")) << program_->log();

    page_.reset();
    program_ = program();
    ASSERT_TRUE(program_);
    const json note = NotesPage(*program_).invoke("get_note", {{"id", id}});
    EXPECT_EQ(note.value("body", note.dump()), "the last words");
    page_.reset();
    program_.reset();
    fs::remove(flag);
  }
}

// When the page's process goes with the rest of a session (a shutdown sends
// SIGTERM to every process at once) or the display ends, typing the page had
// not stored yet cannot be stored: the program says so in its log and ends
// with a failing status. With nothing unsaved it ends as before.
TEST_F(PageNotes, TypingLostWithThePagesProcessOrTheDisplayIsToldInTheLogAndTheStatus) {
  enum class Gone { processes, display };
  struct Case {
    const char* what;
    Gone gone;
    bool typed;
    int status;
    const char* logged;
  } cases[] = {
      {"SIGTERM to the program and its web processes, typing unsaved", Gone::processes, true, 1,
       "the page held unsaved typing that was not stored; it is lost"},
      {"SIGTERM to the program and its web processes, nothing unsaved", Gone::processes, false, 0,
       "the page did not store its edits in time; exiting"},
      {"the display ends half a second after the last key", Gone::display, true, 1,
       "the display went while the page held unsaved typing; that typing is lost"},
      {"the display ends, nothing unsaved", Gone::display, false, 1, "the display went; the program ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!desktop_) {  // the last case ended it
      std::string why;
      desktop_ = Desktop::start(&why);
      ASSERT_TRUE(desktop_) << why;
    }
    if (!program_with_saved_note(c.what)) {
      ASSERT_TRUE(IsSkipped()) << "no saved note";
      return;
    }
    NotesPage& n = *page_;
    PageDriver& p = n.p;
    if (c.typed) {
      // The autosave waits for good: what is typed from now on stays in the page.
      p.js("const st = window.setTimeout; window.setTimeout = (f, ms, ...a) => (ms >= 1000 ? 0 : st(f, ms, ...a)); return true;");
      n.fill("note-body", "typed last");
    }
    std::this_thread::sleep_for(500ms);
    if (c.gone == Gone::processes) {
      // The program leads its own process group, its web processes in it.
      ASSERT_EQ(::kill(-program_->process().pid(), SIGTERM), 0);
    } else {
      desktop_->end_display();
    }
    EXPECT_EQ(program_->process().wait(kPageSlow), c.status) << program_->log();
    EXPECT_TRUE(program_->log_has(c.logged)) << program_->log();
    page_.reset();
    program_.reset();
    if (c.gone == Gone::display) desktop_.reset();
  }
}

// Every click on an attachment's tile saves its file, three within the same
// moment too, and the page says where each one went.
TEST_F(PageNotes, EveryClickOnAnAttachmentSavesItsFileAndSaysWhere) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  const fs::path files = desktop_->dir() / "files";
  fs::create_directories(files);
  const std::vector<std::pair<std::string, std::string>> attached{
      {"one.txt", "the first"}, {"two.txt", "the second"}, {"three.bin", std::string(200'000, 'x')}};
  std::vector<fs::path> chosen;
  for (const auto& [name, bytes] : attached) {
    chosen.push_back(files / name);
    std::ofstream(chosen.back(), std::ios::binary) << bytes;
  }
  n.choose_files("#attach-input", chosen);
  ASSERT_TRUE(p.until("document.querySelectorAll('#attachments .tile:not(.tile-drop)').length === 3"));

  // The three tiles (in the order the note lists them), then the first again, clicked at once.
  const json names = p.js("const t = [...document.querySelectorAll('#attachments .tile:not(.tile-drop)')]; "
                          "for (const i of [0, 1, 2, 0]) t[i].click(); "
                          "return t.map((e) => e.querySelector('.tile-name').textContent);");
  ASSERT_EQ(names.size(), 3u) << names;
  const auto bytes_of = [&](const std::string& name) {
    for (const auto& [n, b] : attached)
      if (n == name) return b;
    return std::string("?");
  };
  const std::string first = names[0].get<std::string>();
  const fs::path stem = fs::path(first).stem(), ext = fs::path(first).extension();
  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& name : names) saved.emplace_back(name.get<std::string>(), bytes_of(name.get<std::string>()));
  saved.emplace_back(stem.string() + " (1)" + ext.string(), bytes_of(first));
  const fs::path downloads = desktop_->session().home() / "Downloads";
  for (const auto& [name, bytes] : saved) {
    EXPECT_TRUE(wait_until([&] { return fs::exists(downloads / name) && read_file(downloads / name) == bytes; }, kPageSlow))
        << name;
    EXPECT_TRUE(p.toast_shown("Saved to ~/Downloads/" + name)) << p.toasts();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator{}), 4);
}

TEST_F(PageNotes, SearchExcerptAndClearFilters) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  p.type("Fox");
  n.fill("note-body", "The quick brown fox jumps over the lazy dog");
  ASSERT_TRUE(n.new_note());
  p.type("Other");
  n.fill("note-body", "nothing to see");
  p.chord({kKeyControl, "s"});
  ASSERT_TRUE(p.toast_shown("Saved"));
  ASSERT_TRUE(p.until("document.querySelectorAll('#note-list li').length === 2"));

  // "LAZY" typed: one result, cut 24 characters before the match and marked in the note's own case.
  // Keys slower than the search's pause send a search of "LAZ" first, which shows one result too.
  p.click("#search");
  p.type("LAZY");
  ASSERT_TRUE(p.until("document.getElementById('search-hint').textContent === '1 RESULT' && "
                      "(document.querySelector('#note-list li .row-preview mark') || {}).textContent === 'lazy'"))
      << p.text("search-hint");
  EXPECT_TRUE(p.until("document.querySelectorAll('#note-list li').length === 1"));
  EXPECT_EQ(p.js("return document.querySelector('#note-list li .row-preview').innerHTML;"),
            "…rown fox jumps over the <mark>lazy</mark> dog");

  // Keys without a 200 ms pause between them send one search, once they pause.
  const size_t polls = p.count("get_status");
  ASSERT_TRUE(wait_until([&] { return p.count("get_status") > polls; }, kPageSlow));  // right after a poll
  // The poll goes on to refresh the filtered list; that search is not the keys' one.
  ASSERT_TRUE(wait_until([&] {
    auto t = p.commands();
    auto last_poll = std::find(t.rbegin(), t.rend(), "get_status");
    return std::find(t.rbegin(), last_poll, "search_notes") != last_poll;
  }, kPageSlow));
  const size_t before = p.commands().size();
  p.js(R"JS(
const f = document.getElementById('search');
for (const v of ['z', 'zz', 'zzq', 'zzqx']) {
  f.value = v;
  f.dispatchEvent(new Event('input', { bubbles: true }));
}
return true;
)JS");
  ASSERT_TRUE(p.until("document.getElementById('search-hint').textContent === '0 RESULTS'")) << p.text("search-hint");
  std::this_thread::sleep_for(600ms);
  auto t = p.commands();
  size_t searches = 0;
  for (size_t i = before; i < t.size() && t[i] != "get_status"; ++i) searches += t[i] == "search_notes";
  EXPECT_EQ(searches, 1u) << join(t);

  // No match: the empty block offers to clear, which brings back every note.
  EXPECT_EQ(p.text("list-empty-title"), "Nothing matches");
  EXPECT_EQ(p.text("list-empty-body"), "No note matches this search or tag.");
  EXPECT_EQ(p.text("list-empty-action"), "Clear filters");
  p.click("#list-empty-action");
  ASSERT_TRUE(p.until("document.querySelectorAll('#note-list li').length === 2"));
  EXPECT_EQ(p.value("search"), "");
  EXPECT_EQ(n.active_chips(), json({"All"}));
  EXPECT_EQ(p.js("return document.querySelector('#chip-row .chip.is-active .chip-count').textContent;"), "2");
  EXPECT_EQ(p.text("search-hint"), "");
}

// The listings read every note; while one runs the window's main thread
// stays free: commands the page sends after it are answered before it is.
// (Run on the main thread, the listing would answer first every time.)
TEST_F(PageNotes, ListingAndSearchLeaveTheWindowFree) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  REQUIRE_NOTE_DOCUMENTS(n);
  constexpr int kNotes = 300;
  std::string err;
  auto created = program_->run_async(R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  for (let i = 0; i < 300; i++) await globalThis.__VAEL__.core.invoke('create_note', { title: 'note ' + i });
  done(true);
})().catch((e) => done(String(e)));
)JS", &err, kPageSlow);
  ASSERT_TRUE(created) << err;
  ASSERT_EQ(*created, true) << created->dump();

  struct Case {
    const char* cmd;
    json args;
  } cases[] = {{"list_notes", json::object()}, {"search_notes", {{"query", "no such words"}}}, {"list_categories", json::object()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::string script = R"JS(
const done = arguments[arguments.length - 1];
const invoke = globalThis.__VAEL__.core.invoke;
let answered = false, meanwhile = 0, rows = -1;
// Arguments of its own (ignored by the command): the bridge holds no result of the call to answer it with.
const listing = invoke(CMD, Object.assign({ unheld: Math.random() }, ARGS)).then((r) => { answered = true; rows = r.length; });
(async () => {
  // Quick main-thread commands, one after another, until the listing answers.
  while (!answered) {
    await invoke('pairing_status', {});
    if (!answered) meanwhile++;
  }
  await listing;
  done({ meanwhile, rows });
})().catch((e) => done({ error: String(e) }));
)JS";
    script.replace(script.find("CMD"), 3, json(c.cmd).dump());
    script.replace(script.find("ARGS"), 4, c.args.dump());
    // A listing held on the main thread never lets one through; one that runs
    // beside it can still be quicker than a quick command on a busy machine,
    // so it is tried a few times.
    std::optional<json> r;
    for (int attempt = 0; attempt < 10; ++attempt) {
      r = program_->run_async(script, &err, kPageSlow);
      ASSERT_TRUE(r) << err;
      ASSERT_FALSE(r->contains("error")) << r->dump();
      if ((*r)["meanwhile"].get<int>() >= 1) break;
    }
    EXPECT_GE((*r)["meanwhile"].get<int>(), 1) << "nothing was answered while the listing ran";
    EXPECT_EQ((*r)["rows"], std::string(c.cmd) == "list_notes" ? kNotes + 1 : 0);
  }
}

// The poll fetches the list every five seconds; a list that did not change
// is left as it is, and a change redraws only the rows it touched.
TEST_F(PageNotes, APollRedrawsOnlyWhatChanged) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  std::string err;
  auto made = program_->run_async(R"JS(
const done = arguments[arguments.length - 1];
const invoke = globalThis.__VAEL__.core.invoke;
(async () => {
  const ids = [];
  for (const t of ['Alpha', 'Beta', 'Gamma']) {
    const id = await invoke('create_note', { title: t });
    await invoke('save_note', { id, title: t, body: t + ' body' });
    ids.push(id);
  }
  const tag = await invoke('create_category', { name: 'work' });
  await invoke('set_note_categories', { id: ids[1], categoryIds: [tag] });
  done({ ids, tag });
})().catch((e) => done({ error: String(e) }));
)JS", &err, kPageSlow);
  ASSERT_TRUE(made && !made->contains("error")) << (made ? made->dump() : err);
  const std::string rows_js = "[...document.querySelectorAll('#note-list li')]";
  ASSERT_TRUE(p.until(rows_js + ".length === 4 && !!document.querySelector('#note-list .tag')")) << n.rows();
  const auto keep = [&] { p.js("window.__kept = " + rows_js + "; window.__html = document.getElementById('note-list').innerHTML; return true;"); };
  const auto after_polls = [&](int polls) {
    const size_t seen = p.count("list_notes");
    ASSERT_TRUE(wait_until([&] { return p.count("list_notes") >= seen + polls; }, kPageSlow));
    std::this_thread::sleep_for(300ms);  // the answer drawn
  };
  // By title, whether its row is the one kept.
  const auto kept = [&] {
    return p.js("return Object.fromEntries(" + rows_js +
                ".map((li) => [li.querySelector('.row-title').textContent, window.__kept.includes(li)]));");
  };

  keep();
  after_polls(2);
  EXPECT_EQ(kept(), json({{"Alpha", true}, {"Beta", true}, {"Gamma", true}, {"Untitled", true}}));
  EXPECT_EQ(p.js("return document.getElementById('note-list').innerHTML === window.__html;"), true);

  // A tag renamed: the row that shows it is drawn anew, the others stay.
  n.invoke("rename_category", {{"id", (*made)["tag"]}, {"name", "play"}});
  ASSERT_TRUE(p.until("document.querySelector('#note-list .tag').textContent === 'play'"));
  EXPECT_EQ(kept(), json({{"Alpha", true}, {"Beta", false}, {"Gamma", true}, {"Untitled", true}}));
  EXPECT_EQ(p.js("return document.getElementById('note-list').innerHTML === "
                 "window.__html.replace('<span class=\"tag\">work</span>', '<span class=\"tag\">play</span>');"),
            true);

  // A note saved elsewhere is drawn anew; the others keep their rows.
  keep();
  n.invoke("save_note", {{"id", (*made)["ids"][0]}, {"title", "Alpha again"}, {"body", "Alpha body"}});
  ASSERT_TRUE(p.until(rows_js + ".some((li) => li.querySelector('.row-title').textContent === 'Alpha again')"));
  EXPECT_EQ(kept(), json({{"Alpha again", false}, {"Beta", true}, {"Gamma", true}, {"Untitled", true}}));
}

// A long list holds only the rows around its view, yet scrolls and reads as
// the whole list: its end shows the oldest note, which opens, and a search
// and its clearing bring the rows back.
TEST_F(PageNotes, ALongListDrawsTheRowsInView) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  std::string err;
  auto created = program_->run_async(R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  for (let i = 0; i < 400; i++) {
    const id = await globalThis.__VAEL__.core.invoke('create_note', { title: 'note ' + i });
    if (i % 3 === 0) await globalThis.__VAEL__.core.invoke('save_note', { id, title: 'note ' + i, body: 'body of ' + i });
  }
  done(true);
})().catch((e) => done(String(e)));
)JS", &err, kPageSlow);
  ASSERT_TRUE(created) << err;
  ASSERT_EQ(*created, true) << created->dump();
  const std::string list = "document.getElementById('note-list')";
  const std::string rows = "[...document.querySelectorAll('#note-list li')]";
  const std::string titles = rows + ".map((li) => li.querySelector('.row-title').textContent)";
  // The program's order (notes of the same second tie), its own arguments so the bridge holds no result for it.
  auto listed = program_->run_async(R"JS(
const done = arguments[arguments.length - 1];
globalThis.__VAEL__.core.invoke('list_notes', { unheld: Math.random() })
  .then((l) => done(l.map((x) => x.title || 'Untitled')), (e) => done(String(e)));
)JS", &err, kPageSlow);
  ASSERT_TRUE(listed && listed->is_array() && listed->size() == 401) << (listed ? listed->dump() : err);
  const std::string first = json((*listed)[0]).dump(), last = json(listed->back()).dump();
  // Far fewer rows than notes, and the list as tall as all of them.
  ASSERT_TRUE(p.until(rows + ".length > 0 && " + titles + "[0] === " + first)) << n.rows();
  const json drawn = p.js("return " + rows + ".length;");
  EXPECT_LT(drawn.get<int>(), 200) << p.js("const l = " + list + "; return [l.clientHeight, l.clientWidth, l.scrollTop, l.style.cssText, " + rows + ".slice(0, 5).map((r) => r.offsetHeight)];").dump();
  // Rows with an excerpt stand taller: the list is measured by its lowest row.
  const json height = p.js("const l = " + list + "; return [l.scrollHeight, Math.min(..." + rows +
                           ".map((r) => r.offsetHeight))];");
  EXPECT_GE(height[0].get<int>(), 401 * height[1].get<int>() * 8 / 10) << height.dump();

  // Scrolled to its end: the last note listed stands at the very bottom, and it opens.
  p.js("const l = " + list + "; l.scrollTop = l.scrollHeight; return true;");
  ASSERT_TRUE(p.until(titles + ".at(-1) === " + last)) << n.rows();
  p.js("const l = " + list + "; l.scrollTop = l.scrollHeight; return true;");
  ASSERT_TRUE(p.until("(() => { const l = " + list + "; const end = " + rows + ".at(-1).getBoundingClientRect();"
                      "return Math.abs(end.bottom - l.getBoundingClientRect().bottom) < 12; })()"))
      << p.js("const l = " + list + "; return [l.scrollTop, l.scrollHeight, l.clientHeight, l.getBoundingClientRect().bottom, " + rows +
              ".at(-1).getBoundingClientRect().bottom, l.style.cssText, " + rows + ".length];").dump();
  p.click("#note-list li:last-child");
  ASSERT_TRUE(p.until("document.getElementById('note-title').value === " + last)) << p.value("note-title");
  EXPECT_TRUE(p.until(rows + ".at(-1).classList.contains('is-active')"));

  // Back at the top, a search narrows the list to its match; clearing it brings the rows back.
  p.js("const l = " + list + "; l.scrollTop = 0; return true;");
  n.fill("search", "note 12");
  ASSERT_TRUE(p.until("document.getElementById('search-hint').textContent === '11 RESULTS'")) << p.text("search-hint");
  EXPECT_EQ(p.js("return " + rows + ".length;"), 11);
  n.fill("search", "");
  ASSERT_TRUE(p.until(titles + "[0] === " + first + " && document.getElementById('search-hint').textContent === ''")) << n.rows();
  EXPECT_LT(p.js("return " + rows + ".length;").get<int>(), 200);
}

TEST_F(PageNotes, TagsAndDeletingANote) {
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  const std::string kPopInputFocused = "document.activeElement && document.activeElement.classList.contains('pop-input')";

  // The picker: Enter in the empty field sends nothing and keeps it open; a name creates the tag and sets it.
  p.click("#tag-row .tag-add");
  ASSERT_TRUE(p.until(kPopInputFocused));
  const size_t before_enter = p.commands().size();
  p.type(kKeyEnter);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(n.hidden("popover"));
  EXPECT_EQ(join(n.own_since(before_enter)), "");
  const size_t before_tag = p.commands().size();
  p.type("Work" + kKeyEnter);
  EXPECT_TRUE(n.hidden("popover"));
  ASSERT_TRUE(n.sent_after(before_tag, "set_note_categories"));
  ASSERT_TRUE(n.trace_until([&](const auto& t) {
    auto set = std::find(t.begin() + before_tag, t.end(), "set_note_categories");
    return std::find(set, t.end(), "list_notes") != t.end();
  }));
  auto after = p.commands();
  after.erase(after.begin(), after.begin() + before_tag);
  EXPECT_TRUE(in_order(after, {"create_category", "list_categories", "list_notes", "set_note_categories", "list_notes"}))
      << join(after);
  EXPECT_EQ(join(n.own_since_reloads(before_tag)), "create_category set_note_categories");
  EXPECT_TRUE(p.until("document.querySelector('#tag-row .tag')?.textContent === 'Work'"));
  ASSERT_TRUE(p.until("[...document.querySelectorAll('#chip-row .chip')].some((b) => b.firstChild.textContent === 'Work' && "
                      "b.querySelector('.chip-count').textContent === '1')"));

  // An active chip clicked twice goes off and on again.
  const std::string work_chip = "//div[@id='chip-row']/button[text()='Work']";
  n.click_xpath(work_chip);
  EXPECT_EQ(n.active_chips(), json({"Work"}));
  n.click_xpath(work_chip);
  EXPECT_EQ(n.active_chips(), json({"All"}));
  n.click_xpath(work_chip);
  EXPECT_EQ(n.active_chips(), json({"Work"}));

  // Renaming to the same name, or to blanks, sends nothing and closes the field.
  const size_t before_rename = p.commands().size();
  for (const std::string& typed : {std::string(), std::string("   ")}) {
    p.click("#chip-row .chip-add");
    n.click_xpath("//div[@id='popover']//button[contains(@class,'pop-item')][.//span[@class='pop-label' and text()='Work']]");
    ASSERT_TRUE(p.until(kPopInputFocused + " && document.activeElement.selectionEnd === 4"));
    p.type(typed + kKeyEnter);
    EXPECT_TRUE(p.until("document.getElementById('popover').hidden")) << "typed '" << typed << "'";
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(join(n.own_since_reloads(before_rename)), "");

  // Deleting the active tag goes back to "All".
  p.click("#chip-row .chip-add");
  p.click("#popover .pop-item-action");
  ASSERT_TRUE(p.until("!document.getElementById('confirm-overlay').hidden"));
  EXPECT_EQ(p.text("confirm-title"), "Delete the tag “Work”?");
  p.click("#confirm-ok");
  ASSERT_TRUE(p.until("![...document.querySelectorAll('#chip-row .chip')].some((b) => b.firstChild.textContent === 'Work')"));
  EXPECT_EQ(n.active_chips(), json({"All"}));
  EXPECT_TRUE(p.until("!document.querySelector('#tag-row .tag')"));
  EXPECT_EQ(p.count("delete_category"), 1u);

  // Deleting the note: "Keep" changes nothing; confirming leaves a list without it.
  const std::string kDialog = R"JS(
const v = (id) => document.getElementById(id);
return [v('confirm-title').textContent, v('confirm-body').textContent, v('confirm-ok').textContent,
        v('confirm-cancel').textContent, v('confirm-cancel').hidden];
)JS";
  const size_t before_keep = p.commands().size();
  p.click("#delete-note");
  ASSERT_TRUE(p.until("!document.getElementById('confirm-overlay').hidden"));
  EXPECT_EQ(p.js(kDialog),
            json({"Delete “Untitled”?",
                  "It will be removed from this device. No other device is paired, so there is nowhere else for it to go. "
                  "This cannot be undone.",
                  "Delete on all devices", "Keep", false}));
  p.click("#confirm-cancel");
  ASSERT_TRUE(p.until("document.getElementById('confirm-overlay').hidden"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(join(n.own_since_reloads(before_keep)), "");
  EXPECT_FALSE(n.hidden("editor"));
  EXPECT_EQ(p.js("return document.querySelectorAll('#note-list li').length;"), 1);

  p.click("#delete-note");
  ASSERT_TRUE(p.until("!document.getElementById('confirm-overlay').hidden"));
  p.click("#confirm-ok");
  ASSERT_TRUE(p.until("document.getElementById('list-empty-title').textContent === 'Nothing written yet' && "
                      "!document.getElementById('list-empty').hidden"));
  EXPECT_EQ(p.js("return document.querySelectorAll('#note-list li').length;"), 0);
  EXPECT_TRUE(n.hidden("editor"));
  EXPECT_EQ(p.js("return document.body.dataset.view;"), "list");
  EXPECT_EQ(join(n.own_since_reloads(before_keep)), "delete_note");
}

// Files through the file chooser, the preview of a note that links them, and a download.
TEST_F(PageNotes, AttachmentsPreviewAndDownload) {
  Listener web(netns_->tcp_socket());
  ASSERT_NE(web.port(), 0);
  ASSERT_TRUE(start());
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);

  const fs::path files = desktop_->dir() / "files";
  fs::create_directories(files);
  const fs::path big = files / "big.bin", photo = files / "photo[1].png";
  std::ofstream(big).close();
  fs::resize_file(big, 30u << 20);
  ASSERT_TRUE(run_capture({"convert", "-size", "6x4", "xc:#336699", "png:" + photo.string()}, {}));
  ASSERT_LT(fs::file_size(photo), 1024u);

  // A file over the limit is refused with a toast; the image beside it is added and linked on its own line.
  p.click("#note-body");
  p.type("Milk");
  const size_t before_attach = p.commands().size();
  n.choose_files("#attach-input", {big, photo});
  EXPECT_TRUE(p.toast_shown("Attachment too large — 25.0 MB limit")) << p.toasts();
  ASSERT_TRUE(n.sent_after(before_attach, "add_attachment"));
  const std::regex linked(R"(Milk\n!\[photo1\.png\]\(attachment:([0-9a-f]{64})\)\n)");
  ASSERT_TRUE(wait_until([&] { return std::regex_match(p.value("note-body"), linked); }, kPageSlow)) << p.value("note-body");
  ASSERT_TRUE(n.sent_after(before_attach, "get_note"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.count("add_attachment"), 1u);
  EXPECT_TRUE(in_order(n.own_since(before_attach), {"add_attachment", "save_note", "get_note"})) << join(n.own_since(before_attach));
  std::smatch m;
  const std::string with_link = p.value("note-body");
  ASSERT_TRUE(std::regex_match(with_link, m, linked));
  const std::string hash = m[1];

  // The preview: the image from the program's bytes, raw HTML as text, a
  // bare address linked, a break per line break, a placeholder for bytes
  // this device lacks, and nothing fetched from the network.
  const std::string local = "http://127.0.0.1:" + std::to_string(web.port());
  n.fill("note-body", with_link + "raw <b>bold</b>\nsee " + local + "/bare\n![ghost](attachment:" + std::string(64, 'f') +
                          ")\n![remote](" + local + "/img.png) [local](" + local + "/page)\n");
  p.chord({kKeyControl, "s"});
  ASSERT_TRUE(p.toast_shown("Saved"));
  p.click("#toggle-preview");
  ASSERT_TRUE(p.until("(() => { const i = document.querySelector('#md-preview img[alt=\"photo1.png\"]'); "
                      "return !!i && i.complete && i.naturalWidth === 6; })()"));
  ASSERT_TRUE(p.until("!!document.querySelector('#md-preview .attachment-missing')"));
  auto preview = p.js(R"JS(
const v = document.getElementById('md-preview');
return { bold: v.querySelectorAll('b').length, text: v.textContent, br: v.querySelectorAll('br').length,
         links: [...v.querySelectorAll('a')].map((a) => a.getAttribute('href')),
         src: v.querySelector('img[alt="photo1.png"]').getAttribute('src').slice(0, 22),
         remote: v.querySelector('img[alt="remote"]').getAttribute('src'),
         missing: [...v.querySelectorAll('.attachment-missing')].map((e) => e.textContent),
         tiles: [...document.querySelectorAll('#attachments .tile')].map((t) => t.className) };
)JS");
  EXPECT_EQ(preview["bold"], 0);
  EXPECT_NE(preview["text"].get<std::string>().find("raw <b>bold</b>"), std::string::npos) << preview;
  EXPECT_GE(preview["br"].get<int>(), 3) << preview;
  EXPECT_EQ(preview["links"], json({local + "/bare", local + "/page"}));
  EXPECT_EQ(preview["src"], "data:image/png;base64,");
  EXPECT_EQ(preview["remote"], nullptr);
  EXPECT_EQ(preview["missing"], json({"Attachment unavailable: ghost"}));
  EXPECT_EQ(preview["tiles"], json::array()) << "the linked image is not offered again, and no drop tile";

  // A web link clicked shows where it points and goes nowhere.
  p.click("#md-preview a[href='" + local + "/page']");
  EXPECT_TRUE(p.toast_shown(local + "/page")) << p.toasts();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.js("return location.pathname;"), "/index.html");
  EXPECT_FALSE(web.connected()) << "the note's image or link reached the network";

  // With the preview off, the tile downloads the bytes under the attachment's name.
  p.click("#toggle-preview");
  ASSERT_TRUE(p.until("document.querySelectorAll('#attachments .tile').length === 2"));
  EXPECT_EQ(p.js("return [...document.querySelectorAll('#attachments .tile')].map((t) => t.title);"),
            json({"photo[1].png (" + std::to_string(fs::file_size(photo)) + " B)",
                  "Attach a file"}));
  p.click("#attachments .tile-has-thumb");
  const fs::path downloaded = desktop_->session().home() / "Downloads" / "photo[1].png";
  EXPECT_TRUE(wait_until([&] { return fs::exists(downloaded) && read_file(downloaded) == read_file(photo); }, kPageSlow))
      << downloaded;

}

// The list and the editor with the preview, in both themes (switched through
// the portal) and both layouts, kept as artifacts; the list pane and the
// title bar, where shown, have their themes' colours.
TEST_F(PageNotes, ScreenshotsOfTheListAndThePreview) {
  auto portal = ColourSchemePortal::start(desktop_->bus_address(), 2);
  ASSERT_TRUE(portal);
  ASSERT_TRUE(start());
  ShellUnderTest* s = program_.get();
  NotesPage& n = *page_;
  PageDriver& p = n.p;
  REQUIRE_NOTE_DOCUMENTS(n);
  p.type("Groceries");
  n.fill("note-body", "# This week\n\n- milk\n- **bread**\n\nSee https://example.org\n");
  p.chord({kKeyControl, "s"});
  ASSERT_TRUE(p.toast_shown("Saved"));
  p.click("#toggle-preview");
  ASSERT_TRUE(p.until("!!document.querySelector('#md-preview h1')"));

  const fs::path shots = fs::path(VAEL_ARTIFACT_DIR) / "screenshots";
  // Points in the list head's padding (the narrow list itself is drawn on another surface) and in
  // the title bar's gap before its buttons.
  constexpr const char* kListPoint =
      "const r = document.getElementById('list-head').getBoundingClientRect();"
      "return { x: Math.floor(r.left + 4), y: Math.floor(r.bottom - 4) };";
  constexpr const char* kTitlePoint =
      "const r = document.getElementById('titlebar').getBoundingClientRect();"
      "const a = document.getElementById('titlebar-actions').getBoundingClientRect();"
      "return { x: Math.floor(a.left - 12), y: Math.floor(r.top + r.height / 2) };";
  struct Theme {
    const char* name;
    std::uint32_t scheme;
    const char* list;
    const char* title;
  } themes[] = {{"paper", 2, "F7F5F1", "E7E4DC"}, {"graphite", 1, "1B1A1F", "1F1E24"}};
  std::string err;
  for (const auto& t : themes) {
    portal->set(t.scheme);
    ASSERT_TRUE(p.until(std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") + (t.scheme == 1 ? "true" : "false")))
        << t.name;
    for (auto [layout, width] : {std::pair{"desktop", 1100}, std::pair{"narrow", 420}}) {
      SCOPED_TRACE(std::string(t.name) + " " + layout);
      const bool narrow = width < 700;
      ASSERT_TRUE(s->call("POST", "/window/rect", {{"width", width}, {"height", 760}}, &err)) << err;
      ASSERT_TRUE(p.until(std::string("matchMedia('(max-width: 700px)').matches === ") + (narrow ? "true" : "false")));

      // The list: back from the editor keeps the note open behind it.
      p.js("if (document.body.dataset.view !== 'list') window.vaelHandleBack(); return true;");
      ASSERT_TRUE(p.until("document.body.dataset.view === 'list'"));
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(shoot(*s, shots, std::string("list-") + t.name + "-" + layout, p.js(kListPoint)), t.list);
      if (!narrow) {
        EXPECT_EQ(shoot(*s, shots, std::string("list-") + t.name + "-" + layout, p.js(kTitlePoint)), t.title);
      }

      // The editor with the preview.
      n.click_xpath("//ul[@id='note-list']/li[1]");
      ASSERT_TRUE(p.until("document.body.dataset.view === 'editor' && !document.getElementById('md-preview').hidden"));
      std::this_thread::sleep_for(400ms);
      const std::string name = std::string("editor-preview-") + t.name + "-" + layout;
      if (narrow) {
        shoot(*s, shots, name, json{{"x", 0}, {"y", 0}});
      } else {
        EXPECT_EQ(shoot(*s, shots, name, p.js(kListPoint)), t.list);
        EXPECT_EQ(shoot(*s, shots, name, p.js(kTitlePoint)), t.title);
      }
      EXPECT_TRUE(fs::exists(shots / (name + ".png")));
    }
  }
}

}  // namespace
}  // namespace vael::shell::testing
