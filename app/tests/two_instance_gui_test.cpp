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

#include "app/tests/two_instances.hpp"

namespace vael::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSingleInstanceName = "com.vael.notes.SingleInstance";
constexpr auto kSlow = kPageSlow;
constexpr const char* kDialogOpen = "!document.getElementById('confirm-overlay').hidden";

std::string net_namespace_of(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

TEST_F(TwoInstances, BootSideBySideAndShareTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(launch(a_));
  ASSERT_NO_FATAL_FAILURE(launch(b_));
  PageDriver &A = *a_.page, &B = *b_.page;

  // Both run: neither handed itself over to the other, since each registered
  // the single-instance name on its own bus.
  EXPECT_TRUE(a_.app->process().running());
  EXPECT_TRUE(b_.app->process().running());
  EXPECT_NE(a_.session->bus_address(), b_.session->bus_address());
  EXPECT_TRUE(wait_until(
      [&] { return a_.session->owns_name(kSingleInstanceName) && b_.session->owns_name(kSingleInstanceName); }, kSlow));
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
  A.click("#open-devices");
  ASSERT_TRUE(A.until("document.body.dataset.view === 'devices'"));
  B.click("#empty-enter-code");
  ASSERT_TRUE(B.until("document.activeElement && document.activeElement.id === 'pair-ticket-in'"));
  EXPECT_EQ(A.js("return [document.body.dataset.view, document.getElementById('pair-overlay').hidden];"),
            json({"devices", true}));
  EXPECT_EQ(B.js("return [document.body.dataset.view, document.getElementById('pair-overlay').hidden];"),
            json({"list", false}));

  // A copies a text only it has seen; B's Paste button reads it from the display's clipboard.
  std::mt19937_64 rng(std::random_device{}());
  const std::string token = "clip" + std::to_string(rng());
  A.click("#open-devices");
  ASSERT_TRUE(A.until("document.body.dataset.view === 'list'"));
  ASSERT_NO_FATAL_FAILURE(a_.focus());
  A.click("#search");
  A.type(token);
  ASSERT_TRUE(A.until("document.getElementById('search').value === " + json(token).dump()))
      << A.js("return [document.activeElement.id, document.getElementById('search').value];");
  A.chord({kKeyControl, "a"});
  A.chord({kKeyControl, "c"});
  ASSERT_NO_FATAL_FAILURE(b_.focus());
  B.click("#pair-paste");
  EXPECT_TRUE(B.until("document.getElementById('pair-ticket-in').value === " + json(token).dump()))
      << "B's field holds " << B.js("return document.getElementById('pair-ticket-in').value;");
  EXPECT_EQ(B.js("return document.getElementById('search').value;"), "") << "B typed nothing of it";
}

// Every wait-card title the page shows, as it changes.
constexpr const char* kWatchWaitTitles = R"JS(
window.waitTitles = [];
new MutationObserver(() => window.waitTitles.push(document.getElementById('wait-title').textContent))
  .observe(document.getElementById('wait-title'), { childList: true, characterData: true, subtree: true });
return true;
)JS";

TEST_F(TwoInstances, PairThroughThePagesFiveTimes) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  const std::string id_a = A.own_id(), id_b = B.own_id();
  ASSERT_FALSE(id_a.empty() || id_b.empty());
  ASSERT_NE(id_a, id_b);
  A.js(kWatchWaitTitles);

  // The first from the empty state, the others from the devices screen.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("pairing " + std::to_string(round + 1));
    ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
    if (round == 0) {
      // The new row is highlighted once: the next drawing of the list drops it.
      const std::string row = "#peer-rows .peer-row:nth-child(2)";
      for (Instance* i : {&a_, &b_}) {
        SCOPED_TRACE(i->name);
        PageDriver& p = *i->page;
        EXPECT_TRUE(p.until("!!document.querySelector('" + row + ".is-new')"));
        p.click("#open-devices");
        ASSERT_TRUE(p.until("document.body.dataset.view === 'devices'"));
        EXPECT_TRUE(p.until("document.querySelectorAll('#peer-rows .peer-row').length === 2 && "
                             "!document.querySelector('#peer-rows .is-new')"));
      }
    }
  }
  for (const auto& title : A.js("return window.waitTitles;")) EXPECT_NE(title, "Handshake failed");
  EXPECT_EQ(A.count("generate_pairing_ticket"), 5u);
  EXPECT_EQ(B.count("accept_pairing_ticket"), 5u);
  EXPECT_GE(A.count("cancel_pairing"), 5u) << "every close withdraws the code";

  // Both sides now share the record, encrypted, with the empty state of a paired device.
  for (Instance* i : {&a_, &b_}) {
    SCOPED_TRACE(i->name);
    PageDriver& p = *i->page;
    EXPECT_TRUE(p.until("document.getElementById('devices-subtitle').textContent === "
                        "'2 devices share this record. Any of them can pair another.'"))
        << p.text("devices-subtitle");
    EXPECT_TRUE(p.until("document.getElementById('status-storage-text').textContent === 'ENCRYPTED AT REST'"))
        << p.text("status-storage-text");
    EXPECT_EQ(p.text("editor-empty-title"), "No note selected");
  }

  // The key A's Verify dialog shows for B is B's own KEY fact.
  auto own_key = B.js("return document.querySelector('#peer-rows .peer-row:first-child .peer-facts').textContent;");
  std::smatch key;
  const std::string b_facts = own_key.is_string() ? own_key.get<std::string>() : "";
  ASSERT_TRUE(std::regex_search(b_facts, key, std::regex("^KEY ([0-9A-F]{12}) · ENCRYPTED AT REST$"))) << b_facts;
  ASSERT_NO_FATAL_FAILURE(a_.focus());
  ASSERT_NO_FATAL_FAILURE(A.click_to_open("#peer-rows .peer-row:nth-child(2) .peer-actions button:first-child", kDialogOpen));
  const std::string body = A.text("confirm-body");
  const std::string k = key[1];
  EXPECT_TRUE(body.starts_with(k.substr(0, 4) + " · " + k.substr(4, 4) + " · " + k.substr(8, 4))) << body;
  A.click("#confirm-ok");

  // A new code on A waits for its own pairing: the last one is not reported again.
  A.click("#pair-device");
  A.click("#choose-show");
  ASSERT_TRUE(A.until("document.getElementById('pair-ticket-out').value !== 'Generating…'"));
  std::this_thread::sleep_for(5s);  // several status polls ("pairing_status" logs nothing)
  EXPECT_EQ(A.text("wait-title"), "Waiting for a device");
  EXPECT_EQ(A.text("wait-detail"), "LISTENING ON LAN + RELAY");
}

// After a pairing: "Sync now" reaches the peer, it can be relabelled, and a
// code withdrawn on one side fails on the other.
TEST_F(TwoInstances, PairedPeersSyncRelabelAndAStoppedCode) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));

  // Sync now: the toast, the bar's sync item and its tooltip.
  ASSERT_NO_FATAL_FAILURE(a_.focus());
  ASSERT_NO_FATAL_FAILURE(open_devices(A));
  const size_t syncs = A.count("sync_now");
  A.click("#sync-now");
  EXPECT_TRUE(A.toast_shown("Synced"));
  EXPECT_EQ(A.count("sync_now"), syncs + 1);
  EXPECT_TRUE(A.until("document.getElementById('status-sync').textContent === 'SYNCED JUST NOW'")) << A.text("status-sync");
  const json tip = A.js("return document.getElementById('status-sync').title;");
  EXPECT_TRUE(tip.is_string() && tip.get<std::string>().starts_with("1/1 peers synced, ")) << tip;

  // Relabelling B stores the nickname on A.
  const std::string row_b = "#peer-rows .peer-row:nth-child(2)";
  ASSERT_NO_FATAL_FAILURE(A.click_to_open(row_b + " .peer-actions button:nth-child(2)", kDialogOpen));
  A.js("const f = document.getElementById('confirm-input'); f.value = 'Laptop'; f.dispatchEvent(new Event('input')); "
       "return true;");
  A.click("#confirm-ok");
  EXPECT_TRUE(A.toast_shown("Renamed to “Laptop”"));
  EXPECT_EQ(A.count("rename_peer"), 1u);
  EXPECT_TRUE(A.until("document.querySelector('" + row_b + " .peer-name').textContent === 'Laptop'"));

  // A code shown and then withdrawn on A no longer pairs on B.
  A.click("#pair-device");
  A.click("#choose-show");
  ASSERT_TRUE(A.until("document.getElementById('pair-ticket-out').value !== 'Generating…'"));
  A.click("#pair-copy");
  ASSERT_TRUE(A.toast_shown("Code copied"));
  const size_t cancels = A.count("cancel_pairing");
  A.click("#pair-cancel");
  ASSERT_TRUE(A.until("document.getElementById('pair-overlay').hidden"));
  ASSERT_TRUE(wait_until([&] { return A.count("cancel_pairing") > cancels; }, kSlow));
  ASSERT_NO_FATAL_FAILURE(b_.focus());
  ASSERT_NO_FATAL_FAILURE(open_devices(B));
  B.click("#pair-device");
  B.click("#choose-enter");
  B.click("#pair-paste");
  ASSERT_TRUE(B.until("document.getElementById('pair-ticket-in').value.length > 0"));
  B.click("#pair-connect");
  EXPECT_TRUE(B.until("document.getElementById('pair-enter-status').textContent.startsWith('Pairing failed: ')"))
      << B.text("pair-enter-status");
}

// Unpairing a peer that has quit: the toast, and the invitation to pair is back.
TEST_F(TwoInstances, UnpairingBringsTheInvitationBack) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver& A = *a_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  const std::string name_b = "linux-" + b_.page->own_id().substr(0, 4);
  b_.page.reset();
  b_.app.reset();  // B quits

  ASSERT_NO_FATAL_FAILURE(a_.focus());
  ASSERT_NO_FATAL_FAILURE(open_devices(A));
  ASSERT_NO_FATAL_FAILURE(A.click_to_open("#peer-rows .peer-row:nth-child(2) .peer-actions button:nth-child(3)", kDialogOpen));
  A.click("#confirm-ok");
  EXPECT_TRUE(A.toast_shown("Unpaired " + name_b));
  EXPECT_EQ(A.count("unpair_peer"), 1u);
  EXPECT_TRUE(A.until("document.getElementById('editor-empty-title').textContent === 'No devices paired'"));
  EXPECT_EQ(A.js("return document.getElementById('empty-show-code').hidden;"), false);
  EXPECT_TRUE(A.until("document.getElementById('devices-subtitle').textContent === "
                      "'Only this device so far. Pair a second one and both keep a full copy.'"));
  EXPECT_TRUE(A.until("document.querySelectorAll('#peer-rows .peer-row').length === 1"));
}

constexpr const char* kLiveDelete =
    "It will be removed from this device now, and from DEVICE immediately. Offline peers delete it when they next "
    "connect. This cannot be undone.";

// Peer states in the bar (live over a direct path, reconnecting after the
// other quits), which the delete dialog and the offline banner read.
TEST_F(TwoInstances, PeerStatesInTheBarTheDeleteDialogAndTheOfflineBanner) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  // Only the device with the smaller id dials the live channel, so only it
  // backs off and redials when the other quits; the other waits, offline. The dialler stays.
  const bool a_dials = a_.page->own_id() < b_.page->own_id();
  Instance& stay = a_dials ? a_ : b_;
  Instance& quit = a_dials ? b_ : a_;
  PageDriver &S = *stay.page, &Q = *quit.page;
  const std::string id_q = Q.own_id();
  const std::string bar_items = "[...document.getElementById('status-peers').children].map((e) => e.textContent)";

  // Both bars show the other live over a direct path once their link is up.
  for (auto [p, other] : {std::pair{&S, id_q}, std::pair{&Q, S.own_id()}}) {
    const std::string live = bar_name(other) + " LIVE · DIRECT";
    EXPECT_TRUE(p->until(bar_items + ".includes(" + json(live).dump() + ")")) << p->js("return " + bar_items + ";");
  }

  // The delete dialog names the live peer by its id label, also with a nickname.
  ASSERT_NO_FATAL_FAILURE(stay.focus());
  ASSERT_NO_FATAL_FAILURE(open_devices(S));
  ASSERT_NO_FATAL_FAILURE(S.click_to_open("#peer-rows .peer-row:nth-child(2) .peer-actions button:nth-child(2)", kDialogOpen));
  S.js("const f = document.getElementById('confirm-input'); f.value = 'Laptop'; f.dispatchEvent(new Event('input')); "
       "return true;");
  S.click("#confirm-ok");
  ASSERT_TRUE(S.toast_shown("Renamed to “Laptop”"));
  ASSERT_NO_FATAL_FAILURE(write_note(stay, "Shopping", "milk"));
  if (notes_missing_) return;
  S.click("#delete-note");
  ASSERT_TRUE(S.until("!document.getElementById('confirm-overlay').hidden"));
  std::string expected = kLiveDelete;
  expected.replace(expected.find("DEVICE"), 6, "device-" + id_q.substr(0, 4));
  EXPECT_EQ(S.text("confirm-body"), expected);
  S.click("#confirm-cancel");
  ASSERT_TRUE(S.until("document.getElementById('confirm-overlay').hidden"));

  // The other quits: it reads reconnecting while the dialler backs off, and the dialog the offline text.
  quit.page.reset();
  quit.app.reset();
  // A quit says no goodbye: the link is found gone only when the peer stays silent past the live channel's limit (75 s).
  EXPECT_TRUE(S.until(bar_items + ".includes('LAPTOP RECONNECTING')", 180s)) << S.js("return " + bar_items + ";");
  S.click("#delete-note");
  ASSERT_TRUE(S.until("!document.getElementById('confirm-overlay').hidden"));
  EXPECT_EQ(S.text("confirm-body"),
            "Removed here now, and from every paired device when they next connect. This cannot be undone.");
  S.click("#confirm-cancel");
  ASSERT_TRUE(S.until("document.getElementById('confirm-overlay').hidden"));

  // The open note shows the offline banner; dismissed, it stays away over the next polls.
  const std::string offline_banner = "!!document.querySelector('#banner-stack .banner-offline')";
  EXPECT_TRUE(S.until(offline_banner));
  EXPECT_EQ(S.js("return document.querySelector('#banner-stack .banner-offline .banner-text').textContent;"),
            "All peers offline. Changes are saved here and will sync when a device comes online.");
  S.click("#banner-stack .banner-offline .banner-actions button");
  EXPECT_TRUE(S.until("!" + offline_banner));
  const size_t polls = S.count("get_status");
  ASSERT_TRUE(wait_until([&] { return S.count("get_status") >= polls + 2; }, kSlow));
  EXPECT_EQ(S.js("return " + offline_banner + ";"), false);
  ASSERT_NO_FATAL_FAILURE(open_note(S, "Shopping"));
  EXPECT_EQ(S.js("return " + offline_banner + ";"), false) << "another opening keeps it away";

  // Until the page is loaded again.
  S.js("window.beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
  ASSERT_TRUE(S.until("!window.beforeReload && typeof window.vaelHandleBack === 'function'"));
  stay.page = std::make_unique<PageDriver>(*stay.app, stay.name);
  ASSERT_NO_FATAL_FAILURE(open_note(*stay.page, "Shopping"));
  EXPECT_TRUE(stay.page->until(offline_banner));
}

// Types `line` on a line of its own at the end of the open note and saves it
// with Ctrl+S, in a second of its own so that the other device sees the change.
void add_line(PageDriver& p, const std::string& line) {
  ASSERT_NO_FATAL_FAILURE(wait_for_next_second());
  p.click("#note-body");
  p.chord({kKeyControl, kKeyEnd});
  p.type(kKeyEnter + line);
  p.chord({kKeyControl, "s"});
  ASSERT_TRUE(p.toast_shown("Saved"));
}

// What the page's editor body holds has every one of `words`.
std::string body_has(const std::vector<std::string>& words) {
  return json(words).dump() + ".every((w) => document.getElementById('note-body').value.includes(w))";
}

// Starts an edit while the next "get_note" the page sends is on its way: the
// keystroke lands after the request went out and before its answer is read.
constexpr const char* kTypeWhileTheNoteLoads = R"JS(
const stringify = JSON.stringify;
window.shownWhileLoading = null;
JSON.stringify = function (value, ...rest) {
  if (value && value.cmd === 'get_note') {
    JSON.stringify = stringify;
    queueMicrotask(() => {
      const b = document.getElementById('note-body');
      window.shownWhileLoading = b.value;
      b.focus();
      b.value += '\neggs';
      b.setSelectionRange(b.value.length, b.value.length);
      b.dispatchEvent(new Event('input', { bubbles: true }));
    });
  }
  return stringify.call(this, value, ...rest);
};
return true;
)JS";

// Someone typing on at the caret: an edit, then a key every 300 ms (a blank,
// then Backspace), so the editor never rests long enough for a pause to save.
constexpr const char* kKeepTyping = R"JS(
const b = document.getElementById('note-body');
const type = (text, back = 0) => {
  b.setRangeText(text, b.selectionStart - back, b.selectionStart, 'end');
  b.dispatchEvent(new Event('input', { bubbles: true }));
};
b.focus();
b.setSelectionRange(b.value.length, b.value.length);
type('\njam');
let blank = false;
window.keepTyping = setInterval(() => {
  type(blank ? '' : ' ', blank ? 1 : 0);
  blank = !blank;
}, 300);
window.stopTyping = () => {
  clearInterval(window.keepTyping);
  if (blank) type('', 1);
};
return true;
)JS";

// B's edits reach the note open on A: at once while A's editor is clean (also
// from the devices screen), carried over when A types while the change loads,
// and through A's own saves while A types on without a pause.
TEST_F(TwoInstances, AnEditOnBReachesTheOpenNoteOnA) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  ASSERT_NO_FATAL_FAILURE(write_note(a_, "Groceries", "milk"));
  if (notes_missing_) return;

  // A looks at its devices while B adds a line.
  A.click("#open-devices");
  ASSERT_TRUE(A.until("document.body.dataset.view === 'devices'"));
  ASSERT_NO_FATAL_FAILURE(b_.focus());
  ASSERT_NO_FATAL_FAILURE(open_note(B, "Groceries"));
  ASSERT_NO_FATAL_FAILURE(add_line(B, "bread"));

  // A's clean open note reloads with B's line, in the editor view, and says it merged.
  EXPECT_TRUE(A.until(body_has({"milk", "bread"}))) << A.value("note-body");
  EXPECT_TRUE(A.until("document.body.dataset.view === 'editor'"));
  EXPECT_TRUE(A.toast_shown("Merged — nothing lost"));
  EXPECT_TRUE(A.until("!!document.querySelector('#note-list li.is-active .badge-merged')"));
  EXPECT_TRUE(A.until("!!document.querySelector('#banner-stack .banner-merge')"));
  json banner = A.js(R"JS(
const b = document.querySelector('#banner-stack .banner-merge');
return { head: b.querySelector('strong').textContent,
         names: [...b.querySelectorAll('.device-name')].map((n) => [n.textContent, n.title]).sort() };
)JS");
  EXPECT_EQ(banner["head"], "Merged from 2 devices");
  // A's own name with "this device"; B by the name it gave itself at pairing, A's nickname for it.
  std::vector<json> names{json::array({"linux-" + A.own_id().substr(0, 4), "this device"}),
                          json::array({"linux-" + B.own_id().substr(0, 4), ""})};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(banner["names"], json(names)) << banner;

  // A types just as B's next line loads: the typing is carried onto it, and
  // after A's autosave both lines are on both devices.
  A.js(kTypeWhileTheNoteLoads);
  ASSERT_NO_FATAL_FAILURE(b_.focus());
  ASSERT_NO_FATAL_FAILURE(add_line(B, "butter"));
  ASSERT_TRUE(A.until("window.shownWhileLoading !== null"));
  EXPECT_EQ(A.js("return window.shownWhileLoading;"), "milk\nbread") << "the keystroke came after the answer";
  for (PageDriver* p : {&A, &B})
    EXPECT_TRUE(p->until(body_has({"milk", "bread", "butter", "eggs"}))) << p->value("note-body");

  // A types on without a pause: its saves still run, and the first after B's
  // next edit reaches A's store shows it, around A's typing.
  const std::string written = json({"milk", "bread", "butter", "eggs"}).dump();
  ASSERT_TRUE(A.until("[...document.querySelectorAll('#note-list li .row-preview')].some((e) => " + written +
                      ".every((w) => e.textContent.includes(w)))"))
      << "A's autosave has not landed";
  A.js(kKeepTyping);
  ASSERT_NO_FATAL_FAILURE(b_.focus());
  ASSERT_NO_FATAL_FAILURE(add_line(B, "tea"));
  EXPECT_TRUE(A.until(body_has({"jam", "tea"}))) << A.value("note-body");

  // A stops and saves: both have every line.
  A.js("window.stopTyping(); return true;");
  ASSERT_NO_FATAL_FAILURE(a_.focus());
  A.chord({kKeyControl, "s"});
  ASSERT_TRUE(A.toast_shown("Saved"));
  for (PageDriver* p : {&A, &B})
    EXPECT_TRUE(p->until(body_has({"milk", "bread", "butter", "eggs", "jam", "tea"}))) << p->value("note-body");
}

// A note written on B and opened on A: its edit line names B, the device
// whose text it holds, and a note of A's names A. Its tags follow what B does
// to them at A's next poll, without the note being opened again: renamed on
// B, A's tag row shows the new name; deleted on B, the tag leaves the row.
// (The note itself does not change, so nothing opens it again.)
TEST_F(TwoInstances, TheOpenNoteNamesItsEditorAndTakesTagsChangedElsewhere) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  ASSERT_NO_FATAL_FAILURE(write_note(a_, "Written on A", "by a"));
  if (notes_missing_) return;
  const std::string a_name = bar_name(A.own_id()), b_name = bar_name(B.own_id());
  EXPECT_TRUE(A.until("document.getElementById('editor-meta').textContent.endsWith(' · ' + " + json(a_name).dump() + ")"))
      << A.text("editor-meta");

  ASSERT_NO_FATAL_FAILURE(write_note(b_, "Written on B", "by b"));
  const json id = B.js("return document.querySelector('#note-list li.is-active')?.dataset.id || null;");
  ASSERT_TRUE(id.is_string());
  const json tag = B.invoke("create_category", {{"name", "Work"}});
  ASSERT_TRUE(tag.is_string()) << tag;
  ASSERT_FALSE(B.invoke("set_note_categories", {{"id", id}, {"categoryIds", json::array({tag})}}).contains("error"));

  ASSERT_NO_FATAL_FAILURE(open_note(A, "Written on B"));
  const std::string tags = "[...document.querySelectorAll('#tag-row .tag')].map((t) => t.firstChild.textContent)";
  ASSERT_TRUE(A.until(tags + ".join() === 'Work'")) << A.js("return " + tags + ";");
  EXPECT_TRUE(A.until("/^EDITED .+ · " + b_name + "$/.test(document.getElementById('editor-meta').textContent)"))
      << A.text("editor-meta") << " (B is " << b_name << ", A " << a_name << ")";
  EXPECT_TRUE(A.until("/^EDITED [^·]+$/.test(document.getElementById('m-editor-meta').textContent)"))
      << A.text("m-editor-meta");

  ASSERT_FALSE(B.invoke("rename_category", {{"id", tag}, {"name", "Job"}}).contains("error"));
  EXPECT_TRUE(A.until(tags + ".join() === 'Job'")) << A.js("return " + tags + ";");
  ASSERT_FALSE(B.invoke("delete_category", {{"id", tag}}).contains("error"));
  EXPECT_TRUE(A.until(tags + ".length === 0")) << A.js("return " + tags + ";");
}

}  // namespace
}  // namespace vael::shell::testing
