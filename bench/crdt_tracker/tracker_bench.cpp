// The text tracker: replaying one peer's typing, two peers typing at once
// at random places, and the diff between two nearby versions of a long
// history, in ns per replayed element (typing) or per diff.

#include <benchmark/benchmark.h>

#include <random>

#include "crdt/container/richtext/tracker/tracker.hpp"
#include "platform/log/error.hpp"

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

// Two peers each type runs at random places; every 16 characters they
// exchange versions, so each run is replayed against the other's unseen run.
void BM_ConcurrentReplay(benchmark::State& state) {
  const auto n = std::uint32_t(state.range(0));
  for (auto _ : state) {
    RichtextTracker t;
    std::mt19937 rng(3);
    VersionVector shared;
    std::uint32_t visible = 0;
    Counter next[2] = {0, 0};
    for (std::uint32_t i = 0; i < n; i += 32) {
      std::uint32_t base = visible;
      for (PeerID p = 1; p <= 2; ++p) {
        VersionVector mine = shared;
        auto at = std::uint32_t(rng() % (base + 1));
        for (std::uint32_t k = 0; k < 16; ++k) {
          t.checkout_to(mine, false);
          Counter& c = next[p - 1];
          replayed(t.insert(IdFull{p, std::uint32_t(i + k), c}, at + k, RichtextChunk::text(0, 1)));
          mine.set_max(p, ++c);
        }
      }
      shared.set_max(1, next[0]);
      shared.set_max(2, next[1]);
      visible += 32;
    }
    benchmark::DoNotOptimize(t.rope().len());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * n);
}
BENCHMARK(BM_ConcurrentReplay)->Arg(1000)->Arg(10000);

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
