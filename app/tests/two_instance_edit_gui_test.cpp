// Two paired programs editing one note at its edges: a change merged into
// the store while the page types, the caret and the scroll position through a
// peer's edit, and a note deleted on one device while the other has it open. Whatever happens to the note elsewhere, what the user
// typed ends up stored and what the store holds ends up on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "app/tests/two_instances.hpp"

namespace vael::shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kSlow = kPageSlow;

// The body field set to `next` (a script expression over its text `v`) as
// typing would leave it; no focus needed, so two pages can be driven at once.
void edit_body(PageDriver& p, const std::string& next) {
  p.js("const b = document.getElementById('note-body'); const v = b.value; b.value = " + next +
       "; b.setSelectionRange(b.value.length, b.value.length); b.dispatchEvent(new Event('input', { bubbles: true })); "
       "return true;");
}
void set_title(PageDriver& p, const std::string& title) {
  p.js("const t = document.getElementById('note-title'); t.value = " + json(title).dump() +
       "; t.dispatchEvent(new Event('input', { bubbles: true })); return true;");
}
// Ctrl+S as the document receives it.
void press_save(PageDriver& p) {
  p.js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true })); return true;");
}

std::string body_has(const std::vector<std::string>& words) {
  return json(words).dump() + ".every((w) => document.getElementById('note-body').value.includes(w))";
}

// Whether the stored body of note `id` (read through the program's command) has every word.
::testing::AssertionResult stored_has(PageDriver& p, const std::string& id, const std::vector<std::string>& words) {
  std::string body;
  const bool ok = wait_until([&] {
    const json note = p.invoke("get_note", {{"id", id}});
    body = note.contains("body") && note["body"].is_string() ? note["body"].get<std::string>() : note.dump();
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return body.find(w) != std::string::npos; });
  }, kSlow);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stored body: " << body;
}

class EditEdges : public TwoInstances {
 protected:
  // A note written on A (title, one body line, saved) and opened on B.
  std::string shared_note(const std::string& title, const std::string& body) {
    PageDriver &A = *a_.page, &B = *b_.page;
    const size_t created = A.count("create_note");
    A.click("#new-note");
    EXPECT_TRUE(A.until("document.getElementById('note-title').value === 'Untitled'")) << A.toasts();
    if (A.count("create_note") != created + 1) return "";
    set_title(A, title);
    edit_body(A, json(body).dump());
    press_save(A);
    EXPECT_TRUE(A.toast_shown("Saved"));
    const json id = A.js("return document.querySelector('#note-list li.is-active')?.dataset.id || null;");
    EXPECT_TRUE(id.is_string());
    EXPECT_NO_FATAL_FAILURE(open_note(B, title));
    EXPECT_TRUE(B.until(body_has({body})));
    return id.is_string() ? id.get<std::string>() : "";
  }
  size_t list_fetches(PageDriver& p) { return p.count("list_notes"); }
};

// A change from B stored on A between A's poll and A's own save: A's page
// shows it once the save is done, typing going on keeps both, and no later
// save of A removes it. Once on other lines, once on the same line.
TEST_F(EditEdges, AChangeMergedIntoTheOwnSaveIsShownAndKept) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));

  struct Case {
    const char* title;
    const char* b_before;  // what stands before B's word, which B adds at the end
  } cases[] = {{"Other lines", "\n"}, {"One line", " "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string id = shared_note(c.title, "alpha");
    ASSERT_FALSE(id.empty());

    // Right after one of A's polls, B saves; A types and saves once B's
    // change is in A's store, before A's next poll. A poll in between would
    // show B's change on its own, so then the round is run again.
    std::string b_word, a_word;
    bool unseen = false;
    for (int round = 0; round < 6 && !unseen; ++round) {
      const std::string n = std::to_string(round);
      b_word = "bread" + n;
      a_word = "one" + n;
      const size_t polls = list_fetches(A);
      ASSERT_TRUE(wait_until([&] { return list_fetches(A) > polls; }, kSlow));
      const size_t after_poll = A.commands().size();
      edit_body(B, "v + " + json(c.b_before + b_word).dump());
      press_save(B);
      ASSERT_TRUE(B.toast_shown("Saved"));
      ASSERT_TRUE(wait_until([&] {
        const json found = A.invoke("search_notes", {{"query", b_word}});
        return found.is_array() && std::any_of(found.begin(), found.end(), [&](const json& n) { return n["id"] == id; });
      }, kSlow)) << "B's change did not reach A's store";
      // Another caller reads the note meanwhile; what A's page saves next must not depend on it.
      ASSERT_TRUE(A.invoke("get_note", {{"id", id}}).contains("body"));
      edit_body(A, "v + ' " + a_word + "'");
      press_save(A);
      ASSERT_TRUE(A.toast_shown("Saved"));
      const auto trace = A.commands();
      const auto save = std::find(trace.begin() + after_poll, trace.end(), "save_note");
      unseen = save != trace.end() && std::count(trace.begin() + after_poll, save, "list_notes") == 0;
    }
    ASSERT_TRUE(unseen) << "A polled between B's change and its own save in every round";

    // A's page shows what its store holds now, with A's typing.
    EXPECT_TRUE(A.until(body_has({"alpha", a_word, b_word}))) << A.value("note-body");

    // A types on and saves: nothing of B's is removed, on either device
    // (in a second of its own, so that B sees a change).
    ASSERT_NO_FATAL_FAILURE(wait_for_next_second());
    edit_body(A, "v + ' two'");
    press_save(A);
    ASSERT_TRUE(A.toast_shown("Saved"));
    const std::vector<std::string> all{"alpha", a_word, b_word, "two"};
    EXPECT_TRUE(A.until(body_has(all))) << A.value("note-body");
    EXPECT_TRUE(B.until(body_has(all))) << B.value("note-body");
    EXPECT_TRUE(stored_has(A, id, all));
    EXPECT_TRUE(stored_has(B, id, all));
  }
}

// The body field: its text, selection, whether it has the focus, where its
// top edge stands in the scrolling column's view, and its line height; and
// the banners above it.
json field_state(PageDriver& p) {
  return p.js("const b = document.getElementById('note-body');"
              "return { value: b.value, start: b.selectionStart, end: b.selectionEnd,"
              " focused: document.activeElement === b,"
              " top: b.getBoundingClientRect().top - document.getElementById('editor-scroll').getBoundingClientRect().top,"
              " scroll: document.getElementById('editor-scroll').scrollTop,"
              " line: parseFloat(getComputedStyle(b).lineHeight),"
              " banners: [...document.getElementById('banner-stack').children].map((c) => c.className) };");
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// A and B type on one line at once, then add to its end at once, round
// after round, and neither sees the other's edit before its own save: the
// note's time that the list shows may then stay as it was (both saves in one
// second, or the other device's time losing to this one's). Once both stores
// hold both edits, each editor shows what its store holds within a poll; A's
// caret stays where A left it, and A's next key lands there.
TEST_F(EditEdges, EveryEditorShowsTheStoreAfterARace) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  const std::string id = shared_note("Race", "alpha");
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(a_.focus());

  const std::string caret_at_3 =
      "const b = document.getElementById('note-body'); b.focus(); b.setSelectionRange(3, 3); return true;";
  std::vector<std::string> words{"alpha"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    // Round 0 on the one line, the rest at the end of the note.
    const std::string a_word = (round == 0 ? "-a" : " A-more") + n, b_word = (round == 0 ? "-b" : " B-more") + n;
    if (round == 0) {
      edit_body(A, "v.replace('alpha', 'alpha" + a_word + "')");
      edit_body(B, "v.replace('alpha', 'alpha" + b_word + "')");
    } else {
      edit_body(A, "v + " + json(a_word).dump());
      edit_body(B, "v + " + json(b_word).dump());
    }
    A.js(caret_at_3);
    press_save(A);
    press_save(B);
    ASSERT_TRUE(A.toast_shown("Saved"));
    ASSERT_TRUE(B.toast_shown("Saved"));
    words.push_back(a_word);
    words.push_back(b_word);
    ASSERT_TRUE(stored_has(A, id, words));
    ASSERT_TRUE(stored_has(B, id, words));

    // Stored on both: the poll on its way and the next one bring it to each editor.
    for (auto* side : {&a_, &b_}) {
      PageDriver& p = *side->page;
      SCOPED_TRACE(side == &a_ ? "A" : "B");
      const std::string stored = p.invoke("get_note", {{"id", id}})["body"].get<std::string>();
      const size_t polls = list_fetches(p);
      wait_until([&] { return p.value("note-body") == stored || list_fetches(p) > polls + 2; }, kSlow);
      EXPECT_EQ(p.value("note-body"), stored) << "after " << list_fetches(p) - polls << " list fetches";
    }
    const json a = field_state(A);
    EXPECT_EQ(a["start"], 3) << a;
    EXPECT_EQ(a["end"], 3) << a;
  }

  // The next key lands at the caret, and both devices store it.
  A.type("Z");
  ASSERT_TRUE(A.until("document.getElementById('note-body').value.startsWith('alpZha')")) << A.value("note-body");
  words.front() = "alpZha";
  EXPECT_TRUE(stored_has(A, id, words));
  EXPECT_TRUE(stored_has(B, id, words));
  EXPECT_TRUE(B.until(body_has(words))) << B.value("note-body");
}

// B edits the note A has open, above A's caret and below it, once while A
// is idle and once while A types: A's caret, selection and scroll position
// stay with A's text, and A's keys go on landing there.
TEST_F(EditEdges, TheCaretKeepsItsPlaceThroughAPeersEdit) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  // Short enough that the note scrolls.
  std::string err;
  ASSERT_TRUE(a_.app->call("POST", "/window/rect", {{"width", 800}, {"height", 600}}, &err)) << err;

  std::vector<std::string> lines{"top line A1"};
  for (int n = 2; n <= 24; ++n) lines.push_back("line " + std::to_string(n));
  lines.push_back("last line");
  const std::string id = shared_note("Caret", joined(lines));
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(a_.focus());
  // Right after pairing A's page may have read B as not yet connected, and
  // shows the offline banner above the note until a status poll finds B live
  // and takes it away, moving the text by its height. Whatever moves the text
  // between the two looks below must be B's edit alone.
  ASSERT_TRUE(A.until("!!document.querySelector('#status-peers .status-peer.is-live') && "
                      "!document.querySelector('#banner-stack .banner-offline')"))
      << "A's page never found B live: " << A.text("status-peers");

  // Idle: "line" of the first line selected, the column scrolled down a
  // little with the first line still in view. B puts a line above it and
  // edits a middle line and the last.
  A.js("const b = document.getElementById('note-body'); b.focus(); b.setSelectionRange(4, 8);"
       "document.getElementById('editor-scroll').scrollTop = 40; return true;");
  const json before = field_state(A);
  ASSERT_EQ(before["scroll"], 40) << "the note does not scroll";
  ASSERT_NO_FATAL_FAILURE(wait_for_next_second());
  edit_body(B, "'from B\\n' + v.replace('line 5', 'line 5 B') + ' B'");
  press_save(B);
  ASSERT_TRUE(B.toast_shown("Saved"));
  lines.insert(lines.begin(), "from B");
  lines[5] = "line 5 B";
  lines.back() += " B";
  ASSERT_TRUE(A.until("document.getElementById('note-body').value === " + json(joined(lines)).dump()))
      << A.value("note-body");
  json after = field_state(A);
  EXPECT_EQ(after["start"], 11) << after;
  EXPECT_EQ(after["end"], 15) << after;
  EXPECT_EQ(after["focused"], true);
  // One line more above the selection, which stays where it was on the
  // screen: the body's top edge went up by one line (whatever the merge
  // banner that came with B's edit added above it).
  EXPECT_NEAR(before["top"].get<double>() - after["top"].get<double>(), after["line"].get<double>(), 2.0)
      << before << after;

  // The keys go where the caret is.
  A.js("const b = document.getElementById('note-body'); b.setSelectionRange(18, 18); return true;");
  A.type("-A2");
  lines[1] += "-A2";
  EXPECT_TRUE(A.until("document.getElementById('note-body').value === " + json(joined(lines)).dump()))
      << A.value("note-body");
  EXPECT_TRUE(stored_has(A, id, {"top line A1-A2\n"}));

  // While typing: A types word after word at its caret, B's edit above and
  // below arrives meanwhile, with a poll or with the answer to one of A's
  // saves, and A types a few words more.
  ASSERT_TRUE(B.until(body_has({"top line A1-A2\n"}))) << B.value("note-body");
  std::string typed;
  bool b_sent = false;
  int after_merge = -1;
  // However quickly the keys go in: B's edit comes with a poll or with one of A's saves, which steady
  // typing makes every few seconds, so the typing goes on until it came (or a slow machine's limit).
  const auto give_up = std::chrono::steady_clock::now() + kSlow;
  for (int n = 1; after_merge < 4 && (n <= 90 || std::chrono::steady_clock::now() < give_up); ++n) {
    const std::string word = " a" + std::to_string(n);
    A.type(word);
    typed += word;
    if (n == 3) {
      edit_body(B, "'B2 top\\n' + v.replace('line 10', 'line 10 B2') + ' B2'");
      press_save(B);
      b_sent = true;
    }
    if (after_merge >= 0) ++after_merge;
    else if (b_sent && A.js("return document.getElementById('note-body').value.startsWith('B2 top\\n');") == true)
      after_merge = 0;
  }
  ASSERT_GE(after_merge, 0) << "B's edit did not reach A while A typed";
  lines.insert(lines.begin(), "B2 top");
  lines[2] += typed;
  lines[11] = "line 10 B2";
  lines.back() += " B2";
  const std::string all = joined(lines);
  EXPECT_TRUE(A.until("document.getElementById('note-body').value === " + json(all).dump())) << A.value("note-body");
  after = field_state(A);
  const size_t caret = lines[0].size() + 1 + lines[1].size() + 1 + lines[2].size();
  EXPECT_EQ(after["start"], caret) << after;
  EXPECT_EQ(after["end"], caret) << after;
  EXPECT_TRUE(stored_has(A, id, {all}));
  EXPECT_TRUE(B.until("document.getElementById('note-body').value === " + json(all).dump())) << B.value("note-body");
}

// The field that shows the body: the text field, or the blocks of a long body.
constexpr const char* kShownBody =
    "(document.getElementById('note-blocks').hidden ? document.getElementById('note-body') "
    ": document.getElementById('note-blocks'))";

// A note too long for a text field is open on both: B's edit above A's caret
// merges into A's blocks, and A's caret, its place on the screen and its
// focus stay with A's text; A's next key lands there and both store it.
TEST_F(EditEdges, APeersEditMergesIntoALongOpenNote) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  std::vector<std::string> lines;
  for (size_t size = 0; size < 1100 * 1024; size += lines.back().size() + 1)
    lines.push_back("line " + std::to_string(lines.size()) + " of a long shared note");
  const std::string shown = std::string(kShownBody);
  const auto set_shown = [&](PageDriver& p, const std::string& next) {
    p.js("const b = " + shown + "; const v = b.value; b.value = " + next +
         "; b.setSelectionRange(b.value.length, b.value.length); b.dispatchEvent(new Event('input', { bubbles: true }));"
         " return true;");
  };
  const auto shows = [&](PageDriver& p, const std::string& text) {
    return p.until("!document.getElementById('note-blocks').hidden && " + shown + ".value === " + json(text).dump());
  };
  A.click("#new-note");
  ASSERT_TRUE(A.until("document.getElementById('note-title').value === 'Untitled'")) << A.toasts();
  set_title(A, "Long");
  set_shown(A, json(joined(lines)).dump());
  press_save(A);
  ASSERT_TRUE(A.toast_shown("Saved"));
  const std::string id = A.js("return document.querySelector('#note-list li.is-active')?.dataset.id || '';").get<std::string>();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(shows(A, joined(lines)));
  ASSERT_NO_FATAL_FAILURE(open_note(B, "Long"));
  ASSERT_TRUE(shows(B, joined(lines))) << B.value("note-body").size() << " " << B.value("note-blocks").size();
  ASSERT_NO_FATAL_FAILURE(a_.focus());

  // A's caret half way in, its line in the middle of the view.
  const std::string caret_state =
      "const b = " + shown + "; const r = getSelection().rangeCount ? getSelection().getRangeAt(0).getClientRects()[0] : null;"
      "return { start: b.selectionStart, end: b.selectionEnd, focused: document.activeElement === b,"
      " y: r ? r.top - document.getElementById('editor-scroll').getBoundingClientRect().top : null };";
  const size_t half = joined(lines).size() / 2;
  A.js("const b = " + shown + "; b.focus(); b.setSelectionRange(" + std::to_string(half) + ", " + std::to_string(half) +
       "); getSelection().getRangeAt(0).startContainer.parentElement.scrollIntoView({ block: 'center' }); return true;");
  const json before = A.js(caret_state);
  ASSERT_TRUE(before["y"].is_number()) << before;
  ASSERT_NO_FATAL_FAILURE(wait_for_next_second());

  // B puts a line above everything and edits line 5 and the last line.
  set_shown(B, "'from B\\n' + v.replace('line 5 of', 'line 5 B of') + ' B'");
  press_save(B);
  ASSERT_TRUE(B.toast_shown("Saved"));
  lines.insert(lines.begin(), "from B");
  lines[6] = "line 5 B of a long shared note";
  lines.back() += " B";
  ASSERT_TRUE(shows(A, joined(lines))) << A.value("note-blocks").size();
  const json after = A.js(caret_state);
  const size_t caret = half + 7 + 2;
  EXPECT_EQ(after["start"], caret) << after;
  EXPECT_EQ(after["end"], caret) << after;
  EXPECT_EQ(after["focused"], true) << after;
  ASSERT_TRUE(after["y"].is_number()) << after;
  EXPECT_NEAR(before["y"].get<double>(), after["y"].get<double>(), 4.0) << before << after;

  A.type("Z");
  std::string all = joined(lines);
  all.insert(caret, "Z");
  EXPECT_TRUE(shows(A, all)) << A.value("note-blocks").size();
  EXPECT_TRUE(stored_has(A, id, {all}));
  EXPECT_TRUE(shows(B, all)) << B.value("note-blocks").size();
}

constexpr const char* kGoneBanner = "!!document.querySelector('#banner-stack .banner-gone')";

// B deletes the note A has open while A types in it: A learns at once, keeps
// typing, and what it typed is kept as a new note, from the banner in one
// click or when A leaves the note; leaving is never stuck.
TEST_F(EditEdges, TypingIntoANoteDeletedElsewhereIsKept) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  PageDriver &A = *a_.page, &B = *b_.page;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));

  // Deletes the note open on B, as B's user would.
  auto delete_on_b = [&] {
    B.click("#delete-note");
    ASSERT_TRUE(B.until("!document.getElementById('confirm-overlay').hidden"));
    B.click("#confirm-ok");
    ASSERT_TRUE(B.until("document.getElementById('editor').hidden"));
  };
  // A types into its open note just after B deleted it, and is told.
  auto type_into_deleted = [&](const std::string& title, const std::string& line) {
    edit_body(A, "v + " + json("\n" + line).dump());
    EXPECT_TRUE(A.until(kGoneBanner)) << A.toasts();
    EXPECT_TRUE(A.toast_shown("This note was deleted on another device"));
    EXPECT_EQ(A.text("editor-meta"), "DELETED ON ANOTHER DEVICE");
    EXPECT_TRUE(A.until("!" + row(title))) << "the list still shows it";
    EXPECT_EQ(A.value("note-title"), title);
  };
  // The note A's list shows under `title`, other than `old_id`, once it is there.
  auto kept_id = [&](const std::string& title, const std::string& old_id) {
    const std::string expr = row(title) + "?.dataset.id";
    EXPECT_TRUE(A.until("!!" + row(title) + " && " + expr + " !== " + json(old_id).dump()));
    const json id = A.js("return " + expr + " || null;");
    return id.is_string() ? id.get<std::string>() : std::string();
  };

  // The banner keeps it in one click; the kept note is an ordinary note again.
  const std::string doomed = shared_note("Doomed", "first line");
  ASSERT_FALSE(doomed.empty());
  ASSERT_NO_FATAL_FAILURE(delete_on_b());
  ASSERT_NO_FATAL_FAILURE(type_into_deleted("Doomed", "second line"));
  // What told A's page: the note's kind, not the words.
  EXPECT_EQ(A.invoke("get_note", {{"id", doomed}}), (json{{"error", "note not found"}, {"kind", "not_found"}}));
  edit_body(A, "v + ' still typing'");
  A.click("#banner-stack .banner-gone .banner-actions button");
  EXPECT_TRUE(A.toast_shown("Kept as a new note"));
  EXPECT_TRUE(A.until("!(" + std::string(kGoneBanner) + ")"));
  const std::string kept = kept_id("Doomed", doomed);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(A.until("document.getElementById('editor-meta').textContent.startsWith('EDITED ')")) << A.text("editor-meta");
  EXPECT_TRUE(stored_has(A, kept, {"first line", "second line still typing"}));
  EXPECT_TRUE(B.until("!!" + row("Doomed"))) << "the kept note did not reach B";
  edit_body(A, "v + '\\nafter keeping'");
  EXPECT_TRUE(stored_has(A, kept, {"first line", "after keeping"})) << "typing in the kept note is saved again";

  // Leaving a deleted note with typing in it asks; Escape stays, keeping leaves.
  const std::string gone = shared_note("Doomed too", "one");
  ASSERT_FALSE(gone.empty());
  ASSERT_NO_FATAL_FAILURE(delete_on_b());
  ASSERT_NO_FATAL_FAILURE(type_into_deleted("Doomed too", "two"));
  const size_t creates = A.count("create_note");
  A.click("#new-note");
  ASSERT_TRUE(A.until("!document.getElementById('confirm-overlay').hidden"));
  EXPECT_EQ(A.text("confirm-title"), "“Doomed too” was deleted on another device");
  EXPECT_EQ(A.text("confirm-ok"), "Keep as new note");
  EXPECT_EQ(A.text("confirm-cancel"), "Discard");
  A.js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");
  ASSERT_TRUE(A.until("document.getElementById('confirm-overlay').hidden"));
  EXPECT_EQ(A.value("note-title"), "Doomed too");
  EXPECT_EQ(A.count("create_note"), creates) << "Escape left the note";
  EXPECT_TRUE(A.js("return " + std::string(kGoneBanner) + ";") == true);

  A.click("#new-note");
  ASSERT_TRUE(A.until("!document.getElementById('confirm-overlay').hidden"));
  A.click("#confirm-ok");
  EXPECT_TRUE(A.toast_shown("Kept as a new note"));
  EXPECT_TRUE(A.until("document.getElementById('note-title').value === 'Untitled'")) << "New note did not open";
  const std::string kept_too = kept_id("Doomed too", gone);
  ASSERT_FALSE(kept_too.empty());
  EXPECT_TRUE(stored_has(A, kept_too, {"one", "two"}));
  EXPECT_TRUE(B.until("!!" + row("Doomed too"))) << "the kept note did not reach B";

  // A note whose typing was all stored, and had reached B, deleted there on
  // purpose: leaving it asks nothing and brings nothing back.
  const std::string done = shared_note("Done with", "old words");
  ASSERT_FALSE(done.empty());
  edit_body(A, "v + ' and saved ones'");
  press_save(A);
  ASSERT_TRUE(A.toast_shown("Saved"));
  ASSERT_TRUE(B.until(body_has({"old words and saved ones"}))) << B.value("note-body");
  ASSERT_NO_FATAL_FAILURE(delete_on_b());
  EXPECT_TRUE(A.until(kGoneBanner)) << A.toasts();
  EXPECT_TRUE(A.toast_shown("This note was deleted on another device"));
  const size_t creates_now = A.count("create_note");
  A.click("#new-note");
  ASSERT_TRUE(A.until("!document.getElementById('confirm-overlay').hidden || "
                      "document.getElementById('note-title').value === 'Untitled'"));
  EXPECT_TRUE(A.js("return document.getElementById('confirm-overlay').hidden;") == true) << A.text("confirm-body");
  EXPECT_TRUE(A.until("document.getElementById('note-title').value === 'Untitled'")) << "New note did not open";
  EXPECT_TRUE(A.toast_shown("This note was deleted on another device")) << "leaving did not say why";
  EXPECT_EQ(A.count("create_note"), creates_now + 1) << "only the new note was made";
  const json found = A.invoke("search_notes", {{"query", "saved ones"}});
  EXPECT_TRUE(found.is_array() && found.empty()) << "the deleted note came back: " << found;
  EXPECT_TRUE(A.js("return window.toastsSeen.filter((t) => t === 'Kept as a new note').length;") == 2) << A.toasts();
}

}  // namespace
}  // namespace vael::shell::testing
