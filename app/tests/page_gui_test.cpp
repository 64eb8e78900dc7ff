// The embedded page in the real engine: its pure rules inside the running
// program, and, served from a loopback HTTP server to WebKitGTK's MiniBrowser,
// the page without the bridge, its layouts and its themes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/tests/page_driver.hpp"
#include "platform/testing/harness/bus_fixtures.hpp"
#include "platform/testing/harness/harness.hpp"

namespace vael::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Upper limit for this file's own wait_until polls. The polls that go through PageDriver use
// kPageSlow (90 s) by default, unless a call passes a bound of its own.
constexpr auto kSlow = 60s;

// Counts the timers the page's own script starts, so "starts no timer" can be read back.
constexpr const char* kTimerSpy = R"(<script>
window.pageTimers = 0;
for (const name of ['setTimeout', 'setInterval']) {
  const real = window[name];
  window[name] = function (...args) {
    if (/\/(app\.js|page\/)/.test(String(new Error().stack))) window.pageTimers++;
    return real.apply(this, args);
  };
}
</script>)";

// Serves the page's files as the program's asset table lays them out (the
// shell's modules under vendor/), with the timer spy in the document's head.
class PageServer {
 public:
  // Listens on `fd`, a TCP socket made in the network the page runs in.
  explicit PageServer(int fd) : fd_(fd) {
    // The braces zero the port, which asks the kernel for a free one, so test runs side by side do
    // not fight over a fixed number. getsockname below reads back the port that was chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On failure the constructor leaves port_ at 0 and starts no thread. The destructor allows for
    // that with its joinable() check and still closes the descriptor.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    // `len` goes in as the size of `a` and comes back as the size written. The call overwrites
    // `a`, and its port is in network byte order, hence ntohs on the next line.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is set. From here on the serving thread
    // shares stop_ and requests_ with the test's thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: ask the loop to stop, wait for it, then close the socket. Closing first
  // would leave the thread polling a descriptor number that something else in the process may have
  // been given by then. An idle loop notices stop_ within one poll timeout, about 100 ms.
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The server owns the descriptor it was given, so it closes it here even when bind or listen
    // failed.
    close(fd_);
  }
  int port() const { return port_; }
  // Uses the numeric loopback address the socket is bound to, so no name lookup is needed in the
  // namespace. The address leads to this server only from inside the network where the socket was
  // made.
  std::string url(const std::string& path = "/index.html") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, because the serving thread may be appending at the same
  // moment. The caller can then walk its own list without holding mu_.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Runs on thread_. Connections are answered one after another, so the order in requests_ is the
  // order in which they were served.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Zero means the 100 ms passed with no connection, a negative value an error or an
      // interrupted call. Both go back to the loop condition, which is where stop_ is read. A
      // blocking accept here would keep the destructor's join waiting.
      if (poll(&p, 1, 100) <= 0) continue;
      // The test process starts other programs while this thread runs. Without the close-on-exec
      // flag a child could inherit the connection and hold it open after close(c), and the browser
      // would not see it end.
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }
  // Handles one request per connection. It reads as far as the blank line that ends the headers,
  // notes the path, maps it to a file and writes the whole response. A request body is not looked
  // at.
  void answer(int c) {
    std::string req;
    char buf[4096];
    // The search runs over all the bytes collected so far, not just the newest block, since the
    // four-byte terminator can be split between two reads.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      // The client closed or the read failed before the headers were complete. Nothing is recorded
      // and nothing is sent; serve() closes the connection.
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    // Cuts the path out of the request line. For "GET /app.js HTTP/1.1" sp1 is 3 and sp2 is 11, so
    // substr(4, 7) gives "/app.js".
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    // Drops a query string. Without a '?' find gives npos and substr keeps the whole path.
    path = path.substr(0, path.find('?'));
    {
      std::lock_guard lock(mu_);
      // Recorded before the path is looked up, so a request that ends in 404 counts too.
      // PreviewOfANoteBody depends on this: its "/seen/..." addresses have to show up here if the
      // page ever asks for them.
      requests_.push_back(path);
    }
    if (path == "/") path = "/index.html";
    fs::path file;
    // The empty branch is deliberate. `file` stays empty for a path containing "..", and the check
    // on file.empty() below turns that into a 404.
    if (path.find("..") != std::string::npos) {
    } else if (path.starts_with("/vendor/vael-shell/") || path == "/vendor/barcode-scanner.js") {
      // substr(1) removes the leading slash. Appending an absolute path with operator/ would throw
      // away the source directory and look the file up from the root of the disk.
      file = fs::path(VAEL_SOURCE_DIR "/platform/shell/page") / path.substr(1);
    } else {
      // Everything else comes from ui/, including other paths under /vendor/:
      // "/vendor/fonts/x.woff2" is read from ui/vendor/fonts/x.woff2.
      file = fs::path(VAEL_SOURCE_DIR "/ui") / path.substr(1);
    }
    std::string body, head;
    // A missing file and a directory both fall to the 404 branch, where the body stays empty and
    // Content-Length is 0.
    if (!file.empty() && fs::is_regular_file(file)) {
      body = read_file(file);
      // The 22 is the length of the charset tag, which is put back with the spy right behind it.
      // The spy therefore runs before any script that follows the tag and can wrap the timers in
      // time. index.html must hold the tag in exactly this spelling: otherwise find gives npos and
      // replace throws.
      if (path == "/index.html") body.replace(body.find("<meta charset=\"utf-8\">"), 22, std::string("<meta charset=\"utf-8\">") + kTimerSpy);
      std::string ext = file.extension();
      // The fallback type is JavaScript because the page is built from ES modules, and browsers
      // refuse a module script that arrives without a JavaScript type. A new kind of asset needs a
      // branch of its own here.
      std::string type = ext == ".html" ? "text/html" : ext == ".css" ? "text/css"
                         : ext == ".woff2"                 ? "font/woff2"
                                                           : "text/javascript";
      head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n";
    } else {
      head = "HTTP/1.1 404 Not Found\r\n";
    }
    // The length tells the browser where the body ends, and "Connection: close" matches serve(),
    // which closes after one answer.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + body;
    // send may take part of the data, so the loop carries on from the bytes already accepted. This
    // matters for files larger than the socket's buffer.
    for (size_t sent = 0; sent < out.size();) {
      // A browser may drop a connection halfway, for instance when it is shut down. MSG_NOSIGNAL
      // turns that into an error return; the default SIGPIPE would end the whole test process.
      ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  // Written by the thread that destroys the server and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards requests_, which the serving thread fills while a test reads it.
  std::mutex mu_;
  std::vector<std::string> requests_;  // paths asked for, in order
  std::thread thread_;
};

// Programs, browsers and the page server share one loopback-only network namespace.
class PageGui : public ProgramDesktopTest {
 protected:
  // GTEST_SKIP and ASSERT_TRUE inside the helper return from the helper alone, not from SetUp. The
  // check on netns_ is what stops SetUp from using a namespace that did not start; googletest then
  // leaves out the test body.
  void SetUp() override {
    start_program_desktop_and_namespace();
    if (!netns_) return;
    // The socket is made inside the namespace and handed over, so the server's thread can stay in
    // the test process and still be reachable from programs in the namespace.
    server_ = std::make_unique<PageServer>(netns_->tcp_socket());
  }
  // MiniBrowser on the served page, with GTK settings of its own.
  std::unique_ptr<ShellUnderTest> browser(const std::string& name, const std::string& gtk_settings, Env env = {}) {
    // Each browser gets a configuration folder named after it, so the GTK settings of one do not
    // reach the next when a test starts several on the same desktop.
    fs::path config = desktop_->dir() / ("config-" + name);
    fs::create_directories(config / "gtk-3.0");
    // The stream is a temporary, closed at the end of the statement. The settings are therefore on
    // disk before the browser starts and reads them.
    std::ofstream(config / "gtk-3.0/settings.ini") << "[Settings]\n" << gtk_settings;
    std::string why;
    env["XDG_CONFIG_HOME"] = config.string();
    auto b = ShellUnderTest::start_browser(*desktop_, server_->url(), env, &why, netns_.get());
    // A browser that does not start is recorded as a failure and returned as null, so callers
    // check the pointer with ASSERT_TRUE before they use it.
    if (!b) ADD_FAILURE() << why;
    // The document being complete is not enough, as a blank start page is complete too; the #app
    // element shows that it is the served page. A page that does not load in time is recorded as a
    // failure, but the browser is still returned.
    if (b && !wait_until([&] {
          return b->run("return document.readyState === 'complete' && !!document.getElementById('app');")
                     .value_or(json()) == true;
        }, kSlow))
      ADD_FAILURE() << "the served page did not load";
    return b;
  }

  // The real program with its page booted against the bridge (the back hook is then installed).
  std::unique_ptr<ShellUnderTest> program(Env env = {}) {
    std::string why;
    // Here a missing secret service fails the test, while the fixture helper called with `keyring`
    // set would skip it. SetUp does not ask for the keyring, since the tests that use browser() do
    // without one.
    if (!desktop_->start_keyring(&why)) {
      ADD_FAILURE() << "no secret service: " << why;
      return nullptr;
    }
    // Replaces whatever level the caller's `env` holds. PageDriver::count and commands() read
    // their trace from this program's log.
    env["VAEL_LOG"] = "info";
    LaunchOptions o;
    // Puts the program in the namespace where server_ listens. Without it a request from the page
    // could not reach the server, and the check that no request arrived would prove nothing.
    o.netns = netns_.get();
    auto s = ShellUnderTest::start(*desktop_, VAEL_PROGRAM, {}, env, &why, true, o);
    if (!s) ADD_FAILURE() << why;
    // The back hook appears at the end of a boot against the bridge, so its type serves as the
    // ready signal. A page that does not boot is recorded as a failure, and the program is still
    // returned so that its log stays available.
    if (s && !wait_until([&] { return s->run("return typeof window.vaelHandleBack;").value_or(json()) == "function"; }, kSlow))
      ADD_FAILURE() << "the page did not boot";
    return s;
  }

  // A member of the derived fixture, so it is destroyed before the namespace and the desktop in
  // the base class.
  std::unique_ptr<PageServer> server_;
};

// The cases go to the page as one JSON list, run there in a single script and come back as a list
// in the same order. Result i is then compared with case i, so one wrong rule does not hide the
// others.
TEST_F(PageGui, RulesInsideTheRunningPage) {
  auto s = program();
  ASSERT_TRUE(s);
  std::string why;

  // A fixed clock passed to relTime as an argument, which keeps the ages exact however slowly the
  // test runs. The rows sit on both sides of the steps: 89 s is 1.48 minutes and expects "1M AGO",
  // 90 s is 1.5 and expects "2M AGO"; 129600 s is 1.5 days and expects "2D AGO".
  constexpr double kNow = 1700000000;
  constexpr double kDay = 86400;
  // "lazy" starts at offset 35. The expected excerpt begins 24 characters before the match, at 35
  // - 24 = 11, in the middle of "brown", hence "…rown fox". "quick" starts at 4, within the first
  // 24, so that excerpt has no cut. The search ignores case, and the mark keeps the text's own
  // spelling.
  const std::string kQuick = "The quick brown fox jumps over the lazy dog";
  // Code-unit sums: "ab" is odd, "ac" even.
  struct Case {
    std::string what;
    // Watch the braces when adding a row: nlohmann::json turns a list into an object when every
    // item in it is a pair that begins with a string, and into an array otherwise. {"A", "B"} is
    // an array, while {{"text", "L\n"}, {"caret", 2}} is an object.
    json call;  // function name, then its arguments
    json expected;
  };
  // In the mapPlaces rows the arguments are the old text, the new text, the places and,
  // optionally, the indices of sticky places. With "abc" becoming "abXc" and places {2, 2}, the
  // plain one stays at 2, before the X, and the one at index 1 is sticky and moves to 3, behind
  // it.
  std::vector<Case> cases{
      {"relTime 0", {"relTime", 0, kNow}, ""},
      {"relTime absent", {"relTime", nullptr, kNow}, ""},
      {"relTime 44 s", {"relTime", kNow - 44, kNow}, "JUST NOW"},
      {"relTime 45 s", {"relTime", kNow - 45, kNow}, "1M AGO"},
      {"relTime 89 s", {"relTime", kNow - 89, kNow}, "1M AGO"},
      {"relTime 90 s", {"relTime", kNow - 90, kNow}, "2M AGO"},
      {"relTime 3599 s", {"relTime", kNow - 3599, kNow}, "60M AGO"},
      {"relTime 5400 s", {"relTime", kNow - 5400, kNow}, "2H AGO"},
      {"relTime 86399 s", {"relTime", kNow - 86399, kNow}, "24H AGO"},
      {"relTime 86400 s", {"relTime", kNow - 86400, kNow}, "YESTERDAY"},
      {"relTime 129599 s", {"relTime", kNow - 129599, kNow}, "YESTERDAY"},
      {"relTime 129600 s", {"relTime", kNow - 129600, kNow}, "2D AGO"},
      {"relTime 7 days", {"relTime", kNow - 7 * kDay, kNow}, "1W AGO"},
      {"relTime 10 days", {"relTime", kNow - 10 * kDay, kNow}, "1W AGO"},
      {"relTime 55 days", {"relTime", kNow - 55 * kDay, kNow}, "8W AGO"},
      {"relTime 56 days", {"relTime", kNow - 56 * kDay, kNow}, "2MO AGO"},
      {"relTime 365 days", {"relTime", kNow - 365 * kDay, kNow}, "12MO AGO"},
      {"relTime future", {"relTime", kNow + 500, kNow}, "JUST NOW"},
      {"humanSize 1023", {"humanSize", 1023}, "1023 B"},
      {"humanSize 1280", {"humanSize", 1280}, "1.3 KB"},
      {"humanSize 1048575", {"humanSize", 1048575}, "1024.0 KB"},
      {"humanSize 26214400", {"humanSize", 26214400}, "25.0 MB"},
      {"idLabel none", {"idLabel", nullptr}, "unknown device"},
      {"idLabel", {"idLabel", "abcdef01"}, "device-abcd"},
      {"peerColor own, odd sum", {"peerColor", "ab", "ab"}, "moss"},
      {"peerColor own, even sum", {"peerColor", "ac", "ac"}, "moss"},
      {"peerColor other, even sum", {"peerColor", "ac", "ab"}, "plum"},
      {"peerColor other, odd sum", {"peerColor", "ab", "ac"}, "moss"},
      {"mark slot without size", {"markSlot"}, {"20", "20", "7"}},
      {"title of two lines", {"flattenTitle", "Groceries\nTuesday"}, "Groceries Tuesday"},
      {"title of blanks and breaks", {"flattenTitle", "  \n \r\n\t "}, ""},
      {"title keeps blanks without a break", {"flattenTitle", " a  b\u00A0c "}, "a  b\u00A0c"},
      {"link after the last line", {"insertLinkText", "Milk", "", "L"}, {{"text", "Milk\nL\n"}, {"caret", 7}}},
      {"link into an empty body", {"insertLinkText", "", "", "L"}, {{"text", "L\n"}, {"caret", 2}}},
      {"link between two lines", {"insertLinkText", "a\n", "\nb", "L"}, {{"text", "a\nL\n\nb"}, {"caret", 4}}},
      {"link inside a line", {"insertLinkText", "a", "b", "L"}, {{"text", "a\nL\n\nb"}, {"caret", 5}}},
      {"one name", {"joinNames", {"A"}}, "A"},
      {"two names", {"joinNames", {"A", "B"}}, "A and B"},
      {"three names", {"joinNames", {"A", "B", "C"}}, "A, B and C"},
      {"backoff is offline", {"allOffline", {{{"authorized", true}}}, {{{"state", "backoff"}}}}, true},
      {"connecting is not", {"allOffline", {{{"authorized", true}}}, {{{"state", "connecting"}}}}, false},
      {"live is not", {"allOffline", {{{"authorized", true}}}, {{{"state", "offline"}}, {{"state", "live"}}}}, false},
      {"no authorised peer", {"allOffline", {{{"authorized", false}}}, {{{"state", "offline"}}}}, false},
      {"authorised, no states", {"allOffline", {{{"authorized", true}}}, json::array()}, true},
      {"excerpt with a cut", {"excerpt", kQuick, "LAZY"}, "…rown fox jumps over the <mark>lazy</mark> dog"},
      {"excerpt in the first 24", {"excerpt", kQuick, "quick"}, "The <mark>quick</mark> brown fox jumps over the lazy dog"},
      {"excerpt without a match", {"excerpt", "a <b> c", "zzz"}, "a &lt;b&gt; c"},
      {"excerpt after İ", {"excerpt", "İstanbul is lazy today", "LAZY"}, "İstanbul is <mark>lazy</mark> today"},
      {"excerpt cut after İ", {"excerpt", "İ" + std::string(30, 'x') + "Lazy", "lazy"},
       "…" + std::string(24, 'x') + "<mark>Lazy</mark>"},
      {"excerpt matching İ itself", {"excerpt", "an İkon", "i\u0307"}, "an <mark>İ</mark>kon"},
      // A place in a field's text carried onto another version of it.
      {"place before edits after it", {"mapPlaces", "top A1\nmid\nlast", "top A1\nmid B\nlast B", {6}}, {6}},
      {"place after an insertion before it", {"mapPlaces", "top A1\nlast", "B0 top A1\nlast B", {6}}, {9}},
      {"place after a line put in above", {"mapPlaces", "top A1\nlast", "new\ntop A1\nlast", {0, 3}}, {4, 7}},
      {"place at a line put in below", {"mapPlaces", "top A1\nlast", "top A1\nnew\nlast", {6, 7}}, {6, 11}},
      {"text put in at the place goes after it", {"mapPlaces", "abc", "abXc", {2}}, {2}},
      {"unless the place is sticky", {"mapPlaces", "abc", "abXc", {2, 2}, {1}}, {2, 3}},
      {"at the end, before what is added", {"mapPlaces", "abc", "abcdef", {3}}, {3}},
      {"inside a removed stretch", {"mapPlaces", "one two three", "one three", {6, 8, 13}}, {5, 5, 9}},
      {"everything removed", {"mapPlaces", "abc", "", {0, 2, 3}}, {0, 0, 0}},
      {"after a character of two code units", {"mapPlaces", "😀ab", "X😀ab", {2, 3}}, {3, 4}},
      {"places past either end", {"mapPlaces", "ab", "xab", {9, -1}}, {3, 0}},
      {"selection keeps its words", {"mapSelection", "hello world", "hello big world", 6, 11}, {{"start", 10}, {"end", 15}}},
      {"selection does not take text put in at its ends", {"mapSelection", "a bc d", "a XbcY d", 2, 4},
       {{"start", 3}, {"end", 5}}},
      {"selection removed collapses", {"mapSelection", "a bc d", "a d", 2, 4}, {{"start", 2}, {"end", 2}}},
      {"caret", {"mapSelection", "ab", "Xab", 1, 1}, {{"start", 2}, {"end", 2}}},
      // The shorter forms of a line that ends at a whole word.
      {"word cuts", {"wordCuts", "DELETED ON ANOTHER DEVICE"},
       {"DELETED ON ANOTHER DEVICE", "DELETED ON ANOTHER…", "DELETED ON…", "DELETED…", "…"}},
      {"word cuts skip a lone dot", {"wordCuts", "LAPTOP LIVE · DIRECT"}, {"LAPTOP LIVE · DIRECT", "LAPTOP LIVE…", "LAPTOP…", "…"}},
      {"word cuts of one word", {"wordCuts", "SYNCED"}, {"SYNCED", "…"}},
  };
  // The typing merge answers to the table the program's merge of a save answers to.
  const json typing = json::parse(read_file(VAEL_SOURCE_DIR "/core/note/tests/data/typing_merge.json"));
  // Guards against a table that was emptied or cut short, which would let the loops below add
  // little or nothing and the test still pass.
  ASSERT_GE(typing.at("cases").size(), 10u);
  // The rows are appended to the same list as the fixed cases and run in the same script. at()
  // throws when a key is missing, so a renamed field in the table fails the test and is not read
  // as null.
  for (const auto& c : typing.at("cases"))
    cases.push_back({c.at("what"), {"rebaseTyping", c.at("base"), c.at("typed"), c.at("fresh")}, c.at("merged")});
  // These rows are bare arrays of base, typed, fresh and merged text, without a name, so the row
  // itself is used as the label in a failure message.
  for (const auto& row : typing.at("drawn"))
    cases.push_back({"drawn " + row.dump(), {"rebaseTyping", row.at(0), row.at(1), row.at(2)}, row.at(3)});
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(c.call);
  // Two names get special handling. excerpt returns DOM nodes, so its result goes through a div
  // and is compared as HTML, which is why "<b>" is expected as "&lt;b&gt;". markSlot has the page
  // paint an empty slot and reads back the size and stroke of the drawing. Other names are called
  // directly on the module.
  std::string script = R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const m = await import('./app.js');
  const out = [];
  for (const [fn, ...args] of CASES) {
    if (fn === 'excerpt') {
      const d = document.createElement('div');
      d.append(m.excerpt(...args));
      out.push(d.innerHTML);
    } else if (fn === 'markSlot') {
      const d = document.createElement('div');
      d.innerHTML = '<span class="mark-slot" data-mark="two-color"></span>';
      m.paintMarkSlots(d);
      const svg = d.querySelector('svg');
      out.push([svg.getAttribute('width'), svg.getAttribute('height'), svg.querySelector('rect').getAttribute('stroke-width')]);
    } else {
      out.push(m[fn](...args));
    }
  }
  done(out);
})().catch((e) => done({ error: String(e) }));
)JS";
  // Replaces the first CASES in the script; JSON text is valid as a JavaScript literal. The
  // placeholder must not occur earlier in the script, in a comment for example, or the list would
  // land there.
  script.replace(script.find("CASES"), 5, calls.dump());
  auto r = s->run_async(script, &why);
  ASSERT_TRUE(r) << why;
  // An exception in the page arrives as an object with an "error" key. This check stops there and
  // prints it, before the result is indexed as a list.
  ASSERT_TRUE(r->is_array()) << *r;
  ASSERT_EQ(r->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*r)[i], cases[i].expected) << cases[i].what;

  // Boot with the bridge wired the back hook; the list view with nothing open leaves the press to the host.
  EXPECT_EQ(s->run("return window.vaelHandleBack();").value_or(json()), false);

  // Every hook a part calls on one above it is filled at boot: one left out
  // throws only once its click or redraw comes.
  std::set<std::string> used;
  // Matches direct calls such as "hooks.render(" and captures "render". An assignment like
  // "hooks.render = ..." has no bracket after the name and is not taken for a use.
  const std::regex hook_call(R"(\bhooks\.(\w+)\()");
  // Reads the files directly in ui/page and does not go into subfolders. The set keeps a name
  // once, however many files call it.
  for (const auto& e : fs::directory_iterator(fs::path(VAEL_SOURCE_DIR) / "ui" / "page")) {
    const std::string text = read_file(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), hook_call), end; it != end; ++it) used.insert((*it)[1]);
  }
  // If the folder moved or the hooks object were renamed, the search would find nothing and the
  // check below would pass on an empty list.
  ASSERT_FALSE(used.empty());
  std::string check = R"JS(
const done = arguments[arguments.length - 1];
import('./page/state.js').then((m) => done(USED.filter((k) => typeof m.hooks[k] !== 'function')), (e) => done(String(e)));
)JS";
  // The set becomes a JSON array of names. The page answers with those that are not functions, so
  // an empty array is the passing result. A failed import answers with a string, which does not
  // equal an empty array either.
  check.replace(check.find("USED"), 4, json(used).dump());
  auto unfilled = s->run_async(check, &why);
  ASSERT_TRUE(unfilled) << why;
  // On a mismatch the message prints the array, which names the hooks nobody filled.
  EXPECT_EQ(*unfilled, json::array());
}

// A plain browser has no bridge object, so the page has to notice that, say so and hide the
// pairing buttons, which could do nothing here.
TEST_F(PageGui, WithoutTheBridge) {
  auto b = browser("plain", "");
  ASSERT_TRUE(b);
  std::this_thread::sleep_for(1s);  // time for a timer to show itself
  auto r = b->run(R"JS(
const v = (id) => document.getElementById(id);
return { body: v('editor-empty-body').textContent, show: v('empty-show-code').hidden,
         enter: v('empty-enter-code').hidden, timers: window.pageTimers,
         back: typeof window.vaelHandleBack, marks: document.querySelectorAll('.mark-slot svg').length };
)JS");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"], "Run this inside the Vael app.");
  EXPECT_EQ((*r)["show"], true);
  EXPECT_EQ((*r)["enter"], true);
  // The spy adds to the count when the call stack names app.js or a file under page/, so timers
  // started by other scripts do not disturb this zero.
  EXPECT_EQ((*r)["timers"], 0);
  EXPECT_EQ((*r)["back"], "undefined") << "nothing wired";
  EXPECT_GE((*r)["marks"].get<int>(), 5) << "the marks are painted first";
}

// Frames of a given width show the page's layout at that width.
constexpr const char* kLayouts = R"JS(
const done = arguments[arguments.length - 1];
const frame = (width) => new Promise((resolve) => {
  const f = document.createElement('iframe');
  f.style.cssText = 'border:0;height:600px;width:' + width + 'px';
  f.onload = () => resolve(f);
  f.src = 'index.html';
  document.body.append(f);
});
const rgb = (e, prop) => getComputedStyle(e)[prop];
(async () => {
  const out = {};
  for (const w of [700, 701]) {
    const f = await frame(w);
    const d = f.contentDocument;
    const cs = (sel, prop) => f.contentWindow.getComputedStyle(d.querySelector(sel))[prop];
    out[w] = { titlebar: cs('#titlebar', 'display'), appbar: cs('#appbar', 'display'),
               editorGroup: cs('.appbar-group[data-mode="editor"]', 'display'),
               listGroup: cs('.appbar-group[data-mode="list"]', 'display'),
               scrim: cs('#confirm-overlay', 'backgroundColor'), fontSize: cs('body', 'fontSize') };
    f.remove();
  }
  const toast = document.createElement('div');
  toast.className = 'toast';
  document.getElementById('toast-stack').append(toast);
  const button = document.createElement('button');
  button.className = 'btn-primary';
  button.disabled = true;
  button.id = 'probe-button';
  button.textContent = 'Probe';
  button.style.cssText = 'position:fixed;left:400px;top:300px;z-index:99';
  document.body.append(button);
  out.tokens = { list: rgb(document.getElementById('list-pane'), 'backgroundColor'),
                 titlebar: rgb(document.getElementById('titlebar'), 'backgroundColor'),
                 toast: rgb(toast, 'backgroundColor'),
                 scrim: rgb(document.getElementById('confirm-overlay'), 'backgroundColor') };
  out.button = { opacity: rgb(button, 'opacity'), fill: rgb(button, 'backgroundColor') };
  out.transition = rgb(document.querySelector('#search-field'), 'transitionDuration');
  done(out);
})().catch((e) => done({ error: String(e) }));
)JS";

// Each case starts a browser of its own, with its theme and animation setting in place from the
// start, and checks both sides of the page's width breakpoint in that one browser.
TEST_F(PageGui, LayoutsAndThemes) {
  struct Case {
    const char* theme;
    const char* settings;
    Env env;
    const char* list;
    const char* titlebar;
    const char* desktop_scrim;
    // The computed style lists one duration per transitioned property. With animations on the
    // search field has two, and with animations off a single very short one is expected, so the
    // strings differ in shape as well as in value.
    std::string transition;
  } cases[] = {
      {"Paper", "", {}, "rgb(247, 245, 241)", "rgb(231, 228, 220)", "rgba(28, 27, 32, 0.32)", "0.12s, 0.12s"},
      {"Graphite", "", {{"GTK_THEME", "Adwaita:dark"}}, "rgb(27, 26, 31)", "rgb(31, 30, 36)",
       "rgba(10, 9, 12, 0.5)", "0.12s, 0.12s"},
      {"Paper without animations", "gtk-enable-animations=0\n", {}, "rgb(247, 245, 241)", "rgb(231, 228, 220)",
       "rgba(28, 27, 32, 0.32)", "0.001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    auto b = browser(c.theme, c.settings, c.env);
    ASSERT_TRUE(b);
    std::string err;
    // The script loads the page again in iframes 700 and 701 pixels wide. Media queries inside a
    // frame go by the frame's width, so both layouts can be read at the exact breakpoint without
    // resizing the window.
    auto r = b->run_async(kLayouts, &err);
    ASSERT_TRUE(r) << err;
    ASSERT_FALSE(r->contains("error")) << *r;
    // The script uses the numbers 700 and 701 as keys. JavaScript turns object keys into strings,
    // so they are looked up as strings here.
    const json& narrow = (*r)["700"];
    const json& desktop = (*r)["701"];
    EXPECT_EQ(narrow["titlebar"], "none");
    EXPECT_EQ(narrow["appbar"], "flex");
    EXPECT_EQ(narrow["listGroup"], "flex");
    EXPECT_EQ(narrow["editorGroup"], "none") << "hidden stays hidden in the narrow layout";
    EXPECT_EQ(narrow["fontSize"], "16px");
    EXPECT_EQ(narrow["scrim"], "rgba(28, 27, 32, 0.36)") << "the narrow scrim holds in both themes";
    EXPECT_EQ(desktop["titlebar"], "flex");
    EXPECT_EQ(desktop["appbar"], "none");
    EXPECT_EQ(desktop["fontSize"], "15px");
    // The scrim behind dialogs follows the theme in the desktop layout, so its value comes from
    // the case; the narrow value above is the same constant for all three cases.
    EXPECT_EQ(desktop["scrim"], c.desktop_scrim);
    const json& t = (*r)["tokens"];
    EXPECT_EQ(t["list"], c.list);
    EXPECT_EQ(t["titlebar"], c.titlebar);
    EXPECT_EQ(t["toast"], "rgb(28, 27, 32)");
    EXPECT_EQ((*r)["transition"], c.transition);
    // Computed styles are strings, so the comparison is with "0.4" and not with a number.
    EXPECT_EQ((*r)["button"]["opacity"], "0.4");

    // The real pointer over the disabled button changes nothing.
    json move = {{"actions", json::array({{{"type", "pointer"},
                                           {"id", "mouse"},
                                           {"parameters", {{"pointerType", "mouse"}}},
                                           {"actions", json::array({{{"type", "pointerMove"},
                                                                     {"duration", 0},
                                                                     {"origin", "viewport"},
                                                                     {"x", 420},
                                                                     {"y", 310}}})}}})}};
    // The probe button is fixed at 400, 300, so the point 420, 310 lies 20 pixels to the right of
    // its corner and 10 below. The move goes through the driver because events sent by script do
    // not set :hover.
    ASSERT_TRUE(b->call("POST", "/actions", move, &err)) << err;
    auto after = b->run(R"JS(
const e = document.getElementById('probe-button');
return { hover: e.matches(':hover'), fill: getComputedStyle(e).backgroundColor, opacity: getComputedStyle(e).opacity };
)JS");
    ASSERT_TRUE(after);
    // Checked before the colours: if the pointer missed the button, an unchanged fill would say
    // nothing about how a disabled button reacts.
    EXPECT_EQ((*after)["hover"], true) << "the pointer is over it";
    EXPECT_EQ((*after)["fill"], (*r)["button"]["fill"]);
    EXPECT_EQ((*after)["opacity"], "0.4");
  }
}

// Asks the page to load its three font families and then reads from the resource timing list which
// .woff2 files were fetched.
TEST_F(PageGui, FontsComeFromTheVendorFolder) {
  auto b = browser("fonts", "");
  ASSERT_TRUE(b);
  std::string err;
  auto r = b->run_async(R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const loaded = {};
  for (const family of ['Public Sans', 'Newsreader', 'Spline Sans Mono'])
    loaded[family] = (await document.fonts.load(`16px "${family}"`)).length;
  const files = performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname)
    .filter((p) => p.endsWith('.woff2'));
  done({ loaded, files });
})().catch((e) => done({ error: String(e) }));
)JS", &err);
  ASSERT_TRUE(r) << err;
  // document.fonts.load gives the matching faces declared by the page. An installed system font of
  // the same name does not count, so at least one face means the page's own style sheet declares
  // the family.
  for (const char* family : {"Public Sans", "Newsreader", "Spline Sans Mono"})
    EXPECT_GE((*r)["loaded"][family].get<int>(), 1) << family;
  // Without this the loop below would pass on an empty list, for example when nothing was
  // downloaded at all.
  ASSERT_FALSE((*r)["files"].empty()) << *r;
  for (const auto& f : (*r)["files"]) EXPECT_TRUE(f.get<std::string>().starts_with("/vendor/fonts/")) << f;
}

json key_press(const char* key) {
  // The key goes down and up in one action sequence, so nothing stays held for the next call.
  // `key` is the character as UTF-8, with special keys given by their WebDriver code.
  return {{"actions", json::array({{{"type", "key"},
                                    {"id", "keyboard"},
                                    {"actions", json::array({{{"type", "keyDown"}, {"value", key}},
                                                             {{"type", "keyUp"}, {"value", key}}})}}})}};
}

// Works on ShellUnderTest directly, without a PageDriver. The parts run in order on one page, and
// each leaves its popover or dialog closed for the next.
TEST_F(PageGui, DialogPopoverToastsAndKeys) {
  auto s = program();
  ASSERT_TRUE(s);
  std::string err;
  const std::string kEscape = "\xEE\x80\x8C";  // WebDriver's Escape key, U+E00C

  // Toasts: a fourth removes the oldest at once.
  auto toasts = s->run_async(R"JS(
const done = arguments[arguments.length - 1];
import('./app.js').then((m) => {
  document.getElementById('toast-stack').replaceChildren();
  for (const t of ['one', 'two', 'three', 'four']) m.showToast(t);
  done([...document.querySelectorAll('#toast-stack .toast-text')].map((e) => e.textContent));
}, (e) => done(String(e)));
)JS", &err);
  ASSERT_TRUE(toasts) << err;
  // The script empties the stack first, so toasts from the boot are not counted. What remains is
  // listed oldest first: "one" is gone as soon as "four" is added.
  EXPECT_EQ(*toasts, json({"two", "three", "four"}));

  // Popover placement at the window's edges.
  auto placed = s->run_async(R"JS(
const done = arguments[arguments.length - 1];
import('./app.js').then((m) => {
  const anchor = document.createElement('button');
  anchor.textContent = 'anchor';
  anchor.style.cssText = 'position:fixed;height:20px;width:60px';
  document.body.append(anchor);
  const place = (left, top) => {
    anchor.style.left = left + 'px';
    anchor.style.top = top + 'px';
    m.openPopover(anchor, () => [m.popItem('a'), m.popItem('b')]);
    // Layout boxes: the opening animation scales the drawn one.
    const p = document.getElementById('popover');
    const a = anchor.getBoundingClientRect();
    return { top: p.offsetTop, left: p.offsetLeft, width: p.offsetWidth, height: p.offsetHeight,
             aTop: a.top, aBottom: a.bottom, aLeft: a.left };
  };
  const out = { free: place(100, 100), bottom: place(100, innerHeight - 30), right: place(innerWidth - 40, 100),
                innerWidth };
  m.closePopover();
  anchor.remove();
  done(out);
}, (e) => done(String(e)));
)JS", &err);
  ASSERT_TRUE(placed) << err;
  const json& free = (*placed)["free"];
  // With room below, the popover hangs 6 pixels under its anchor and lines up with the anchor's
  // left edge.
  EXPECT_EQ(free["top"], free["aBottom"].get<double>() + 6);
  EXPECT_EQ(free["left"], free["aLeft"]);
  const json& bottom = (*placed)["bottom"];
  // The anchor's top is 30 pixels above the window's lower edge and the anchor is 20 high, so 10
  // pixels remain below it. The popover is expected to flip above, with the same 6 pixel gap: its
  // top is the anchor's top less its own height less 6.
  EXPECT_EQ(bottom["top"].get<double>(), bottom["aTop"].get<double>() - bottom["height"].get<double>() - 6) << "above its anchor";
  const json& right = (*placed)["right"];
  // The anchor starts 40 pixels from the right edge, too near for the popover to line up with it.
  // It is expected to be pushed left until its right side is 8 pixels from the window's edge.
  EXPECT_EQ(right["left"].get<double>() + right["width"].get<double>(), (*placed)["innerWidth"].get<double>() - 8);

  // A prompt confirmed with blanks is no answer; the field takes 64 characters at most.
  ASSERT_TRUE(s->run(R"JS(
import('./app.js').then((m) => m.promptDialog('Name', 'Body', { value: 'old' }).then((v) => { window.promptAnswer = v; }));
return true;
)JS"));
  // The script above returns before the import has resolved, so the dialog may not be there yet.
  // The input becoming visible shows that the prompt is open.
  ASSERT_TRUE(wait_until([&] { return s->run("return !document.getElementById('confirm-input').hidden;").value_or(json()) == true; }, kSlow));
  auto field = s->call("POST", "/element", {{"using", "css selector"}, {"value", "#confirm-input"}}, &err);
  ASSERT_TRUE(field) << err;
  // The driver answers with an object holding a single entry whose value is the element's
  // reference. Taking the first value avoids spelling out the key WebDriver fixes for it.
  std::string ref = field->begin().value().get<std::string>();
  ASSERT_TRUE(s->call("POST", "/element/" + ref + "/clear", json::object(), &err)) << err;
  // Sent as key input through the driver, because a limit on a field applies to what a user types
  // and not to a value assigned by script. Of the 70 characters 64 should remain.
  ASSERT_TRUE(s->call("POST", "/element/" + ref + "/value", {{"text", std::string(70, 'x')}}, &err)) << err;
  EXPECT_EQ(s->run("return document.getElementById('confirm-input').value.length;").value_or(json()), 64);
  ASSERT_TRUE(s->call("POST", "/element/" + ref + "/clear", json::object(), &err)) << err;
  ASSERT_TRUE(s->call("POST", "/element/" + ref + "/value", {{"text", "   "}}, &err)) << err;
  ASSERT_TRUE(s->run("document.getElementById('confirm-ok').click(); return true;"));
  // The test is whether the property exists, not what it holds: null is the expected answer and
  // would otherwise look the same as a prompt still waiting.
  EXPECT_TRUE(wait_until([&] { return s->run("return 'promptAnswer' in window;").value_or(json()) == true; }, kSlow));
  // json() is null, the answer expected for a name of blanks. The fallback "unset" keeps a script
  // call that failed from passing as that null.
  EXPECT_EQ(s->run("return window.promptAnswer;").value_or(json("unset")), json());

  // Escape closes the popover first, then the dialog as cancelled.
  ASSERT_TRUE(s->run(R"JS(
import('./app.js').then((m) => {
  m.confirmDialog('Sure?', 'Body', 'Yes', 'No').then((v) => { window.confirmAnswer = v; });
  m.openPopover(document.getElementById('confirm-ok'), () => [m.popItem('item')]);
});
return true;
)JS"));
  // Dialog and popover are opened after an import, in that order, so a visible popover means that
  // both are up and the first Escape has two things to choose between.
  ASSERT_TRUE(wait_until([&] { return s->run("return !document.getElementById('popover').hidden;").value_or(json()) == true; }, kSlow));
  ASSERT_TRUE(s->call("POST", "/actions", key_press(kEscape.c_str()), &err)) << err;
  auto state = s->run("return [document.getElementById('popover').hidden, document.getElementById('confirm-overlay').hidden];");
  // One Escape closes one layer: the popover is hidden and the dialog still shown.
  EXPECT_EQ(state.value_or(json()), json({true, false}));
  ASSERT_TRUE(s->call("POST", "/actions", key_press(kEscape.c_str()), &err)) << err;
  EXPECT_TRUE(wait_until([&] { return s->run("return 'confirmAnswer' in window;").value_or(json()) == true; }, kSlow));
  // The second Escape settles the dialog's promise with false, the same as a refusal, so code
  // waiting on it is not left hanging.
  EXPECT_EQ(s->run("return [window.confirmAnswer, document.getElementById('confirm-overlay').hidden];").value_or(json()),
            json({false, true}));

  // The Devices toggle and the back hook with no note open.
  struct Step {
    const char* action;
    json result;
    const char* view;
  } steps[] = {
      {"return window.vaelHandleBack();", false, "list"},
      {"document.getElementById('open-devices').click(); return true;", true, "devices"},
      {"document.getElementById('open-devices').click(); return true;", true, "list"},
      {"document.getElementById('open-devices').click(); return true;", true, "devices"},
      {"return window.vaelHandleBack();", true, "list"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.action);
    // False on the list view leaves the press to the host, and true on the devices view means the
    // page went back to the list by itself.
    EXPECT_EQ(s->run(st.action).value_or(json()), st.result);
    EXPECT_EQ(s->run("return document.body.dataset.view;").value_or(json()), st.view);
  }
}

// The preview of the running program: Markdown with html off, linkify and
// breaks on; no image or link in a note reaches the network.
TEST_F(PageGui, PreviewOfANoteBody) {
  // The text goes straight into the note field with no note opened, the preview is switched on,
  // and the rendered elements are read back.
  auto s = program();
  ASSERT_TRUE(s);
  // The addresses in the note point at a server the program can reach. Its page does not come from
  // that server, so the request list starts empty and an entry could come only from something in
  // the preview.
  const std::string web = server_->url("/seen");
  // The first paragraph has two single line breaks, which must become two br elements. The remote
  // image and the attachment use the same Markdown syntax and differ only in the scheme of their
  // address.
  const std::string body = "raw <b>bold</b> and <img src=\"" + web + "/raw.png\">\nsecond line\nsee https://example.org\n\n"
                           "![remote](" + web + "/img.png) [a link](" + web + "/page)\n\n"
                           "![photo](attachment:" + std::string(64, 'a') + ")";
  std::string err;
  // The attachment is resolved after the preview is drawn, so the script polls for the "missing"
  // mark up to 100 times, 50 ms apart, about five seconds. If it does not come the script still
  // answers, and the comparison of `missing` fails with the list it found.
  std::string script = R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const m = await import('./app.js');
  document.getElementById('editor-empty').hidden = true;
  document.getElementById('editor').hidden = false;
  document.getElementById('note-body').value = BODY;
  await m.setPreviewMode(true);
  const p = document.getElementById('md-preview');
  for (let i = 0; i < 100 && !p.querySelector('.attachment-missing'); i++) await new Promise((r) => setTimeout(r, 50));
  done({ bold: p.querySelectorAll('b').length, text: p.textContent, br: p.querySelectorAll('br').length,
         links: [...p.querySelectorAll('a')].map((a) => a.getAttribute('href')),
         srcs: [...p.querySelectorAll('img')].map((i) => i.getAttribute('src')),
         missing: [...p.querySelectorAll('.attachment-missing')].map((e) => e.textContent),
         label: document.getElementById('preview-label').textContent, hidden: document.getElementById('note-body').hidden });
})().catch((e) => done({ error: String(e) }));
)JS";
  // dump() adds the quotes and escapes the quotes and line breaks inside the text, which makes it
  // a valid JavaScript string.
  script.replace(script.find("BODY"), 4, json(body).dump());
  auto r = s->run_async(script, &err);
  ASSERT_TRUE(r) << err;
  ASSERT_FALSE(r->contains("error")) << *r;
  EXPECT_EQ((*r)["bold"], 0) << "raw HTML is text";
  EXPECT_NE((*r)["text"].get<std::string>().find("raw <b>bold</b>"), std::string::npos) << *r;
  EXPECT_GE((*r)["br"].get<int>(), 2) << "one line break is a break";
  EXPECT_EQ((*r)["links"], json({web + "/raw.png", "https://example.org", web + "/page"}))
      << "bare addresses become links, also inside raw HTML shown as text";
  // getAttribute gives null when the attribute is absent. The list has one entry because the raw
  // img tag is shown as text and the attachment's place is taken by its "unavailable" note.
  EXPECT_EQ((*r)["srcs"], json({nullptr})) << "the remote image keeps no source";
  EXPECT_EQ((*r)["missing"], json({"Attachment unavailable: photo"}));
  EXPECT_EQ((*r)["label"], "Preview on");
  EXPECT_EQ((*r)["hidden"], true);

  // A real click on a web link shows where it points and goes nowhere.
  auto link = s->call("POST", "/element", {{"using", "css selector"}, {"value", "#md-preview a[href$='/page']"}}, &err);
  // Matched by the end of the address, since the port is different in each run.
  ASSERT_TRUE(link) << err;
  ASSERT_TRUE(s->call("POST", "/element/" + link->begin().value().get<std::string>() + "/click", json::object(), &err)) << err;
  EXPECT_TRUE(wait_until([&] {
    return s->run("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === " + json(web + "/page").dump() + ");")
               .value_or(json()) == true;
  }, kSlow));
  // A navigation or a request would start after the click returns, so both get half a second to
  // show before the next two checks.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s->run("return location.pathname;").value_or(json()), "/index.html");
  // Covers the remote image, the raw image and the clicked link at once, as the server notes a
  // path even when it has no file for it. front() is evaluated only when the check fails, and then
  // the list is not empty.
  EXPECT_TRUE(server_->requests().empty()) << server_->requests().front();
}

// Every key of `expected` holds the same in `actual`; arrays match element by element.
void expect_subset(const json& actual, const json& expected, const std::string& what) {
  // Objects are compared key by key as named in `expected`, so extra keys in `actual` are ignored.
  // Differences are recorded without stopping, which lets one run report them all.
  if (expected.is_object() && actual.is_object()) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      // Looked up with contains first, because operator[] on a const json has undefined behaviour
      // when the key is missing.
      if (!actual.contains(it.key())) {
        ADD_FAILURE() << what << ": no " << it.key() << " in " << actual;
        continue;
      }
      // The path grows with the depth, so a failure reads like "encrypted.items[0]" and points at
      // the exact value.
      expect_subset(actual[it.key()], it.value(), what + "." + it.key());
    }
  } else if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
    // Reached when both lists have the same length. Lists of different length go to the plain
    // comparison below, so a missing or extra element is a failure, unlike an extra key in an
    // object.
    for (size_t i = 0; i < expected.size(); ++i) expect_subset(actual[i], expected[i], what + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(actual, expected) << what;
  }
}

// Runs [function, ...arguments] cases against the page's module; `bar`, `rows`
// and `row` read the status bar, the row descriptions and one drawn row.
constexpr const char* kMeshRules = R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const m = await import('./app.js');
  const NOW = Date.now() / 1000;
  const at = (ago) => NOW - ago;
  // Times in the cases are seconds before now; 0 and null stay as they are.
  const timed = (st) => ({ ...st, lastSyncAt: st.lastSyncAt ? at(st.lastSyncAt) : st.lastSyncAt,
                           peerStates: (st.peerStates || []).map((s) => ({ ...s, sinceUnix: s.sinceUnix ? at(s.sinceUnix) : 0 })) });
  const timedPeers = (list) => list.map((p) => ({ ...p, pairedAt: p.pairedAt ? at(p.pairedAt) : 0 }));
  const fns = {
    bar: (st, peers, opts) => {
      const b = m.statusBarModel(timed(st), timedPeers(peers), { ...opts, now: NOW });
      return { own: b.own, ownTitle: b.ownTitle, items: b.peers.map((p) => p.text), dots: b.peers.map((p) => p.dot),
               live: b.peers.map((p) => p.live), titles: b.peers.map((p) => p.title), storage: b.storage,
               storageTitle: b.storageTitle, sync: b.sync, syncTitle: b.syncTitle, syncHidden: b.syncHidden };
    },
    rows: (st, peers, just) => m.peerRowModels(timed(st), timedPeers(peers), just, NOW).map((r) => ({
      name: r.name, self: r.self, ui: r.ui, dot: r.dot, type: r.type, isNew: r.isNew,
      facts: r.facts.join(' · ').replace(m.clockTime(at(600)), '<clock>') })),
    row: (st, peers, index) => {
      const row = m.peerRow(m.peerRowModels(timed(st), timedPeers(peers), null, NOW)[index]);
      const q = row.querySelector('.peer-qualifier');
      document.body.append(row);
      row.querySelector('.peer-overflow').click();
      const menu = [...document.querySelectorAll('#popover .pop-label')].map((e) => e.textContent);
      m.closePopover();
      row.remove();
      return { cls: row.className, dot: row.querySelector('.dot').className, name: row.querySelector('.peer-name').textContent,
               qualifier: q ? q.textContent : null, qualifierCls: q ? q.className : null,
               qualifierIcon: q && q.querySelector('use') ? q.querySelector('use').getAttribute('href') : null,
               facts: row.querySelector('.peer-facts').textContent.replace(m.clockTime(at(600)), '<clock>'),
               factsTitle: row.querySelector('.peer-facts').title,
               actions: [...row.querySelectorAll('.peer-actions button')].map((b) => b.textContent),
               overflow: row.querySelector('.peer-overflow').title, menu };
    },
  };
  const out = [];
  for (const [fn, ...args] of CASES) out.push((fns[fn] || m[fn])(...args));
  done(out);
})().catch((e) => done({ error: String(e) }));
)JS";

// The same list-in, list-out scheme as RulesInsideTheRunningPage, but with results checked through
// expect_subset. Each case then names only the keys it is about.
TEST_F(PageGui, DeviceMeshRulesInsideTheRunningPage) {
  auto s = program();
  ASSERT_TRUE(s);

  // Code-unit sums decide the colours: kP1 and kP3 are even (plum), kP2 odd (moss).
  const std::string kOwn = "abcdef012345" + std::string(52, '9');
  // The sums are 64 × 49 = 3136 for kP1 and 50 + 63 × 49 = 3137 for kP2, which starts with a "2"
  // to become odd. The first four characters also appear in the labels of devices without a
  // nickname, such as DEVICE-3333.
  const std::string kP1(64, '1'), kP2 = "2" + std::string(63, '1'), kP3(64, '3'), kP4(64, '4');
  const json own = {{"endpointId", kOwn}, {"deviceName", "linux-abcd"}};
  // Takes `st` by value and returns the changed copy, so the shared `own` stays as it is for the
  // next case. A key in `extra` replaces one of the same name.
  auto with = [&](json st, json extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) st[it.key()] = it.value();
    return st;
  };
  // `paired_ago` is in seconds before now, and the script turns it into a time when it runs. The
  // default of 86400 is one day, which is why most rows expect "PAIRED YESTERDAY".
  auto peer = [](const std::string& id, const char* nick = nullptr, bool authorised = true, int paired_ago = 86400) {
    json p = {{"endpointId", id}, {"authorized", authorised}, {"pairedAt", paired_ago}};
    // A device without a nickname carries an explicit null and not an absent key.
    p["nickname"] = nick ? json(nick) : json();
    return p;
  };
  // A `since_ago` of 0 stays 0 in the script and stands for no known time, which is why such an
  // offline peer expects "OFFLINE" with no age. `detail` is left out altogether when there is
  // none.
  auto state = [](const std::string& id, const char* st, int since_ago = 0, const char* detail = nullptr) {
    json e = {{"endpointId", id}, {"state", st}, {"sinceUnix", since_ago}};
    if (detail) e["detail"] = detail;
    return e;
  };
  // The bar and the rows are expected to list the devices in the order given here.
  const json three = {peer(kP1, "laptop"), peer(kP2, "phone"), peer(kP3)};
  const json three_states = {state(kP1, "live"), state(kP2, "backoff", 0, "retry in 4s"), state(kP3, "offline", 7200)};
  const json desktop = {{"narrow", false}, {"view", "list"}};
  const json narrow_list = {{"narrow", true}, {"view", "list"}};
  const json narrow_editor = {{"narrow", true}, {"view", "editor"}};

  // Ages are chosen well inside a step, because the page's real clock is used. A lastSyncAt of 50
  // becomes now - 50, which lies past the 45 second step and rounds to one minute, so "SYNCED 1M"
  // is expected.
  struct Case {
    const char* what;
    json call;
    json expected;  // for bar, rows and row: only the keys named
  } cases[] = {
      // The bar.
      {"nothing known yet", {"bar", {{"peers", json::array()}}, json::array(), desktop},
       {{"own", "UNKNOWN DEVICE"}, {"ownTitle", ""}, {"items", {"NO PEERS"}}, {"dots", {nullptr}},
        {"storage", "NOT ENCRYPTED AT REST"}, {"syncHidden", true}}},
      {"default device name, no authorised peer",
       {"bar", with(own, {{"peerStates", {state(kP1, "live")}}, {"lastSyncAt", 30}}), {peer(kP1, "x", false)}, narrow_editor},
       {{"own", "LINUX-ABCD"}, {"ownTitle", kOwn}, {"items", {"NO PEERS"}}, {"storage", "NOT ENCRYPTED"}, {"syncHidden", true}}},
      {"no name shows the id label", {"bar", {{"endpointId", kOwn}, {"deviceName", ""}}, json::array(), desktop},
       {{"own", "DEVICE-ABCD"}}},
      {"three states are named",
       {"bar", with(own, {{"peerStates", three_states},
                          {"connections", {{{"remote", kP1}, {"pathKind", "direct"}}, {{"remote", kP2}, {"pathKind", "direct"}},
                                           {{"remote", kP1}, {"pathKind", "Relay"}}}}}), three, desktop},
       {{"items", {"LAPTOP LIVE · RELAYED", "PHONE RECONNECTING", "DEVICE-3333 OFFLINE 2H"}},
        {"dots", {"dot dot-live dot-plum", "dot dot-reconnecting", "dot dot-offline"}},
        {"live", {true, false, false}}, {"titles", {"", "retry in 4s", ""}}}},
      {"the second live dot breathes later; offline with no time",
       {"bar", with(own, {{"peerStates", {state(kP1, "live"), state(kP2, "live"), state(kP3, "offline")}},
                          {"connections", {{{"remote", kP1}, {"pathKind", "unknown"}}, {{"remote", kP2}, {"pathKind", "direct"}}}}}),
        three, desktop},
       {{"items", {"LAPTOP LIVE", "PHONE LIVE · DIRECT", "DEVICE-3333 OFFLINE"}},
        {"dots", {"dot dot-live dot-plum", "dot dot-live dot-moss dot-offset", "dot dot-offline"}}}},
      {"four states are counted",
       {"bar", with(own, {{"peerStates", {state(kP1, "live"), state(kP2, "live"), state(kP3, "offline"), state(kP4, "live")}}}),
        {peer(kP1), peer(kP2), peer(kP3), peer(kP4)}, desktop},
       {{"items", {"3 LIVE", "1 OFFLINE"}}, {"dots", {"dot dot-live dot-moss", "dot dot-offline"}}, {"live", {true, false}}}},
      {"narrow counts one peer; the sync item only in the editor",
       {"bar", with(own, {{"peerStates", {state(kP1, "connecting")}}, {"storageEncrypted", true}, {"lastSyncAt", 30}}), {peer(kP1)},
        narrow_list},
       {{"items", {"1 RECONNECTING"}}, {"storage", "ENCRYPTED"}, {"syncHidden", true}}},
      {"narrow editor view shows the sync item",
       {"bar", with(own, {{"peerStates", {state(kP1, "live")}}, {"storageEncrypted", true}, {"lastSyncAt", 30}}), {peer(kP1)},
        narrow_editor},
       {{"items", {"1 LIVE"}}, {"sync", "SYNCED JUST NOW"}, {"syncHidden", false}}},
      {"an authorised peer without a state has no item; a stale state still shows",
       {"bar", with(own, {{"peerStates", {state(kP3, "live"), state(kP4, "live")}}}), {peer(kP1), peer(kP3, "old", false)}, desktop},
       {{"items", {"OLD LIVE", "DEVICE-4444 LIVE"}}}},
      {"encrypted, synced 50 s ago, with tooltips",
       {"bar", with(own, {{"peerStates", json::array()}, {"storageEncrypted", true}, {"keystoreStatus", "not android"},
                          {"lastSync", "1/1 peers synced"}, {"lastSyncAt", 50}}), {peer(kP1)}, desktop},
       {{"items", json::array()}, {"storage", "ENCRYPTED AT REST"}, {"storageTitle", "not android"}, {"sync", "SYNCED 1M"},
        {"syncTitle", "1/1 peers synced"}, {"syncHidden", false}}},
      {"never synced", {"bar", with(own, {{"lastSyncAt", nullptr}}), {peer(kP1)}, desktop}, {{"sync", "NOT SYNCED YET"}}},
      {"no sync time at all", {"bar", own, {peer(kP1)}, desktop}, {{"sync", "NOT SYNCED YET"}, {"syncHidden", false}}},
      {"sync time zero", {"bar", with(own, {{"lastSyncAt", 0}}), {peer(kP1)}, desktop}, {{"sync", "NOT SYNCED YET"}}},

      // The rows.
      {"this device alone", {"rows", own, {peer(kP1, "x", false)}, nullptr},
       {{{"name", "linux-abcd"}, {"self", true}, {"ui", "live"}, {"dot", "dot dot-live dot-moss"},
         {"facts", "KEY ABCDEF012345 · NOT ENCRYPTED"}}}},
      {"peers in every state",
       {"rows", with(own, {{"storageEncrypted", true},
                           {"peerStates", {state(kP1, "live", 600), state(kP2, "backoff", 7200), state(kP3, "connecting", 0, "dialing")}},
                           {"connections", {{{"remote", kP1}, {"pathKind", "direct"}}}}}),
        {peer(kP1, "laptop"), peer(kP2, nullptr, true, 3 * 86400), peer(kP3), peer(kP4)}, kP3},
       {{{"facts", "KEY ABCDEF012345 · ENCRYPTED AT REST"}},
        {{"name", "laptop"}, {"ui", "live"}, {"dot", "dot dot-live dot-plum dot-offset"}, {"type", "DIRECT"}, {"isNew", false},
         {"facts", "LIVE · SINCE <clock> · PAIRED YESTERDAY"}},
        {{"name", "device-2111"}, {"ui", "reconnecting"}, {"dot", "dot dot-reconnecting"}, {"type", nullptr},
         {"facts", "RECONNECTING · LAST SEEN 2H AGO · PAIRED 3D AGO"}},
        {{"name", "device-3333"}, {"isNew", true}, {"facts", "DIALING · PAIRED YESTERDAY"}},
        {{"name", "device-4444"}, {"ui", "offline"}, {"dot", "dot dot-offline"}, {"facts", "OFFLINE · PAIRED YESTERDAY"}}}},
      {"this device drawn", {"row", own, json::array(), 0},
       {{"cls", "peer-row"}, {"dot", "dot dot-live dot-moss"}, {"qualifier", "THIS DEVICE"},
        {"qualifierCls", "peer-qualifier device-moss"}, {"factsTitle", kOwn}, {"actions", {"Rename"}},
        {"overflow", "Manage linux-abcd"}, {"menu", {"Rename"}}}},
      {"a relayed peer drawn",
       {"row", with(own, {{"peerStates", {state(kP1, "live")}}, {"connections", {{{"remote", kP1}, {"pathKind", "relay"}}}}}),
        {peer(kP1)}, 1},
       {{"cls", "peer-row"}, {"qualifier", "RELAYED"}, {"qualifierCls", "peer-qualifier is-relayed"},
        {"qualifierIcon", "#i-relay"}, {"actions", {"Verify key", "Rename", "Unpair"}}, {"overflow", "Manage device-1111"},
        {"menu", {"Verify key", "Rename", "Unpair"}}}},
      {"an offline peer drawn", {"row", own, {peer(kP1, "phone")}, 1},
       {{"cls", "peer-row is-offline"}, {"qualifier", nullptr}, {"facts", "OFFLINE · PAIRED YESTERDAY"}}},
      {"subtitle alone", {"devicesSubtitle", {peer(kP1, "x", false)}},
       "Only this device so far. Pair a second one and both keep a full copy."},
      {"subtitle with one peer", {"devicesSubtitle", {peer(kP1), peer(kP2, "x", false)}},
       "2 devices share this record. Any of them can pair another."},
      {"grouped key", {"groupedKey", kOwn}, "ABCD · EF01 · 2345"},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(c.call);
  std::string script = kMeshRules;
  // The list replaces the first CASES in the script, so that word must not appear earlier in
  // kMeshRules. The clock time of an event 600 s ago depends on the run and the time zone, so the
  // script replaces it with "<clock>" before answering.
  script.replace(script.find("CASES"), 5, calls.dump());
  std::string why;
  auto r = s->run_async(script, &why);
  ASSERT_TRUE(r) << why;
  ASSERT_TRUE(r->is_array()) << *r;
  // Sizes are compared before indexing; the loop below relies on result i belonging to case i.
  ASSERT_EQ(r->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) expect_subset((*r)[i], cases[i].expected, cases[i].what);
}

// One program on its own: the bar, the devices screen's background switch,
// and the pairing overlay up to the point where a second device would be
// needed. The stand-in program refuses every command; once the program
// answers, the bar names this device and the trace shows what was sent.
// Looping animations run only while the window is seen and has the focus:
// minimised, or with the focus on another window, the live dots rest at
// full, and they breathe again once the window is back.
TEST_F(PageGui, LiveDotsRestWhileTheWindowIsAway) {
  auto s = program({{"VAEL_DATA_DIR", (desktop_->dir() / "data-away").string()}});
  ASSERT_TRUE(s);
  PageDriver p(*s);
  // A program on its own has no live peer to show, so two spans with the classes of live dots are
  // added to the body. The data-probe mark lets the script find exactly these two again.
  p.js("for (const cls of ['dot dot-live dot-moss', 'dot dot-live dot-plum dot-offset']) {"
       "  const d = document.createElement('span'); d.className = cls; d.dataset.probe = '1'; document.body.append(d); }"
       "return true;");
  // A JavaScript expression, not a statement, so that ".every(...)" can be appended for a poll and
  // "return" put in front for a failure message.
  const std::string breathing = "[...document.querySelectorAll('[data-probe]')].map((d) => getComputedStyle(d).animationName)";
  const Env& env = desktop_->env();
  const std::string window = main_window_of(env, s->process().pid());
  ASSERT_FALSE(window.empty());
  // Returns at once when the page already has the focus, and otherwise tries up to six times,
  // since a busy window manager may ignore a request. The result of the inner poll is not needed,
  // as the loop condition reads the focus again.
  const auto activate = [&] {
    for (int attempt = 0; attempt < 6 && p.js("return document.hasFocus();") != true; ++attempt) {
      run_capture({"xdotool", "windowactivate", "--sync", window}, env, std::chrono::seconds(10));
      p.until("document.hasFocus()", std::chrono::seconds(10));
    }
  };
  activate();
  // Without the focus the dots rest by design, so the next check would fail for the wrong reason.
  // The test stops here with a message that says so.
  ASSERT_EQ(p.js("return document.hasFocus();"), true) << "the window did not get the focus";
  EXPECT_TRUE(p.until(breathing + ".every((n) => n === 'breathe')")) << p.js("return " + breathing + ";").dump();

  run_capture({"xdotool", "windowminimize", "--sync", window}, env, std::chrono::seconds(10));
  // On a failure the message lists whether the page counts as hidden and whether it has the focus,
  // the two states that decide about the animation.
  EXPECT_TRUE(p.until(breathing + ".every((n) => n === 'none')")) << p.js("return [document.hidden, document.hasFocus(), " + breathing + "];").dump();

  // Activating the window also brings it back from being minimised.
  activate();
  EXPECT_TRUE(p.until(breathing + ".every((n) => n === 'breathe')")) << p.js("return " + breathing + ";").dump();
}

TEST_F(PageGui, OneInstanceBarSwitchAndOverlay) {
  fs::path data = desktop_->dir() / "data-one";
  fs::create_directories(data / "background.enabled");  // a directory: persisting the flag must fail
  auto s = program({{"VAEL_DATA_DIR", data.string()}});
  ASSERT_TRUE(s);
  PageDriver p(*s);
  // Chooses the expectations below. A program that refuses commands is held to the page's error
  // paths, and one that answers to the real results.
  const bool answers = p.answers_commands();
  constexpr const char* kBar = R"JS(
const v = (id) => document.getElementById(id);
return { own: v('status-own-id').textContent, peers: [...v('status-peers').children].map((e) => e.textContent),
         storage: v('status-storage-text').textContent, syncHidden: v('status-sync').hidden };
)JS";

  // Before any status the bar is drawn from an empty one; the program's status names this device.
  ASSERT_TRUE(p.until("document.getElementById('status-own-id').textContent !== '…'"));
  std::string own = "UNKNOWN DEVICE";
  if (answers) {
    // own_id waits until the bar carries a 64-digit id. The default name is expected to be
    // "linux-" and the first four digits, shown in capitals: an id starting 3fa9 gives LINUX-3FA9.
    const std::string id = p.own_id();
    ASSERT_FALSE(id.empty());
    own = "LINUX-" + id.substr(0, 4);
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values other than EOF.
    for (auto& c : own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(p.until("document.getElementById('status-own-id').textContent === " + json(own).dump())) << p.text("status-own-id");
  }
  // The whole object is compared, so an extra peer or a visible sync item fails here as well.
  EXPECT_EQ(p.js(kBar), json({{"own", own}, {"peers", {"NO PEERS"}}, {"storage", "NOT ENCRYPTED AT REST"}, {"syncHidden", true}}));

  // Crossing the breakpoint redraws at once: a listener added after the page's own sees the new text.
  p.js(R"JS(
window.barSeen = [];
matchMedia('(max-width: 700px), (pointer: coarse) and (max-width: 1024px)').addEventListener('change', () =>
  window.barSeen.push(document.getElementById('status-storage-text').textContent));
return true;
)JS");
  std::string err;
  // 600 lies below the 700 pixel breakpoint and 1000 above it, so each resize crosses it once. The
  // listener has then noted one text after the first resize and two after the second.
  for (auto [width, expected] : {std::pair{600, json("NOT ENCRYPTED")}, std::pair{1000, json("NOT ENCRYPTED AT REST")}}) {
    ASSERT_TRUE(s->call("POST", "/window/rect", {{"width", width}, {"height", 700}}, &err)) << err;
    EXPECT_TRUE(p.until(std::string("window.barSeen.length === ") + (width == 600 ? "1" : "2"))) << width;
    EXPECT_EQ(p.js("return window.barSeen[window.barSeen.length - 1];"), expected) << width;
  }

  // A background-mode change that cannot be stored puts the switch back.
  p.click("#open-devices");
  ASSERT_TRUE(p.until("document.body.dataset.view === 'devices'"));
  // Read before the click, so the check works whichever way the switch starts.
  const json before = p.js("return document.getElementById('background-mode').checked;");
  p.click("#background-label");
  EXPECT_TRUE(p.toast_starting(answers ? "Background mode change failed: persist background mode: write "
                                       : "Background mode change failed: "));
  // Read after the failure toast, when the answer has come. Before that the switch may still show
  // the position the click gave it.
  EXPECT_EQ(p.js("return document.getElementById('background-mode').checked;"), before);
  // A second press of the same button goes back to the list view, where the empty state with its
  // "Show my code" button is.
  p.click("#open-devices");

  // Show my code from the empty state: "Generating…" at once, then a ticket or the error card.
  p.click("#empty-show-code");
  // Read straight after the click without polling, because the title and the button text must not
  // wait for the ticket.
  EXPECT_EQ(p.js("return [document.getElementById('pair-title').textContent, document.getElementById('pair-cancel').textContent];"),
            json({"Show my code", "Stop showing"}));
  ASSERT_TRUE(p.until("document.getElementById('wait-card').classList.contains('has-error') || "
                      "document.getElementById('pair-ticket-out').value !== 'Generating…'"));
  if (!answers) {
    EXPECT_EQ(p.text("wait-title"), "Could not generate a code");
    EXPECT_EQ(p.value("pair-ticket-out"), "Generating…");
    // The toast from the failed background switch may still be on screen, so the number before the
    // press is the reference and not zero.
    const json toasts = p.js("return document.querySelectorAll('.toast').length;");
    p.click("#pair-copy");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.js("return document.querySelectorAll('.toast').length;"), toasts) << "Copy without a ticket does nothing";
  } else {
    EXPECT_EQ(p.text("wait-title"), "Waiting for a device");
    // The expected form is six bytes in hex, grouped in pairs of two with a dot between, such as
    // "AB CD · EF 01 · 23 45".
    const std::string fp = p.text("show-fingerprint");
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9A-F]{2} [0-9A-F]{2} · [0-9A-F]{2} [0-9A-F]{2} · [0-9A-F]{2} [0-9A-F]{2}")))
        << fp;
    // Showing the code asks for one ticket, although the overlay was redrawn while it waited.
    EXPECT_EQ(p.count("generate_pairing_ticket"), 1u);
  }

  // Back to the choice, then the enter step with the focus in the field.
  p.click("#pair-back");
  EXPECT_EQ(p.js("return [document.getElementById('pair-title').textContent, document.getElementById('pair-back').hidden];"),
            json({"Pair a device", true}));
  p.click("#choose-enter");
  EXPECT_TRUE(p.until("document.activeElement.id === 'pair-ticket-in'"));

  // Reads the whole enter step in one script, so the values belong to the same moment. A hidden
  // error is reported as null, which keeps leftover text in a hidden element from counting as an
  // error.
  constexpr const char* kEnterStep = R"JS(
const v = (id) => document.getElementById(id);
return { error: v('pair-input-error').hidden ? null : v('pair-input-error').textContent, help: !v('pair-input-help').hidden,
         marked: v('pair-ticket-in').classList.contains('has-error'), value: v('pair-ticket-in').value,
         fingerprint: v('enter-fingerprint').textContent, status: v('pair-enter-status').textContent,
         statusError: v('pair-enter-status').classList.contains('is-error') };
)JS";
  const std::string kPlaceholder = "— — · — — · — —";
  p.type(kKeyEnter);
  // The message takes the place of the help line, and the field is marked. Nothing is sent, as the
  // page itself sees that the field is empty.
  expect_subset(p.js(kEnterStep), {{"error", "Paste the code the other device is showing."}, {"help", false}, {"marked", true},
                                   {"value", ""}}, "Enter on an empty field");
  p.type("x");
  expect_subset(p.js(kEnterStep), {{"error", nullptr}, {"help", true}, {"marked", false}, {"value", "x"}}, "typing");
  if (answers) {
    // The fingerprint of whatever the field holds, shortly after the last key.
    EXPECT_TRUE(p.until("/^[0-9A-F]{2} [0-9A-F]{2} · /.test(document.getElementById('enter-fingerprint').textContent)"))
        << p.text("enter-fingerprint");
  } else {
    // A program that refuses commands cannot supply a fingerprint. One is written in by hand, so
    // that the next step, clearing the field, has something to remove.
    p.js("document.getElementById('enter-fingerprint').textContent = 'AB CD · EF 01 · 23 45'; return true;");
  }
  p.type(kKeyBackspace);
  expect_subset(p.js(kEnterStep), {{"value", ""}, {"fingerprint", kPlaceholder}}, "cleared field");

  // The desktop shell refuses the camera scanner; the field stays usable.
  p.click("#pair-scan");
  ASSERT_TRUE(p.until("document.getElementById('pair-enter-status').textContent.startsWith('QR scan failed: ')"));
  auto scanned = p.js(kEnterStep);
  EXPECT_EQ(scanned["statusError"], true);
  // The text must be longer than the fixed prefix, which shows that the reason given by the shell
  // was passed on.
  EXPECT_GT(scanned["status"].get<std::string>().size(), std::string("QR scan failed: ").size()) << "with the shell's text";
  // Pressing the scan button took the focus away, so the field is clicked again before typing.
  p.click("#pair-ticket-in");
  p.type("abc");
  EXPECT_EQ(p.js(kEnterStep)["value"], "abc");

  // A code that leads nowhere fails in the status line and stays in the field.
  p.click("#pair-connect");
  ASSERT_TRUE(p.until("document.getElementById('pair-enter-status').textContent.startsWith('Pairing failed: ')"));
  expect_subset(p.js(kEnterStep), {{"value", "abc"}, {"statusError", true}}, "failed pairing");
  // The button must be usable again after a failure, or the user could not try a corrected code
  // without closing the overlay.
  EXPECT_EQ(p.js("return document.getElementById('pair-connect').disabled;"), false);
  if (answers) {
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means "begins
    // with".
    EXPECT_EQ(p.text("pair-enter-status").rfind("Pairing failed: invalid pairing ticket: ", 0), 0u);
  }

  // Escape closes the overlay, leaves nothing of this opening behind and withdraws the code.
  const size_t cancels = p.count("cancel_pairing");
  p.type(kKeyEscape);
  EXPECT_EQ(p.js("return document.getElementById('pair-overlay').hidden;"), true);
  expect_subset(p.js(kEnterStep), {{"value", ""}, {"fingerprint", kPlaceholder}, {"status", ""}, {"error", nullptr}}, "closed");
  if (answers) {
    // Polled, since the command reaches the log some time after the overlay has closed on screen.
    EXPECT_TRUE(wait_until([&] { return p.count("cancel_pairing") == cancels + 1; }, kSlow));

    // Copy pressed in the same turn as "Show my code" comes before any ticket can: it does nothing.
    EXPECT_EQ(p.js("document.getElementById('empty-show-code').click(); document.getElementById('pair-copy').click(); "
                   "return document.getElementById('pair-ticket-out').value;"),
              "Generating…");
    ASSERT_TRUE(p.until("document.getElementById('pair-ticket-out').value !== 'Generating…'"));
    p.click("#pair-copy");
    EXPECT_TRUE(p.toast_shown("Code copied"));
    // toastsSeen keeps everything since the page booted. A single entry proves that the early
    // press of Copy, made while the field still read "Generating…", showed nothing.
    EXPECT_EQ(p.js("return window.toastsSeen.filter((t) => t === 'Code copied').length;"), 1) << p.toasts();
  }
}

// The devices screen's own commands, seen in the program's trace: renaming
// this device, "Sync now", and the background switch with the window's close.
TEST_F(PageGui, OneInstanceDevicesScreenCommands) {
  fs::path data = desktop_->dir() / "data-devices";
  auto s = program({{"VAEL_DATA_DIR", data.string()}});
  ASSERT_TRUE(s);
  PageDriver p(*s);
  if (!p.answers_commands()) GTEST_SKIP() << "the program does not answer commands yet";
  ASSERT_FALSE(p.own_id().empty());
  p.click("#open-devices");
  // The view changes before the rows are necessarily drawn, so both are awaited before the first
  // row is used.
  ASSERT_TRUE(p.until("document.body.dataset.view === 'devices' && !!document.querySelector('#peer-rows .peer-row')"));
  std::string offered;  // what the prompt held when it opened
  // An empty optional confirms the prompt as it opened. An ASSERT in here leaves the lambda and
  // not the test, which is why the calls are wrapped in ASSERT_NO_FATAL_FAILURE.
  auto rename_to = [&](const std::optional<std::string>& name) {
    ASSERT_NO_FATAL_FAILURE(p.click_to_open("#peer-rows .peer-row:first-child .peer-actions button",
                                            "!document.getElementById('confirm-overlay').hidden"));
    // Read before the value is replaced, as the test later compares it with the name shown in the
    // row.
    offered = p.value("confirm-input");
    if (name)
      p.js("const f = document.getElementById('confirm-input'); f.value = " + json(*name).dump() +
           "; f.dispatchEvent(new Event('input')); return true;");
    p.click("#confirm-ok");
    ASSERT_TRUE(p.until("document.getElementById('confirm-overlay').hidden"));
  };

  // Its own name again sends nothing; a name of control characters only is refused by the program.
  const json name = p.js("return document.querySelector('#peer-rows .peer-row:first-child .peer-name').textContent;");
  ASSERT_NO_FATAL_FAILURE(rename_to(std::nullopt));
  EXPECT_EQ(json(offered), name) << "the prompt offered the current name";
  // The page treats a name of spaces as no answer, but control characters are not blanks to it, so
  // this name gets as far as the program, and the refusal comes from there.
  ASSERT_NO_FATAL_FAILURE(rename_to("\x01\x02\x7f"));
  EXPECT_TRUE(p.toast_shown("rename failed: set device name: a device name needs at least one non-blank character"));
  // Counted after both renames. A total of one shows that confirming the unchanged name sent no
  // command.
  EXPECT_EQ(p.count("set_device_name"), 1u) << "only the second rename was sent";

  // Two quick presses of "Sync now" send one "sync_now"; both buttons wait for its answer.
  const json pressed = p.js(R"JS(
const b = document.getElementById('sync-now');
b.click();
b.click();
return [b.disabled, document.getElementById('m-sync-now').disabled];
)JS");
  // Both clicks ran in one script, before an answer could arrive. The first must disable the
  // buttons at once, since a click on a disabled button does nothing.
  EXPECT_EQ(pressed, json({true, true}));
  EXPECT_TRUE(p.toast_shown("Synced"));
  EXPECT_EQ(p.js("return [document.getElementById('sync-now').disabled, document.getElementById('m-sync-now').disabled];"),
            json({false, false}));
  EXPECT_EQ(p.count("sync_now"), 1u);

  // Background off is stored in the flag file; then closing the window ends the program.
  if (p.js("return document.getElementById('background-mode').checked;") == false) {
    p.click("#background-label");
    ASSERT_TRUE(p.toast_shown("Background sync on"));
  }
  p.click("#background-label");
  EXPECT_TRUE(p.toast_shown("Background sync off"));
  // The file holds a plain "0". In OneInstanceBarSwitchAndOverlay a directory stands at the same
  // path to make this very write fail.
  EXPECT_EQ(read_file(data / "background.enabled"), "0");
  // Background mode decides what closing the window means: with it off the program has to end and
  // not stay on without a window.
  EXPECT_TRUE(close_until_exit(desktop_->env(), s->process())) << "the program still runs with background mode off";
  // The exit status is checked too, so a crash while closing does not pass for a normal end.
  EXPECT_EQ(s->process().wait(kSlow), 0) << s->log();
}

// The bar and the code's block keep their own colours in both themes and layouts.
TEST_F(PageGui, ScreenshotsOfTheBarAndTheShowStep) {
  const fs::path kShots = fs::path(VAEL_ARTIFACT_DIR) / "screenshots";
  // Started before the program and on the same bus, so the colour scheme is there to be read when
  // the program starts.
  auto portal = ColourSchemePortal::start(desktop_->bus_address(), 2);
  ASSERT_TRUE(portal);
  auto s = program();
  ASSERT_TRUE(s);
  std::string err;
  // A script that fails gives null. The waits below then simply poll on, and the comparisons fail.
  auto js = [&](const std::string& body) { return s->run(body, &err).value_or(json()); };
  for (auto [theme, scheme] : {std::pair{"paper", 2u}, std::pair{"graphite", 1u}}) {
    // The theme is switched while the program runs. The wait below checks through the media query
    // that the change has arrived in the page; 1 is the dark scheme.
    portal->set(scheme);
    ASSERT_TRUE(wait_until([&] {
      return js("return matchMedia('(prefers-color-scheme: dark)').matches;") == (scheme == 1);
    }, kSlow)) << theme;
    for (auto [layout, width] : {std::pair{"desktop", 1100}, std::pair{"narrow", 420}}) {
      SCOPED_TRACE(std::string(theme) + " " + layout);
      ASSERT_TRUE(s->call("POST", "/window/rect", {{"width", width}, {"height", 760}}, &err)) << err;
      // The storage text is the bar's visible sign that the new width has taken effect, so no
      // picture is taken in the old layout.
      ASSERT_TRUE(wait_until([&] {
        return js("return document.getElementById('status-storage-text').textContent;") ==
               (width < 700 ? "NOT ENCRYPTED" : "NOT ENCRYPTED AT REST");
      }, kSlow));
      // Clicked by script, which works whether or not the current layout displays this button, so
      // both layouts can share the line.
      js("document.getElementById('m-open-devices').click(); return true;");
      ASSERT_TRUE(wait_until([&] { return js("return document.body.dataset.view;") == "devices"; }, kSlow));
      std::this_thread::sleep_for(400ms);
      // The point is read from the page after the resize, as the bar's place depends on the
      // layout. The picture is kept under a name such as devices-paper-desktop.png.
      EXPECT_EQ(shoot(*s, kShots, std::string("devices-") + theme + "-" + layout, js(kBarPoint)), "1C1B20");
      js("window.vaelHandleBack(); return true;");
      js("document.getElementById('empty-show-code').click(); return true;");
      std::this_thread::sleep_for(600ms);  // the panel's entry animation
      EXPECT_EQ(shoot(*s, kShots, std::string("pairing-show-") + theme + "-" + layout, js(kQrPoint)), "FBFAF7");
      // Closes the overlay so that the next layout or theme starts from the list view again.
      js("document.getElementById('pair-close').click(); return true;");
    }
  }
}

}  // namespace
}  // namespace vael::shell::testing
