/*
 * Replays the history between the common ancestors of two versions and their union, dependencies
 * first. iter_causal turns that history into one counter span per peer and counts, for the node
 * starts in it, the deps that also lie inside. next_slice takes a ready start, moves its span on
 * and releases the starts that waited on those ops. next_change cuts the current slice along the
 * stored changes and fetches the next slice once it is used up. visit_ops_in_causal_order narrows
 * the changes to the ops of one container.
 */
#include "crdt/oplog/dag/iter.hpp"

#include <algorithm>
#include <tuple>

#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

SharedConstGraphNode known_node(const CausalGraph& graph, ID id) {
  auto node = graph.get_node(id);
  if (!node) vael::fatal("causal iteration: id " + id.to_string() + " has no node");
  return node;
}

}  // namespace

CausalIter iter_causal(const CausalGraph& graph, const VersionVector& from_vv, const Frontiers& from,
                       const VersionVector& to_vv, const Frontiers& to) {
  CausalIter it(graph);
  it.merged_vv = from_vv;
  it.merged_vv.merge(to_vv);
  std::tie(it.lca, it.mode) = find_common_ancestors(graph, from, to);
  it.to_newer = it.mode != DiffMode::Checkout || to_vv.partial_cmp(from_vv) == VersionOrder::Greater;
  auto lca_vv = graph.frontiers_to_vv(it.lca);
  if (!lca_vv) vael::fatal("causal iteration: the common ancestors have no version");
  it.lca_vv = std::move(*lca_vv);
  // Nothing before the shallow start can be replayed.
  const PersistentVersionVector& start = graph.shallow_start_vv();
  bool holds_start = true;
  start.for_each([&](PeerID p, Counter c) { holds_start = holds_start && it.lca_vv.get(p) >= c; });
  // An ancestor version that misses even one peer's ops before the shallow start is replaced by
  // that start as a whole.
  if (!holds_start) {
    it.lca = graph.shallow_start_frontiers();
    auto v = graph.frontiers_to_vv(it.lca);
    it.lca_vv = v ? std::move(*v) : VersionVector::from_persistent_map(start);
  }
  for (const auto& [peer, span] : it.lca_vv.diff(it.merged_vv).only_in_other)
    if (span.start < span.end) it.spans_[peer] = span;

  // Deps outside the spans already belong to the ancestors' version, so they must not be waited
  // for.
  auto inside = [&](ID d) {
    auto s = it.spans_.find(d.peer);
    return s != it.spans_.end() && d.counter >= s->second.start && d.counter < s->second.end;
  };
  std::vector<ID> work;
  for (const auto& [peer, span] : it.spans_) work.push_back({peer, span.start});
  while (!work.empty()) {
    const ID id = work.back();
    work.pop_back();
    auto node = known_node(graph, id);
    int count = 0;
    // Within a node only the first op has deps of its own.
    if (node->cnt == id.counter) {
      for (const ID& d : node->deps.ids()) {
        if (!inside(d)) continue;
        ++count;
        it.successors_[d].push_back(id);
      }
    }
    it.in_degree_[id] = count;
    // For a span [3, 12) over nodes [0, 5) and [5, 12) the entries are 3, for which no deps are
    // counted, and 5.
    if (node->ctr_end() < it.spans_.at(id.peer).end) work.push_back({id.peer, node->ctr_end()});
  }
  for (auto i = it.in_degree_.begin(); i != it.in_degree_.end();) {
    if (i->second == 0) {
      it.stack_.push_back(i->first);
      i = it.in_degree_.erase(i);
    } else {
      ++i;
    }
  }
  it.slice_ = it.next_slice();
  if (it.slice_) it.pos_ = it.slice_->node->cnt + it.slice_->start;
  return it;
}

std::optional<NodeSlice> CausalIter::next_slice() {
  while (!stack_.empty()) {
    const ID id = stack_.back();
    stack_.pop_back();
    auto s = spans_.find(id.peer);
    if (s == spans_.end()) vael::fatal("causal iteration: a ready id without a span");
    CounterSpan& span = s->second;
    // A start released before its span reaches it is dropped here and pushed again below when the
    // span gets there. One that the span has passed is stale.
    if (span.start != id.counter) continue;
    auto node = known_node(*graph_, id);
    const Counter start = std::max(span.start, node->cnt);
    const Counter end = std::min(node->ctr_end(), span.end);
    if (start >= end) continue;
    span.start = end;
    if (span.start < span.end) {
      const ID n{id.peer, span.start};
      // The peer's next node is queued here only if it waits for nothing. If it still has a count,
      // the loop below or a later slice releases it.
      if (!in_degree_.contains(n) && std::find(stack_.begin(), stack_.end(), n) == stack_.end()) stack_.push_back(n);
    }
    std::vector<ID> ready;
    for (auto i = successors_.lower_bound({id.peer, start}); i != successors_.end() && i->first < ID{id.peer, end}; ++i) {
      for (const ID& w : i->second) {
        auto d = in_degree_.find(w);
        if (d == in_degree_.end()) continue;
        if (--d->second == 0) {
          ready.push_back(w);
          in_degree_.erase(d);
        }
      }
    }
    // Popped next: the same peer first, then the smallest peer and counter.
    auto key = [&](const ID& x) { return std::tuple(x.peer != id.peer, x.peer, x.counter); };
    // Sorted in descending order because the stack is popped from the back. After a slice of peer
    // 2, the ready starts 1@0, 2@8 and 3@4 are pushed as 3@4, 1@0, 2@8, so 2@8 comes next.
    std::sort(ready.begin(), ready.end(), [&](const ID& a, const ID& b) { return key(a) > key(b); });
    stack_.insert(stack_.end(), ready.begin(), ready.end());
    const Counter from = start - node->cnt, to = end - node->cnt;
    return NodeSlice{std::move(node), from, to};
  }
  return std::nullopt;
}

std::optional<CausalChange> CausalIter::next_change() {
  if (!slice_) return std::nullopt;
  const CausalGraphNode& node = *slice_->node;
  // A caller that still holds the previous change keeps its version intact, because a shared
  // vector is replaced by a new one instead of being overwritten.
  if (current_vv_.use_count() > 1) current_vv_ = std::make_shared<VersionVector>();
  *current_vv_ = VersionVector::from_persistent_map(graph_->node_vv(slice_->node));
  const Counter start = std::max({node.cnt, pos_, lca_vv.get(node.peer)});
  auto found = graph_->change_store().get_block_containing({node.peer, start});
  if (!found) vael::fatal("causal iteration: a change of the walk is not in the change store");
  const Change& c = (*found->first->changes())[found->second];
  // With a change [5, 12), a slice reaching 20 and pos_ at 8, this yields [8, 12), and the
  // following call goes on at 12 in the same slice.
  const Counter end = std::min({c.ctr_end(), node.cnt + slice_->end, merged_vv.get(node.peer)});
  if (c.id.counter > 0) current_vv_->set_max(node.peer, c.id.counter);
  CausalChange out{std::move(found->first), found->second, start, end, current_vv_};
  pos_ = end;
  if (pos_ >= node.cnt + slice_->end) {
    // The reference node belongs to the old slice_ and must not be read after this.
    slice_ = next_slice();
    if (slice_) pos_ = slice_->node->cnt + slice_->start;
  }
  return out;
}

void visit_ops_in_causal_order(ContainerIdx container, const CausalGraph& graph, const VersionVector& to_vv,
                               const std::function<void(const VersionVector&, const RichOp&)>& visit) {
  const Frontiers to = graph.vv_to_frontiers(to_vv);
  CausalIter it = iter_causal(graph, VersionVector(), Frontiers(), to_vv, to);
  VersionVector vv;
  while (auto cc = it.next_change()) {
    const Change& c = cc->change();
    std::size_t i = last_at_or_before(c.ops, [&](const Op& op) { return op.counter <= cc->start; });
    for (; i < c.ops.size() && c.ops[i].counter < cc->end; ++i) {
      const Op& op = c.ops[i];
      if (op.container != container) continue;
      const std::int64_t len = op.atom_len();
      // An op at counter 10 with 6 atoms, in a range from 12 to 20, keeps the atom offsets 2 to 6.
      const std::int64_t from = std::max<std::int64_t>(cc->start - op.counter, 0);
      const std::int64_t to_off = std::min<std::int64_t>(cc->end - op.counter, len);
      if (from >= to_off) vael::fatal("visit_ops_in_causal_order: an empty cut of an op");
      RichOp rich{from == 0 && to_off == len ? op : op.slice(std::uint64_t(from), std::uint64_t(to_off))};
      rich.peer = c.id.peer;
      rich.lamport = c.lamport + Lamport(rich.op.counter - c.id.counter);
      rich.timestamp = c.timestamp;
      rich.end = std::uint32_t(rich.op.atom_len());
      // Each op starts again from the change's version. Its own peer is then raised to the op's
      // first counter, so that earlier ops of the same change count as seen.
      vv = *cc->current_vv;
      if (rich.op.counter > 0) vv.set_max(c.id.peer, rich.op.counter);
      visit(vv, rich);
    }
  }
}

}  // namespace vael::crdt
