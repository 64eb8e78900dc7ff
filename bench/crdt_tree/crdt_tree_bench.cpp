// The counted tree at 10^3 to 10^6 leaves: appends, random inserts, queries
// by each unit and range drains, in ns per operation. The peer is a plain
// std::vector doing the same edits, whose cost grows linearly where the
// tree's grows with the logarithm.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "crdt/container/list/list_tree.hpp"
#include "crdt/container/movable_list/movable_list_tree.hpp"
#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/container/richtext/richtext_rope.hpp"
#include "crdt/container/richtext/style_range_tree.hpp"
#include "crdt/container/tree/children_tree.hpp"
#include "crdt/delta/delta_rope.hpp"
#include "crdt/diff_calc/tracker/fugue_span.hpp"
#include "crdt/diff_calc/tracker/id_index.hpp"

namespace vael::crdt {
namespace {

// Two calls with different v give style sets that differ in their value, which is what keeps
// neighbouring elements distinct in the append benchmark.
Styles tagged(std::int64_t v) {
  Styles s;
  s.add(std::make_shared<const StyleOp>(StyleOp{1, 1, 0, InternalString("k"), RuvoValue::from_i64(v), TextStyleInfo{1}}));
  return s;
}

// Each chunk holds 3 code points in 4 UTF-8 bytes, so n = 1000 gives 3000 code points and 4000
// bytes. Counters run on without a gap (0, 3, 6) while lamports jump (0, 10, 20), so the ids of
// neighbouring chunks do not join up.
RichtextRope make_rope(std::int64_t n, AppendOnlyBytes& buf) {
  std::vector<RichtextRopeItem> items;
  items.reserve(std::size_t(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // Lamport jumps keep every chunk in a leaf of its own.
    items.push_back({TextChunk::from_slice(buf.push_str("abé"), IdFull{1, std::uint32_t(i * 10), Counter(i * 3)})});
  }
  return RichtextRope::from_elems(std::move(items));
}

// One iteration builds a whole tree from empty, so the item count is iterations times n.
void BM_SequentialAppend(benchmark::State& state) {
  for (auto _ : state) {
    StyleRangeTree t;
    auto styles = tagged(1);
    auto other = tagged(2);
    // Odd and even elements alternate between the two style sets; with a single set, equal
    // neighbours could be merged into fewer leaves.
    for (std::int64_t i = 0; i < state.range(0); ++i) t.push({i % 2 ? styles : other, 1});
    benchmark::DoNotOptimize(t.root_cache());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // kIsRate with kInvert yields seconds per operation: a million pushes in 0.05 s gives 5e-8,
  // which the console prints as 50n.
  state.counters["ns_per_op"] = benchmark::Counter(double(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The tree gains one character per iteration, so the argument is the starting size, not a fixed
// one.
void BM_RandomInsert(benchmark::State& state) {
  AppendOnlyBytes buf;
  RichtextRope t = make_rope(state.range(0), buf);
  std::mt19937 rng(1);
  std::int64_t i = state.range(0);
  for (auto _ : state) {
    // Reread on each pass because the last insert changed it; the position must stay below the
    // current total for the unchecked query result to be usable.
    std::int64_t total = t.root_cache().unicode_len;
    auto f = richtext_finder(std::int64_t(rng() % std::uint64_t(total)), PosType::Unicode);
    auto r = t.query(f);
    t.insert_at({r->leaf, r->offset}, {TextChunk::from_slice(buf.push_str("x"), IdFull{2, std::uint32_t(i * 7), Counter(i)})});
    ++i;
  }
  state.counters["ns_per_op"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Query(benchmark::State& state) {
  AppendOnlyBytes buf;
  RichtextRope t = make_rope(state.range(0), buf);
  auto unit = PosType(state.range(1));
  const PosCache& c = t.root_cache();
  // Positions are drawn in the unit being queried, so each unit needs its own total. The tree is
  // not edited here, so one reading serves the whole loop.
  std::int64_t total = unit == PosType::Unicode ? c.unicode_len
                       : unit == PosType::Bytes  ? c.bytes
                       : unit == PosType::Utf16 ? c.utf16_len
                                                 : c.entity_len;
  std::mt19937 rng(2);
  for (auto _ : state) {
    auto f = richtext_finder(std::int64_t(rng() % std::uint64_t(total)), unit);
    benchmark::DoNotOptimize(t.query(f));
  }
  state.counters["ns_per_op"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RangeDrain(benchmark::State& state) {
  AppendOnlyBytes buf;
  RichtextRope t = make_rope(state.range(0), buf);
  std::mt19937 rng(3);
  std::int64_t i = 0;
  for (auto _ : state) {
    std::int64_t total = t.root_cache().unicode_len;
    // Leaves room for the range end: a is at most total - 65, so a + 30 stays inside the text.
    // This needs more than 64 code points; the smallest rope has 3000.
    std::int64_t a = std::int64_t(rng() % std::uint64_t(total - 64));
    auto fa = richtext_finder(a, PosType::Unicode);
    auto fb = richtext_finder(a + 30, PosType::Unicode);
    // Both ends are looked up before the drain, since the drain changes the tree they point into.
    auto ra = t.query(fa);
    auto rb = t.query(fb);
    auto out = t.drain({ra->leaf, ra->offset}, {rb->leaf, rb->offset});
    benchmark::DoNotOptimize(out);
    // Put the same amount back so the size stays put.
    state.PauseTiming();
    // Ten chunks of 3 code points replace the 30 drained; i carries over between iterations so
    // that ids are not reused.
    for (int k = 0; k < 10; ++k, ++i)
      t.push({TextChunk::from_slice(buf.push_str("abc"), IdFull{3, std::uint32_t(i * 9), Counter(i * 3)})});
    state.ResumeTiming();
  }
  state.counters["ns_per_op"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// An insert shifts half the elements on average, about 4 MB of moves at a million.
void BM_VectorInsertPeer(benchmark::State& state) {
  std::vector<std::int64_t> v(std::size_t(state.range(0)), 1);
  std::mt19937 rng(1);
  for (auto _ : state) {
    v.insert(v.begin() + std::ptrdiff_t(rng() % v.size()), 1);
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["ns_per_op"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reported in milliseconds because an iteration is a full build, not a single operation.
BENCHMARK(BM_SequentialAppend)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomInsert)->RangeMultiplier(10)->Range(1000, 1000000);
// The second list is cast to PosType in BM_Query, so it must follow that enum's values.
BENCHMARK(BM_Query)->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1, 2, 4}});
BENCHMARK(BM_RangeDrain)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_VectorInsertPeer)->RangeMultiplier(10)->Range(1000, 1000000);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
