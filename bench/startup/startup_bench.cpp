// Start-up of the vael program on a private desktop: from process start to
// "setup complete" and to the page's first contentful paint, with an empty
// store and with 1,000 notes, beside the bare shell (the shell fixture serving
// the same page) in the same run. Ten launches each; the medians are the
// figures to read, and the summary prints them with the ratio to the bare shell.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "bench/figures.hpp"
#include "core/store/notes/note_store.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/harness/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vael::shell::testing;
using namespace std::chrono_literals;

// A stored note as the store sees it: an id, a generation and snapshot bytes.
class BenchNote : public vael::core::StoredNote {
 public:
  // The 2,000 snapshot bytes all hold the low eight bits of i, so note 300 is filled with 44 and
  // contents repeat every 256 notes. The generated id is what tells notes apart.
  explicit BenchNote(int i) : id_(vael::core::NoteId::generate().value_or(vael::core::NoteId{})),
                              bytes_(2000, static_cast<std::uint8_t>(i)) {}
  vael::core::NoteId note_id() const override { return id_; }
  std::int64_t generation() const override { return gen_; }
  void assign_generation(std::int64_t gen) override { gen_ = gen; }
  vael::Result<vael::core::Bytes> export_snapshot() override { return bytes_; }

 private:
  vael::core::NoteId id_{};
  std::int64_t gen_ = 0;
  vael::core::Bytes bytes_;
};

// Needs a running shared desktop, since its directory is dereferenced unchecked. The store is
// filled once per count: when the notes file already exists the directory is returned as it is, so
// repeated launches share one store.
fs::path store_with_notes(int count) {
  fs::path dir = shared_desktop()->dir() / ("store-" + std::to_string(count));
  if (fs::exists(dir / "notes.nesk")) return dir;
  auto store = vael::core::NoteStore::open(dir, {});
  if (!store) std::fprintf(stderr, "cannot open the bench store: %s\n", store.error().message().c_str());
  // A store that failed to open ends the loop at once, and the directory is still returned.
  for (int i = 0; store && i < count; ++i) {
    BenchNote note(i);
    // The guard covers just this note and is released at the end of each pass.
    auto guard = store->lock_note(note.note_id());
    if (auto r = store->save_note(note, guard); !r) std::fprintf(stderr, "save: %s\n", r.error().message().c_str());
  }
  return dir;
}

// Wall-clock milliseconds of a log line's time stamp ("2026-12-15T16:04:42.673472Z ...").
std::optional<double> logged_at(const std::string& log, const std::string& message) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // 27 characters is the length of the full stamp: 19 for date and time, the dot, six digits of
    // microseconds and the Z. Shorter lines would break the fixed offsets below.
    if (line.find(message) == std::string::npos || line.size() < 27) continue;
    std::tm tm{};
    if (!strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
    double micros = std::stod(line.substr(20, 6));
    // timegm reads the fields as UTC, which the Z calls for; mktime would shift them by the local
    // zone. Seconds 42.673472 contribute 42,000 + 673.472 ms.
    return static_cast<double>(timegm(&tm)) * 1000.0 + micros / 1000.0;
  }
  return std::nullopt;
}

// Uses the system clock because the result is subtracted from log stamps and page times made in
// other processes; a steady clock has no epoch in common with them.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Filled by launch across the repetitions and read by main once the benchmarks have run.
std::map<std::string, std::vector<double>> g_setup, g_frame;  // by run name

using vael::bench::median;

void launch(benchmark::State& state, const std::string& name, const std::string& program, const Env& env) {
  if (!shared_desktop()) return state.SkipWithError("no private desktop");
  for (auto _ : state) {
    std::string why;
    double t0 = now_ms();
    auto s = ShellUnderTest::start(*shared_desktop(), program, {}, env, &why, true);
    if (!s) return state.SkipWithError(why.c_str());
    auto setup = logged_at(s->log(), "setup complete");
    std::string err;
    std::optional<nlohmann::json> paint;
    // The paint entry is missing until the page has painted, so the script returns null and is
    // asked again for up to 20 s. timeOrigin is wall-clock milliseconds and startTime an offset
    // from it, so their sum can be compared with t0.
    wait_until([&] {
      paint = s->run("const p = performance.getEntriesByName('first-contentful-paint')[0];"
                     "return p ? performance.timeOrigin + p.startTime : null;", &err);
      return paint && paint->is_number();
    }, 20s);
    if (!setup || !paint || !paint->is_number()) return state.SkipWithError(("no first paint: " + err).c_str());
    // With t0 at 1,000, timeOrigin at 1,300 and startTime at 150, the frame time is 450 ms,
    // reported as 0.45 s.
    double frame = paint->get<double>() - t0;
    state.SetIterationTime(frame / 1000.0);
    state.counters["setup_ms"] = *setup - t0;
    // Both lists grow only after every check has passed, so a skipped launch adds to neither.
    g_setup[name].push_back(*setup - t0);
    g_frame[name].push_back(frame);
  }
}

Env base_env() { return {{"VAEL_LOG", "info"}}; }

void BM_VaelEmptyStore(benchmark::State& state) {
  // The counter outlives each call, so every repetition gets a directory of its own (empty-1,
  // empty-2) and never meets the store an earlier launch left behind.
  static int n = 0;
  Env env = base_env();
  env["VAEL_DATA_DIR"] = (shared_desktop() ? shared_desktop()->dir() : fs::path("/tmp")) / ("empty-" + std::to_string(++n));
  launch(state, "vael, empty store", VAEL_PROGRAM, env);
}

void BM_VaelThousandNotes(benchmark::State& state) {
  Env env = base_env();
  // The store is filled before launch takes its start time, so filling is not measured. Without a
  // desktop this is passed over and launch reports the skip.
  if (shared_desktop()) env["VAEL_DATA_DIR"] = store_with_notes(1000).string();
  launch(state, "vael, 1,000 notes", VAEL_PROGRAM, env);
}

void BM_BareShell(benchmark::State& state) {
  Env env = base_env();
  env["VAEL_FIXTURE_APP_PAGE"] = "1";
  launch(state, "bare shell", VAEL_SHELL_FIXTURE, env);
}

#define STARTUP(fn) \
  BENCHMARK(fn)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)
STARTUP(BM_BareShell);
STARTUP(BM_VaelEmptyStore);
STARTUP(BM_VaelThousandNotes);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the summary has to be printed after the runs.
int main(int argc, char** argv) {
  // Filling the store would otherwise log every note.
  vael::log::install(vael::log::Filter::parse("warn").value_or(vael::log::Filter::default_filter()), false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double bare_setup = median(g_setup["bare shell"]), bare_frame = median(g_frame["bare shell"]);
  std::printf("\nmedians of %zu launches (ms from process start)\n", g_frame["bare shell"].size());
  std::printf("%-20s %12s %12s %14s %14s\n", "run", "setup", "first paint", "setup ratio", "paint ratio");
  // The map is sorted by name, so rows come in that order, not in the order of registration. A
  // setup of 300 ms against a bare 200 ms prints 1.50; a baseline of zero prints 0.00 and avoids
  // the division.
  for (const auto& [name, frames] : g_frame) {
    double setup = median(g_setup[name]), frame = median(frames);
    std::printf("%-20s %12.1f %12.1f %14.2f %14.2f\n", name.c_str(), setup, frame,
                bare_setup > 0 ? setup / bare_setup : 0.0, bare_frame > 0 ? frame / bare_frame : 0.0);
  }
  return 0;
}
