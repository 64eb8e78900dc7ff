// Paired programs on one private desktop (Release), each as its own user in
// one loopback-only network namespace, paired through their commands, A-B,
// B-C and B-D: how long what reaches a device only through another takes.
//
//   BM_RelayedAttachments  A opens a new note and attaches 0 B, 1 MB and 20 MB
//                          to it through its page's file chooser; seconds from
//                          the choice until B holds the data, until C (paired
//                          with B only) lists the note and until C holds its
//                          data. Its peer: a plain note written and saved on
//                          A, until C lists it, in the same run.
//   BM_BlobHolderBack      D attaches 24 MB to a new note and is killed once
//                          B asks it for the blob (so B has the note, not the
//                          blob); A and C ask B for the blob in vain. D starts
//                          again: seconds from B holding the blob until A and C
//                          hold it. Its peer: from D's start until B holds it.
//
// Lists are read from the pages, blobs from the time stamps of the programs' logs. The summary
// prints each figure beside its peer and the ratio.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "bench/figures.hpp"
#include "platform/testing/harness/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vael::shell::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using vael::bench::median;
vael::bench::Figures g_figures(64, 2);
int g_runs = 0;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// One program as its own user, with its data directory kept for a relaunch.
struct Device {
  std::string name;
  std::unique_ptr<Session> session;
  fs::path data;
  std::unique_ptr<ShellUnderTest> app;
};

class Mesh {
 public:
  bool start(std::string* why) {
    netns_ = NetNamespace::start({VAEL_ISOLATED}, shared_desktop()->dir(), why);
    return netns_ != nullptr;
  }
  Device* add(const std::string& name, std::string* why) {
    auto& d = *devices_.emplace_back(std::make_unique<Device>());
    d.name = name;
    d.session = shared_desktop()->open_session(name + "-" + std::to_string(++g_runs), why);
    if (!d.session || !d.session->start_keyring(why)) return nullptr;
    d.data = shared_desktop()->dir() / ("mesh-" + std::to_string(g_runs) + "-" + name);
    return launch(d, why) ? &d : nullptr;
  }
  bool launch(Device& d, std::string* why) {
    LaunchOptions o;
    o.session = d.session.get();
    o.netns = netns_.get();
    // The sync module's debug events say when a blob is asked for.
    Env env{{"VAEL_DATA_DIR", d.data.string()}, {"VAEL_LOG", "info,vael_core::sync=debug"}, {"VAEL_NET_INTERFACES", "lo"}};
    d.app = ShellUnderTest::start(*shared_desktop(), VAEL_PROGRAM, {}, env, why, true, o);
    return d.app && wait_until([&] { return js(d, "return typeof window.vaelHandleBack;") == "function"; }, 120s);
  }
  static json js(Device& d, const std::string& body) { return d.app->run(body).value_or(json()); }
  static json invoke(Device& d, const std::string& cmd, const json& args = json::object()) {
    std::string why;
    auto r = d.app->run_async("const cb = arguments[arguments.length - 1]; __VAEL__.core.invoke(" + json(cmd).dump() + ", " +
                                  args.dump() + ").then((r) => cb({ ok: r === undefined ? null : r }), (e) => cb({ error: String(e.message || e) }));",
                              &why, 120s);
    return r && r->contains("ok") ? (*r)["ok"] : json();
  }
  static bool pair(Device& showing, Device& entering) {
    const json ticket = invoke(showing, "generate_pairing_ticket");
    if (!ticket.contains("ticket")) return false;
    invoke(entering, "accept_pairing_ticket", {{"ticket", ticket["ticket"]}});
    return true;
  }
  static std::string own_id(Device& d) {
    const json st = invoke(d, "get_status");
    return st.contains("endpointId") ? st["endpointId"].get<std::string>() : "";
  }
  static bool live_with(Device& d, const std::string& peer) {
    const json st = invoke(d, "get_status");
    if (!st.contains("peerStates")) return false;
    for (const auto& s : st["peerStates"])
      if (s.value("endpointId", "") == peer && s.value("state", "") == "live") return true;
    return false;
  }
  // A, B, C and D, paired A-B, B-C and B-D, their channels live; false, with `why`, when not.
  bool star(Device* (&out)[4], std::string* why) {
    if (!start(why)) return false;
    const char* names[4] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i)
      if (!(out[i] = add(names[i], why))) return false;
    auto [a, b, c, d] = out;
    if (!pair(*a, *b) || !pair(*b, *c) || !pair(*b, *d)) {
      *why = "pairing failed";
      return false;
    }
    if (!all_live({{a, b}, {b, c}, {b, d}})) {
      *why = "no live channels";
      return false;
    }
    return true;
  }
  // Waits until each pair (d, peer) is live on both sides.
  bool all_live(const std::vector<std::pair<Device*, Device*>>& pairs) {
    return wait_until([&] {
      for (auto [x, y] : pairs)
        if (!live_with(*x, own_id(*y)) || !live_with(*y, own_id(*x))) return false;
      return true;
    }, 180s);
  }
  static bool lists(Device& d, const std::string& title) {
    return js(d, "return [...document.querySelectorAll('#note-list li .row-title')].some((t) => t.textContent === " +
                     json(title).dump() + ");") == true;
  }
  // When (Unix seconds) the log says the blob whose hash starts with
  // `short_hash` was fetched and stored; none before it does.
  static std::optional<double> stored_at(Device& d, const std::string& short_hash) {
    const std::string log = d.app->log();
    const auto at = log.find("blob fetch: stored hash=" + short_hash);
    if (at == std::string::npos) return std::nullopt;
    const auto line = log.rfind('\n', at);
    return log_line_time(std::string_view(log).substr(line == std::string::npos ? 0 : line + 1));
  }
  static bool stored_blob(Device& d, const std::string& short_hash) { return stored_at(d, short_hash).has_value(); }
  // When all of `hashes` were stored on `d`, as seconds after `t0`; none until they are.
  static std::optional<double> all_stored(Device& d, const std::vector<std::string>& hashes, double t0) {
    double last = 0;
    for (const auto& h : hashes) {
      auto at = stored_at(d, h.substr(0, 8));
      if (!at) return std::nullopt;
      last = std::max(last, *at - t0);
    }
    return last;
  }
  // Opens a new note on `d`'s page; false when it did not open.
  static bool new_note(Device& d) {
    js(d, "document.getElementById('new-note').click(); return true;");
    return wait_until([&] { return js(d, "return document.getElementById('note-title').value === 'Untitled';") == true; }, 60s);
  }
  // Chooses files in the page's file input as the file chooser would.
  static bool choose(Device& d, const std::vector<fs::path>& files) {
    std::string ref, paths;
    auto e = d.app->call("POST", "/element", {{"using", "css selector"}, {"value", "#attach-input"}});
    if (!e || !e->is_object() || e->empty()) return false;
    ref = e->begin().value().get<std::string>();
    for (const auto& f : files) paths += (paths.empty() ? "" : "\n") + f.string();
    return d.app->call("POST", "/element/" + ref + "/value", {{"text", paths}}).has_value();
  }
  // The hashes the open note's body links, once there are `n`.
  static std::vector<std::string> linked(Device& d, std::size_t n) {
    static const std::regex link(R"(attachment:([0-9a-f]{64}))");
    std::vector<std::string> out;
    wait_until([&] {
      const json body = js(d, "return document.getElementById('note-body').value;");
      const std::string text = body.is_string() ? body.get<std::string>() : "";
      out.clear();
      for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) out.push_back((*it)[1]);
      return out.size() >= n;
    }, 120s);
    return out;
  }
  static std::vector<fs::path> files(const fs::path& dir, const std::vector<std::size_t>& sizes) {
    fs::create_directories(dir);
    std::vector<fs::path> out;
    for (std::size_t size : sizes) {
      out.push_back(dir / ("file-" + std::to_string(size) + ".bin"));
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size + g_runs) >> 3);
      std::ofstream(out.back(), std::ios::binary) << bytes;
    }
    return out;
  }

 private:
  std::unique_ptr<NetNamespace> netns_;
  std::vector<std::unique_ptr<Device>> devices_;
};

void BM_RelayedAttachments(benchmark::State& state) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  for (auto _ : state) {
    std::string why;
    Mesh mesh;
    Device* devices[4] = {};
    if (!mesh.star(devices, &why)) return state.SkipWithError(why.c_str());
    auto [a, b, c, d] = devices;

    const auto files = Mesh::files(shared_desktop()->dir() / ("relay-" + std::to_string(g_runs)), {0, 1u << 20, 20u << 20});
    if (!Mesh::new_note(*a)) return state.SkipWithError("no note opened");
    const auto t0 = Clock::now();
    const double t0_unix = unix_now();
    if (!Mesh::choose(*a, files)) return state.SkipWithError("no file chosen");
    const auto hashes = Mesh::linked(*a, 3);
    if (hashes.size() != 3) return state.SkipWithError("the files were not attached");
    std::optional<double> on_b, listed_c, on_c;
    wait_until([&] {
      if (!listed_c && Mesh::lists(*c, "Untitled")) listed_c = since(t0);
      on_b = Mesh::all_stored(*b, hashes, t0_unix);
      on_c = Mesh::all_stored(*c, hashes, t0_unix);
      return on_b && listed_c && on_c;
    }, 300s);
    if (!on_c || !listed_c) return state.SkipWithError("C never held the note's data");

    // The peer: a plain note, the same way.
    Mesh::js(*a, "document.getElementById('new-note').click(); return true;");
    wait_until([&] { return Mesh::js(*a, "return document.activeElement && document.activeElement.id === 'note-title';") == true; }, 60s);
    const auto t1 = Clock::now();
    Mesh::js(*a, "const t = document.getElementById('note-title'); t.value = 'plain'; t.dispatchEvent(new Event('input', { bubbles: true }));"
                 "document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true })); return true;");
    std::optional<double> plain;
    if (wait_until([&] { return Mesh::lists(*c, "plain"); }, 300s)) plain = since(t1);

    state.SetIterationTime(*on_c);
    g_figures["note with 0 B, 1 MB and 20 MB on A: data on B (s)"].push_back(on_b.value_or(0));
    g_figures["the same: listed on C, via B (s)"].push_back(*listed_c);
    g_figures["the same: data on C, via B (s)"].push_back(*on_c);
    if (plain) g_figures["plain note on A: listed on C, via B (s)"].push_back(*plain);
  }
}

void BM_BlobHolderBack(benchmark::State& state) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  for (auto _ : state) {
    std::string why;
    Mesh mesh;
    Device* devices[4] = {};
    if (!mesh.star(devices, &why)) return state.SkipWithError(why.c_str());
    auto [a, b, c, d] = devices;

    const auto file = Mesh::files(shared_desktop()->dir() / ("holder-" + std::to_string(g_runs)), {24'000'000});
    if (!Mesh::new_note(*d) || !Mesh::choose(*d, file)) return state.SkipWithError("no file attached on D");
    const auto hashes = Mesh::linked(*d, 1);
    if (hashes.size() != 1) return state.SkipWithError("the file was not attached");
    const std::string h = hashes[0].substr(0, 8);
    // D goes as soon as B asks it for the blob.
    if (!wait_until([&] { return b->app->log().find("blob fetch: requesting hash=" + h) != std::string::npos; }, 120s))
      return state.SkipWithError("B never asked D for the blob");
    ::kill(-d->app->process().pid(), SIGKILL);
    d->app->process().wait(30s);
    std::this_thread::sleep_for(1s);
    if (Mesh::stored_blob(*b, h)) return state.SkipWithError("B had the blob before D went; run again");
    // A and C have the note, asked B for its blob and were answered empty.
    const std::string empty = "blob fetch: peer does not have it hash=" + h;
    if (!wait_until([&] { return a->app->log().find(empty) != std::string::npos && c->app->log().find(empty) != std::string::npos; },
                    300s))
      return state.SkipWithError("A and C never asked B for the blob");

    const double t0 = unix_now();
    if (!mesh.launch(*d, &why)) return state.SkipWithError(("relaunch D: " + why).c_str());
    std::optional<double> on_b, on_a, on_c;
    wait_until([&] {
      on_b = Mesh::all_stored(*b, hashes, t0);
      on_a = Mesh::all_stored(*a, hashes, t0);
      on_c = Mesh::all_stored(*c, hashes, t0);
      return on_b && on_a && on_c;
    }, 600s);
    if (!on_b || !on_a || !on_c) return state.SkipWithError("the blob did not reach every device");
    const double after_b = std::max(*on_a, *on_c) - *on_b;
    state.SetIterationTime(after_b);
    g_figures["holder back: B holds the blob after D's start (s)"].push_back(*on_b);
    g_figures["holder back: A and C hold it after B did (s)"].push_back(after_b);
  }
}

#define ONCE(fn) BENCHMARK(fn)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond)
ONCE(BM_RelayedAttachments)->Repetitions(3);
ONCE(BM_BlobHolderBack)->Repetitions(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_figures.print_medians();
  g_figures.print_ratio("the same: listed on C, via B (s)", "plain note on A: listed on C, via B (s)");
  g_figures.print_ratio("holder back: A and C hold it after B did (s)", "holder back: B holds the blob after D's start (s)");
  return 0;
}
