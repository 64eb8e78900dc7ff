// The document state's walks at 10,000 containers: apply_diff of 10,000
// map entries with recording off and on beside the same raw applies done
// straight on the states (recording off must cost only its flag test), and
// the deep value and reachable set of a tree of 10,000 nodes, each with
// its metadata map. The closing lines print ns per container and the
// ratios. No packaged peer does this.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "crdt/state/doc_state/doc_state.hpp"

namespace vael::crdt {
namespace {

constexpr int kContainers = 10000;

std::vector<ContainerIdx> register_maps(SharedArena& arena) {
  std::vector<ContainerIdx> out;
  for (int i = 0; i < kContainers; ++i)
    out.push_back(arena.register_container(ContainerID::root(InternalString(std::string_view("m" + std::to_string(i))), ContainerType::Kind::Map)));
  return out;
}

RawDiff one_key(int i) {
  MapDelta d;
  d.updated[InternalString("k")] = MapValue{RuvoValue::from_i64(i), Lamport(i), 1};
  return RawDiff::map(std::move(d));
}

StateDiff entries(const std::vector<ContainerIdx>& idxs) {
  StateDiff sd{"", Frontiers(ID{1, kContainers}), {}, BatchCause::Import};
  sd.entries.reserve(idxs.size());
  for (std::size_t i = 0; i < idxs.size(); ++i)
    sd.entries.push_back(ContainerDiffEntry{idxs[i], false, DiffRoute::Import, DiffSlot::raw(one_key(int(i)))});
  return sd;
}

// Only the applies are timed: building the entries and dropping the
// states afterwards are left out of both.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ApplyDiff(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  for (auto _ : state) {
    SharedArena arena;
    DocState ds(arena);
    ds.set_recording_for_tests(recording);
    StateDiff sd = entries(register_maps(arena));
    auto t0 = std::chrono::steady_clock::now();
    auto r = ds.apply_diff(std::move(sd), DiffRoute::Import);
    state.SetIterationTime(seconds_since(t0));
    if (!r) std::abort();
  }
  state.counters["containers"] = kContainers;
}

// The applies alone, without the document state around them.
void BM_BareApplies(benchmark::State& state) {
  for (auto _ : state) {
    SharedArena arena;
    ContainerStore store(arena);
    StateDiff sd = entries(register_maps(arena));
    StateDoc doc{arena, nullptr};
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& e : sd.entries) {
      auto r = store.get_or_create_state_mut(e.idx).apply_diff(std::get<RawDiff>(e.diff.v), doc, e.route);
      if (!r) std::abort();
    }
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["containers"] = kContainers;
}

// A tree of 10,000 nodes, eight children per node, breadth first.
struct TreeDoc {
  SharedArena arena;
  DocState ds{arena};
  ContainerIdx tree = arena.register_container(ContainerID::root("tree", ContainerType::Kind::Tree));
  TreeDoc() {
    auto* t = ds.store().get_or_create_state_mut(tree).as<TreeState>();
    for (int i = 0; i < kContainers; ++i) {
      TreeParentId parent = i == 0 ? TreeParentId::root() : TreeParentId::node(TreeID{1, Counter((i - 1) / 8)});
      auto r = t->move_node(TreeID{1, Counter(i)}, parent, IdFull{1, Lamport(i), Counter(i)}, FractionalIndex(), false);
      if (!r) std::abort();
    }
  }
};

void BM_DeepValueOfTree(benchmark::State& state) {
  TreeDoc d;
  for (auto _ : state) benchmark::DoNotOptimize(d.ds.get_deep_value_of(d.tree));
  state.counters["containers"] = kContainers + 1;
}

void BM_ReachableOfTree(benchmark::State& state) {
  TreeDoc d;
  for (auto _ : state) {
    auto set = d.ds.collect_reachable_containers();
    if (set.size() != std::size_t(kContainers + 1)) std::abort();
    benchmark::DoNotOptimize(set);
  }
  state.counters["containers"] = kContainers + 1;
}

BENCHMARK(BM_ApplyDiff)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareApplies)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepValueOfTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReachableOfTree)->Unit(benchmark::kMillisecond);

// Keeps ns per container of each run.
class PerContainer : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("containers");
      if (it == run.counters.end() || run.error_occurred) continue;
      // With repetitions, the median stands for the run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      std::string name = run.run_name.str();
      if (auto at = name.find("/manual_time"); at != std::string::npos) name.erase(at);
      ns[name] = seconds * 1e9 / it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace
}  // namespace vael::crdt

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vael::crdt::PerContainer reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, ns] : reporter.ns) std::printf("%-28s %8.1f ns per container\n", name.c_str(), ns);
  auto get = [&](const char* n) {
    auto it = reporter.ns.find(n);
    return it == reporter.ns.end() ? 0.0 : it->second;
  };
  if (double bare = get("BM_BareApplies"), off = get("BM_ApplyDiff/0"), on = get("BM_ApplyDiff/1"); bare > 0 && off > 0) {
    std::printf("apply_diff recording off / bare applies: %.2fx\n", off / bare);
    if (on > 0) std::printf("apply_diff recording on / off: %.2fx\n", on / off);
  }
  return 0;
}
