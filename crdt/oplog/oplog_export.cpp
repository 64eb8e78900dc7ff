// Update blobs of the op log: a list of change blocks, each its LEB128 byte
// length followed by the block,
//
//   len:u64 LEB128 | block bytes | len | block bytes | ...
//
// in block-key order, built by filing the wanted changes, cut to the wanted
// counters, into a temporary change store; and where a shallow snapshot of a
// version starts.

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "crdt/oplog/common_ancestors.hpp"
#include "crdt/oplog/oplog.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

void OpLog::encode_updates_from(const SharedOpLog& handle, const VersionVector& from, std::vector<std::uint8_t>& out) {
  auto oplog = handle->lock();
  const CausalGraph& graph = oplog->graph_;
  ChangeStore fresh(oplog->arena_, oplog->config_.merge_interval);
  for (IdSpan span : graph.vv().sub_spans(from)) {
    span.counter.start = std::max(span.counter.start, graph.shallow_start_vv().get(span.peer));
    if (span.counter.start >= span.counter.end) continue;
    for (const auto& [block, i] : oplog->store_.iter_changes_in_span(span)) {
      const Change& c = (*block->changes())[i];
      auto cut = cut_change_to(c, from.get(c.id.peer), graph.vv().get(c.id.peer));
      if (!cut) vael::fatal("OpLog::encode_updates_from: a change of the span lies outside it");
      fresh.insert_change(std::move(*cut), false, false, nullptr);
    }
  }
  ChangeStore::write_blocks_with_lengths(std::move(fresh), out);
}

void OpLog::encode_updates_in_spans(std::span<const IdSpan> spans, std::vector<std::uint8_t>& out) const {
  // Forward, non-empty, at or above 0; then per peer sorted and merged, so
  // that the order the spans came in does not change the blocks.
  std::vector<IdSpan> runs;
  for (IdSpan s : spans) {
    if (s.counter.is_reversed()) s.counter = {s.counter.end + 1, s.counter.start + 1};
    if (s.counter.end <= 0 || s.counter.start >= s.counter.end) continue;
    s.counter.start = std::max<Counter>(s.counter.start, 0);
    runs.push_back(s);
  }
  std::sort(runs.begin(), runs.end());
  std::vector<IdSpan> merged;
  for (const IdSpan& s : runs) {
    if (!merged.empty() && merged.back().peer == s.peer && s.counter.start <= merged.back().counter.end)
      merged.back().counter.end = std::max(merged.back().counter.end, s.counter.end);
    else
      merged.push_back(s);
  }
  // A gap between two runs of one peer starts a new store, and so a new
  // block: a store only files a peer's change after the one before it.
  std::optional<ChangeStore> fresh;
  PeerID last_peer = 0;
  for (const IdSpan& s : merged) {
    if (fresh && last_peer == s.peer) {
      ChangeStore::write_blocks_with_lengths(std::move(*fresh), out);
      fresh.reset();
    }
    if (!fresh) fresh.emplace(arena_, config_.merge_interval);
    last_peer = s.peer;
    for (const auto& [block, i] : store_.iter_changes_in_span(s)) {
      const Change& c = (*block->changes())[i];
      if (auto cut = cut_change_to(c, s.counter.start, s.counter.end))
        fresh->insert_change(std::move(*cut), false, false, nullptr);
    }
  }
  if (fresh) ChangeStore::write_blocks_with_lengths(std::move(*fresh), out);
}

namespace {

// Pairs of ids replaced by their common ancestors until one id is left;
// none when two of them share nothing.
std::optional<Frontiers> reduce_to_one(const CausalGraph& graph, Frontiers f) {
  while (f.size() >= 2) {
    const std::vector<ID> ids = f.ids();
    // Of two ids of one peer the earlier is the other's ancestor: keeping it
    // keeps the root below every requested id. The later one would leave
    // ops after the root that build on history before it.
    std::map<PeerID, Counter> earliest;
    auto keep = [&](const ID& id) {
      auto [it, inserted] = earliest.try_emplace(id.peer, id.counter);
      if (!inserted) it->second = std::min(it->second, id.counter);
    };
    for (std::size_t i = 0; i + 1 < ids.size(); i += 2) {
      auto [lca, mode] = find_common_ancestors(graph, Frontiers(ids[i]), Frontiers(ids[i + 1]));
      // Two versions that share nothing: the root is where history begins.
      if (lca.is_empty()) return std::nullopt;
      for (const ID& id : lca.ids()) keep(id);
    }
    if (ids.size() % 2 == 1) keep(ids.back());
    Frontiers next;
    for (const auto& [peer, counter] : earliest) next.push(ID{peer, counter});
    if (next == f) return std::nullopt;
    f = std::move(next);
  }
  return f;
}

// The first op of `target` beyond `root` whose past lacks the root: per
// peer the first op it holds past the root tells, as each later op of the
// peer has the earlier in its past.
std::optional<ID> op_beside_root(const CausalGraph& graph, const VersionVector& root_vv, const VersionVector& target) {
  for (const IdSpan& span : target.sub_spans(root_vv)) {
    const ID first{span.peer, span.counter.start};
    auto past = graph.vv_of_id(first);
    if (!past) continue;
    for (const auto& [peer, counter] : root_vv)
      if (past->get(peer) < counter) return first;
  }
  return std::nullopt;
}

}  // namespace

Frontiers OpLog::shallow_export_start(const Frontiers& frontiers) const {
  const auto target = graph_.frontiers_to_vv(frontiers);
  Frontiers f = frontiers;
  for (;;) {
    auto one = reduce_to_one(graph_, f);
    if (!one) return graph_.clamp_to_shallow_start(Frontiers());
    f = std::move(*one);
    // An op of the requested version that does not build on the root (it
    // is concurrent with it) would be cut off from its past: the root goes
    // down to where both meet.
    const auto root_vv = graph_.frontiers_to_vv(f);
    if (!target || !root_vv || f.is_empty()) break;
    const auto beside = op_beside_root(graph_, *root_vv, *target);
    if (!beside) break;
    f.push(*beside);
  }
  Frontiers g;
  for (const ID& id : f.ids()) {
    ID start = id;
    if (auto found = store_.find_change_containing(id)) {
      const Op& op = (*found->block->changes())[found->change_index].ops[found->op_index];
      const ListOp* l = op.content.as_list();
      // A style's start and end ops go together: start after both.
      if (l && l->get_if<ListOp::StyleStart>()) start.counter = saturating_counter_add(id.counter, 1);
    }
    g.push(start);
  }
  // A peer's first op with no deps has nothing before it: as a root it would
  // trim nothing yet mark the history trimmed, and the receiver would refuse
  // every op concurrent with it. The history begins before it instead.
  if (auto id = g.as_single(); id && id->counter == 0) {
    if (auto node = graph_.get_node(*id); node && node->deps.is_empty())
      return graph_.clamp_to_shallow_start(Frontiers());
  }
  return graph_.clamp_to_shallow_start(std::move(g));
}

}  // namespace vael::crdt
