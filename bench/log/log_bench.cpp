// The cost of an event that the filter drops although its level passes the
// global maximum: an info event of the CRDT engine under the program's default
// filter ("info,ruvo_internal=warn"), as every rich-text drain logs one. Measured on
// one and on four threads against the plain way of answering it: the
// filter's target match under a reader-writer lock, per event.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace {

constexpr const char* kTarget = "ruvo_internal::container::richtext::richtext_state";

const vael::log::Filter& program_filter() {
  static const vael::log::Filter filter = *vael::log::Filter::parse("info,ruvo_internal=warn");
  return filter;
}

void BM_DroppedEvent(benchmark::State& state) {
  if (state.thread_index() == 0) vael::log::install(program_filter(), false, [](std::string_view) {});
  std::uint64_t n = 0;
  for (auto _ : state) {
    VAEL_INFO(kTarget, "drain_by_entity_index", {"pos", n}, {"len", 1});
    benchmark::DoNotOptimize(++n);
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer: one shared lock and one target match per event.
void BM_DroppedEventLocked(benchmark::State& state) {
  static std::shared_mutex lock;
  const vael::log::Filter& filter = program_filter();
  std::uint64_t n = 0;
  for (auto _ : state) {
    bool on;
    {
      std::shared_lock guard(lock);
      on = vael::log::Level::info <= filter.level_for(kTarget);
    }
    if (on) vael::log::write(vael::log::Level::info, kTarget, "drain_by_entity_index", {{"pos", n}, {"len", 1}});
    benchmark::DoNotOptimize(++n);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DroppedEvent)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_DroppedEventLocked)->Threads(1)->Threads(4)->UseRealTime();

// Prints, per thread count, both figures and their ratio after the table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double ns = r.GetAdjustedRealTime();
      const std::string name = r.benchmark_name();
      const std::string threads = std::to_string(r.threads);
      (name.find("Locked") != std::string::npos ? locked_ : cached_)[threads] = ns;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nwall ns per event over all threads\nthreads   cached ns/event   locked ns/event   locked / cached\n");
    for (const auto& [threads, ns] : cached_) {
      auto it = locked_.find(threads);
      if (it == locked_.end()) continue;
      std::printf("%7s   %15.1f   %15.1f   %15.1f\n", threads.c_str(), ns, it->second, it->second / ns);
    }
  }

 private:
  std::map<std::string, double> cached_, locked_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
