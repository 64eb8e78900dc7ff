// The shell on a private desktop: process start to the fixture page's first
// frame, and the round trip of 1,000 bridge calls from the page. Each is
// repeated 10 times; the median is the figure to read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "platform/testing/harness/harness.hpp"

namespace {

using namespace vael::shell::testing;
using namespace std::chrono_literals;

// Built on the first call and kept for the life of the process. A failed start is kept too, as
// null: the reason is printed once, later calls return null without another attempt, and so each
// benchmark tests the result before using it.
std::unique_ptr<Desktop>& desktop() {
  static std::unique_ptr<Desktop> d = [] {
    std::string why;
    auto made = Desktop::start(&why);
    if (!made) std::fprintf(stderr, "no private desktop: %s\n", why.c_str());
    return made;
  }();
  return d;
}

void BM_StartToFirstFrame(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("no private desktop");
  for (auto _ : state) {
    std::string why;
    auto t0 = std::chrono::steady_clock::now();
    auto s = ShellUnderTest::start(*desktop(), VAEL_SHELL_FIXTURE, {}, {{"VAEL_FIXTURE_EXIT_ON_READY", "1"}, {"VAEL_LOG", "info"}},
                                   &why, false);
    if (!s) return state.SkipWithError(why.c_str());
    // A timeout yields false, and the run is then skipped with no time recorded.
    bool drawn = wait_until([&] { return s->log_has("FIRST_FRAME"); }, 60s);
    auto t1 = std::chrono::steady_clock::now();
    if (!drawn) return state.SkipWithError("no first frame");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Comes after the time is set, so the shell's exit stays out of the figure.
    s->process().wait(10s);
  }
}
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_ThousandBridgeCalls(benchmark::State& state) {
  if (!desktop()) return state.SkipWithError("no private desktop");
  std::string why;
  // Started outside the timed loop, so launching the shell is not part of the figure.
  auto s = ShellUnderTest::start(*desktop(), VAEL_SHELL_FIXTURE, {}, {{"VAEL_LOG", "info"}}, &why, true);
  if (!s) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    std::string err;
    // The page times itself with its own clock. All 1,000 calls are issued before the first is
    // awaited, so the result is the time until the last one settles, not a sum of 1,000 separate
    // round trips.
    auto r = s->run_async(R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const t0 = performance.now();
  const calls = [];
  for (let i = 0; i < 1000; i++) calls.push(window.__VAEL__.core.invoke('echo', { i }));
  await Promise.all(calls);
  done(performance.now() - t0);
})();
)JS", &err);
    if (!r || !r->is_number()) return state.SkipWithError(err.c_str());
    // The page reports milliseconds and the benchmark takes seconds: 250 becomes 0.25.
    state.SetIterationTime(r->get<double>() / 1000.0);
  }
}
BENCHMARK(BM_ThousandBridgeCalls)->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
