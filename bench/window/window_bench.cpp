// The real program's window at the edges, on a private desktop (Release):
//
//   BM_ListShown/N        process start to the first frame that shows the note
//                         list of a store of N notes; its peer is the same
//                         program on an empty store (start to its first frame).
//   BM_SearchCleared/N    a search that matches nothing is cleared in the
//                         search field (an input event, then the page's own
//                         200 ms pause) until the frame that shows the list again.
//   BM_Paste5MB           5 MB pasted into the open note's body (the editing
//                         command a Ctrl+V runs, from the system clipboard) until
//                         the frame that shows it (the body then shows as
//                         blocks of lines, as the page shows a long one); then keys typed into that note
//                         one every 150 ms, each until the frame that shows it
//                         (the median is the figure), how much the web process
//                         grew, and keys again once the note is opened anew (the
//                         field then holds the text as the page set it): at the
//                         caret it opens with (the end), then 3,000 characters
//                         before the end and half way in, with the share of each
//                         key the page's own input handlers took. Its peer is a
//                         bare text area of the body's width and type laid over
//                         the same page in another launch, with no page logic.
//   BM_Shown5MBInBlocks   the same text as an editable of blocks of 256 lines,
//                         those out of view not laid out, over the same page:
//                         the 5 MB shown, keys at the end, 3,000 characters
//                         before it and half way in, and the web process's
//                         growth. What an editor that lays out only the part of
//                         a note in view would cost, beside the note body.
//   BM_KeyInBodyBySize/N  keys typed half way into a body of N KiB and at its
//                         end, in the page's body and, in the same launch, in
//                         a bare text area as its peer: the length past which
//                         a text field no longer keeps up.
//   BM_Idle...            the program and its web processes idle, as a share of
//                         one core over VAEL_WINDOW_IDLE_S seconds (default 60):
//                         unpaired with 20,000 notes; paired with a live peer,
//                         the window focused, then with its dots at rest (as
//                         the page rests them while the window is away; under
//                         WebDriver the page keeps the focus whatever the
//                         display says), then hidden (unmapped, as the shell
//                         hides it to the tray). Each process's share goes to
//                         the standard error.
//
// The summary prints each figure beside its peer and the ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/figures.hpp"
#include "platform/testing/harness/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vael::shell::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

using vael::bench::median;
vael::bench::Figures g_figures(72, 1);


double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int g_runs = 0;

// A data directory of `notes` notes of 1 KiB (the command bench's seed), made once.
fs::path seeded(int notes) {
  fs::path dir = shared_desktop()->dir() / ("seed-" + std::to_string(notes));
  if (fs::exists(dir)) return dir;
  auto out = run_capture({VAEL_SEEDER}, {{"VAEL_BENCH_SEED_DIR", dir.string()}, {"VAEL_BENCH_SEED_NOTES", std::to_string(notes)}},
                         std::chrono::minutes(20));
  if (!out) std::fprintf(stderr, "seeding %d notes failed\n", notes);
  return dir;
}

// A fresh copy of a seeded directory (or an empty one for 0 notes) for one launch.
fs::path data_dir(int notes) {
  fs::path dir = shared_desktop()->dir() / ("run-" + std::to_string(++g_runs));
  if (notes > 0) fs::copy(seeded(notes), dir, fs::copy_options::recursive);
  return dir;
}

std::unique_ptr<ShellUnderTest> launch(const fs::path& data, std::string* why, const LaunchOptions& o = {}) {
  Env env{{"VAEL_DATA_DIR", data.string()}, {"VAEL_LOG", "info"}, {"VAEL_NET_INTERFACES", "lo"}};
  return ShellUnderTest::start(*shared_desktop(), VAEL_PROGRAM, {}, env, why, true, o);
}

// The page's own clock (ms since the epoch) at the first frame after `condition` holds.
constexpr const char* kFrameAfter = R"JS(
  const cb = arguments[arguments.length - 1];
  const ready = () => { try { return !!(%s); } catch (e) { return false; } };
  const look = () => ready() ? requestAnimationFrame(() => setTimeout(() => cb(performance.timeOrigin + performance.now()), 0))
                             : setTimeout(look, 2);
  look();)JS";

std::string frame_after(const std::string& condition) {
  std::string s = kFrameAfter;
  return s.replace(s.find("%s"), 2, condition);
}

std::optional<double> number(const std::optional<json>& j) {
  if (!j || !j->is_number()) return std::nullopt;
  return j->get<double>();
}

// The processes of `pid` and all under it.
void tree(int pid, std::vector<int>& out) {
  out.push_back(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) tree(child, out);
  }
}

// CPU ticks (user + system) of one process.
long ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

std::string comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Resident MiB of the web processes under `pid`.
double web_rss_mib(int pid) {
  std::vector<int> all;
  tree(pid, all);
  double kib = 0;
  for (int p : all) {
    if (comm(p).rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) kib += std::stod(line.substr(6));
  }
  return kib / 1024;
}

// Share of one core that `pid` and everything under it used over `span`.
double cpu_share(int pid, std::chrono::seconds span) {
  std::vector<int> procs;
  tree(pid, procs);
  std::map<int, long> before;
  for (int p : procs) before[p] = ticks(p);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long used = 0;
  for (int p : procs) {
    const long d = ticks(p) - before[p];
    used += d;
    std::fprintf(stderr, "    %s (%d): %.2f %% of a core\n", comm(p).c_str(), p, 100.0 * double(d) / double(sysconf(_SC_CLK_TCK)) / wall);
  }
  return 100.0 * double(used) / double(sysconf(_SC_CLK_TCK)) / wall;
}

std::chrono::seconds idle_span() {
  const char* s = std::getenv("VAEL_WINDOW_IDLE_S");
  return std::chrono::seconds(s ? std::atoi(s) : 60);
}

bool booted(ShellUnderTest& s) {
  return wait_until([&] { return s.run("return typeof window.vaelHandleBack;").value_or(json()) == "function"; }, 120s);
}

// The program on a store of 50 notes, booted and its list drawn; null, and
// the benchmark skipped, if it did not get there.
std::unique_ptr<ShellUnderTest> launch_with_list(benchmark::State& state) {
  std::string why;
  auto s = launch(data_dir(50), &why);
  if (!s) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  if (!booted(*s) || !number(s->run_async(frame_after("document.querySelector('#note-list li')"), &why, 120s))) {
    state.SkipWithError("the page did not boot");
    return nullptr;
  }
  return s;
}

// ---------------------------------------------------------------- the list

void list_shown(benchmark::State& state, int notes, const std::string& figure) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  for (auto _ : state) {
    fs::path data = data_dir(notes);
    std::string why;
    double t0 = now_ms();
    auto s = launch(data, &why);
    if (!s) return state.SkipWithError(why.c_str());
    // An empty store shows its empty block; a full one its rows.
    const std::string shown = notes > 0 ? "document.querySelector('#note-list li')"
                                        : "typeof window.vaelHandleBack === 'function' && !document.getElementById('list-empty').hidden";
    auto at = number(s->run_async(frame_after(shown), &why, 120s));
    if (!at) return state.SkipWithError(("the list did not show: " + why).c_str());
    state.SetIterationTime((*at - t0) / 1000);
    g_figures[figure].push_back(*at - t0);
  }
}

void BM_ListShown(benchmark::State& state) {
  list_shown(state, int(state.range(0)), "list shown at start, " + std::to_string(state.range(0)) + " notes (ms)");
}
void BM_ListShownEmptyStore(benchmark::State& state) { list_shown(state, 0, "first frame at start, empty store (ms)"); }

constexpr const char* kClearSearch = R"JS(
  const cb = arguments[arguments.length - 1];
  const s = document.getElementById('search'), hint = document.getElementById('search-hint'),
        list = document.getElementById('note-list');
  const until = (f, then) => { const t = () => (f() ? then() : setTimeout(t, 2)); t(); };
  s.value = 'zzqxjv'; s.dispatchEvent(new Event('input', { bubbles: true }));
  until(() => hint.textContent === '0 RESULTS', () => requestAnimationFrame(() => setTimeout(() => {
    const t0 = performance.now();
    s.value = ''; s.dispatchEvent(new Event('input', { bubbles: true }));
    until(() => hint.textContent === '' && !list.hidden && list.querySelector('li'),
          () => requestAnimationFrame(() => setTimeout(() => cb(performance.now() - t0), 0)));
  }, 0)));)JS";

void BM_SearchCleared(benchmark::State& state) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  const int notes = int(state.range(0));
  std::string why;
  auto s = launch(data_dir(notes), &why);
  if (!s) return state.SkipWithError(why.c_str());
  if (!number(s->run_async(frame_after("document.querySelector('#note-list li')"), &why, 120s)))
    return state.SkipWithError(("the list did not show: " + why).c_str());
  for (auto _ : state) {
    auto ms = number(s->run_async(kClearSearch, &why, 120s));
    if (!ms) return state.SkipWithError(("the list did not come back: " + why).c_str());
    state.SetIterationTime(*ms / 1000);
    g_figures["search cleared to list shown, " + std::to_string(notes) + " notes (ms)"].push_back(*ms);
  }
}

// ---------------------------------------------------------------- 5 MB in one note

// Puts `mib` MiB of lines on the clipboard through a scratch field.
constexpr const char* kCopyBig = R"JS(
  const line = 'The quick brown fox jumps over the lazy dog, and keeps running through the field. ';
  let text = '';
  let n = 0;
  while (text.length < 5 * 1024 * 1024) text += line + (++n) + '\n';
  const scratch = document.createElement('textarea');
  document.body.append(scratch);
  scratch.value = text;
  scratch.select();
  const ok = document.execCommand('copy');
  scratch.remove();
  return ok ? text.length : -1;)JS";

// Pastes into `field` (an expression, read again after the paste: a long body
// moves from the text field into blocks) and answers the ms until the frame that shows it.
constexpr const char* kPaste = R"JS(
  const cb = arguments[arguments.length - 1];
  const pick = () => %s;
  const f = pick();
  f.focus();
  f.setSelectionRange(f.value.length, f.value.length);
  const t0 = performance.now();
  document.execCommand('paste');
  const grown = () => pick().value.length > 5 * 1024 * 1024;
  const look = () => grown() ? requestAnimationFrame(() => setTimeout(() => cb(performance.now() - t0), 0)) : setTimeout(look, 2);
  look();)JS";

// One key typed into `field` at its middle: ms until the frame that shows it.
constexpr const char* kKey = R"JS(
  const cb = arguments[arguments.length - 1];
  const f = %s;
  if (document.activeElement !== f) f.focus();
  const t0 = performance.now();
  document.execCommand('insertText', false, 'k');
  requestAnimationFrame(() => setTimeout(() => cb(performance.now() - t0), 0));)JS";

std::string with_field(const char* script, const std::string& field) {
  std::string s = script;
  return s.replace(s.find("%s"), 2, field);
}

// One key typed into `field` with its caret %b characters before the end of its
// text (-1: half way in): [ms until the frame that shows it, ms of them spent in
// the page's own input handlers]. The caret is placed a frame before the key.
constexpr const char* kKeyAt = R"JS(
  const cb = arguments[arguments.length - 1];
  const f = %s;
  const back = %b;
  if (document.activeElement !== f) f.focus();
  const n = f.value.length;
  const at = back < 0 ? n >> 1 : n - back;
  f.setSelectionRange(at, at);
  let from = 0, to = 0;
  const start = () => { from = performance.now(); };
  const end = () => { to = performance.now(); };
  requestAnimationFrame(() => setTimeout(() => {
    document.addEventListener('input', start, true);
    window.addEventListener('input', end);
    const t0 = performance.now();
    document.execCommand('insertText', false, 'k');
    document.removeEventListener('input', start, true);
    window.removeEventListener('input', end);
    requestAnimationFrame(() => setTimeout(() => cb([performance.now() - t0, to - from]), 0));
  }, 0));)JS";

std::string key_at(const std::string& field, int back) {
  std::string s = with_field(kKeyAt, field);
  return s.replace(s.find("%b"), 2, std::to_string(back));
}

void paste_and_type(benchmark::State& state, bool bare) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  const std::string name = bare ? "bare text area" : "note body";
  for (auto _ : state) {
    std::string why;
    auto s = launch_with_list(state);
    if (!s) return;
    std::string field;
    if (bare) {
      // As wide and in the same type as the note's body, so it breaks the text into the same lines.
      s->run("const t = document.createElement('textarea'); t.id = 'bench-bare';"
             "const b = getComputedStyle(document.getElementById('note-body'));"
             "t.style.cssText = 'position:fixed;left:40px;top:40px;height:600px;z-index:10000;border:0;padding:0';"
             "for (const k of ['fontFamily', 'fontSize', 'lineHeight', 'letterSpacing', 'maxWidth']) t.style[k] = b[k];"
             "t.style.width = b.maxWidth; document.body.append(t); return true;");
      field = "document.getElementById('bench-bare')";
    } else {
      s->run("const li = document.querySelector('#note-list li'); window.__bigNote = li.dataset.id; li.click(); return true;");
      if (!number(s->run_async(frame_after("!document.getElementById('editor').hidden && "
                                           "document.getElementById('note-body').value.length > 0"), &why, 60s)))
        return state.SkipWithError("the note did not open");
      // The field that shows the body: the text field, or the blocks of a long body.
      field = "(document.getElementById('note-blocks').hidden ? document.getElementById('note-body')"
              " : document.getElementById('note-blocks'))";
    }
    auto copied = number(s->run(kCopyBig, &why));
    if (!copied || *copied < 0) return state.SkipWithError(("copy failed: " + why).c_str());
    std::this_thread::sleep_for(2s);
    const int pid = s->process().pid();
    const double rss0 = web_rss_mib(pid);
    auto paste = number(s->run_async(with_field(kPaste, field), &why, 300s));
    if (!paste) return state.SkipWithError(("the paste did not show: " + why).c_str());
    std::vector<double> keys;
    for (int i = 0; i < 31; ++i) {
      auto k = number(s->run_async(with_field(kKey, field), &why, 120s));
      if (!k) return state.SkipWithError(("a key did not show: " + why).c_str());
      keys.push_back(*k);
      std::this_thread::sleep_for(150ms);
    }
    // The autosave of what was typed, and what the web process keeps after it.
    std::this_thread::sleep_for(8s);
    const double rss1 = web_rss_mib(pid);
    // Opened again, the field holds its text as set by the page, not as pasted.
    if (bare) {
      s->run("const t = document.getElementById('bench-bare'); t.value = t.value.slice(0, -1); return true;");
    } else {
      s->run("document.querySelector('#note-list li:nth-child(2)').click(); return true;");
      std::this_thread::sleep_for(3s);
      s->run("[...document.querySelectorAll('#note-list li')].find((li) => li.classList.contains('is-active') === false"
             " && li.dataset.id === window.__bigNote).click(); return true;");
    }
    std::vector<double> reopened;
    if (number(s->run_async(frame_after(field + ".value.length > 5 * 1024 * 1024"), &why, 300s))) {
      for (int i = 0; i < 7; ++i) {
        auto k = number(s->run_async(with_field(kKey, field), &why, 300s));
        if (!k) break;
        reopened.push_back(*k);
        std::this_thread::sleep_for(150ms);
      }
    }
    if (!reopened.empty()) {
      state.counters["key_reopened_median_ms"] = median(reopened);
      g_figures["key shown in 5 MB opened again, median, " + name + " (ms)"].push_back(median(reopened));
      // Where the caret stands in the text, three keys each.
      for (const auto& [back, where] : {std::pair{3000, "3,000 characters before the end"}, std::pair{-1, "half way in"}}) {
        std::vector<double> shown, handlers;
        for (int i = 0; i < 3; ++i) {
          auto k = s->run_async(key_at(field, back), &why, 300s);
          if (!k || !k->is_array() || k->size() != 2) break;
          shown.push_back((*k)[0].get<double>());
          handlers.push_back((*k)[1].get<double>());
          std::this_thread::sleep_for(150ms);
        }
        if (shown.empty()) continue;
        g_figures["key shown in 5 MB opened again, " + std::string(where) + ", median, " + name + " (ms)"].push_back(median(shown));
        if (!bare)
          g_figures["page's input handlers of that key, " + std::string(where) + ", median (ms)"].push_back(median(handlers));
      }
    }
    state.SetIterationTime(*paste / 1000);
    state.counters["key_median_ms"] = median(keys);
    state.counters["web_growth_mib"] = rss1 - rss0;
    g_figures["5 MB paste shown, " + name + " (ms)"].push_back(*paste);
    g_figures["key shown in 5 MB, median, " + name + " (ms)"].push_back(median(keys));
    g_figures["first key shown after the paste, " + name + " (ms)"].push_back(keys.front());
    g_figures["key shown in 5 MB, slowest, " + name + " (ms)"].push_back(*std::max_element(keys.begin(), keys.end()));
    g_figures["web process growth, " + name + " (MiB)"].push_back(rss1 - rss0);
  }
}

void BM_Paste5MB(benchmark::State& state) { paste_and_type(state, false); }
void BM_Paste5MBBareTextArea(benchmark::State& state) { paste_and_type(state, true); }

// The same 5 MB as an editable of blocks of 256 lines, those out of view not laid
// out (content-visibility: auto), over the same page: what an editor that lays
// out only the part of a note in view would cost. Answers the ms until the
// frame that shows it.
constexpr const char* kChunked = R"JS(
  const cb = arguments[arguments.length - 1];
  const line = 'The quick brown fox jumps over the lazy dog, and keeps running through the field. ';
  const lines = [];
  let size = 0;
  for (let n = 1; size < 5 * 1024 * 1024; ++n) { const l = line + n; lines.push(l); size += l.length + 1; }
  const b = getComputedStyle(document.getElementById('note-body'));
  const t0 = performance.now();
  const e = document.createElement('div');
  e.id = 'bench-chunked';
  e.contentEditable = 'plaintext-only';
  e.style.cssText = 'position:fixed;left:40px;top:40px;height:600px;overflow:auto;z-index:10000;background:#fff;'
    + 'white-space:pre-wrap;overflow-wrap:break-word;outline:none';
  for (const k of ['fontFamily', 'fontSize', 'lineHeight', 'letterSpacing']) e.style[k] = b[k];
  e.style.width = b.maxWidth;
  for (let i = 0; i < lines.length; i += 256) {
    const c = document.createElement('div');
    c.style.cssText = 'content-visibility:auto;contain-intrinsic-size:auto 12000px';
    c.textContent = lines.slice(i, i + 256).join('\n');
    e.append(c);
  }
  document.body.append(e);
  e.focus();
  requestAnimationFrame(() => setTimeout(() => cb(performance.now() - t0), 0));)JS";

// One key typed into the blocks %b characters of its block's text before the
// end of the last block (-1: in the middle block), scrolled into view a frame
// before: ms until the frame that shows it.
constexpr const char* kChunkedKey = R"JS(
  const cb = arguments[arguments.length - 1];
  const e = document.getElementById('bench-chunked');
  const back = %b;
  const block = back < 0 ? e.children[e.children.length >> 1] : e.lastElementChild;
  const text = block.firstChild;
  const at = back < 0 ? text.length >> 1 : Math.max(0, text.length - back);
  const r = document.createRange();
  r.setStart(text, at);
  r.collapse(true);
  block.scrollIntoView({ block: 'center' });
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(r);
  requestAnimationFrame(() => setTimeout(() => {
    const t0 = performance.now();
    document.execCommand('insertText', false, 'k');
    requestAnimationFrame(() => setTimeout(() => cb(performance.now() - t0), 0));
  }, 0));)JS";

void BM_Shown5MBInBlocks(benchmark::State& state) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  const std::string name = "blocks out of view not laid out";
  for (auto _ : state) {
    std::string why;
    auto s = launch_with_list(state);
    if (!s) return;
    std::this_thread::sleep_for(2s);
    const int pid = s->process().pid();
    const double rss0 = web_rss_mib(pid);
    auto shown = number(s->run_async(kChunked, &why, 300s));
    if (!shown) return state.SkipWithError(("the blocks did not show: " + why).c_str());
    for (const auto& [back, where] : {std::pair{0, "at the end"}, std::pair{3000, "3,000 characters before the end"},
                                      std::pair{-1, "half way in"}}) {
      std::vector<double> keys;
      for (int i = 0; i < 7; ++i) {
        std::string script = kChunkedKey;
        script.replace(script.find("%b"), 2, std::to_string(back));
        auto k = number(s->run_async(script, &why, 120s));
        if (!k) return state.SkipWithError(("a key did not show: " + why).c_str());
        keys.push_back(*k);
        std::this_thread::sleep_for(150ms);
      }
      g_figures["key shown in 5 MB, " + std::string(where) + ", median, " + name + " (ms)"].push_back(median(keys));
    }
    std::this_thread::sleep_for(8s);
    const double rss1 = web_rss_mib(pid);
    state.SetIterationTime(*shown / 1000);
    g_figures["5 MB shown, " + name + " (ms)"].push_back(*shown);
    g_figures["web process growth, " + name + " (MiB)"].push_back(rss1 - rss0);
  }
}

// Sets `field` (an expression) to N KiB of lines as typing would, and answers true.
constexpr const char* kFill = R"JS(
  const line = 'The quick brown fox jumps over the lazy dog, and keeps running through the field. ';
  let text = '';
  for (let n = 1; text.length < %n * 1024; n++) text += line + n + '\n';
  const f = %s;
  f.focus();
  f.value = text.slice(0, %n * 1024);
  f.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
  return true;)JS";

std::string fill_script(const std::string& field, int kib) {
  std::string s = with_field(kFill, field);
  for (size_t at; (at = s.find("%n")) != std::string::npos;) s.replace(at, 2, std::to_string(kib));
  return s;
}

// Keys in a body of N KiB, half way in and at the end, in the page's body
// (a text field up to the length where the page shows blocks, blocks past
// it), beside a bare text area of the same width and type over the same page
// in the same launch: where a text field stops keeping up, which is where the
// page's blocks take over.
void BM_KeyInBodyBySize(benchmark::State& state) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  const int kib = int(state.range(0));
  const std::string size = std::to_string(kib) + " KiB";
  for (auto _ : state) {
    std::string why;
    auto s = launch_with_list(state);
    if (!s) return;
    s->run("document.querySelector('#note-list li').click(); return true;");
    if (!number(s->run_async(frame_after("!document.getElementById('editor').hidden && "
                                         "document.getElementById('note-body').value.length > 0"), &why, 60s)))
      return state.SkipWithError("the note did not open");
    const std::string body = "(document.getElementById('note-blocks').hidden ? document.getElementById('note-body')"
                             " : document.getElementById('note-blocks'))";
    const std::string bare = "document.getElementById('bench-bare')";
    double page_half = 0;
    for (const auto& [field, name] : {std::pair{body, std::string("note body")}, std::pair{bare, std::string("bare text area")}}) {
      if (field == bare) {
        // The page's body emptied first, so that only the bare area holds the text.
        s->run("const b = " + body + "; b.value = ''; b.dispatchEvent(new Event('input', { bubbles: true })); return true;");
        s->run("const t = document.createElement('textarea'); t.id = 'bench-bare';"
               "const b = getComputedStyle(document.getElementById('note-body'));"
               "t.style.cssText = 'position:fixed;left:40px;top:40px;height:600px;z-index:10000;border:0;padding:0';"
               "for (const k of ['fontFamily', 'fontSize', 'lineHeight', 'letterSpacing', 'maxWidth']) t.style[k] = b[k];"
               "t.style.width = b.maxWidth; document.body.append(t); return true;");
      }
      if (s->run(fill_script(field, kib), &why) != json(true)) return state.SkipWithError(("fill failed: " + why).c_str());
      if (!number(s->run_async(frame_after(field + ".value.length >= " + std::to_string(kib * 1024)), &why, 120s)))
        return state.SkipWithError("the text did not show");
      std::this_thread::sleep_for(1s);
      for (const auto& [back, where] : {std::pair{-1, "half way in"}, std::pair{0, "at the end"}}) {
        std::vector<double> shown;
        for (int i = 0; i < 5; ++i) {
          auto k = s->run_async(key_at(field, back), &why, 120s);
          if (!k || !k->is_array() || k->size() != 2) return state.SkipWithError(("a key did not show: " + why).c_str());
          shown.push_back((*k)[0].get<double>());
          std::this_thread::sleep_for(150ms);
        }
        g_figures["key shown in " + size + ", " + where + ", median, " + name + " (ms)"].push_back(median(shown));
        if (field == body && back < 0) page_half = median(shown);
      }
    }
    state.SetIterationTime(page_half / 1000);
  }
}

// ---------------------------------------------------------------- idle

void BM_IdleUnpaired(benchmark::State& state) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  const int notes = int(state.range(0));
  for (auto _ : state) {
    std::string why;
    auto s = launch(data_dir(notes), &why);
    if (!s) return state.SkipWithError(why.c_str());
    if (!number(s->run_async(frame_after("document.querySelector('#note-list li')"), &why, 120s)))
      return state.SkipWithError("the list did not show");
    std::this_thread::sleep_for(20s);  // the first polls
    double share = cpu_share(s->process().pid(), idle_span());
    state.SetIterationTime(share / 100);
    state.counters["focused"] = s->run("return document.hasFocus();").value_or(json()) == true;
    g_figures["idle, unpaired, " + std::to_string(notes) + " notes, window open (% of a core)"].push_back(share);
  }
}

std::string main_window(const Env& env, int pid) {
  std::string found;
  wait_until([&] {
    auto ids = run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Vael$"}, env, 5s);
    if (ids && !ids->empty()) found = ids->substr(0, ids->find('\n'));
    return !found.empty();
  }, 60s);
  return found;
}

bool activate(const Env& env, const std::string& window) {
  return run_capture({"xdotool", "windowactivate", "--sync", window}, env, 10s).has_value();
}

void BM_IdlePaired(benchmark::State& state) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  for (auto _ : state) {
    std::string why;
    auto netns = NetNamespace::start({VAEL_ISOLATED}, shared_desktop()->dir(), &why);
    if (!netns) return state.SkipWithError(why.c_str());
    std::unique_ptr<Session> sessions[2];
    std::unique_ptr<ShellUnderTest> apps[2];
    for (int i = 0; i < 2; ++i) {
      sessions[i] = shared_desktop()->open_session("paired-" + std::to_string(++g_runs), &why);
      if (!sessions[i] || !sessions[i]->start_keyring(&why)) return state.SkipWithError(why.c_str());
      LaunchOptions o;
      o.session = sessions[i].get();
      o.netns = netns.get();
      apps[i] = launch(data_dir(0), &why, o);
      if (!apps[i] || !booted(*apps[i])) return state.SkipWithError(("launch: " + why).c_str());
    }
    auto ticket = apps[0]->run_async("const cb = arguments[arguments.length - 1];"
                                     "__VAEL__.core.invoke('generate_pairing_ticket').then((t) => cb(t.ticket), (e) => cb(null));",
                                     &why, 60s);
    if (!ticket || !ticket->is_string()) return state.SkipWithError("no ticket");
    apps[1]->run("window.__ticket = " + ticket->dump() + "; return true;");
    auto paired = apps[1]->run_async("const cb = arguments[arguments.length - 1];"
                                     "__VAEL__.core.invoke('accept_pairing_ticket', { ticket: window.__ticket })"
                                     ".then(() => cb(true), (e) => cb(String(e.message || e)));",
                                     &why, 90s);
    if (!paired || *paired != true) return state.SkipWithError(("pairing failed: " + (paired ? paired->dump() : why)).c_str());
    for (auto& a : apps)
      if (!wait_until([&] { return a->run("return !!document.querySelector('#status-peers .dot-live');").value_or(json()) == true; },
                      120s))
        return state.SkipWithError("no live peer on the bar");
    const Env& env = sessions[0]->env();
    const int pid = apps[0]->process().pid();
    const std::string win_a = main_window(env, pid);
    if (win_a.empty()) return state.SkipWithError("no main window");
    activate(env, win_a);
    std::this_thread::sleep_for(10s);
    const bool focused = apps[0]->run("return document.hasFocus();").value_or(json()) == true;
    double open = cpu_share(pid, idle_span());
    // The same window with its dots at rest, as the page rests them when away.
    apps[0]->run("document.documentElement.classList.add('is-away'); return true;");
    std::this_thread::sleep_for(5s);
    const bool rested = apps[0]->run("return getComputedStyle(document.querySelector('#status-peers .dot-live')).animationName;")
                            .value_or(json()) == "none";
    double still = cpu_share(pid, idle_span());
    apps[0]->run("document.documentElement.classList.remove('is-away'); return true;");
    // Hidden to the tray: the window unmapped, as the shell hides it.
    run_capture({"xdotool", "windowunmap", "--sync", win_a}, env, 10s);
    const bool hidden = wait_until([&] { return apps[0]->run("return document.hidden;").value_or(json()) == true; }, 30s);
    std::this_thread::sleep_for(5s);
    double tray = cpu_share(pid, idle_span());
    state.SetIterationTime(open / 100);
    state.counters["focused"] = focused;
    state.counters["rested"] = rested;
    state.counters["hidden"] = hidden;
    g_figures["idle, paired and live, window open and focused (% of a core)"].push_back(open);
    if (rested) g_figures["idle, paired and live, window open, dots at rest (% of a core)"].push_back(still);
    // (under WebDriver the page may go on saying it is visible: `hidden` tells)
    g_figures["idle, paired and live, window hidden to the tray (% of a core)"].push_back(tray);
  }
}

#define ONCE(fn) BENCHMARK(fn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
ONCE(BM_ListShownEmptyStore)->Repetitions(3);
ONCE(BM_ListShown)->Arg(20000)->Repetitions(3);
BENCHMARK(BM_SearchCleared)->Arg(20000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
ONCE(BM_Paste5MBBareTextArea);
ONCE(BM_Shown5MBInBlocks);
ONCE(BM_Paste5MB);
ONCE(BM_KeyInBodyBySize)->Arg(64)->Arg(96)->Arg(192)->Arg(512)->Arg(2048);
ONCE(BM_IdleUnpaired)->Arg(20000);
ONCE(BM_IdlePaired);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_figures.print_medians();
  auto ratio = [](const std::string& a, const std::string& b, const char* peer = "peer") { g_figures.print_ratio(a, b, peer); };
  ratio("list shown at start, 20000 notes (ms)", "first frame at start, empty store (ms)");
  ratio("5 MB paste shown, note body (ms)", "5 MB paste shown, bare text area (ms)");
  ratio("key shown in 5 MB, median, note body (ms)", "key shown in 5 MB, median, bare text area (ms)");
  ratio("key shown in 5 MB opened again, median, note body (ms)", "key shown in 5 MB opened again, median, bare text area (ms)");
  ratio("first key shown after the paste, note body (ms)", "first key shown after the paste, bare text area (ms)");
  for (const char* where : {"3,000 characters before the end", "half way in"})
    ratio(std::string("key shown in 5 MB opened again, ") + where + ", median, note body (ms)",
          std::string("key shown in 5 MB opened again, ") + where + ", median, bare text area (ms)");
  ratio("web process growth, note body (MiB)", "web process growth, bare text area (MiB)");
  const std::string blocks = "blocks out of view not laid out";
  ratio("5 MB paste shown, note body (ms)", "5 MB shown, " + blocks + " (ms)", "blocks");
  ratio("key shown in 5 MB opened again, median, note body (ms)", "key shown in 5 MB, at the end, median, " + blocks + " (ms)",
        "blocks");
  for (const char* where : {"3,000 characters before the end", "half way in"})
    ratio(std::string("key shown in 5 MB opened again, ") + where + ", median, note body (ms)",
          "key shown in 5 MB, " + std::string(where) + ", median, " + blocks + " (ms)", "blocks");
  ratio("web process growth, note body (MiB)", "web process growth, " + blocks + " (MiB)", "blocks");
  for (int kib : {64, 96, 192, 512, 2048})
    for (const char* where : {"half way in", "at the end"}) {
      const std::string head = "key shown in " + std::to_string(kib) + " KiB, " + where + ", median, ";
      ratio(head + "note body (ms)", head + "bare text area (ms)");
    }
  return 0;
}
