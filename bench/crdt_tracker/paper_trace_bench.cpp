// The tracker replaying a real editing session: one person typing an
// academic paper (259,778 single edits, about 77,000 of them deletes).
// Printed in ns per edit (wall clock and the thread's CPU time) for the first 10k, the first 100k and all edits,
// so a cost that grows with the history shows as a rising figure. After the
// whole replay the text rebuilt from the tracker's spans must equal the
// trace's endContent.
//
// The trace is read from bench/data/paper.json.gz (VAEL_PAPER_TRACE names
// another file); when it is unreadable the benchmark says so and is skipped.
//
//   [VAEL_PAPER_TRACE=path] bench_crdt_tracker [--benchmark_filter=...]   (Release build)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crdt/diff_calc/tracker/tracker.hpp"
#include "crdt/testing/paper_trace.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {
namespace {

// One tracker call, worked out before the timed replay: deletes carry the
// id of the element they start at, found on a plain model of the text.
struct Step {
  std::uint32_t edit;  // the trace edit it belongs to
  bool insert;
  std::uint32_t pos, len;
  Counter counter;      // first counter of the op
  Counter target;       // delete: counter of the first deleted element
  std::uint32_t arena;  // insert: first code point in the arena
};

struct Trace {
  std::vector<Step> steps;
  std::vector<char32_t> arena;  // every inserted code point, in insertion order
  std::u32string end_content;
  std::uint32_t edits = 0;
  std::string error;  // set when the trace could not be read
};

std::u32string utf8_to_code_points(const std::string& s) {
  std::u32string out;
  for (std::uint32_t c : utf8_scalars(s, BadUtf8::PerMaximalSubpart)) out.push_back(char32_t(c));
  return out;
}

// The visible elements' counters in text order, in chunks, for the
// pre-pass only.
class TextModel {
 public:
  void insert(std::uint32_t pos, Counter first, std::uint32_t n) {
    auto [c, off] = locate(pos);
    std::vector<Counter> add(n);
    for (std::uint32_t k = 0; k < n; ++k) add[k] = first + Counter(k);
    chunks_[c].insert(chunks_[c].begin() + off, add.begin(), add.end());
    if (chunks_[c].size() > 2 * kChunk) {
      std::vector<Counter> tail(chunks_[c].begin() + kChunk, chunks_[c].end());
      chunks_[c].resize(kChunk);
      chunks_.insert(chunks_.begin() + c + 1, std::move(tail));
    }
  }
  std::vector<Counter> erase(std::uint32_t pos, std::uint32_t n) {
    std::vector<Counter> out;
    while (n > 0) {
      auto [c, off] = locate(pos, true);
      auto& ch = chunks_[c];
      if (off >= ch.size()) break;  // past the end: the trace is not consistent
      std::size_t take = std::min<std::size_t>(n, ch.size() - off);
      out.insert(out.end(), ch.begin() + off, ch.begin() + off + take);
      ch.erase(ch.begin() + off, ch.begin() + off + take);
      if (ch.empty() && chunks_.size() > 1) chunks_.erase(chunks_.begin() + c);
      n -= std::uint32_t(take);
    }
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 512;
  // (chunk, offset) of position pos; a position at a chunk's end stays in
  // it unless `inside` asks for an element there.
  std::pair<std::size_t, std::size_t> locate(std::uint32_t pos, bool inside = false) const {
    std::size_t c = 0;
    while (c + 1 < chunks_.size() && (pos > chunks_[c].size() || (inside && pos == chunks_[c].size())))
      pos -= std::uint32_t(chunks_[c++].size());
    return {c, pos};
  }
  std::vector<std::vector<Counter>> chunks_{1};
};

Trace load_trace() {
  Trace t;
  const std::string path = vael::bench::paper_trace_path();
  std::optional<std::string> raw = vael::bench::read_gzip_file(path);
  if (!raw) {
    t.error = path + " is missing or unreadable: the paper trace replay is skipped";
    return t;
  }
  const std::string& text = *raw;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("txns") || !doc.contains("endContent")) {
    t.error = path + " is not an editing trace";
    return t;
  }
  t.end_content = utf8_to_code_points(doc["endContent"].get<std::string>());
  TextModel model;
  Counter next = 0;
  for (const auto& txn : doc["txns"]) {
    for (const auto& patch : txn["patches"]) {
      auto pos = patch[0].get<std::uint32_t>();
      auto del = patch[1].get<std::uint32_t>();
      std::u32string ins = utf8_to_code_points(patch[2].get<std::string>());
      if (del > 0) {
        // A delete covers one run of consecutive ids per op, as the op log
        // would store it.
        std::vector<Counter> gone = model.erase(pos, del);
        for (std::size_t i = 0; i < gone.size();) {
          std::size_t j = i + 1;
          while (j < gone.size() && gone[j] == gone[j - 1] + 1) ++j;
          auto n = std::uint32_t(j - i);
          t.steps.push_back(Step{t.edits, false, pos, n, next, gone[i], 0});
          next += Counter(n);
          i = j;
        }
      }
      if (!ins.empty()) {
        auto n = std::uint32_t(ins.size());
        t.steps.push_back(Step{t.edits, true, pos, n, next, 0, std::uint32_t(t.arena.size())});
        t.arena.insert(t.arena.end(), ins.begin(), ins.end());
        model.insert(pos, next, n);
        next += Counter(n);
      }
      ++t.edits;
    }
  }
  return t;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

const Trace& trace() {
  static const Trace t = load_trace();
  return t;
}

// Replays the first `first_edits` edits (all of them for 0) into a fresh
// tracker per iteration.
void BM_PaperTrace(benchmark::State& state) {
  const Trace& t = trace();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  const std::uint32_t edits = state.range(0) == 0 ? t.edits : std::uint32_t(state.range(0));
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    RichtextTracker tracker;
    auto start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_seconds();
    for (const Step& s : t.steps) {
      if (s.edit >= edits) break;
      auto r = s.insert ? tracker.insert(IdFull{1, Lamport(s.counter), s.counter}, s.pos,
                                         RichtextChunk::text(s.arena, s.arena + s.len))
                        : tracker.delete_range(ID{1, s.counter}, ID{1, s.target}, s.pos, s.len, false);
      if (!r) {
        state.SkipWithError(("replay failed: " + r.error().message()).c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += thread_cpu_seconds() - cpu_start;
    if (edits == t.edits) {
      state.PauseTiming();
      std::u32string rebuilt;
      for (const FugueSpan& span : tracker.rope().spans()) {
        if (!span.status.is_active() || !span.content.is_text()) continue;
        rebuilt.append(t.arena.begin() + span.content.start, t.arena.begin() + span.content.end);
      }
      if (rebuilt != t.end_content) {
        state.SkipWithError("the text rebuilt from the tracker's spans differs from endContent");
        return;
      }
      state.ResumeTiming();
    }
  }
  state.counters["edits"] = edits;
  state.counters["ns_per_edit"] = seconds * 1e9 / double(state.iterations()) / double(edits);
  // On a shared machine the thread's own CPU time is the steadier figure.
  state.counters["cpu_ns_per_edit"] = cpu_seconds * 1e9 / double(state.iterations()) / double(edits);
}
BENCHMARK(BM_PaperTrace)->ArgName("first_edits")->Arg(10000)->Arg(100000)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
