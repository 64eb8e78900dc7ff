// The container states under their heaviest uses, in ns per operation:
// random positional edits of the list state beside std::vector on the same
// edits, map gets and sets at 4 and 1,000 keys beside std::map, 10,000
// siblings under one tree node (with the index of each), and 10,000
// movable-list moves. The closing lines print the ratios to the peers.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt/state/list_state.hpp"
#include "crdt/state/map_state.hpp"
#include "crdt/state/movable_list_state.hpp"
#include "crdt/state/tree_state.hpp"

namespace vael::crdt {
namespace {

constexpr int kListOps = 100000;

// The same random edit script for both: (insert?, position, value).
struct Edit {
  bool insert;
  std::size_t pos;
};
// The fixed seed gives both list benchmarks the same edits. Two draws in three insert, so the list
// gains about a third of an element per step and ends near 33,000 elements.
std::vector<Edit> list_script() {
  std::mt19937 rng(1);
  std::vector<Edit> out;
  std::size_t len = 0;
  for (int i = 0; i < kListOps; ++i) {
    // The empty test comes first and forces an insert, because the delete position below would
    // otherwise be a remainder by zero. At length 0 the insert position is rng() % 1, which is 0.
    bool ins = len == 0 || rng() % 3 != 0;
    out.push_back({ins, ins ? rng() % (len + 1) : rng() % len});
    // Adding -1 to the unsigned length wraps round to subtracting one; deletes happen only when
    // len is at least 1.
    len += ins ? 1 : -1;
  }
  return out;
}

void BM_ListStateEdits(benchmark::State& state) {
  auto script = list_script();
  for (auto _ : state) {
    // Each pass starts from an empty list, since the script's positions hold only when replayed
    // from length 0. Building and destroying the list is timed too.
    ListState l(ContainerIdx::from_index_and_type(0, ContainerType::Kind::List));
    for (const Edit& e : script) {
      if (e.insert)
        l.insert(e.pos, RuvoValue::from_i64(1), IdFull{1, 0, 0});
      else
        l.delete_range(e.pos, e.pos + 1, nullptr);
    }
    benchmark::DoNotOptimize(l.len());
  }
  state.counters["ops"] = kListOps;
}

void BM_StdVectorEdits(benchmark::State& state) {
  auto script = list_script();
  for (auto _ : state) {
    std::vector<ListStateElem> v;
    for (const Edit& e : script) {
      if (e.insert)
        v.insert(v.begin() + std::ptrdiff_t(e.pos), ListStateElem{RuvoValue::from_i64(1), IdFull{1, 0, 0}});
      else
        v.erase(v.begin() + std::ptrdiff_t(e.pos));
    }
    benchmark::DoNotOptimize(v.size());
  }
  state.counters["ops"] = kListOps;
}

std::vector<InternalString> map_keys(int n) {
  std::vector<InternalString> k;
  // 7919 shares no factor with the prime 100003, so the keys are distinct for n up to 100003 and
  // do not arrive sorted: i = 12 gives 95028, then i = 13 gives 102947 % 100003 = 2944.
  for (int i = 0; i < n; ++i) k.emplace_back("key-" + std::to_string(i * 7919 % 100003));
  return k;
}

void BM_MapStateGetSet(benchmark::State& state) {
  int n = int(state.range(0));
  auto keys = map_keys(n);
  MapState m(ContainerIdx::from_index_and_type(0, ContainerType::Kind::Map));
  for (auto& k : keys) m.insert(k, MapValue{RuvoValue::from_i64(0), 1, 1});
  // Starts above the preload's lamport of 1 and rises after each pass, so each write carries a
  // later lamport than the value it replaces.
  std::uint32_t lamp = 2;
  for (auto _ : state) {
    for (auto& k : keys) {
      benchmark::DoNotOptimize(m.get(k.as_str()));
      m.insert(k, MapValue{RuvoValue::from_i64(lamp), lamp, 1});
    }
    ++lamp;
  }
  state.counters["ops"] = 2.0 * n;
}

void BM_StdMapGetSet(benchmark::State& state) {
  int n = int(state.range(0));
  auto keys = map_keys(n);
  std::map<InternalString, MapValue> m;
  for (auto& k : keys) m[k] = MapValue{RuvoValue::from_i64(0), 1, 1};
  std::uint32_t lamp = 2;
  for (auto _ : state) {
    for (auto& k : keys) {
      auto it = m.find(k);
      benchmark::DoNotOptimize(it);
      m[k] = MapValue{RuvoValue::from_i64(lamp), lamp, 1};
    }
    ++lamp;
  }
  state.counters["ops"] = 2.0 * n;
}

constexpr int kSiblings = 10000;

void BM_TreeSiblings(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<FractionalIndex> positions;
  for (int i = 0; i < kSiblings; ++i)
    positions.push_back(FractionalIndex::from_vec({std::uint8_t(rng() % 255 + 1), std::uint8_t(rng()), std::uint8_t(rng())}));
  for (auto _ : state) {
    TreeState t(ContainerIdx::from_index_and_type(0, ContainerType::Kind::Tree), 1);
    (void)t.move_node(TreeID{1, 0}, TreeParentId::root(), IdFull{1, 0, 0}, std::nullopt, false);
    std::uint64_t sum = 0;
    // Counter 0 is the parent placed under the root above, so the children start at 1 and child i
    // takes positions[i - 1].
    for (int i = 1; i <= kSiblings; ++i) {
      TreeID id{1, i};
      (void)t.move_node(id, TreeParentId::node(TreeID{1, 0}), IdFull{1, Lamport(i), i}, positions[std::size_t(i - 1)], true);
      // Asked right after each insertion, so the index is looked up at every size from 1 to 10,000
      // siblings.
      sum += *t.index_of(id);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ops"] = kSiblings;
}

constexpr int kMoves = 10000;

void BM_MovableListMoves(benchmark::State& state) {
  std::mt19937 rng(3);
  StateDoc doc;
  std::vector<RuvoValue> vals;
  for (int i = 0; i < 1000; ++i) vals.push_back(RuvoValue::from_i64(i));
  SliceRange r = doc.arena.alloc_values(vals);
  for (auto _ : state) {
    state.PauseTiming();
    MovableListState ml(ContainerIdx::from_index_and_type(0, ContainerType::Kind::MovableList));
    (void)ml.apply_local_op(Op{0, ml.container_idx(), ListOp(ListOp::Insert{r, 0})}, IdFull{1, 0, 0}, doc);
    std::vector<IdLp> elems;
    // The single insert above starts at lamport 0 and covers 1,000 values, so its elements are
    // named by peer 1 and lamports 0 to 999.
    for (Lamport i = 0; i < 1000; ++i) elems.push_back({1, i});
    state.ResumeTiming();
    for (int i = 0; i < kMoves; ++i) {
      // The element is chosen by id, so its current index must be looked up before the move can be
      // stated; that lookup is timed too.
      IdLp e = elems[rng() % elems.size()];
      // Every element stands on a place of its own: no invisible places are left by local moves.
      std::uint32_t from = std::uint32_t(*ml.visible_index_of(e));
      std::uint32_t to = std::uint32_t(rng() % 1000);
      // Moves take lamports from 2000 up, clear of the insert's 0 to 999, and each is later than
      // the move before it.
      Lamport l = Lamport(2000 + i);
      (void)ml.apply_local_op(Op{Counter(l), ml.container_idx(), ListOp(ListOp::Move{from, e, to})}, IdFull{1, l, Counter(l)},
                              doc);
    }
    benchmark::DoNotOptimize(ml.len());
  }
  state.counters["ops"] = kMoves;
}

BENCHMARK(BM_ListStateEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdVectorEdits)->Unit(benchmark::kMillisecond);
// The argument becomes part of the run's name, as in BM_MapStateGetSet/4, and main looks the
// results up by that exact text.
BENCHMARK(BM_MapStateGetSet)->Arg(4)->Arg(1000);
BENCHMARK(BM_StdMapGetSet)->Arg(4)->Arg(1000);
BENCHMARK(BM_TreeSiblings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovableListMoves)->Unit(benchmark::kMillisecond);

// Keeps ns per operation of every run for the closing ratios.
class NsPerOpReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("ops");
      if (it == run.counters.end() || run.error_occurred) continue;
      // The time is per iteration in the run's own unit, and the multiplier is how many of that
      // unit make a second: 50 ms is 50 * 1e9 / 1e3 = 5e7 ns, or 500 ns per operation over 100,000
      // ops.
      double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      per_op[run.benchmark_name()] = ns / it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_op;
};

}  // namespace
}  // namespace vael::crdt

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vael::crdt::NsPerOpReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto& r = rep.per_op;
  auto line = [&](const char* what, const std::string& ours, const std::string& peer) {
    // A run left out by the command-line filter has no entry, and operator[] would add a zero one,
    // so count is asked first. Without the peer's figure no ratio is printed.
    if (!r.count(ours)) return;
    if (r.count(peer))
      std::printf("%-34s %9.1f ns/op, peer %9.1f ns/op, ratio %.2f\n", what, r[ours], r[peer], r[ours] / r[peer]);
    else
      std::printf("%-34s %9.1f ns/op\n", what, r[ours]);
  };
  line("list state edits vs std::vector", "BM_ListStateEdits", "BM_StdVectorEdits");
  line("map get+set, 4 keys vs std::map", "BM_MapStateGetSet/4", "BM_StdMapGetSet/4");
  line("map get+set, 1000 keys vs std::map", "BM_MapStateGetSet/1000", "BM_StdMapGetSet/1000");
  line("tree: 10,000 siblings + index", "BM_TreeSiblings", "");
  line("movable list: 10,000 moves", "BM_MovableListMoves", "");
  benchmark::Shutdown();
  return 0;
}
