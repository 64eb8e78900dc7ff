// The real shell under a private desktop (Xvfb, openbox, a private session
// bus), its page driven through WebKitWebDriver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/testing/harness/bus_fixtures.hpp"
#include "platform/testing/harness/harness.hpp"

namespace vael::shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads a fixture page file from the source tree at run time, so served text is compared with the
// file itself and not with a copy kept in the test.
std::string page_file(const std::string& rel) {
  return read_file(std::string(VAEL_SOURCE_DIR) + "/platform/shell/tests/page/" + rel);
}

// A test gets a private desktop of its own. The shell it launches lives in a local of the test
// body, so it is destroyed before desktop_, which it runs on; keep that order when moving a shell
// into a member.
class ShellGui : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = Desktop::start(&why);
    // A skip in SetUp keeps the test body from running, so the bodies and helpers below may
    // dereference desktop_ without a check.
    if (!desktop_) GTEST_SKIP() << "no private desktop (Xvfb, dbus-daemon, openbox): " << why;
  }
  // Gives null after recording a failure, because ADD_FAILURE does not stop the test; callers must
  // assert the result before they use it. With driver set to false the tests use only the log and
  // the process, not the page.
  std::unique_ptr<ShellUnderTest> launch(const Env& extra = {}, const std::vector<std::string>& args = {},
                                         bool driver = true) {
    std::string why;
    auto s = ShellUnderTest::start(*desktop_, VAEL_SHELL_FIXTURE, args, extra, &why, driver);
    if (!s) ADD_FAILURE() << why;
    return s;
  }
  // Runs `body` (JavaScript with `done` as its callback) and returns the value it passed.
  json page(ShellUnderTest& s, const std::string& body) {
    std::string err;
    // The callback is the last argument of the asynchronous script, so the body has to call done
    // on its own. A failed script is recorded without ending the test and yields a null value;
    // indexing that gives null again, so later comparisons fail on their own.
    auto r = s.run_async("const done = arguments[arguments.length - 1];\n" + body, &err);
    EXPECT_TRUE(r) << err;
    return r.value_or(json());
  }
  // A command that fails yields an empty string. That fails a check that looks for some text but
  // satisfies one that expects text to be missing, so pair the second kind with a positive check
  // on the same output.
  std::string x(const std::vector<std::string>& argv) {
    return run_capture(argv, desktop_->env()).value_or("");
  }
  std::unique_ptr<Desktop> desktop_;
};

// The settled outcome of a page call as {ok, value} or {ok:false, error, kind};
// the kind is what the rejection carries, "none" for a plain text.
constexpr const char* kSettle = R"JS(
const kindOf = (e) => (e !== null && typeof e === 'object' && typeof e.kind === 'string' ? e.kind : 'none');
const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: String(e), kind: kindOf(e) }));
const call = (name, args) => settle(window.__VAEL__.core.invoke(name, args));
)JS";

TEST_F(ShellGui, CommandBridge) {
  auto s = launch();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->run("return window.bridgeAtFirstScript;").value_or(json()), "function");
  // Rejections become plain values through settle, so one failing call cannot cut the script
  // short. The delays of the "later" calls are out of step with their order: i = 5 waits 185 ms,
  // while i = 6 waits 222 % 200 = 22 ms and overtakes it. That many still holds shows that an
  // answer is matched to its call, not to its turn.
  json r = page(*s, std::string(kSettle) + R"JS(
(async () => {
  const out = {};
  out.echo = await call('echo', { a: [1, 'two', { three: null }], u: 'ü€' });
  out.fail = await call('fail', { text: 'save note: disk full' });
  out.gone = await call('fail', { text: 'note not found', kind: 'not_found' });
  out.stray = await call('fail', { text: 'caf\u00e9 \u2026 "quoted" {"kind":"x"}', kind: 'cancelled' });
  out.none = await call('no_answer');
  out.twice = await call('twice');
  out.unknown = await call('not_a_command');
  out.badArgs = await settle(window.__VAEL__.core.invoke('echo', 5));
  const h = window.webkit.messageHandlers.vael;
  out.rawText = await settle(h.postMessage('not json {'));
  out.rawObject = await settle(h.postMessage({ cmd: 'echo' }));
  out.rawDeep = await settle(h.postMessage('{"cmd":"echo","args":{"a":' + '['.repeat(5000) + ']'.repeat(5000) + '}}'));
  const values = [];
  for (let i = 0; i < 100; i++) values.push(call('later', { ms: (i * 37) % 200, value: i }));
  const many = await Promise.all(values);
  out.many = many.every((m, i) => m.ok && m.value === i);
  out.after = await call('echo', { still: 'alive' });
  done(out);
})();
)JS");
  EXPECT_EQ(r["echo"], (json{{"ok", true}, {"value", {{"a", {1, "two", {{"three", nullptr}}}}, {"u", "ü€"}}}}));
  // The call named no kind, so the fixture's default "other" is what arrives.
  EXPECT_EQ(r["fail"], (json{{"ok", false}, {"error", "save note: disk full"}, {"kind", "other"}}));
  EXPECT_EQ(r["gone"], (json{{"ok", false}, {"error", "note not found"}, {"kind", "not_found"}}));
  // The text itself looks like an error object with a kind of "x". It has to arrive as text,
  // unparsed, while the kind comes from the rejection.
  EXPECT_EQ(r["stray"],
            (json{{"ok", false}, {"error", "café … \"quoted\" {\"kind\":\"x\"}"}, {"kind", "cancelled"}}));
  // The fixture's branch for this command is empty, so the reply goes away unanswered. The page
  // must then get an error instead of a promise that stays pending.
  EXPECT_EQ(r["none"], (json{{"ok", false}, {"error", "command gave no answer"}, {"kind", "other"}}));
  // The first answer settles the call and the second one is ignored.
  EXPECT_EQ(r["twice"], (json{{"ok", true}, {"value", "first"}}));
  EXPECT_EQ(r["unknown"]["ok"], false);
  // One of these goes through invoke with arguments that are not an object; the three raw ones
  // post straight to the message handler, skipping the page's own wrapper, so the native side has
  // to refuse them.
  for (const char* k : {"badArgs", "rawText", "rawObject", "rawDeep"}) {
    EXPECT_EQ(r[k]["ok"], false) << k;
    EXPECT_NE(r[k]["error"].get<std::string>().find("malformed command message"), std::string::npos) << r[k];
  }
  EXPECT_EQ(r["badArgs"]["kind"], "invalid_input");
  EXPECT_EQ(r["many"], true);
  // Asked last, after the malformed messages and the hundred parallel calls, to show that the
  // bridge still answers.
  EXPECT_EQ(r["after"]["ok"], true);
}

// A tagged result crosses once: the page says it holds it on the next call
// with the same arguments and gets its own frozen copy back; a new result
// crosses again. On the wire: "#tag\nJSON" and "=tag".
TEST_F(ShellGui, ATaggedResultCrossesOnce) {
  auto s = launch();
  ASSERT_TRUE(s);
  // The steps build on one another: what the page holds after one invoke decides which tag goes
  // with the next, and the raw calls at the end rely on T2 still being the current tag. Identity
  // (===) is compared, not content, because only that shows that the page's own copy was handed
  // back.
  json r = page(*s, std::string(kSettle) + R"JS(
(async () => {
  const out = {};
  const invoke = window.__VAEL__.core.invoke;
  const h = window.webkit.messageHandlers.vael;
  await invoke('set_tagged', { value: [1, { x: 'ü' }], tag: 'T1' });
  const first = await invoke('tagged');
  const again = await invoke('tagged');
  out.first = first;
  out.again = again === first;
  out.frozen = Object.isFrozen(first) && Object.isFrozen(first.value) && Object.isFrozen(first.value[1]);
  // the result changed: the held tag goes with the call, the new result comes back
  await invoke('set_tagged', { value: [2], tag: 'T2' });
  const second = await invoke('tagged');
  out.second = second;
  out.secondAgain = (await invoke('tagged')) === second;
  // two calls on their way together, both holding T2
  const both = [invoke('tagged'), invoke('tagged')];
  out.both = (await Promise.all(both)).every((v) => v === second);
  // other arguments: nothing is held for them, and what they get is then what is held of the command
  out.otherArgs = await invoke('tagged', { other: 1 });
  out.afterOther = await invoke('tagged');
  out.untagged = await invoke('echo', { a: 1 });
  out.untaggedFrozen = Object.isFrozen(out.untagged);
  out.rawHeld = await settle(h.postMessage('{"cmd":"tagged","held":"T2"}'));
  out.rawFull = await settle(h.postMessage('{"cmd":"tagged","held":"T1"}'));
  out.rawBadHeld = await settle(h.postMessage('{"cmd":"echo","held":5}'));
  done(out);
})();
)JS");
  // The fixture reports the tag that came with the call, so null here means the page held nothing
  // on its first request.
  EXPECT_EQ(r["first"], (json{{"value", {1, {{"x", "ü"}}}}, {"held", nullptr}}));
  EXPECT_EQ(r["again"], true);
  EXPECT_EQ(r["frozen"], true);
  // The page still held T1 when it asked, and the fixture had moved on to T2. The tags differ, so
  // the full result is sent, with the old tag reported in "held".
  EXPECT_EQ(r["second"], (json{{"value", {2}}, {"held", "T1"}}));
  EXPECT_EQ(r["secondAgain"], true);
  EXPECT_EQ(r["both"], true);
  EXPECT_EQ(r["otherArgs"], (json{{"value", {2}}, {"held", nullptr}}));
  // The call with other arguments replaced what the page held for this command. Going back to no
  // arguments therefore finds nothing held again and sends no tag: one result is kept per command,
  // not one per set of arguments.
  EXPECT_EQ(r["afterOther"], (json{{"value", {2}}, {"held", nullptr}}));
  EXPECT_EQ(r["untagged"], (json{{"a", 1}}));
  // Only a tagged result is shared between calls and so needs freezing; an untagged one stays the
  // caller's to change.
  EXPECT_EQ(r["untaggedFrozen"], false);
  // Raw posts bypass the page's unpacking, so the wire form is visible. Holding the current T2
  // gives just "=T2"; holding the outdated T1 gives "#T2", a newline and the JSON. The comparison
  // is by text, so the order of the fields, value before held, matters too.
  EXPECT_EQ(r["rawHeld"], (json{{"ok", true}, {"value", "=T2"}}));
  EXPECT_EQ(r["rawFull"], (json{{"ok", true}, {"value", "#T2\n{\"value\":[2],\"held\":\"T1\"}"}}));
  EXPECT_EQ(r["rawBadHeld"]["ok"], false);
  EXPECT_NE(r["rawBadHeld"]["error"].get<std::string>().find("malformed command message: held is not a string"),
            std::string::npos)
      << r["rawBadHeld"];
}

TEST_F(ShellGui, PermissionsGateShellCommands) {
  auto s = launch();
  ASSERT_TRUE(s);
  json r = page(*s, std::string(kSettle) + R"JS(
(async () => {
  const out = {};
  for (const name of ['plugin:barcode-scanner|scan', 'plugin:barcode-scanner|check_permissions',
                      'plugin:autostart|enable', 'plugin:window|set_size', 'plugin:window|is_focused',
                      'plugin:app|version', 'plugin:app|name', 'plugin:window|title'])
    out[name] = await call(name);
  out.global_scan = await settle(window.__VAEL__.barcodeScanner.scan({ formats: ['QR_CODE'] }));
  out.global_autostart = await settle(window.__VAEL__.autostart.isEnabled());
  const scanner = await import('@vael/barcode-scanner');
  out.module_scan = await settle(scanner.scan({ windowed: false, formats: [scanner.Format.QRCode] }));
  const core = await import('@vael/shell');
  out.module_core = await settle(core.invoke('echo', { via: 'module' }));
  done(out);
})();
)JS");
  for (const char* refused : {"plugin:barcode-scanner|scan", "plugin:barcode-scanner|check_permissions",
                              "plugin:autostart|enable", "plugin:window|set_size", "global_scan", "global_autostart",
                              "module_scan"}) {
    // Fatal on purpose: a call that succeeded has no "error", and turning the missing value into a
    // string on the next line would throw.
    ASSERT_EQ(r[refused]["ok"], false) << refused << " " << r[refused];
    std::string text = r[refused]["error"];
    EXPECT_NE(text.find("not allowed"), std::string::npos) << text;
    // A refusal must not read like a scan the user cancelled, since a page may treat the two
    // differently.
    EXPECT_EQ(text.find("cancelled"), std::string::npos) << text;
    EXPECT_EQ(r[refused]["kind"], "denied") << refused;
  }
  // This name gets a different outcome from the refused ones: it is reported as not found, not as
  // denied.
  EXPECT_EQ(r["plugin:window|is_focused"],
            (json{{"ok", false}, {"error", "command not found"}, {"kind", "not_found"}}));
  // The version and the name are literals here, while the fixture takes them from the application
  // context; a change there has to be repeated here.
  EXPECT_EQ(r["plugin:app|version"], (json{{"ok", true}, {"value", "0.1.5"}}));
  EXPECT_EQ(r["plugin:app|name"], (json{{"ok", true}, {"value", "Vael"}}));
  EXPECT_EQ(r["plugin:window|title"], (json{{"ok", true}, {"value", "Vael"}}));
  EXPECT_EQ(r["module_core"], (json{{"ok", true}, {"value", {{"via", "module"}}}}));
}

TEST_F(ShellGui, SchemeServesTheAssetTable) {
  auto s = launch();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->run("return location.href;").value_or(json()), "vael://localhost/index.html");
  // Bytes are joined into one string of numbers because two typed arrays cannot be compared by
  // value with ===. The second font file is fetched only for that comparison.
  json r = page(*s, R"JS(
(async () => {
  const out = {};
  for (const p of ['/index.html', '/nope', '/app.js', '/lib/mod.mjs', '/style.css', '/fonts/Face-400.woff2']) {
    const res = await fetch(p);
    const bytes = new Uint8Array(await res.arrayBuffer());
    out[p] = { status: res.status, type: res.headers.get('content-type'),
               csp: res.headers.get('content-security-policy'),
               text: new TextDecoder().decode(bytes), n: bytes.length,
               sum: Array.from(bytes).join(',') };
  }
  const b = new Uint8Array(await (await fetch('/fonts/Face-700.woff2')).arrayBuffer());
  out.same = Array.from(b).join(',') === out['/fonts/Face-400.woff2'].sum;
  out.secure = window.isSecureContext;
  done(out);
})();
)JS");
  EXPECT_EQ(r["/index.html"]["text"], page_file("index.html"));
  // A path missing from the table falls back to the index page, and the loop below expects status
  // 200 for it as well, not 404.
  EXPECT_EQ(r["/nope"]["text"], page_file("index.html"));
  EXPECT_EQ(r["/app.js"]["type"], "text/javascript");
  EXPECT_EQ(r["/lib/mod.mjs"]["type"], "text/javascript");
  EXPECT_EQ(r["/style.css"]["type"], "text/css");
  EXPECT_EQ(r["/fonts/Face-400.woff2"]["type"], "font/woff2");
  for (auto& [path, v] : r.items()) {
    // The flags same and secure sit in the same object as the per-path entries, so whatever is not
    // an object is passed over.
    if (!v.is_object()) continue;
    EXPECT_EQ(v["status"], 200) << path;
    EXPECT_TRUE(v["csp"].is_null()) << path;
  }
  EXPECT_EQ(r["same"], true);
  EXPECT_EQ(r["secure"], true);
}

// Counts connections to a loopback port.
class CountingServer {
 public:
  CountingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one and parallel runs do not
    // collide. getsockname then reads back which port it was.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set, because the thread uses fd_ straight
    // away.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when nobody connects; without it the
        // join in the destructor could wait for ever.
        if (poll(&p, 1, 50) > 0) {
          int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++count_;
            close(c);
          }
        }
      }
    });
  }
  // The order matters: the thread must have ended before the descriptor is closed, or it could
  // poll a number that has since been given to another file.
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1, port_ = 0;
  // Both atomics are shared between the server's thread and the test's, which reads the count
  // while the thread is still running.
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

TEST_F(ShellGui, PageReachesNothingOutsideItsScheme) {
  // Declared before the shell, so it is still listening until the shell has been destroyed.
  CountingServer server;
  auto s = launch();
  ASSERT_TRUE(s);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  json r = page(*s, "const base = '" + base + R"JS(';
(async () => {
  const out = {};
  const img = new Image();
  out.img = await new Promise((res) => { img.onload = () => res('loaded'); img.onerror = () => res('error');
                                         img.src = base + '/pixel.png'; });
  out.fetch = await fetch(base + '/data').then(() => 'fetched', (e) => 'refused');
  out.open = window.open(base + '/popup') === null;
  done(out);
})();
)JS");
  EXPECT_EQ(r["img"], "error");
  EXPECT_EQ(r["fetch"], "refused");
  EXPECT_EQ(r["open"], true);
  s->run("location.href = '" + base + "/navigate'; return true;");
  // There is no event to wait for when a navigation is expected not to happen, so the test gives
  // it a fixed time to go wrong before it looks.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s->run("return location.href;").value_or(json()), "vael://localhost/index.html");
  // This is the check that counts. The server closes connections without answering, so the image
  // and the fetch would fail even if they had reached it; only a count of zero shows that nothing
  // left the page.
  EXPECT_EQ(server.count(), 0);
}

TEST_F(ShellGui, MainWindow) {
  // The close request further down must leave the window open, because the test goes on to use the
  // page for the exit request.
  auto s = launch({{"VAEL_FIXTURE_PREVENT_CLOSE", "1"}});
  ASSERT_TRUE(s);
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return !(ids = desktop_->windows_named("Vael")).empty(); }, 10s));
  std::string id = ids.front();
  std::string info = x({"xwininfo", "-id", id});
  EXPECT_NE(info.find("Width: 1100"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
  std::string props = x({"xprop", "-id", id, "_NET_WM_NAME", "_NET_WM_ICON", "WM_NORMAL_HINTS", "_NET_WM_STATE"});
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Vael\""), std::string::npos) << props.substr(0, 300);
  EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32)"), std::string::npos) << props.substr(0, 300);
  EXPECT_EQ(props.find("maximum size"), std::string::npos) << "resizable without limit";
  EXPECT_EQ(props.find("_NET_WM_STATE_MAXIMIZED"), std::string::npos);
  EXPECT_EQ(props.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);

  // Window requests from another thread.
  EXPECT_EQ(page(*s, std::string(kSettle) + "call('hide_main').then(done);")["ok"], true);
  // The answer only says that the request was made; the X server's view of the window follows
  // later, so it is polled.
  EXPECT_TRUE(wait_until([&] { return x({"xwininfo", "-id", id}).find("IsUnMapped") != std::string::npos; }, 5s));
  EXPECT_EQ(page(*s, std::string(kSettle) + "call('show_main').then(done);")["ok"], true);
  EXPECT_TRUE(wait_until([&] { return x({"xwininfo", "-id", id}).find("IsViewable") != std::string::npos; }, 5s));

  // A close request through the window manager, prevented by the handler.
  // Under load the window manager can drop a key sent before it has given
  // the window focus, so the key is sent again (a prevented close is harmless).
  bool close_seen = false;
  for (int attempt = 0; attempt < 3 && !close_seen; ++attempt) {
    x({"xdotool", "windowactivate", "--sync", id});
    x({"xdotool", "key", "alt+F4"});
    // Running a script on each poll makes success depend on the page as well as on the log line,
    // so a close that was logged but took the page down does not pass.
    close_seen = wait_until([&] {
      auto st = s->run("return 1;");  // the page is still there
      return st && s->log_has("close requested");
    }, 5s);
  }
  EXPECT_TRUE(close_seen);
  EXPECT_TRUE(s->process().running());
  EXPECT_NE(x({"xwininfo", "-id", id}).find("IsViewable"), std::string::npos);

  // An exit request ends the process with its code.
  page(*s, std::string(kSettle) + "call('exit', { code: 7 }).then(done);");
  // The fixture answers first and asks for the exit 100 ms later, which lets the page call finish.
  // 7 is used since neither a normal end nor a common failure gives it.
  EXPECT_EQ(s->process().wait(10s), 7);
}

TEST_F(ShellGui, SecondInstanceHandsOver) {
  auto first = launch({}, {}, false);
  ASSERT_TRUE(first);
  // The first instance must be fully set up before the second starts; otherwise it is open which
  // of the two becomes the running one.
  ASSERT_TRUE(wait_until([&] { return first->log_has("setup complete"); }, 30s)) << first->log();
  auto second = launch({}, {"--background", "two words"}, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->process().wait(20s), 0) << second->log();
  // The second process has to hand over before it reaches setup, so it never creates a window or a
  // tray of its own.
  EXPECT_FALSE(second->log_has("setup complete"));
  EXPECT_TRUE(wait_until([&] { return first->log_has("second instance"); }, 5s)) << first->log();
  // "two words" arrives as one argument, which shows that the list is passed on as a list and not
  // joined and split again.
  EXPECT_TRUE(first->log_has(R"(args=["--background","two words"])")) << first->log();
  EXPECT_TRUE(first->process().running());
}

TEST_F(ShellGui, TrayRegistersItsMenu) {
  // The watcher has to be on the bus before the shell starts, so that the tray item finds
  // something to register with.
  auto watcher = StatusNotifierWatcher::start(desktop_->bus_address());
  ASSERT_TRUE(watcher);
  auto s = launch({}, {}, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_until([&] { return !watcher->items().empty(); }, 30s)) << s->log();
  auto item = watcher->items().front();
  std::string err;
  std::optional<std::vector<std::string>> labels;
  // The menu is exported once GTK has realised it.
  std::vector<int> ids;
  wait_until([&] {
    // Cleared on each try so that the ids belong to the same reading as the labels; ids[1] is used
    // below as the entry of labels[1], "Quit".
    ids.clear();
    return (labels = watcher->menu_labels(item, &err, &ids)) && labels->size() == 2;
  }, 10s);
  ASSERT_TRUE(labels) << err;
  EXPECT_EQ(*labels, (std::vector<std::string>{"Open Vael", "Quit"}));
  EXPECT_FALSE(s->log_has("library not found"));
  // "Quit" from the host's menu reaches the menu callback, which asks for exit 0.
  ASSERT_EQ(ids.size(), 2u);
  // "Quit" exits at once, so the process may leave the bus before it answers the click.
  if (!watcher->click_menu_entry(item, ids[1], &err)) {
    EXPECT_NE(err.find("NoReply"), std::string::npos) << err;
  }
  EXPECT_EQ(s->process().wait(10s), 0) << s->log();
}

TEST_F(ShellGui, TrayWithoutIndicatorLibrary) {
  auto s = launch({{"VAEL_TEST_INDICATOR_LIBRARY", "/nonexistent/libnothing.so.1"}}, {}, false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_until([&] { return s->log_has("setup complete"); }, 30s)) << s->log();
  // The missing library is only a warning in the fixture's setup, which carries on to "setup
  // complete". The text must match the one logged there.
  EXPECT_TRUE(s->log_has("ayatana-appindicator3/appindicator3 library not found; background mode runs without a tray"));
  EXPECT_TRUE(s->process().running());
  // GLib's and GTK's own records come out through our log.
  EXPECT_TRUE(s->log_has("vael_shell::glib::"));
}

TEST_F(ShellGui, ColourSchemeFollowsThePortal) {
  auto portal = ColourSchemePortal::start(desktop_->bus_address(), 1);
  ASSERT_TRUE(portal);
  auto s = launch();
  ASSERT_TRUE(s);
  const char* query = "return matchMedia('(prefers-color-scheme: dark)').matches;";
  // Not polled, unlike the later checks: the page must already be dark when it can first be
  // queried. In the portal's setting 1 asks for dark and 2 for light.
  EXPECT_EQ(s->run(query).value_or(json()), true);
  portal->set(2);
  EXPECT_TRUE(wait_until([&] { return s->run(query).value_or(json()) == false; }, 5s));
  portal->set(1);
  EXPECT_TRUE(wait_until([&] { return s->run(query).value_or(json()) == true; }, 5s));
}

TEST_F(ShellGui, LocalStorageSurvivesARelaunch) {
  {
    // The inner block destroys the first shell before the second launch. Both use the same desktop
    // and therefore the same home, which is where the count of launches has to survive.
    auto s = launch();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->run("return window.fixtureLaunches;").value_or(json()), 1);
    // Closing the only window (not prevented) ends the program with 0.
    std::vector<std::string> ids;
    ASSERT_TRUE(wait_until([&] { return !(ids = desktop_->windows_named("Vael")).empty(); }, 10s));
    // A key sent while the window manager is still taking the window in can be
    // lost: the close is sent again, each time once the window is active.
    std::optional<int> status;
    for (int tries = 0; tries < 3 && !status; ++tries) {
      x({"xdotool", "windowactivate", "--sync", ids.front()});
      x({"xdotool", "key", "alt+F4"});
      // An empty status means the process is still running after 15 s and the key is sent again.
      // If it stays empty after three tries, the comparison with 0 below fails.
      status = s->process().wait(15s);
    }
    EXPECT_EQ(status, 0) << s->log();
  }
  auto again = launch();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->run("return window.fixtureLaunches;").value_or(json()), 2);
}

TEST_F(ShellGui, WebViewFacilities) {
  // GTK's animation setting off: the page sees reduced motion.
  std::filesystem::create_directories(desktop_->env().at("XDG_CONFIG_HOME") + "/gtk-3.0");
  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before the shell starts and reads its settings.
  std::ofstream(desktop_->env().at("XDG_CONFIG_HOME") + "/gtk-3.0/settings.ini")
      << "[Settings]\ngtk-enable-animations=false\n";
  auto s = launch();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->run("return matchMedia('(prefers-reduced-motion: reduce)').matches;").value_or(json()), true);
  EXPECT_EQ(s->run("return matchMedia('(prefers-color-scheme: dark)').matches;").value_or(json()), false)
      << "no portal: light";

  // data: downloads land in the download folder without overwriting.
  std::filesystem::path downloads = desktop_->env().at("HOME") + "/Downloads";
  std::filesystem::create_directories(downloads);
  // Takes the plain name in advance, so both downloads collide with it and must move to "note
  // (1).txt" and "note (2).txt".
  std::ofstream(downloads / "note.txt") << "already here";
  page(*s, R"JS(
(async () => {
  for (const text of ['one', 'two']) {
    const a = document.createElement('a');
    a.href = 'data:text/plain;charset=utf-8,' + text;
    a.download = 'note.txt';
    document.body.appendChild(a);
    a.click();
    a.remove();
    await new Promise((r) => setTimeout(r, 700));
  }
  done(true);
})();
)JS");
  auto content = [&](const char* name) { return read_file(downloads / name); };
  EXPECT_TRUE(wait_until([&] { return !content("note (1).txt").empty() && !content("note (2).txt").empty(); }, 10s))
      << s->log();
  EXPECT_EQ(content("note.txt"), "already here");
  // Compared as a set because it does not matter which of the two texts got which number, only
  // that neither was lost.
  std::set<std::string> got{content("note (1).txt"), content("note (2).txt")};
  EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
}

// Run only as the child of StoppedTestLeavesNothingRunning: a desktop with a
// keyring and the shell under its driver, held until the child is stopped.
TEST(HarnessEnd, DISABLED_HoldsADesktop) {
  // Set by the parent test; run by hand without it, the test fails at once instead of holding a
  // desktop.
  const char* ready = std::getenv("VAEL_HOLD_READY");
  ASSERT_TRUE(ready);
  std::string why;
  auto desktop = Desktop::start(&why);
  ASSERT_TRUE(desktop) << why;
  ASSERT_TRUE(desktop->start_keyring(&why)) << why;
  auto shell = ShellUnderTest::start(*desktop, VAEL_SHELL_FIXTURE, {}, {}, &why);
  ASSERT_TRUE(shell) << why;
  // The mark is written under another name and then renamed, which is atomic within a directory.
  // The parent waits only for the file to exist, so it must never see it half written.
  std::ofstream(std::string(ready) + ".tmp") << owner_mark();
  std::filesystem::rename(std::string(ready) + ".tmp", ready);
  // Longer than the 240 s the parent waits for the ready file, yet limited, so a forgotten child
  // ends on its own.
  std::this_thread::sleep_for(600s);
}

// A test program stopped mid-test (a CI time-out, Ctrl-C, a crash) runs no
// destructor; what it started must end all the same.
TEST(HarnessEnd, StoppedTestLeavesNothingRunning) {
  // SIGTERM could be handled by the process, SIGKILL cannot, so the second round shows that the
  // clean-up does not depend on code running in the stopped process.
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    auto dir = std::filesystem::temp_directory_path() /
               ("vael-harness-end-" + std::to_string(getpid()) + "-" + std::to_string(sig));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto ready = dir / "ready";
    // Starts this same test program again with a filter for the one disabled test, so the child is
    // a real test process that can be killed without ending this one.
    auto child = Process::start({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=HarnessEnd.DISABLED_HoldsADesktop"},
                                {{"VAEL_HOLD_READY", ready.string()}}, dir / "child.log");
    ASSERT_TRUE(child);
    // Also stops waiting when the child dies early; the assertion after it tells the two cases
    // apart and prints the child's log.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready) || !child->running(); }, 240s));
    ASSERT_TRUE(std::filesystem::exists(ready)) << read_file(dir / "child.log");
    const std::string mark = read_file(ready);
    ASSERT_FALSE(mark.empty());
    // Xvfb, openbox, the bus, the keyring, the driver, the shell and its web processes.
    EXPECT_GE(processes_marked(mark).size(), 5u);

    // Only the child itself is signalled, not its process group, so whatever it started has to be
    // ended by other means.
    ASSERT_EQ(kill(child->pid(), sig), 0);
    // A death by signal is reported the way a shell does it: 128 + 15 = 143 for SIGTERM, 128 + 9 =
    // 137 for SIGKILL.
    EXPECT_EQ(child->wait(60s), 128 + sig);
    wait_until([&] { return processes_marked(mark).empty(); }, 30s);
    std::string left;
    // Collects the names of the survivors, so a failure says what was left running and not just
    // how many.
    for (int pid : processes_marked(mark)) left += read_file("/proc/" + std::to_string(pid) + "/comm");
    EXPECT_EQ(left, "") << "still running after the test process ended";
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace vael::shell::testing
