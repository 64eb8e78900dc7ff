// The diff calculator on the workloads the document gives it:
//   import      10,000 concurrent single-character inserts of two peers:
//               calc_diff from one peer's version to the merge, and the
//               document state's apply_diff; once with each peer's text
//               together in the arena, once committed in turns;
//   paste       a 100 KB paste along a single chain, calculated and applied;
//   checkout    1,000 checkouts back and forth on one Keep calculator
//               (its tracker is kept on the forward step, rebuilt on the back);
//   map         10,000 keys set, recorded (SingleChain) and recomputed from
//               the history cache (General).
// Figures are ns per op: per inserted character, per checkout, per key.
// No packaged peer merges these formats, so there is nothing to compare
// against in the same run.
//
//   bench_crdt_diff [--benchmark_filter=...]   (Release build)

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "crdt/diff_calc/diff_calculator.hpp"
#include "crdt/state/doc_state/doc_state.hpp"

namespace vael::crdt {
namespace {

const ContainerID kText = ContainerID::root("text", ContainerType(ContainerType::Kind::Text));
const ContainerID kMap = ContainerID::root("map", ContainerType(ContainerType::Kind::Map));

// One op log with the document's local-op bookkeeping.
struct Doc {
  SharedArena arena;
  SharedOpLog oplog = OpLog::new_shared(arena);
  ContainerIdx text = arena.register_container(kText);
  ContainerIdx map = arena.register_container(kMap);
  std::int64_t now = 0;

  // Commits `raw` as one change of `peer` on `at`; the new frontiers.
  Frontiers commit(PeerID peer, const Frontiers& at, std::vector<RawOp> raw) {
    auto log = oplog->lock();
    bool in_txn = false;
    auto start = log->begin_transaction(peer, at, in_txn);
    if (!start) std::abort();
    Change c;
    c.id = {peer, start->start_counter};
    c.lamport = start->start_lamport;
    c.deps = start->frontiers;
    c.timestamp = now += 10000;  // far apart: every commit stays its own change
    Counter next = start->start_counter;
    for (RawOp& r : raw) {
      r.counter = next;
      Op op = arena.convert_raw_op(std::move(r));
      log->apply_local_op(peer, next, std::uint32_t(op.atom_len()), start->start_lamport + Lamport(next - c.id.counter),
                          start->frontiers);
      next += op.atom_len();
      c.ops.push_or_merge(std::move(op));
    }
    const ID last = c.id_last();
    log->insert_new_change(std::move(c), true);
    return Frontiers(last);
  }
  RawOp insert(std::string s, std::uint32_t pos) {
    const auto n = std::uint32_t(s.size());
    return RawOp{0, text, RawTextInsert{std::move(s), n, pos}};
  }
  VersionVector vv_of(const Frontiers& f) { return *oplog->lock()->graph().frontiers_to_vv(f); }
};

// Brings `state` from (from_vv, from) to (to_vv, to) with `calc`.
void move(Doc& d, DiffCalculator& calc, DocState& state, const VersionVector& from_vv, const Frontiers& from,
          const VersionVector& to_vv, const Frontiers& to) {
  std::vector<ContainerDiffEntry> entries;
  DiffRoute route;
  {
    auto log = d.oplog->lock();
    std::tie(entries, route) = calc.calc_diff(*log, from_vv, from, to_vv, to);
  }
  if (!state.apply_diff(StateDiff{InternalString(), to, std::move(entries), BatchCause::Import}, route)) std::abort();
}

// Per iteration: untimed, states built from nothing at `from`; timed, one
// Once calculation from there to `to`, applied.
void time_once_from(benchmark::State& state, Doc& d, const VersionVector& from_vv, const Frontiers& from,
                    const VersionVector& to_vv, const Frontiers& to) {
  for (auto _ : state) {
    state.PauseTiming();
    DocState states(d.arena);
    {
      DiffCalculator once(RetainMode::Once);
      move(d, once, states, {}, {}, from_vv, from);
    }
    state.ResumeTiming();
    DiffCalculator once(RetainMode::Once);
    move(d, once, states, from_vv, from, to_vv, to);
    benchmark::DoNotOptimize(states);
  }
}

void set_ns_per_op(benchmark::State& state, double ops) {
  state.counters["per_op"] =
      benchmark::Counter(ops, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ImportConcurrentInserts(benchmark::State& state) {
  constexpr int kPerPeer = 5000;
  Doc d;
  Frontiers a, b;
  // Each peer's text lies together in the arena, as an imported block's does.
  for (int i = 0; i < kPerPeer; ++i) a = d.commit(1, a, {d.insert("a", std::uint32_t(i))});
  for (int i = 0; i < kPerPeer; ++i) b = d.commit(2, b, {d.insert("b", std::uint32_t(i))});
  const Frontiers all = Frontiers::from_ids({a.ids()[0], b.ids()[0]});
  time_once_from(state, d, d.vv_of(a), a, d.vv_of(all), all);
  set_ns_per_op(state, 2 * kPerPeer);
}
BENCHMARK(BM_ImportConcurrentInserts)->Unit(benchmark::kMillisecond);

// The same edits committed in turns: the peers' text alternates in the
// arena, so no two neighbouring elements share a tracker span.
void BM_ImportInterleavedInserts(benchmark::State& state) {
  constexpr int kPerPeer = 5000;
  Doc d;
  Frontiers a, b;
  for (int i = 0; i < kPerPeer; ++i) {
    a = d.commit(1, a, {d.insert("a", std::uint32_t(i))});
    b = d.commit(2, b, {d.insert("b", std::uint32_t(i))});
  }
  const Frontiers all = Frontiers::from_ids({a.ids()[0], b.ids()[0]});
  time_once_from(state, d, d.vv_of(a), a, d.vv_of(all), all);
  set_ns_per_op(state, 2 * kPerPeer);
}
BENCHMARK(BM_ImportInterleavedInserts)->Unit(benchmark::kMillisecond);

void BM_PasteAlongOneChain(benchmark::State& state) {
  constexpr std::uint32_t kLen = 100 * 1024;
  Doc d;
  Frontiers f = d.commit(1, {}, {d.insert("start", 0)});
  const VersionVector before = d.vv_of(f);
  const Frontiers before_f = f;
  f = d.commit(1, f, {d.insert(std::string(kLen, 'p'), 2)});
  time_once_from(state, d, before, before_f, d.vv_of(f), f);
  set_ns_per_op(state, kLen);
}
BENCHMARK(BM_PasteAlongOneChain)->Unit(benchmark::kMillisecond);

void BM_CheckoutBackAndForthOnKeep(benchmark::State& state) {
  constexpr int kEdits = 1000, kCheckouts = 1000;
  Doc d;
  std::vector<std::pair<VersionVector, Frontiers>> versions{{{}, {}}};
  Frontiers f;
  for (int i = 0; i < kEdits; ++i) {
    f = d.commit(1, f, {d.insert("x", std::uint32_t(i / 2))});
    versions.emplace_back(d.vv_of(f), f);
  }
  for (auto _ : state) {
    state.PauseTiming();
    DocState states(d.arena);
    DiffCalculator keep(RetainMode::Keep);
    const auto& [v0, f0] = versions[versions.size() - 2];
    const auto& [v1, f1] = versions.back();
    move(d, keep, states, {}, {}, v0, f0);
    state.ResumeTiming();
    for (int k = 0; k < kCheckouts; ++k) {
      if (k % 2 == 0)
        move(d, keep, states, v0, f0, v1, f1);
      else
        move(d, keep, states, v1, f1, v0, f0);
    }
    benchmark::DoNotOptimize(states);
  }
  set_ns_per_op(state, kCheckouts);
}
BENCHMARK(BM_CheckoutBackAndForthOnKeep)->Unit(benchmark::kMillisecond);

void BM_MapOfTenThousandKeys(benchmark::State& state) {
  constexpr int kKeys = 10000;
  const bool recompute = state.range(0) != 0;
  Doc d;
  std::vector<RawOp> sets;
  for (int i = 0; i < kKeys; ++i)
    sets.push_back(RawOp{0, d.map, MapSet{InternalString::intern("key" + std::to_string(i)), RuvoValue::from_i64(i)}});
  const Frontiers f = d.commit(1, {}, std::move(sets));
  const VersionVector vv = d.vv_of(f);
  DiffCalculator keep(RetainMode::Keep);
  for (auto _ : state) {
    auto log = d.oplog->lock();
    if (recompute) {
      benchmark::DoNotOptimize(keep.calc_diff(*log, {}, {}, vv, f));
    } else {
      DiffCalculator once(RetainMode::Once);
      benchmark::DoNotOptimize(once.calc_diff(*log, {}, {}, vv, f));
    }
  }
  state.SetLabel(recompute ? "recomputed" : "recorded");
  set_ns_per_op(state, kKeys);
}
BENCHMARK(BM_MapOfTenThousandKeys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
