// The shared arena's text store: appending text (typing-sized and
// paste-sized pieces), and random Unicode-range slices of a mixed-script
// text, in ns per call. The slice cost must stay flat as the text grows:
// each end costs a binary search plus a walk of under about 260 bytes.
// No packaged library keeps this kind of store, so there is no peer here.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "crdt/arena/shared_arena.hpp"

namespace vael::crdt {
namespace {

// Latin, accented, Greek, CJK and emoji: 1 to 4 bytes per character.
std::string mixed_text(std::size_t bytes) {
  static const char* pieces[] = {"The quick ", "brown fox ", "é à ü ", "αβγ δέλτα ", "日本語のテキスト", "😀🎉 "};
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < bytes) out += pieces[rng() % 6];
  return out;
}

void BM_AllocStr(benchmark::State& state) {
  const std::string piece = mixed_text(std::size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    SharedArena arena;
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(arena.alloc_str(piece));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 1000);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 1000 * std::int64_t(piece.size()));
}
BENCHMARK(BM_AllocStr)->Arg(1)->Arg(16)->Arg(4096);

// 100,000 random slices per iteration of a text of range(0) bytes.
void BM_SliceTextByUnicode(benchmark::State& state) {
  SharedArena arena;
  arena.alloc_str(mixed_text(std::size_t(state.range(0))));
  const std::uint32_t chars = arena.text_len().unicode;
  std::mt19937 rng(5);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (int i = 0; i < 100000; ++i) {
    std::uint32_t a = rng() % (chars + 1), b = rng() % (chars + 1);
    ranges.emplace_back(std::min(a, b), std::max(a, b));
  }
  for (auto _ : state)
    for (auto [a, b] : ranges) benchmark::DoNotOptimize(arena.slice_text_by_unicode(a, b));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 100000);
  state.counters["time_per_call"] =
      benchmark::Counter(double(state.iterations()) * 100000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SliceTextByUnicode)->Arg(16 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
