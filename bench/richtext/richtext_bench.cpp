// Replays a recorded editing session (one person typing a paper: single
// character inserts and deletes at code-point positions) three ways in one
// run, on the same edits:
//   state   - the rich-text state: each insert appended to the shared text
//             bytes and inserted at its entity index, each delete drained;
//   tracker - the tracker: the edits as one peer's ops, each after a
//             checkout to its version, then the diff from the empty version;
//   crope   - libstdc++'s plain rope (<ext/rope>), the peer.
// Beside them the tracker's concurrent replay (two peers typing at once) at
// 1k, 10k and 100k ops, with its growth per tenfold ops (CPU time).
// Each final text is checked against the trace's end content. After the
// benchmark table it prints per replay the total time, ns per edit, the
// leaves of its tree and its ratio to the plain rope.
//
// The trace (gzip-compressed JSON: endContent, and txns of patches
// [position, deleted, inserted]) is read from VAEL_PAPER_TRACE, else from
// bench/data/paper.json.gz; when it is unreadable the program says so and
// exits 0.

#include <benchmark/benchmark.h>
#include <ext/rope>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crdt/common/append_only_bytes.hpp"
#include "crdt/container/richtext/richtext_state.hpp"
#include "crdt/diff_calc/tracker/tracker.hpp"
#include "crdt/testing/paper_trace.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

struct Edit {
  std::uint32_t pos = 0;  // code points
  std::uint32_t del = 0;
  std::string ins;        // UTF-8
  std::uint32_t ins_len = 0;  // code points of ins
};

struct Trace {
  std::vector<Edit> edits;
  std::string end_content;
  bool ascii = true;
};

// The trace, or why it cannot be read.
std::optional<Trace> load_trace(const std::string& path, std::string& why) {
  std::optional<vael::bench::PaperTrace> raw = vael::bench::load_paper_trace(path, why);
  if (!raw) return std::nullopt;
  Trace t;
  t.end_content = std::move(raw->end_content);
  for (auto& txn : raw->txns) {
    for (auto& p : txn) {
      Edit e{std::uint32_t(p.pos), std::uint32_t(p.del), std::move(p.ins), 0};
      e.ins_len = count_unicode(e.ins);
      for (unsigned char c : e.ins) t.ascii = t.ascii && c < 0x80;
      t.edits.push_back(std::move(e));
    }
  }
  return t;
}

struct Replayed {
  std::string text;
  std::optional<std::uint64_t> leaves;
};

Replayed replay_state(const Trace& t) {
  AppendOnlyBytes buf;
  RichtextState st;
  Counter next = 0;
  for (const Edit& e : t.edits) {
    if (e.del > 0) st.drain_by_entity_index(e.pos, e.del);
    if (e.ins_len > 0) {
      // An unstyled text: the entity index is the code-point position.
      st.insert_at_entity_index(e.pos, buf.push_str(e.ins), IdFull{1, Lamport(next), next});
      next += Counter(e.ins_len);
    }
  }
  return {st.to_string(), st.tree().leaf_count()};
}

void replayed(std::expected<void, CrdtError> r) {
  if (!r) vael::fatal("trace op refused by the tracker: " + r.error().message());
}

Replayed replay_tracker(const Trace& t) {
  RichtextTracker tr;
  VersionVector at;
  std::string arena;  // the inserted text, in insertion order (ASCII: bytes = code points)
  Counter next = 0;
  for (const Edit& e : t.edits) {
    if (e.del > 0) {
      tr.checkout_to(at, false);
      // The target names root content only; every deleted element here was
      // typed by this peer and carries its own id.
      replayed(tr.delete_range(ID{1, next}, ID{1, 0}, e.pos, e.del, false));
      next += Counter(e.del);
      at.set_max(1, next);
    }
    if (e.ins_len > 0) {
      tr.checkout_to(at, false);
      auto start = std::uint32_t(arena.size());
      arena += e.ins;
      replayed(tr.insert(IdFull{1, Lamport(next), next}, e.pos, RichtextChunk::text(start, start + e.ins_len)));
      next += Counter(e.ins_len);
      at.set_max(1, next);
    }
  }
  std::string text;
  auto it = tr.diff(VersionVector{}, at);
  while (auto item = it.next()) {
    const auto* ins = std::get_if<CrdtRopeDiffItem::Insert>(&item->v);
    if (!ins || !ins->content.is_text()) vael::fatal("the diff from the empty version holds more than inserts");
    text.append(arena, std::size_t(ins->content.start), ins->content.len());
  }
  return {std::move(text), tr.rope().tree().leaf_count()};
}

Replayed replay_crope(const Trace& t) {
  __gnu_cxx::crope r;
  for (const Edit& e : t.edits) {
    if (e.del > 0) r.erase(e.pos, e.del);
    if (!e.ins.empty()) r.insert(e.pos, e.ins.c_str(), e.ins.size());
  }
  return {std::string(r.c_str(), r.size()), std::nullopt};
}

// Two peers each type runs at random places; every 16 characters they
// exchange versions, so each run is replayed against the other's unseen run
// (a checkout to the typing peer's version before every insert).
// The ops a concurrent replay of about n ops types: whole rounds of 32.
std::uint32_t concurrent_ops(std::uint32_t n) { return (n + 31) / 32 * 32; }

void concurrent_replay(std::uint32_t n) {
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
  // The rope starts with a placeholder for content of unknown origin.
  t.checkout_to(shared, false);
  if (t.rope().len() != RichtextTracker().rope().len() + visible) vael::fatal("the concurrent replay lost inserts");
}

void bm_concurrent(benchmark::State& s, std::uint32_t n) {
  for (auto _ : s) concurrent_replay(n);
  s.SetItemsProcessed(std::int64_t(s.iterations()) * concurrent_ops(n));
}

// Keeps each run's real time per iteration (ns) and its leaves.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    double ns = 0;
    double leaves = -1;
    double cpu_ns = 0;
  };
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Of repeated runs, the median stands for them.
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
      Row r{run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit), -1,
            run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit)};
      if (auto it = run.counters.find("leaves"); it != run.counters.end()) r.leaves = it->second.value;
      rows[run.run_name.function_name] = r;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Row> rows;
};

void run_replay(benchmark::State& s, const Trace& t, Replayed (*replay)(const Trace&)) {
  Replayed last;
  for (auto _ : s) {
    last = replay(t);
    benchmark::DoNotOptimize(last.text.data());
  }
  if (last.text != t.end_content) {
    s.SkipWithError("the final text differs from the trace's end content");
    return;
  }
  s.counters["ns_per_edit"] = benchmark::Counter(double(t.edits.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (last.leaves) s.counters["leaves"] = double(*last.leaves);
}

}  // namespace
}  // namespace vael::crdt

int main(int argc, char** argv) {
  using namespace vael::crdt;
  benchmark::Initialize(&argc, argv);
  constexpr std::uint32_t kConcurrentOps[] = {1000, 10000, 100000};
  for (std::uint32_t n : kConcurrentOps)
    benchmark::RegisterBenchmark(("BM_ConcurrentReplay/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& s) { bm_concurrent(s, n); })
        ->Unit(benchmark::kMillisecond);
  std::string path = vael::bench::paper_trace_path();
  std::string why;
  std::optional<Trace> trace = load_trace(path, why);
  struct Way {
    const char* name;
    Replayed (*replay)(const Trace&);
  };
  std::vector<Way> ways;
  if (!trace) {
    std::printf("editing trace missing (%s): skipping the rich-text replays\n", why.c_str());
  } else {
    std::printf("trace: %zu edits, end content %zu bytes\n", trace->edits.size(), trace->end_content.size());
    ways = {{"state", replay_state}, {"tracker", replay_tracker}};
    // The plain rope counts bytes; it replays the trace only when bytes and
    // code points agree.
    if (trace->ascii) ways.push_back({"crope", replay_crope});
    for (const Way& w : ways)
      benchmark::RegisterBenchmark((std::string("BM_PaperTrace/") + w.name).c_str(),
                                   [&t = *trace, w](benchmark::State& s) { run_replay(s, t, w.replay); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Linear replay keeps ns per op flat: growth per tenfold ops near 10x.
  std::printf("\n%-22s %12s %10s %12s %12s\n", "concurrent replay", "CPU ms", "ns/op", "growth", "ns/op growth");
  const SummaryReporter::Row* prev = nullptr;
  std::uint32_t prev_n = 0;
  for (std::uint32_t n : kConcurrentOps) {
    auto it = reporter.rows.find("BM_ConcurrentReplay/" + std::to_string(n));
    if (it == reporter.rows.end()) continue;
    const auto& r = it->second;
    const std::uint32_t ops = concurrent_ops(n);
    std::printf("%9u ops %10s %12.2f %10.1f", ops, "", r.cpu_ns / 1e6, r.cpu_ns / ops);
    if (prev)
      std::printf(" %11.2fx %12.2f\n", r.cpu_ns / prev->cpu_ns, (r.cpu_ns / ops) / (prev->cpu_ns / prev_n));
    else
      std::printf(" %12s %12s\n", "-", "-");
    prev = &r;
    prev_n = concurrent_ops(n);
  }
  if (!trace) return 0;
  const Trace& t = *trace;
  auto peer = reporter.rows.find("BM_PaperTrace/crope");
  std::printf("\n%-10s %12s %10s %10s %10s\n", "replay", "total ms", "ns/edit", "leaves", "x crope");
  for (const Way& w : ways) {
    auto it = reporter.rows.find(std::string("BM_PaperTrace/") + w.name);
    if (it == reporter.rows.end()) {
      std::printf("%-10s %12s\n", w.name, "failed");
      continue;
    }
    const auto& r = it->second;
    std::string leaves = r.leaves < 0 ? "-" : std::to_string(std::uint64_t(r.leaves));
    char ratio[32] = "-";
    if (peer != reporter.rows.end()) std::snprintf(ratio, sizeof ratio, "%.2f", r.ns / peer->second.ns);
    std::printf("%-10s %12.1f %10.1f %10s %10s\n", w.name, r.ns / 1e6, r.ns / double(t.edits.size()), leaves.c_str(),
                ratio);
  }
  return 0;
}
