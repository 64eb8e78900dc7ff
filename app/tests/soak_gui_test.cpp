// The real program kept busy for a long while through the command bridge.
//
// The fast soak: the page drives tens of thousands of calls (the poll's three
// commands at once, a read of a 100 KB note, a save of a seeded random edit,
// a search and a refusal), checks every answer against a model of the note
// kept beside it, and the program must still be up, answering, with a log
// free of sanitizer and allocator reports at the end.
//
// The long run by hand: VAEL_SOAK_MINUTES=N leaves only the page's own
// five-second poll running for N minutes with the window open, then prints
// the commands served and the program's resident memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/tests/page_driver.hpp"
#include "platform/testing/harness/harness.hpp"

namespace vael::shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr long kCalls = 21000;        // bridge calls the fast soak drives
constexpr int kCallsPerBatch = 1000;  // calls in one WebDriver script
constexpr int kBodyBytes = 100 * 1024;
constexpr int kSeed = 40961;

// What no healthy run writes into its log: sanitizer reports, the JavaScript
// heap's panics, GLib criticals and a crash.
const char* const kUnhealthy[] = {"AddressSanitizer", "LeakSanitizer", "runtime error:", "pas panic", "CRITICAL",
                                  "Segmentation fault"};

// Installed once with the note's id; its state lives in window.__soak across
// batches. Each step is drawn, seeded, from a weighted table: the heavy
// commands (each opens the 100 KB note) are rarer than the light ones, so a
// sanitizer build gets through the calls in minutes.
constexpr const char* kSoakScript = R"JS(
const [id, size, seed] = [@ID@, @SIZE@, @SEED@];
const invoke = globalThis.__VAEL__.core.invoke;
const s = window.__soak = { calls: 0, steps: 0, faults: [] };
const fault = (what) => { if (s.faults.length < 20) s.faults.push('step ' + s.steps + ': ' + what); };
const call = (cmd, args) => { s.calls++; return invoke(cmd, args); };
let state = seed >>> 0;
const random = (n) => { state = (Math.imul(state, 1664525) + 1013904223) >>> 0; return (state >>> 8) % n; };
// Letters of one to three UTF-8 bytes; none needs a surrogate pair, so no splice can split one.
const letters = 'abcdefghij klmnop\nüéß€漢字';
const word = (n) => { let w = ''; while (w.length < n) w += letters[random(letters.length)]; return w; };
let filler = '';
for (let line = 0; filler.length < size; line++) filler += 'line ' + line + ' of the soak note\n';
// The model: what the note's body must read after the last save, and the
// device id every status must repeat.
s.body = 'saved0 marker0\n' + filler.slice(0, size);
let saves = 0, device = null;
const status = (st) => {
  if (typeof st !== 'object' || st === null || typeof st.endpointId !== 'string') return fault('get_status answered ' + JSON.stringify(st));
  if (device === null) device = st.endpointId;
  if (st.endpointId !== device) fault('the device id changed to ' + st.endpointId);
};
const listed = (list) => Array.isArray(list) && list.some((n) => n.id === id);
// A refusal must be a text with a kind, the same every time the same call is refused.
const refusals = new Map();
const refused = async (cmd, args) => {
  const key = cmd + ' ' + JSON.stringify(args);
  try {
    await call(cmd, args);
    fault(key + ' resolved');
  } catch (e) {
    const text = e !== null && typeof e === 'object' ? e.message : undefined;
    if (typeof text !== 'string' || text.length === 0 || typeof e.kind !== 'string')
      return fault(key + ' refused with ' + JSON.stringify(e));
    const seen = text + ' (' + e.kind + ')';
    if (!refusals.has(key)) refusals.set(key, seen);
    if (refusals.get(key) !== seen) fault(key + ' refused with ' + JSON.stringify(seen) + ', before with ' + JSON.stringify(refusals.get(key)));
  }
};
const read = async () => {
  const note = await call('get_note', { id });
  if (note.title !== 'Soak' || note.body !== s.body)
    fault('get_note read ' + String(note.body).length + ' characters, the model has ' + s.body.length);
};
const steps = [
  [2, async () => {  // the page's poll
    const [st, tags, list] = await Promise.all([call('get_status'), call('list_categories'), call('list_notes')]);
    status(st);
    if (!Array.isArray(tags)) fault('list_categories answered ' + JSON.stringify(tags));
    if (!listed(list)) fault('list_notes lost the note');
  }],
  [2, read],
  [1, async () => {  // a user's edit somewhere in the text; the first line names the save for the search
    let rest = s.body.slice(s.body.indexOf('\n') + 1);
    const at = random(rest.length + 1);
    rest = rest.slice(0, at) + word(random(20)) + rest.slice(at + random(20));
    const body = 'saved' + ++saves + ' marker' + (saves % 97) + '\n' + rest;
    await call('save_note', { id, title: 'Soak', body });
    s.body = body;
  }],
  [1, async () => {  // the first line's word in other case, or a word the note lacks
    const hit = random(2) === 0;
    const found = await call('search_notes', { query: hit ? 'MARKER' + (saves % 97) : 'marker' + (saves % 97) + 'x' });
    if (!Array.isArray(found) || listed(found) !== hit) fault('search_notes ' + (hit ? 'missed the note' : 'found a word the note lacks'));
  }],
  // Light calls, several at once: answers given while others wait.
  [6, async () => {
    const n = 1 + random(16);
    const all = [];
    for (let i = 0; i < n; i++) all.push(call('get_status'));
    (await Promise.all(all)).forEach(status);
  }],
  [6, async () => {
    const bad = [['get_note', { id: 'not-an-id' }], ['get_note', {}], ['no_such_command', {}], ['save_note', { id }]];
    const n = 1 + random(16);
    const all = [];
    for (let i = 0; i < n; i++) all.push(refused(...bad[random(bad.length)]));
    await Promise.all(all);
  }],
];
const total = steps.reduce((sum, [w]) => sum + w, 0);
const step = () => {
  let pick = random(total);
  for (const [w, run] of steps) if ((pick -= w) < 0) return run();
};
s.batch = async (calls) => {
  for (const until = s.calls + calls; s.calls < until;) {
    s.steps++;
    try { await step(); } catch (e) { fault('threw ' + String(e)); }
  }
  return { calls: s.calls, faults: s.faults };
};
s.verify = () => read().then(() => s.faults, (e) => ['threw ' + String(e)]);
return invoke('save_note', { id, title: 'Soak', body: s.body }).then(() => true, (e) => String(e));
)JS";

std::string replaced(std::string text, const std::string& name, const std::string& value) {
  for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

long resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

class Soak : public ProgramDesktopTest {
 protected:
  // The program on a fresh data directory, its window open and its page booted.
  void start() {
    start_program_desktop_and_namespace(true);
    if (!netns_) return;
    std::string why;
    LaunchOptions o;
    o.netns = netns_.get();
    // The default filter: the note engine's per-edit lines would fill the log.
    program_ = ShellUnderTest::start(*desktop_, VAEL_PROGRAM, {}, {{"VAEL_LOG", "info,ruvo_internal=warn"}}, &why, true, o);
    ASSERT_TRUE(program_) << why;
    ASSERT_TRUE(wait_until([&] { return program_->run("return typeof window.vaelHandleBack;").value_or(json()) == "function"; },
                           kPageSlow))
        << "the page did not boot:\n" << program_->log();
    page_ = std::make_unique<PageDriver>(*program_, "vael");
  }

  // The end of the program's log, for failure messages.
  std::string log_tail() const {
    const std::string log = program_->log();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  // Still running, still answering, nothing unhealthy in the log.
  void expect_healthy() {
    EXPECT_TRUE(page_->answers_commands());
    EXPECT_TRUE(program_->process().running());
    const std::string log = program_->log();
    for (const char* bad : kUnhealthy) EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in:\n" << log_tail();
  }

  std::unique_ptr<ShellUnderTest> program_;
  std::unique_ptr<PageDriver> page_;
};

TEST_F(Soak, TensOfThousandsOfBridgeCallsLeaveTheProgramUpAndRight) {
  if (std::getenv("VAEL_SOAK_MINUTES")) GTEST_SKIP() << "the long run by hand runs instead";
  ASSERT_NO_FATAL_FAILURE(start());
  if (IsSkipped()) return;
  std::string err;
  auto id = program_->run_async(
      "const done = arguments[arguments.length - 1];"
      "globalThis.__VAEL__.core.invoke('create_note', { title: 'Soak' }).then(done, (e) => done({ error: String(e) }));",
      &err);
  ASSERT_TRUE(id && id->is_string()) << (id ? id->dump() : err);
  std::string install = replaced(kSoakScript, "@ID@", id->dump());
  install = replaced(install, "@SIZE@", std::to_string(kBodyBytes));
  install = replaced(install, "@SEED@", std::to_string(kSeed));
  auto installed = program_->run_async("const done = arguments[arguments.length - 1];"
                                       "(async () => {" + install + "})().then(done, (e) => done(String(e)));",
                                       &err);
  ASSERT_EQ(installed.value_or(json(err)), true);

  const int pid = program_->process().pid();
  const long rss_start = resident_kib(pid);
  long calls = 0;
  json faults = json::array();
  while (calls < kCalls && faults.empty()) {
    auto r = program_->run_async("const done = arguments[arguments.length - 1];"
                                 "window.__soak.batch(" + std::to_string(kCallsPerBatch) + ").then(done);",
                                 &err, 300s);
    if (!r) {
      const auto code = program_->process().wait(10s);
      FAIL() << (code ? "the program died (status " + std::to_string(*code) + ")" : "a batch got no answer: " + err)
             << " after " << calls << " calls:\n" << log_tail();
    }
    calls = (*r)["calls"].get<long>();
    faults = (*r)["faults"];
  }
  EXPECT_TRUE(faults.empty()) << "after " << calls << " calls: " << faults.dump(1);
  // What the last save stored reads back whole.
  auto last = program_->run_async("window.__soak.verify().then(arguments[arguments.length - 1]);", &err);
  EXPECT_EQ(last.value_or(json(err)), json::array());
  expect_healthy();
  RecordProperty("bridge_calls", std::to_string(calls));
  RecordProperty("rss_kib_start", std::to_string(rss_start));
  RecordProperty("rss_kib_end", std::to_string(resident_kib(pid)));
}

// A user's copy: the page's own poll every five seconds, the window open, for VAEL_SOAK_MINUTES.
TEST_F(Soak, ThePagesOwnPollForMinutes) {
  const char* minutes = std::getenv("VAEL_SOAK_MINUTES");
  if (!minutes) GTEST_SKIP() << "set VAEL_SOAK_MINUTES for the long run by hand";
  ASSERT_NO_FATAL_FAILURE(start());
  if (IsSkipped()) return;
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + std::chrono::minutes(std::atoi(minutes));
  const int pid = program_->process().pid();
  const long rss_start = resident_kib(pid);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(program_->process().running())
        << "the program died after "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() << " s:\n"
        << log_tail();
    std::this_thread::sleep_for(5s);
  }
  expect_healthy();
  const size_t polls = page_->count("get_status");
  // A poll that stopped would leave the program idle: the run would prove nothing.
  EXPECT_GE(polls, static_cast<size_t>(std::atoi(minutes)) * 6);
  std::cout << "minutes " << minutes << ", commands " << page_->commands().size() << " (get_status " << polls
            << "), resident KiB " << rss_start << " -> " << resident_kib(pid) << "\n";
}

}  // namespace
}  // namespace vael::shell::testing
