// Two paired programs: merge banners that stay dismissed across a relaunch,
// and the devices screen, the pairing overlay and the status bar with a live
// peer, in both themes and both layouts; the editor and its dialog at 800 px.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/tests/two_instances.hpp"
#include "platform/testing/harness/bus_fixtures.hpp"

namespace vael::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kSlow = kPageSlow;
constexpr const char* kDismissed = "localStorage.getItem('vael.dismissedBanners')";
constexpr const char* kMergeBanner = "!!document.querySelector('#banner-stack .banner-merge')";

class MeshScreens : public TwoInstances {
 protected:
  // A note written on A and added to on B: both devices are its authors.
  // With `a_in_devices`, A has gone from the open note to its devices screen
  // meanwhile; B's change then reloads the note there and brings the editor back.
  void merged_note(const std::string& title, const std::string& a_line, const std::string& b_line,
                   bool a_in_devices = false) {
    ASSERT_NO_FATAL_FAILURE(write_note(a_, title, a_line));
    if (notes_missing_) return;
    if (a_in_devices) {
      ASSERT_NO_FATAL_FAILURE(open_devices(*a_.page));
    }
    PageDriver& B = *b_.page;
    ASSERT_NO_FATAL_FAILURE(b_.focus());
    ASSERT_NO_FATAL_FAILURE(open_note(B, title));
    B.click("#note-body");
    B.chord({kKeyControl, kKeyEnd});
    B.type(kKeyEnter + b_line);
    B.chord({kKeyControl, "s"});
    ASSERT_TRUE(B.toast_shown("Saved"));
    ASSERT_TRUE(a_.page->until("(() => { const r = " + row(title) + "; return !!r && !!r.querySelector('.badge-merged'); })()"))
        << title << " did not come back to A merged";
    if (a_in_devices) {
      EXPECT_TRUE(a_.page->until("document.body.dataset.view === 'editor' && "
                                 "document.getElementById('note-body').value.includes(" + json(b_line).dump() + ")"))
          << a_.page->js("return [document.body.dataset.view, document.getElementById('note-body').value];");
    }
  }
  // Whether A's open note shows its merge banner, once the banner stack has been drawn for it.
  bool banner_of(const std::string& title) {
    PageDriver& A = *a_.page;
    EXPECT_NO_FATAL_FAILURE(open_note(A, title));
    // The note's authors arrive with the note; the row's badge says there are two.
    EXPECT_TRUE(A.until("document.getElementById('editor-meta').textContent.startsWith('MERGED')"))
        << A.text("editor-meta");
    return A.js("return " + std::string(kMergeBanner) + ";") == true;
  }
  // Ends A as a user would (background off, then the window closed), so its
  // web view writes its storage out, and starts it again on the same home.
  void relaunch_a() {
    PageDriver& A = *a_.page;
    ASSERT_NO_FATAL_FAILURE(open_devices(A));
    if (A.js("return document.getElementById('background-mode').checked;") == true) {
      A.click("#background-label");
      ASSERT_TRUE(A.toast_shown("Background sync off"));
    }
    ASSERT_TRUE(close_until_exit(a_.session->env(), a_.app->process())) << "A still runs";
    a_.page.reset();
    a_.app.reset();
    ASSERT_NO_FATAL_FAILURE(launch(a_));
  }
};

TEST_F(MeshScreens, ADismissedMergeBannerStaysDismissedForItsNoteOnly) {
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  ASSERT_NO_FATAL_FAILURE(merged_note("Groceries", "milk", "bread"));
  if (notes_missing_) return;
  ASSERT_NO_FATAL_FAILURE(merged_note("Packing", "socks", "charger", true));
  PageDriver* A = a_.page.get();

  // Dismissed on one note: gone there, and its id is what the page stores.
  ASSERT_TRUE(banner_of("Groceries"));
  A->click("#banner-stack .banner-merge button[aria-label='Dismiss merge notice']");
  EXPECT_TRUE(A->until("!" + std::string(kMergeBanner)));
  const json stored = A->js("return JSON.parse(" + std::string(kDismissed) + ");");
  ASSERT_TRUE(stored.is_array() && stored.size() == 1) << stored;
  EXPECT_TRUE(banner_of("Packing"));

  // After a relaunch the dismissal holds, and only for that note.
  ASSERT_NO_FATAL_FAILURE(relaunch_a());
  A = a_.page.get();
  EXPECT_FALSE(banner_of("Groceries"));
  EXPECT_TRUE(banner_of("Packing"));

  // A stored set that is no JSON reads as empty at load, and the next dismissal writes it anew.
  A->js(std::string("localStorage.setItem('vael.dismissedBanners', '[\"") + "unterminated'); location.reload(); return true;");
  ASSERT_TRUE(A->until("typeof window.vaelHandleBack === 'function' && !!document.querySelector('#note-list li')"))
      << "the page did not boot again";
  a_.page = std::make_unique<PageDriver>(*a_.app, a_.name);
  A = a_.page.get();
  EXPECT_TRUE(banner_of("Groceries")) << "the dismissal was forgotten with the set";
  EXPECT_EQ(A->js("return " + std::string(kDismissed) + ";"), "[\"unterminated") << "reading does not rewrite it";
  ASSERT_TRUE(banner_of("Packing"));
  A->click("#banner-stack .banner-merge button[aria-label='Dismiss merge notice']");
  EXPECT_TRUE(A->until("!" + std::string(kMergeBanner)));
  const json rewritten = A->js("return JSON.parse(" + std::string(kDismissed) + ");");
  ASSERT_TRUE(rewritten.is_array() && rewritten.size() == 1) << rewritten;
  EXPECT_NE(rewritten, stored) << "the set holds the note dismissed now, not the one before";
  EXPECT_TRUE(banner_of("Groceries"));
}

// The devices screen with B live, the show step and the bar, in Paper and
// Graphite, on desktop and narrow (where the overlay is a bottom sheet):
// kept as artifacts, the bar and the code's block in their fixed colours.
TEST_F(MeshScreens, ScreenshotsWithALivePeer) {
  auto portal = ColourSchemePortal::start(a_.session->bus_address(), 2);
  ASSERT_TRUE(portal);
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  PageDriver& A = *a_.page;
  ShellUnderTest& s = *a_.app;
  const std::string id_b = b_.page->own_id();
  const std::string bar_items = "[...document.getElementById('status-peers').children].map((e) => e.textContent)";
  ASSERT_TRUE(A.until(bar_items + ".includes(" + json(bar_name(id_b) + " LIVE · DIRECT").dump() + ")"))
      << A.js("return " + bar_items + ";");

  const fs::path shots = fs::path(VAEL_ARTIFACT_DIR) / "screenshots";
  constexpr const char* kBarRect =
      "const r = document.getElementById('statusbar').getBoundingClientRect();"
      "return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];";
  std::string err;
  for (auto [theme, scheme] : {std::pair{"paper", 2u}, std::pair{"graphite", 1u}}) {
    portal->set(scheme);
    ASSERT_TRUE(A.until(std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") +
                        (scheme == 1 ? "true" : "false")))
        << theme;
    for (auto [layout, width] : {std::pair{"desktop", 1100}, std::pair{"narrow", 420}}) {
      SCOPED_TRACE(std::string(theme) + " " + layout);
      const bool narrow = width < 700;
      ASSERT_TRUE(s.call("POST", "/window/rect", {{"width", width}, {"height", 760}}, &err)) << err;
      ASSERT_TRUE(A.until(std::string("matchMedia('(max-width: 700px)').matches === ") + (narrow ? "true" : "false")));
      if (A.js("return document.body.dataset.view;") != "devices") A.click(narrow ? "#m-open-devices" : "#open-devices");
      ASSERT_TRUE(A.until("document.body.dataset.view === 'devices'"));
      ASSERT_TRUE(A.until(bar_items + ".includes(" + json(narrow ? "1 LIVE" : bar_name(id_b) + " LIVE · DIRECT").dump() +
                          ")"))
          << A.js("return " + bar_items + ";");
      ASSERT_TRUE(A.until("!!document.querySelector('#peer-rows .peer-row:nth-child(2) .dot-live') && "
                          "!document.querySelector('#toast-stack .toast')"));
      std::this_thread::sleep_for(400ms);  // let the layout change settle into the drawing
      const std::string devices = std::string("devices-live-") + theme + "-" + layout;
      EXPECT_EQ(shoot(s, shots, devices, A.js(kBarPoint)), "1C1B20");

      // The bar alone, cut from that picture.
      const json bar = A.js(kBarRect);
      ASSERT_TRUE(bar.is_array() && bar.size() == 4) << bar;
      const std::string crop = std::to_string(bar[2].get<int>()) + "x" + std::to_string(bar[3].get<int>()) + "+" +
                               std::to_string(bar[0].get<int>()) + "+" + std::to_string(bar[1].get<int>());
      const fs::path bar_png = shots / (std::string("statusbar-live-") + theme + "-" + layout + ".png");
      ASSERT_TRUE(run_capture({"convert", (shots / (devices + ".png")).string(), "-crop", crop, "+repage",
                               bar_png.string()},
                              {}));
      EXPECT_TRUE(fs::exists(bar_png));

      // The show step, a bottom sheet when narrow.
      A.click(narrow ? "#m-pair-device" : "#pair-device");
      A.click("#choose-show");
      ASSERT_TRUE(A.until("document.getElementById('pair-ticket-out').value !== 'Generating…'"));
      std::this_thread::sleep_for(600ms);  // the panel's entry animation
      EXPECT_EQ(shoot(s, shots, std::string("pairing-show-live-") + theme + "-" + layout, A.js(kQrPoint)), "FBFAF7");
      A.click("#pair-cancel");
      ASSERT_TRUE(A.until("document.getElementById('pair-overlay').hidden"));
    }
  }
}

// Whether the element `id` shows `full`, or a cut of it that ends at a whole
// word with an ellipsis, with nothing of it hidden by its box; as a script.
std::string shows_whole_words(const std::string& id, const std::string& full) {
  return "(() => { const e = document.getElementById(" + json(id).dump() + "); const full = " + json(full).dump() + ";"
         " const t = e.textContent; const head = t.slice(0, -1);"
         " const cut = t === full || (t.endsWith('…') && full.startsWith(head) && (head === '' || full[head.length] === ' '));"
         " return cut && e.scrollWidth <= e.clientWidth; })()";
}

// At 800 px in Paper and Graphite, with a long name on both ends of the link,
// an open note deleted on B and typing in it on A: the editor's line and the
// bar's peer end at whole words with an ellipsis, and the dialog's foot spans
// its panel. The screenshots are kept as artifacts.
TEST_F(MeshScreens, TheEditorAndItsDialogAt800Px) {
  auto portal = ColourSchemePortal::start(a_.session->bus_address(), 2);
  ASSERT_TRUE(portal);
  ASSERT_NO_FATAL_FAILURE(launch_answering());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(pair(a_, b_));
  PageDriver &A = *a_.page, &B = *b_.page;
  const std::string id_b = B.own_id();
  ASSERT_FALSE(A.invoke("set_device_name", {{"name", "Kitchen laptop upstairs"}}).contains("error"));
  ASSERT_FALSE(A.invoke("rename_peer", {{"endpointId", id_b}, {"nickname", "Study desktop by the window"}}).contains("error"));
  const std::string peer = "STUDY DESKTOP BY THE WINDOW LIVE · DIRECT";
  ASSERT_NO_FATAL_FAILURE(write_note(a_, "Layout", "a line"));
  if (notes_missing_) return;
  ASSERT_NO_FATAL_FAILURE(b_.focus());
  ASSERT_NO_FATAL_FAILURE(open_note(B, "Layout"));
  B.click("#delete-note");
  ASSERT_TRUE(B.until("!document.getElementById('confirm-overlay').hidden"));
  B.click("#confirm-ok");
  ASSERT_TRUE(A.until("!!document.querySelector('#banner-stack .banner-gone')")) << A.toasts();
  A.js("const b = document.getElementById('note-body'); b.value += ' typed after'; "
       "b.dispatchEvent(new Event('input', { bubbles: true })); return true;");

  std::string err;
  ASSERT_TRUE(a_.app->call("POST", "/window/rect", {{"width", 800}, {"height", 600}}, &err)) << err;
  ASSERT_TRUE(A.until("window.innerWidth <= 800 && window.innerWidth > 700")) << A.js("return window.innerWidth;");
  const fs::path shots = fs::path(VAEL_ARTIFACT_DIR) / "screenshots";
  const std::string bar_items = "[...document.getElementById('status-peers').children].map((e) => e.textContent)";
  for (auto [theme, scheme] : {std::pair{"paper", 2u}, std::pair{"graphite", 1u}}) {
    SCOPED_TRACE(theme);
    portal->set(scheme);
    ASSERT_TRUE(A.until(std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") +
                        (scheme == 1 ? "true" : "false")));
    // The bar: its one peer, cut at a word, and nothing of the area clipped.
    EXPECT_TRUE(A.until("(() => { const items = " + bar_items + "; const a = document.getElementById('status-peers');"
                        " return items.length === 1 && items[0] !== " + json(peer).dump() + " && items[0].endsWith('…') &&"
                        " " + json(peer).dump() + "[items[0].length - 1] === ' ' &&"
                        " " + json(peer).dump() + ".startsWith(items[0].slice(0, -1)) && a.scrollWidth <= a.clientWidth; })()"))
        << A.js("return " + bar_items + ";");
    EXPECT_TRUE(A.until(shows_whole_words("editor-meta", "DELETED ON ANOTHER DEVICE"))) << A.text("editor-meta");
    EXPECT_TRUE(A.until(shows_whole_words("status-own-id", "KITCHEN LAPTOP UPSTAIRS"))) << A.text("status-own-id");
    ASSERT_TRUE(A.until("!document.querySelector('#toast-stack .toast')"));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(shoot(*a_.app, shots, std::string("editor-800-") + theme, A.js(kBarPoint)), "1C1B20");

    // Leaving the note asks about the typing; the foot is as wide as the panel.
    A.click("#new-note");
    ASSERT_TRUE(A.until("!document.getElementById('confirm-overlay').hidden"));
    std::this_thread::sleep_for(600ms);  // the panel's entry animation
    const json edges = A.js("const p = document.getElementById('confirm-panel').getBoundingClientRect();"
                            "const f = document.querySelector('#confirm-panel .panel-foot').getBoundingClientRect();"
                            "const ok = document.getElementById('confirm-ok').getBoundingClientRect();"
                            "return [p.left, f.left, p.right, f.right, ok.right];");
    ASSERT_TRUE(edges.is_array() && edges.size() == 5) << edges;
    EXPECT_NEAR(edges[1].get<double>(), edges[0].get<double>(), 0.5) << edges;
    EXPECT_NEAR(edges[3].get<double>(), edges[2].get<double>(), 0.5) << edges;
    EXPECT_NEAR(edges[4].get<double>(), edges[2].get<double>() - 28, 0.5) << "the buttons stand at the foot's right end";
    const json at = A.js("const f = document.querySelector('#confirm-panel .panel-foot').getBoundingClientRect();"
                         "return { x: Math.floor(f.left + 4), y: Math.floor(f.top + f.height / 2) };");
    EXPECT_EQ(shoot(*a_.app, shots, std::string("dialog-800-") + theme, at),
              A.js("const c = getComputedStyle(document.querySelector('#confirm-panel .panel-foot')).backgroundColor"
                   ".match(/\\d+/g).slice(0, 3); return c.map((n) => Number(n).toString(16).padStart(2, '0')).join('')"
                   ".toUpperCase();"))
        << "the foot's band reaches the panel's left edge";
    A.js("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");
    ASSERT_TRUE(A.until("document.getElementById('confirm-overlay').hidden"));
  }
}

}  // namespace
}  // namespace vael::shell::testing
