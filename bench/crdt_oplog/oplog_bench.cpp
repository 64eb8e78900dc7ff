// The op log: local one-character commits (with a flush every 100, and how
// much the shared arena grows per byte typed), loading a large snapshot and
// the first edit after it, update export from an old and a recent version,
// importing shuffled concurrent changes, and ancestors and causal iteration
// over many merging peers. No packaged library keeps this op log format, so
// there is no peer here: the figures are printed alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "crdt/columnar/varint.hpp"
#include "crdt/oplog/dag/iter.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {
namespace {

const ContainerID kText = ContainerID::root("text", ContainerType(ContainerType::Kind::Text));

// One replica, with the transaction bookkeeping a document would do.
struct Doc {
  // merge_interval -1: every commit stays a change of its own.
  explicit Doc(std::int64_t merge_interval = 1000) {
    OpLogConfig config;
    config.merge_interval->store(merge_interval);
    oplog = OpLog::new_shared(arena, config);
  }
  SharedArena arena;
  SharedOpLog oplog;
  ContainerIdx text = arena.register_container(kText);
  PeerID peer = 1;
  std::uint32_t pos = 0;
  std::int64_t now = 0;  // the next commit's timestamp

  void type(OpLog& log, std::string s, std::optional<Frontiers> at = std::nullopt) {
    bool in_txn = false;
    auto start = log.begin_transaction(peer, at ? *at : log.frontiers(), in_txn);
    if (!start) std::abort();
    const auto n = std::uint32_t(s.size());
    Change c;
    c.id = {peer, start->start_counter};
    c.lamport = start->start_lamport;
    c.deps = start->frontiers;
    c.timestamp = now;
    c.ops.push(arena.convert_raw_op(RawOp{c.id.counter, text, RawTextInsert{std::move(s), n, pos}}));
    log.apply_local_op(peer, c.id.counter, n, c.lamport, c.deps);
    log.insert_new_change(std::move(c), true);
    pos += n;
  }
  std::size_t nodes() { return oplog->lock()->graph().nodes().size(); }
};

std::vector<Change> decode(SharedArena& arena, const std::vector<std::uint8_t>& blob) {
  std::vector<Change> out;
  ColumnCursor cur(blob);
  while (!cur.at_end()) {
    const auto len = read_varint_u64(cur);
    auto bytes = cur.read_bytes(std::size_t(*len));
    auto changes = decode_block_changes(ChangeBlockBytes(SharedBytes::copy_of(*bytes)), arena);
    if (!changes) std::abort();
    for (Change& c : *changes) out.push_back(std::move(c));
  }
  return out;
}

// 100,000 one-character commits; range(0) > 0 flushes every range(0) commits.
void BM_LocalCommits(benchmark::State& state) {
  const int flush_every = int(state.range(0));
  constexpr int kCommits = 100000;
  double arena_per_byte = 0, nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Doc d;
    auto log = d.oplog->lock();
    state.ResumeTiming();
    for (int i = 0; i < kCommits; ++i) {
      d.type(*log, "a");
      if (flush_every && (i + 1) % flush_every == 0) log->change_store().flush_to_kv(log->vv(), log->frontiers());
    }
    state.PauseTiming();
    arena_per_byte = double(d.arena.text_len().bytes) / kCommits;
    nodes = double(log->graph().nodes().size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kCommits);
  state.counters["arena_bytes_per_typed_byte"] = arena_per_byte;
  state.counters["graph_nodes"] = nodes;
}
BENCHMARK(BM_LocalCommits)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

// A snapshot of 1,000,000 ops of one peer (1000 commits of 1000 characters).
const std::vector<std::uint8_t>& big_snapshot() {
  static const std::vector<std::uint8_t> bytes = [] {
    Doc d;
    auto log = d.oplog->lock();
    for (int i = 0; i < 1000; ++i) {
      d.pos = 0;  // at the start: each commit its own change
      d.type(*log, std::string(1000, char('a' + i % 26)));
    }
    return log->encode_snapshot();
  }();
  return bytes;
}

void BM_SnapshotLoadAndFirstEdit(benchmark::State& state) {
  const auto& bytes = big_snapshot();
  double parsed = 0;
  for (auto _ : state) {
    Doc d;
    auto log = d.oplog->lock();
    if (!log->load_from_change_store(SharedBytes(bytes))) std::abort();
    d.type(*log, "x");
    state.PauseTiming();
    parsed = double(log->change_store().inner_blocks().size());
    state.ResumeTiming();
  }
  state.counters["blocks_in_memory"] = parsed;
  state.counters["snapshot_bytes"] = double(bytes.size());
}
BENCHMARK(BM_SnapshotLoadAndFirstEdit)->Unit(benchmark::kMillisecond);

// Update export of the last 100 ops (recent) or of everything (old, from empty).
void BM_UpdateExport(benchmark::State& state) {
  static Doc* d = [] {
    auto* doc = new Doc;
    auto log = doc->oplog->lock();
    for (int i = 0; i < 100000; ++i) doc->type(*log, "a");
    return doc;
  }();
  const bool recent = state.range(0) == 1;
  VersionVector from;
  if (recent) from.set_max(1, 100000 - 100);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    OpLog::encode_updates_from(d->oplog, from, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["blob_bytes"] = double(bytes);
  state.SetLabel(recent ? "from a recent version" : "from the empty version");
}
BENCHMARK(BM_UpdateExport)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Two peers commit 10,000 changes apart; the other replica imports both
// sets shuffled, in pieces of 500 changes.
void BM_ImportShuffledConcurrent(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> blobs;
  for (PeerID p : {PeerID(1), PeerID(2)}) {
    Doc d(-1);
    d.peer = p;
    auto log = d.oplog->lock();
    for (int i = 0; i < 10000; ++i) {
      d.pos = 0;
      d.now = i;  // later timestamps keep the exported changes apart too
      d.type(*log, "ab");
    }
    std::vector<std::uint8_t> out;
    log->encode_updates_in_spans(std::vector<IdSpan>{{p, {0, 20000}}}, out);
    blobs.push_back(std::move(out));
  }
  for (auto _ : state) {
    state.PauseTiming();
    Doc d;
    d.peer = 3;
    auto log = d.oplog->lock();
    std::vector<Change> all;
    for (const auto& b : blobs)
      for (Change& c : decode(d.arena, b)) all.push_back(std::move(c));
    std::mt19937 rng(7);
    if (all.size() != 20000) std::abort();
    std::shuffle(all.begin(), all.end(), rng);
    state.ResumeTiming();
    for (std::size_t i = 0; i < all.size(); i += 500) {
      std::vector<Change> piece(std::make_move_iterator(all.begin() + std::ptrdiff_t(i)),
                                std::make_move_iterator(all.begin() + std::ptrdiff_t(std::min(all.size(), i + 500))));
      benchmark::DoNotOptimize(import_changes(*log, std::move(piece)));
    }
    if (log->vv().get(1) != 20000 || log->vv().get(2) != 20000 || !log->pending_changes().empty()) std::abort();
  }
  state.counters["changes"] = double(blobs.size() * 10000);
}
BENCHMARK(BM_ImportShuffledConcurrent)->Unit(benchmark::kMillisecond);

// 20 peers, each commit on the latest version after merging: 2,000 commits.
void BM_AncestorsAndCausalIter(benchmark::State& state) {
  static Doc* d = [] {
    auto* doc = new Doc;
    auto log = doc->oplog->lock();
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
      doc->peer = 1 + rng() % 20;
      doc->pos = 0;
      doc->type(*log, "xy");
    }
    return doc;
  }();
  auto log = d->oplog->lock();
  const CausalGraph& g = log->graph();
  // From an old version of peer 1's and peer 2's halfway ops to the latest.
  const Frontiers from = g.vv_to_frontiers([&] {
    VersionVector v;
    for (const auto& [p, c] : log->vv()) v.set_max(p, c / 2);
    return v;
  }());
  const VersionVector from_vv = *g.frontiers_to_vv(from);
  const bool iterate = state.range(0) == 1;
  std::size_t n = 0;
  for (auto _ : state) {
    if (!iterate) {
      benchmark::DoNotOptimize(find_common_ancestors(g, from, log->frontiers()));
    } else {
      CausalIter it = iter_causal(g, from_vv, from, log->vv(), log->frontiers());
      n = 0;
      while (auto c = it.next_change()) n += std::size_t(c->end - c->start);
    }
  }
  if (iterate) state.counters["ops_walked"] = double(n);
  state.SetLabel(iterate ? "causal iteration" : "common ancestors");
}
BENCHMARK(BM_AncestorsAndCausalIter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
