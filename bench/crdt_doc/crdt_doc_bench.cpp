// The document through its handles, on real workloads:
//   trace   - a recorded editing session (one person typing a paper)
//             replayed through one TextHandler of a fresh auto-commit
//             document: per trace transaction its patches in order (delete,
//             then insert, at code-point positions), then a commit. The
//             final text must equal the trace's end content.
//   update  - TextHandler::update of a 100 KB note body to the same body
//             with one paragraph changed, with the commit; it also counts
//             the ops the update recorded.
// In the same run the Node peers (bench/crdt_doc/peers/run: Yjs and
// Automerge, pinned, one transaction or change per trace transaction)
// replay the same trace; their figures and Vael's ratio to each are
// printed after the benchmark table.
//
// Arguments besides Google Benchmark's: --trace=PATH (default
// VAEL_PAPER_TRACE, else bench/data/paper.json.gz) and --no-peers. An
// unreadable trace skips the replay.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/paper_trace.hpp"
#include "crdt/handler/text_handler.hpp"
#include "crdt/ruvo.hpp"
#include "platform/log/error.hpp"

namespace vael::crdt {
namespace {

using Trace = vael::bench::PaperTrace;
using Patch = vael::bench::PaperPatch;

void must(std::expected<void, CrdtError> r) {
  if (!r) vael::fatal("trace edit refused: " + r.error().message());
}

std::string replay(const Trace& t) {
  RuvoDoc doc;
  doc.start_auto_commit();
  TextHandler text(*doc.root_handle("text", ContainerType::Kind::Text));
  for (const auto& txn : t.txns) {
    for (const Patch& p : txn) {
      if (p.del > 0) must(text.remove(p.pos, p.del, PosType::Unicode));
      if (!p.ins.empty()) must(text.insert(p.pos, p.ins, PosType::Unicode));
    }
    doc.commit();
  }
  return text.to_string();
}

void bm_trace(benchmark::State& s, const Trace& t) {
  std::string last;
  for (auto _ : s) {
    last = replay(t);
    benchmark::DoNotOptimize(last.data());
  }
  if (last != t.end_content) {
    s.SkipWithError("the final text differs from the trace's end content");
    return;
  }
  s.counters["ns_per_patch"] =
      benchmark::Counter(double(t.patches), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// About 100 KB of prose in paragraphs of some 500 bytes; `variant` changes
// a few words of one paragraph in the middle.
std::string note_body(bool variant) {
  static const char* words[] = {"note", "sync", "peer", "merge", "text", "body", "draft", "idea",
                                "list", "plan", "day",  "work",  "read", "page", "line",  "word"};
  std::string out;
  std::uint32_t seed = 12345;
  int paragraph = 0;
  while (out.size() < 100 * 1024) {
    std::string p;
    while (p.size() < 500) {
      seed = seed * 1103515245u + 12345u;
      p += words[(seed >> 16) % 16];
      p += ' ';
    }
    if (variant && paragraph == 100) p.replace(40, 30, "an edited stretch of this paragraph, longer now");
    out += p;
    out += "\n\n";
    ++paragraph;
  }
  return out;
}

void bm_update(benchmark::State& s) {
  const std::string a = note_body(false), b = note_body(true);
  RuvoDoc doc;
  doc.start_auto_commit();
  TextHandler text(*doc.root_handle("body", ContainerType::Kind::Text));
  if (!text.insert(0, a, PosType::Unicode)) vael::fatal("cannot write the note body");
  doc.commit();
  bool to_b = true;
  std::size_t ops = 0;
  for (auto _ : s) {
    auto r = text.update(to_b ? b : a, UpdateOptions{std::nullopt, true});
    if (!r || *r != UpdateOutcome::Done) vael::fatal("the body update failed");
    {
      auto slot = doc.core().txn.lock();
      ops = slot->has_value() ? (*slot)->local_ops().size() : 0;
    }
    doc.commit();
    to_b = !to_b;
  }
  if (text.to_string() != (to_b ? a : b)) s.SkipWithError("the body differs from the text it was updated to");
  s.counters["ops"] = double(ops);
  s.counters["body_bytes"] = double(a.size());
}

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      ms[run.run_name.function_name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      for (const auto& [k, v] : run.counters) counters[run.run_name.function_name + "." + k] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;        // run -> real ms per iteration
  std::map<std::string, double> counters;  // run.counter -> value
};

// The peers' figures: name -> apply ms, from the script's JSON line.
std::map<std::string, double> run_peers(const std::string& trace_path) {
  std::map<std::string, double> out;
  const std::string cmd = std::string("'") + VAEL_CRDT_DOC_PEERS + "' '" + trace_path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  if (pclose(p) != 0) {
    std::printf("peers: the script failed\n");
    return out;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    std::printf("peers: unreadable output: %s\n", text.c_str());
    return out;
  }
  for (const auto& [name, fig] : j.items()) {
    if (!fig.value("ok", false)) {
      std::printf("peers: %s did not reach the end content\n", name.c_str());
      continue;
    }
    out[name] = fig.value("apply_ms", 0.0);
  }
  return out;
}

}  // namespace
}  // namespace vael::crdt

int main(int argc, char** argv) {
  using namespace vael::crdt;
  std::string path = vael::bench::paper_trace_path();
  bool peers = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--trace=", 8) == 0)
      path = argv[i] + 8;
    else if (std::strcmp(argv[i], "--no-peers") == 0)
      peers = false;
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  std::string why;
  std::optional<Trace> trace = vael::bench::load_paper_trace(path, why);
  if (trace) {
    std::printf("trace: %zu transactions, %zu patches, end content %zu bytes\n", trace->txns.size(), trace->patches,
                trace->end_content.size());
    benchmark::RegisterBenchmark("BM_TraceReplay", [&](benchmark::State& s) { bm_trace(s, *trace); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
  } else {
    std::printf("editing trace missing (%s): skipping the replay\n", why.c_str());
  }
  benchmark::RegisterBenchmark("BM_Update100KB", bm_update)->Unit(benchmark::kMicrosecond);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();

  std::printf("\n");
  if (auto it = summary.ms.find("BM_Update100KB"); it != summary.ms.end())
    std::printf("update of a %.0f-byte body, one paragraph changed: %.3f ms with its commit, %.0f ops recorded\n",
                summary.counters["BM_Update100KB.body_bytes"], it->second, summary.counters["BM_Update100KB.ops"]);
  auto vael = summary.ms.find("BM_TraceReplay");
  if (!trace || vael == summary.ms.end()) return 0;
  std::printf("%-10s %12s %10s %14s\n", "replay", "apply ms", "ns/patch", "vael / peer");
  std::printf("%-10s %12.1f %10.1f %14s\n", "vael", vael->second, vael->second * 1e6 / double(trace->patches), "-");
  if (!peers) return 0;
  for (const auto& [name, ms] : run_peers(path))
    std::printf("%-10s %12.1f %10.1f %14.2f\n", name.c_str(), ms, ms * 1e6 / double(trace->patches), vael->second / ms);
  return 0;
}
