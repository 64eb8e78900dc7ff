// The text tracker: replaying one peer's typing and the diff between two
// nearby versions of a long history, in ns per replayed element (typing) or
// per diff. Two peers typing at once is bench/richtext's concurrent replay.

#include <benchmark/benchmark.h>

#include <random>

#include "crdt/diff_calc/tracker/tracker.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

// The benchmarks replay only ops that fit; a refusal means a broken setup.
void replayed(std::expected<void, CrdtError> r) {
  if (!r) vael::fatal("benchmark op refused: " + r.error().message());
}

// One peer types n characters one at a time, moving the caret now and then.
void BM_TypingReplay(benchmark::State& state) {
  const auto n = std::uint32_t(state.range(0));
  for (auto _ : state) {
    RichtextTracker t;
    std::mt19937 rng(7);
    std::uint32_t caret = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i % 64 == 0) caret = std::uint32_t(rng() % (i + 1));
      replayed(t.insert(IdFull{1, i, Counter(i)}, caret, RichtextChunk::text(i, i + 1)));
      ++caret;
    }
    benchmark::DoNotOptimize(t.rope().len());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * n);
}
BENCHMARK(BM_TypingReplay)->Arg(1000)->Arg(10000)->Arg(100000);

// A long typed history; the diff between two versions a few ops apart
// touches only the changed spans.
void BM_NearbyDiff(benchmark::State& state) {
  const auto n = std::uint32_t(state.range(0));
  RichtextTracker t;
  std::mt19937 rng(5);
  for (std::uint32_t i = 0; i < n; ++i)
    replayed(t.insert(IdFull{1, i, Counter(i)}, std::uint32_t(rng() % (i + 1)), RichtextChunk::text(i, i + 1)));
  VersionVector a, b;
  a.set_max(1, Counter(n - 8));
  b.set_max(1, Counter(n));
  for (auto _ : state) {
    std::size_t items = 0;
    auto it = t.diff(a, b);
    while (it.next()) ++items;
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_NearbyDiff)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace vael::crdt
