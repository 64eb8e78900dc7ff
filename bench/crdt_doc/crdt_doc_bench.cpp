// The document through its handles, on real workloads:
//   trace   - a recorded editing session (one person typing a paper)
//             replayed through one TextHandler of a fresh auto-commit
//             document: per trace transaction its patches in order (delete,
//             then insert, at code-point positions), then a commit. The
//             final text must equal the trace's end content.
//   update  - TextHandler::update of a 100 KB note body to the same body
//             with one paragraph changed, with the commit; it also counts
//             the ops the update recorded.
//   snapshot - the replayed document exported as a Snapshot (time and
//             bytes; "first": the first export of a document that came as
//             updates, every table block compressed anew), and that snapshot imported into a fresh document,
//             timed apart from the first full read of the text, which must
//             equal the end content.
//   updates - an Updates export from the version ten trace transactions
//             before the end, and its import into a document at that
//             version.
// In the same run the Node peers (bench/crdt_doc/peers/run: Yjs and
// Automerge, pinned, one transaction or change per trace transaction)
// replay the same trace, then save it (encodeStateAsUpdate, save) and load
// it into a new document (applyUpdate, load) with the first read; their
// figures and Vael's ratio to each are printed after the benchmark table.
//
// The replay runs on 10 %, 100 % and 400 % of the trace (400 %: typed four
// times over, each pass after the text the last one left), so a cost that
// grows with the document shows in the growth column; the peers replay the
// same cut traces (above 100 % only with --peers-above-whole: Automerge
// takes minutes there).
//
// Arguments besides Google Benchmark's: --trace=PATH (default
// VAEL_PAPER_TRACE, else bench/data/paper.json.gz), --no-peers and
// --peers-above-whole. An unreadable trace skips the replay.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <lz4.h>
#include <lz4hc.h>
#include <unistd.h>
#include <zlib.h>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/document/export.hpp"
#include "crdt/document/import.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/text_handler.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/kv_store/mem_kv_store.hpp"
#include "crdt/state/container_store/wrapper_header.hpp"
#include "crdt/testing/paper_trace.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

using Trace = vael::bench::PaperTrace;
using Patch = vael::bench::PaperPatch;

// The apply is measured on these shares of the trace (percent).
constexpr unsigned kScales[] = {10, 100, 400};

void must(std::expected<void, CrdtError> r) {
  if (!r) vael::fatal("trace edit refused: " + r.error().message());
}

// Trace transactions [from, to) into `doc`, each committed.
void replay_into(const RuvoDoc& doc, const Trace& t, std::size_t from, std::size_t to) {
  TextHandler text(*doc.root_handle("text", ContainerType::Kind::Text));
  for (std::size_t i = from; i < to && i < t.txns.size(); ++i) {
    for (const Patch& p : t.txns[i]) {
      if (p.del > 0) must(text.remove(p.pos, p.del, PosType::Unicode));
      if (!p.ins.empty()) must(text.insert(p.pos, p.ins, PosType::Unicode));
    }
    doc.commit();
  }
}

RuvoDoc new_doc() {
  RuvoDoc doc;
  doc.start_auto_commit();
  return doc;
}

std::string text_of(const RuvoDoc& doc) { return TextHandler(*doc.root_handle("text", ContainerType::Kind::Text)).to_string(); }

std::string replay(const Trace& t) {
  RuvoDoc doc = new_doc();
  replay_into(doc, t, 0, t.txns.size());
  return text_of(doc);
}

// The trace cut to its first `percent` % of transactions, or (above 100)
// typed that many times over, each pass after the text the ones before it
// left; its end content is worked out on a plain string.
Trace scaled(const Trace& t, unsigned percent) {
  if (percent == 100) return t;
  Trace out;
  if (percent < 100) {
    const std::size_t n = t.txns.size() * percent / 100;
    out.txns.assign(t.txns.begin(), t.txns.begin() + std::ptrdiff_t(n));
    for (const auto& txn : out.txns) {
      for (const Patch& p : txn) {
        const auto at = unicode_to_utf8_offset(out.end_content, p.pos);
        const auto end = at ? unicode_to_utf8_offset(std::string_view(out.end_content).substr(*at), p.del) : std::nullopt;
        if (!end) vael::fatal("a trace patch reaches past its text");
        out.end_content.replace(*at, *end, p.ins);
        ++out.patches;
      }
    }
    return out;
  }
  const std::uint64_t len = count_unicode(t.end_content);
  for (unsigned pass = 0; pass < percent / 100; ++pass) {
    for (const auto& txn : t.txns) {
      auto& copy = out.txns.emplace_back(txn);
      for (Patch& p : copy) p.pos += pass * len;
    }
    out.end_content += t.end_content;
    out.patches += t.patches;
  }
  return out;
}

// The trace as the peers' script reads it (gzip-compressed JSON).
bool write_trace(const Trace& t, const std::string& path) {
  nlohmann::json txns = nlohmann::json::array();
  for (const auto& txn : t.txns) {
    nlohmann::json patches = nlohmann::json::array();
    for (const Patch& p : txn) patches.push_back({p.pos, p.del, p.ins});
    txns.push_back({{"patches", std::move(patches)}});
  }
  const std::string text =
      nlohmann::json{{"startContent", ""}, {"endContent", t.end_content}, {"txns", std::move(txns)}}.dump();
  gzFile f = gzopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = gzwrite(f, text.data(), unsigned(text.size())) == int(text.size());
  return gzclose(f) == Z_OK && ok;
}

std::vector<std::uint8_t> exported(const RuvoDoc& doc, const ExportMode& mode) {
  auto b = export_blob(doc_core(doc), mode);
  if (!b) vael::fatal("export failed: " + b.error().message());
  return std::move(*b);
}

void imported(const RuvoDoc& doc, const std::vector<std::uint8_t>& blob) {
  if (auto r = import_blob(doc_core(doc), blob); !r) vael::fatal("import failed: " + r.error().message());
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The replayed document, and its version and snapshot ten transactions
// before the end.
struct Replayed {
  RuvoDoc full = new_doc();
  VersionVector near_vv;
  std::vector<std::uint8_t> near_snapshot;
  explicit Replayed(const Trace& t) {
    const std::size_t near = t.txns.size() > 10 ? t.txns.size() - 10 : 0;
    replay_into(full, t, 0, near);
    near_vv = full.oplog_vv();
    near_snapshot = exported(full, ExportMode::snapshot());
    replay_into(full, t, near, t.txns.size());
  }
};

void bm_snapshot_export(benchmark::State& s, const Replayed& r) {
  std::size_t bytes = 0;
  for (auto _ : s) {
    auto blob = exported(r.full, ExportMode::snapshot());
    bytes = blob.size();
    benchmark::DoNotOptimize(blob.data());
  }
  s.counters["snapshot_bytes"] = double(bytes);
}

// The first snapshot of a document that came as updates: every table block
// is encoded and compressed anew, none carried from an earlier export.
void bm_snapshot_export_first(benchmark::State& s, const Replayed& r) {
  const auto updates = exported(r.full, ExportMode::updates(VersionVector{}));
  std::size_t bytes = 0;
  for (auto _ : s) {
    s.PauseTiming();
    RuvoDoc doc = new_doc();
    imported(doc, updates);
    s.ResumeTiming();
    auto blob = exported(doc, ExportMode::snapshot());
    bytes = blob.size();
    benchmark::DoNotOptimize(blob.data());
  }
  s.counters["snapshot_bytes"] = double(bytes);
}

void bm_snapshot_import(benchmark::State& s, const Replayed& r, const Trace& t) {
  const auto blob = exported(r.full, ExportMode::snapshot());
  double import_ms = 0, read_ms = 0;
  for (auto _ : s) {
    RuvoDoc doc = new_doc();
    const auto t0 = std::chrono::steady_clock::now();
    imported(doc, blob);
    const auto t1 = std::chrono::steady_clock::now();
    const std::string text = text_of(doc);
    const double read = ms_since(t1);
    const double import = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.SetIterationTime((import + read) / 1e3);
    import_ms += import;
    read_ms += read;
    if (text != t.end_content) {
      s.SkipWithError("the imported text differs from the trace's end content");
      return;
    }
  }
  s.counters["import_ms"] = benchmark::Counter(import_ms, benchmark::Counter::kAvgIterations);
  s.counters["read_ms"] = benchmark::Counter(read_ms, benchmark::Counter::kAvgIterations);
}

void bm_updates_export(benchmark::State& s, const Replayed& r) {
  const VersionVector& from = r.near_vv;
  std::size_t bytes = 0;
  for (auto _ : s) {
    auto blob = exported(r.full, ExportMode::updates(from));
    bytes = blob.size();
    benchmark::DoNotOptimize(blob.data());
  }
  s.counters["updates_bytes"] = double(bytes);
}

void bm_updates_import(benchmark::State& s, const Replayed& r, const Trace& t) {
  const auto& base = r.near_snapshot;
  const auto updates = exported(r.full, ExportMode::updates(r.near_vv));
  for (auto _ : s) {
    s.PauseTiming();
    RuvoDoc doc = new_doc();
    imported(doc, base);
    s.ResumeTiming();
    imported(doc, updates);
    s.PauseTiming();
    if (text_of(doc) != t.end_content) {
      s.SkipWithError("the updated text differs from the trace's end content");
      return;
    }
    s.ResumeTiming();
  }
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
      auto slot = doc_core(doc).txn.lock();
      ops = slot->has_value() ? (*slot)->local_ops().size() : 0;
    }
    doc.commit();
    to_b = !to_b;
  }
  if (text.to_string() != (to_b ? a : b)) s.SkipWithError("the body differs from the text it was updated to");
  s.counters["ops"] = double(ops);
  s.counters["body_bytes"] = double(a.size());
}

// ---- where a snapshot's bytes are ----

// One line of the breakdown: the bytes as stored in the sections' tables
// (`raw`) and that part compressed alone with LZ4HC, as the tables compress
// (and with LZ4's fast compressor, which earlier versions used).
struct ByteRow {
  std::string name;
  std::size_t raw = 0;
  std::vector<std::uint8_t> bytes;  // the part's bytes, concatenated
};

std::size_t lz4_size(const std::vector<std::uint8_t>& b) {
  if (b.empty()) return 0;
  std::vector<char> out(std::size_t(LZ4_compressBound(int(b.size()))));
  return std::size_t(LZ4_compress_default(reinterpret_cast<const char*>(b.data()), out.data(), int(b.size()),
                                          int(out.size())));
}

// The same with LZ4's slow, tight compressor (which LZ4's decoder reads).
std::size_t lz4hc_size(const std::vector<std::uint8_t>& b) {
  if (b.empty()) return 0;
  std::vector<char> out(std::size_t(LZ4_compressBound(int(b.size()))));
  return std::size_t(LZ4_compress_HC(reinterpret_cast<const char*>(b.data()), out.data(), int(b.size()),
                                     int(out.size()), LZ4HC_CLEVEL_MAX));
}

class Breakdown {
 public:
  ByteRow& row(const std::string& name) {
    for (auto& r : rows_)
      if (r.name == name) return r;
    return rows_.emplace_back(ByteRow{name, 0, {}});
  }
  void add(const std::string& name, std::span<const std::uint8_t> b) {
    ByteRow& r = row(name);
    r.raw += b.size();
    r.bytes.insert(r.bytes.end(), b.begin(), b.end());
  }
  void print(std::size_t total) const {
    std::printf("%-54s %8s %12s %8s %10s\n", "snapshot part", "bytes", "LZ4HC alone", "share", "LZ4 alone");
    std::size_t raw = 0, sum = 0, sum_hc = 0;
    for (const auto& r : rows_) {
      const std::size_t z = lz4_size(r.bytes), hc = lz4hc_size(r.bytes);
      std::printf("%-54s %8zu %12zu %7.1f%% %10zu\n", r.name.c_str(), r.raw, hc, 100.0 * double(hc) / double(total), z);
      raw += r.raw;
      sum += z;
      sum_hc += hc;
    }
    std::printf("%-54s %8zu %12zu %7.1f%% %10zu\n", "all parts", raw, sum_hc, 100.0 * double(sum_hc) / double(total), sum);
  }

 private:
  std::vector<ByteRow> rows_;
};

// A LEB128 off the front of `b`, or nothing.
std::optional<std::uint64_t> take_leb(std::span<const std::uint8_t>& b) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; shift < 64 && !b.empty(); shift += 7) {
    const std::uint8_t c = b.front();
    b = b.subspan(1);
    v |= std::uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return v;
  }
  return std::nullopt;
}

// A one-field columnar record holding a column set, split into its
// columns; nothing when the bytes are not one.
std::optional<std::vector<std::span<const std::uint8_t>>> column_set_columns(std::span<const std::uint8_t> b) {
  auto fields = take_leb(b);
  auto count = take_leb(b);
  if (!fields || *fields != 1 || !count || *count > 16) return std::nullopt;
  std::vector<std::span<const std::uint8_t>> out;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto len = take_leb(b);
    if (!len || *len > b.size()) return std::nullopt;
    out.push_back(b.first(*len));
    b = b.subspan(*len);
  }
  return out;
}

std::vector<KvPair> store_entries(const SharedBytes& bytes) {
  std::vector<KvPair> out;
  auto store = MemKvStore::with_defaults();
  if (bytes.size() == 0 || !store->import_all(bytes)) return out;
  auto it = store->scan(Bound::unbounded(), Bound::unbounded());
  while (auto kv = it->next()) out.push_back(std::move(*kv));
  return out;
}

std::span<const std::uint8_t> span_of(const SharedBytes& b) { return {b.data(), b.size()}; }

void add_columns(Breakdown& d, const std::string& section, std::span<const std::uint8_t> b,
                 std::initializer_list<const char*> columns) {
  auto cols = column_set_columns(b);
  if (!cols || cols->size() != columns.size()) {
    d.add(section, b);
    return;
  }
  std::size_t i = 0;
  for (const char* c : columns) d.add(section + ": " + c, (*cols)[i++]);
  d.add(section + ": framing", b.first(b.size() - [&] {
    std::size_t n = 0;
    for (auto c : *cols) n += c.size();
    return n;
  }()));
}

// Bytes of the snapshot by section, by change-block section (ops and
// delete starts by column) and by state part; each part also compressed
// alone, which says what it costs in the LZ4-compressed tables.
void print_snapshot_breakdown(const std::vector<std::uint8_t>& blob, const char* whose) {
  auto parsed = parse_blob_header(blob);
  if (!parsed) return;
  auto body = split_fast_snapshot_body(parsed->body);
  if (!body) return;
  Breakdown d;
  const std::size_t total = blob.size();
  std::printf("\nsnapshot of %s: %zu bytes: header %zu, op log %zu, state %zu, shallow root %zu\n", whose, total,
              kBlobHeaderLen, body->oplog_bytes.size(), body->state_bytes ? body->state_bytes->size() : 1,
              body->shallow_root_state_bytes.size());
  std::size_t blocks = 0, block_bytes = 0;
  for (const auto& [key, value] : store_entries(body->oplog_bytes)) {
    const std::string k(reinterpret_cast<const char*>(key.data()), key.size());
    if (k == "vv" || k == "fr" || k == "sv" || k == "sf") {
      d.add("op log: versions (vv fr sv sf)", span_of(value));
      continue;
    }
    d.add("op log: block keys", span_of(key));
    auto rec = decode_change_block_record(span_of(value));
    if (!rec) {
      d.add("op log: undecodable blocks", span_of(value));
      continue;
    }
    ++blocks;
    block_bytes += value.size();
    std::size_t inner = rec->header.size() + rec->change_meta.size() + rec->cids.size() + rec->keys.size() +
                        rec->positions.size() + rec->ops.size() + rec->delete_id_starts.size() + rec->values.size();
    d.add("block: counters, lamports, lengths", span_of(value).first(value.size() - inner));
    d.add("block: header (peers, change lengths, deps, lamports)", rec->header);
    d.add("block: change meta (timestamps, messages)", rec->change_meta);
    d.add("block: containers", rec->cids);
    d.add("block: keys", rec->keys);
    d.add("block: positions", rec->positions);
    add_columns(d, "block ops", rec->ops, {"container", "prop (position)", "value kind", "len"});
    add_columns(d, "block delete starts", rec->delete_id_starts, {"peer", "counter", "len"});
    d.add("block: values (inserted text)", rec->values);
  }
  if (body->state_bytes) {
    for (const auto& [key, value] : store_entries(*body->state_bytes)) {
      d.add("state: keys", span_of(key));
      auto head = read_wrapper_header(span_of(value));
      auto rest = span_of(value);
      if (!head || head->header.kind.kind() != ContainerType::Kind::Text) {
        d.add("state: other entries", rest);
        continue;
      }
      d.add("state: entry headers", rest.first(head->len));
      rest = rest.subspan(head->len);
      auto before = rest;
      auto len = take_leb(rest);
      if (!len || *len > rest.size()) {
        d.add("state: other entries", before);
        continue;
      }
      d.add("state text: value (the text)", before.first(before.size() - rest.size() + *len));
      d.add("state text: spans, keys, marks", rest.subspan(*len));
    }
  }
  std::printf("op log: %zu change blocks, %zu bytes before the table's compression\n", blocks, block_bytes);
  d.print(total);
}

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Of repeated runs, the median stands for them.
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
      ms[run.run_name.function_name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      cpu_ms[run.run_name.function_name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      for (const auto& [k, v] : run.counters) counters[run.run_name.function_name + "." + k] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;        // run -> real ms per iteration
  std::map<std::string, double> cpu_ms;    // run -> CPU ms per iteration
  std::map<std::string, double> counters;  // run.counter -> value
};

struct PeerFigures {
  double apply_ms = 0;
  double export_ms = 0;
  double snapshot_bytes = 0;
  double import_ms = 0;  // with the first read of the text
};

// The peers' figures by name, from the script's JSON line.
std::map<std::string, PeerFigures> run_peers(const std::string& trace_path) {
  std::map<std::string, PeerFigures> out;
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
    if (!fig.value("ok", false) || !fig.value("import_ok", false)) {
      std::printf("peers: %s did not reach the end content\n", name.c_str());
      continue;
    }
    out[name] = PeerFigures{fig.value("apply_ms", 0.0), fig.value("export_ms", 0.0), fig.value("snapshot_bytes", 0.0),
                            fig.value("import_ms", 0.0)};
  }
  return out;
}

}  // namespace
}  // namespace vael::crdt

int main(int argc, char** argv) {
  using namespace vael::crdt;
  std::string path = vael::bench::paper_trace_path();
  bool peers = true;
  bool peers_above_whole = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--trace=", 8) == 0)
      path = argv[i] + 8;
    else if (std::strcmp(argv[i], "--no-peers") == 0)
      peers = false;
    else if (std::strcmp(argv[i], "--peers-above-whole") == 0)
      peers_above_whole = true;
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  std::string why;
  std::optional<Trace> trace = vael::bench::load_paper_trace(path, why);
  std::optional<Replayed> replayed;
  std::map<unsigned, Trace> scales;
  if (trace) {
    std::printf("trace: %zu transactions, %zu patches, end content %zu bytes\n", trace->txns.size(), trace->patches,
                trace->end_content.size());
    for (unsigned percent : kScales) {
      scales.emplace(percent, scaled(*trace, percent));
      const Trace& st = scales.at(percent);
      benchmark::RegisterBenchmark(("BM_TraceReplay/" + std::to_string(percent)).c_str(),
                                   [&st](benchmark::State& s) { bm_trace(s, st); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(3.0);
    }
    replayed.emplace(*trace);
    benchmark::RegisterBenchmark("BM_SnapshotExport", [&](benchmark::State& s) { bm_snapshot_export(s, *replayed); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SnapshotExportFirst",
                                 [&](benchmark::State& s) { bm_snapshot_export_first(s, *replayed); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SnapshotImport",
                                 [&](benchmark::State& s) { bm_snapshot_import(s, *replayed, *trace); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("BM_UpdatesExport", [&](benchmark::State& s) { bm_updates_export(s, *replayed); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_UpdatesImport",
                                 [&](benchmark::State& s) { bm_updates_import(s, *replayed, *trace); })
        ->Unit(benchmark::kMicrosecond);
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
  if (replayed && summary.ms.contains("BM_SnapshotExport")) {
    print_snapshot_breakdown(exported(replayed->full, ExportMode::snapshot()), "the trace");
    // A peer's copy: the same history arrived as one Updates blob.
    RuvoDoc peer = new_doc();
    imported(peer, exported(replayed->full, ExportMode::updates(VersionVector{})));
    print_snapshot_breakdown(exported(peer, ExportMode::snapshot()), "the trace at a peer that received it as updates");
  }
  auto vael = summary.ms.find("BM_TraceReplay/100");
  if (!trace || vael == summary.ms.end()) return 0;
  if (auto u = summary.ms.find("BM_UpdatesExport"); u != summary.ms.end())
    std::printf("updates from ten transactions back: %.0f bytes, export %.3f ms, import %.3f ms\n",
                summary.counters["BM_UpdatesExport.updates_bytes"], u->second, summary.ms["BM_UpdatesImport"]);
  PeerFigures v{vael->second, summary.ms["BM_SnapshotExport"], summary.counters["BM_SnapshotExport.snapshot_bytes"],
                summary.ms["BM_SnapshotImport"]};
  std::printf("vael snapshot import %.2f ms, then the first read %.2f ms\n",
              summary.counters["BM_SnapshotImport.import_ms"], summary.counters["BM_SnapshotImport.read_ms"]);
  std::printf("%-10s %10s %10s %12s %12s %14s %14s %14s\n", "peer", "apply ms", "ns/patch", "snapshot B", "import ms",
              "apply ratio", "bytes ratio", "import ratio");
  auto row = [&](const char* name, const PeerFigures& f, bool ratios) {
    if (!ratios) {
      std::printf("%-10s %10.1f %10.1f %12.0f %12.2f %14s %14s %14s\n", name, f.apply_ms,
                  f.apply_ms * 1e6 / double(trace->patches), f.snapshot_bytes, f.import_ms, "-", "-", "-");
      return;
    }
    std::printf("%-10s %10.1f %10.1f %12.0f %12.2f %14.2f %14.2f %14.2f\n", name, f.apply_ms,
                f.apply_ms * 1e6 / double(trace->patches), f.snapshot_bytes, f.import_ms, v.apply_ms / f.apply_ms,
                v.snapshot_bytes / f.snapshot_bytes, v.import_ms / f.import_ms);
  };
  row("vael", v, false);
  if (!peers) {
    for (unsigned percent : kScales) {
      const std::string run = "BM_TraceReplay/" + std::to_string(percent);
      if (summary.ms.contains(run))
        std::printf("apply at %u %%: %.1f ms, CPU %.1f ms\n", percent, summary.ms[run], summary.cpu_ms[run]);
    }
    return 0;
  }
  std::map<unsigned, std::map<std::string, PeerFigures>> peer_runs;
  peer_runs[100] = run_peers(path);
  for (const auto& [name, f] : peer_runs[100]) row(name.c_str(), f, true);
  std::printf("(ratios are vael / peer; import includes the first read of the text)\n");

  // The apply at each scale, the peers replaying the same scaled trace.
  for (unsigned percent : kScales) {
    if (percent == 100 || !summary.ms.contains("BM_TraceReplay/" + std::to_string(percent))) continue;
    if (percent > 100 && !peers_above_whole) continue;
    const auto file = std::filesystem::temp_directory_path() /
                      ("vael-crdt-doc-trace-" + std::to_string(getpid()) + "-" + std::to_string(percent) + ".json.gz");
    if (write_trace(scales.at(percent), file.string())) peer_runs[percent] = run_peers(file.string());
    std::filesystem::remove(file);
  }
  std::printf("\napply of the trace at each scale (ms; growth is against the 10 %% figure)\n");
  std::printf("%-8s %10s", "scale", "patches");
  std::printf(" %12s %8s %10s %8s", "vael", "growth", "vael CPU", "growth");
  for (const auto& [name, f] : peer_runs[100]) std::printf(" %12s %8s %8s", name.c_str(), "growth", "ratio");
  std::printf("\n");
  const std::string base_run = "BM_TraceReplay/" + std::to_string(kScales[0]);
  const double vael_base = summary.ms[base_run], vael_cpu_base = summary.cpu_ms[base_run];
  for (unsigned percent : kScales) {
    const auto it = summary.ms.find("BM_TraceReplay/" + std::to_string(percent));
    if (it == summary.ms.end()) continue;
    const double cpu = summary.cpu_ms[it->first];
    std::printf("%5u %%  %10zu %12.1f %7.2fx %10.1f %7.2fx", percent, scales.at(percent).patches, it->second,
                it->second / vael_base, cpu, cpu / vael_cpu_base);
    for (const auto& [name, f] : peer_runs[100]) {
      const auto& here = peer_runs[percent];
      const auto& base = peer_runs[kScales[0]];
      if (!here.contains(name) || !base.contains(name)) {
        std::printf(" %12s %8s %8s", "-", "-", "-");
        continue;
      }
      const double ms = here.at(name).apply_ms;
      std::printf(" %12.1f %7.2fx %8.2f", ms, ms / base.at(name).apply_ms, it->second / ms);
    }
    std::printf("\n");
  }
  return 0;
}
