/*
 * Computes the changed containers between two versions in three stages. The causal walk cuts ops
 * to the wanted spans and feeds them to per-container calculators. A work list ordered by depth
 * then collects their diffs, so a parent can announce children before those are handled. Announced
 * children that produced no entry get an empty one at the end. The calculators outlive the call,
 * while the started set and work list belong to one calculation.
 */
#include "crdt/diff_calc/diff_calculator.hpp"

#include <algorithm>
#include <unordered_set>

#include "crdt/oplog/change_store/change_block.hpp"
#include "crdt/oplog/dag/iter.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

std::pair<std::vector<ContainerDiffEntry>, DiffRoute> DiffCalculator::calc_diff(const OpLog& oplog,
                                                                                const VersionVector& from_vv,
                                                                                const Frontiers& from,
                                                                                const VersionVector& to_vv,
                                                                                const Frontiers& to,
                                                                                const Filter* filter) {
  refused_ = false;
  // Returning before the mode switch means that equal versions do not use up a Once calculator.
  if (from_vv.equals(to_vv)) return {std::vector<ContainerDiffEntry>(), DiffRoute::Linear};

  CausalIter it = iter_causal(oplog.graph(), from_vv, from, to_vv, to);
  DiffRoute route = it.mode;
  if (route == DiffRoute::Checkout && it.to_newer) route = DiffRoute::Import;
  // Calculators that are kept always start with Checkout, whatever the walk found. Only a Once
  // calculator starts with the real route, which is also the one returned to the caller in both
  // modes.
  DiffRoute start_route = DiffRoute::Checkout;
  switch (mode_) {
    case RetainMode::Keep: break;
    case RetainMode::Once:
      start_route = route;
      mode_ = RetainMode::OnceSpent;
      break;
    case RetainMode::OnceSpent: vael::fatal("DiffCalculator with retain_mode Once can only be used once");
  }

  SharedArena arena = oplog.arena();
  std::vector<ContainerIdx> started;
  std::unordered_set<ContainerIdx> started_set;
  std::vector<ContainerIdx> visited;  // of the current span; few per change
  VersionVector v;
  while (auto cc = it.next_change()) {
    const Change& c = cc->change();
    visited.clear();
    v = *cc->current_vv;
    std::size_t i = last_at_or_before(c.ops, [&](const Op& op) { return op.counter <= cc->start; });
    for (; i < c.ops.size() && c.ops[i].counter < cc->end; ++i) {
      const Op& whole = c.ops[i];
      // The search may land on an op that ends before the span begins, so that one is skipped.
      if (whole.ctr_end() <= cc->start) continue;
      if (filter && !(*filter)(whole.container)) continue;
      ContextualOp op;
      const std::int64_t len = whole.atom_len();
      if (whole.counter < cc->start || whole.ctr_end() > cc->end) {
        // Offsets are relative to the op. For an op at counter 10 with length 5 and a span from 12
        // to 14, s is 2 and e is 4, which keeps counters 12 and 13. Past the end of the op, e is
        // capped at its length.
        const std::int64_t s = std::max<std::int64_t>(cc->start - whole.counter, 0);
        const std::int64_t e = std::min<std::int64_t>(cc->end - whole.counter, len);
        if (s >= e) vael::fatal("diff calculation: an empty slice of an op");
        op.sliced = whole.slice(std::uint64_t(s), std::uint64_t(e));
      } else {
        op.borrowed = &whole;
      }
      const Op& o = op.op();
      // Brings v up to the version just before this op, counting the peer's earlier ops in the
      // change. At counter 0 there are none, so no entry is made for the peer.
      if (o.counter > 0) v.set_max(c.id.peer, o.counter);
      const std::uint16_t depth = arena.get_depth(o.container).value_or(0);
      auto [entry, fresh] = calculators_.try_emplace(o.container, Entry{depth, ContainerDiffCalc::create(o.container)});
      // A calculator kept from an earlier calculation may have been stored while the depth was
      // unknown, so the depth is refreshed on every op.
      entry->second.depth = depth;
      // Tracked per call because a kept calculator already exists in the map and still has to be
      // restarted from this walk's common ancestors, once and before its first op.
      if (started_set.insert(o.container).second) {
        started.push_back(o.container);
        entry->second.calc.start_tracking(it.lca_vv, start_route);
      }
      // Less or Concurrent means v lacks some op of the source version. Equal and Greater contain
      // all of it and need no mark.
      const VersionOrder order = v.partial_cmp(from_vv);
      if (order == VersionOrder::Less || order == VersionOrder::Concurrent) entry->second.calc.set_saw_non_forward_op();
      op.peer = c.id.peer;
      // Lamports advance with counters inside a change: if it starts at counter 10 with Lamport
      // 40, an op at counter 13 gets 43. A sliced op uses its own first counter.
      op.lamport = c.lamport + Lamport(o.counter - c.id.counter);
      op.timestamp = c.timestamp;
      op.start = 0;
      op.end = std::uint64_t(o.atom_len());
      op.refused = &refused_;
      // Only the first op of a container in the span carries the version, so later ones pass null.
      // The linear search relies on few containers per change.
      const bool first_in_span = std::find(visited.begin(), visited.end(), o.container) == visited.end();
      if (first_in_span) visited.push_back(o.container);
      entry->second.calc.apply_change(oplog, op, first_in_span ? &v : nullptr);
    }
  }

  std::vector<std::pair<std::uint16_t, ContainerIdx>> work;
  work.reserve(started.size());
  for (ContainerIdx idx : started) {
    auto e = calculators_.find(idx);
    if (e == calculators_.end()) vael::fatal("diff calculation: a started container without a calculator");
    work.emplace_back(e->second.depth, idx);
  }

  std::unordered_set<ContainerID, ContainerIDHash> new_containers;
  std::unordered_map<ContainerID, std::uint16_t, ContainerIDHash> new_depths;
  std::unordered_map<ContainerIdx, std::pair<std::uint16_t, ContainerDiffEntry>> result;
  const DiffCalcVersionInfo info{from_vv, to_vv, from, to, it.lca_vv};
  std::unordered_set<ContainerIdx> deferred;
  while (!work.empty()) {
    std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Taking the list out first lets the loop queue containers for the next pass without touching
    // the one it iterates over.
    auto pass = std::exchange(work, {});
    for (const auto& [_, idx] : pass) {
      if (result.contains(idx)) continue;
      auto e = calculators_.find(idx);
      if (e == calculators_.end()) vael::fatal("diff calculation: a container of the work list without a calculator");
      Entry& entry = e->second;
      // Depth 0 sorts first, possibly ahead of the parent. If the arena has learned the depth
      // since, say 2, the container waits for the next pass and is sorted there by its real depth.
      if (entry.depth == 0 && !deferred.contains(idx)) {
        if (auto d = arena.get_depth(idx); d && *d != 0) {
          entry.depth = *d;
          deferred.insert(idx);
          work.emplace_back(*d, idx);
          continue;
        }
      }
      auto id = arena.get_container_id(idx);
      if (!id) vael::fatal("diff calculation: a container index without a container id");
      // Erasing here marks the child as handled, so the closing loop does not add a second entry
      // for it.
      const bool brought_back = new_containers.erase(*id) > 0;
      const std::uint16_t depth = entry.depth;
      const OnNewContainer on_new = [&](const ContainerID& child) {
        new_containers.insert(child);
        // A child of a parent at depth 2 gets 3. An unknown parent depth stays unknown, and 0xFFFF
        // gives 0 explicitly because adding one would not fit in 16 bits.
        new_depths[child] = depth == 0 || depth == 0xFFFF ? 0 : std::uint16_t(depth + 1);
        arena.register_container(child);
      };
      auto [diff, r] = entry.calc.calculate_diff(idx, oplog, info, on_new);
      entry.calc.reset_after_diff();
      // A container brought in by its parent is reported even with an empty diff, since its
      // appearance is itself a change.
      if (diff.is_empty() && !brought_back) continue;
      result.insert_or_assign(idx, std::pair{depth, ContainerDiffEntry{idx, brought_back, r, DiffSlot::raw(std::move(diff))}});
    }
  }

  while (!new_containers.empty()) {
    auto batch = std::exchange(new_containers, {});
    for (const ContainerID& id : batch) {
      const ContainerIdx idx = arena.register_container(id);
      // A container that already has an entry keeps it, so its computed diff is not replaced by an
      // empty slot.
      if (result.contains(idx)) continue;
      auto d = new_depths.extract(id);
      // The callback records a depth with every child it inserts, so a missing one means the two
      // collections have diverged.
      if (d.empty()) vael::fatal("diff calculation: a new child without a recorded depth");
      result.emplace(idx, std::pair{d.mapped(), ContainerDiffEntry{idx, true, DiffRoute::Checkout, DiffSlot::empty()}});
    }
  }

  std::vector<ContainerDiffEntry> out;
  out.reserve(result.size());
  for (auto& [_, entry] : result) out.push_back(std::move(entry.second));
  return {std::move(out), route};
}

}  // namespace vael::crdt
