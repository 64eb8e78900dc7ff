/*
 * Computes what changed in a map or a counter between two versions. On its two recording routes a
 * map keeps the winning write per key as ops arrive and hands that record over; otherwise it
 * ignores the ops and compares the entries the history cache gives for both versions. A map's
 * route must be set before ops are fed, because it decides whether they are kept.
 */
#include "crdt/diff_calc/map_diff_calc.hpp"

#include "platform/base/error.hpp"

namespace vael::crdt {

void MapDiffCalc::apply_change(const ContextualOp& op) {
  if (route == DiffRoute::Checkout || route == DiffRoute::Import) return;
  const MapSet* set = op.op().content.as_map();
  if (!set) vael::fatal("a map calculator fed an op that is no map set");
  MapValue candidate{set->value, Lamport(op.lamport + op.start), op.peer};
  auto [it, fresh] = changed.try_emplace(set->key, candidate);
  if (fresh || !it->second) {
    it->second = std::move(candidate);
    return;
  }
  // The last writer wins in whatever order concurrent ops arrive; on an equal stamp the later call
  // replaces the earlier.
  if (lww_cmp(it->second->idlp(), candidate.idlp()) <= 0) it->second = std::move(candidate);
}

std::pair<MapDelta, DiffRoute> MapDiffCalc::calculate_diff(const OpLog& oplog, const DiffCalcVersionInfo& info,
                                                           const OnNewContainer& on_new_container) {
  if (route == DiffRoute::ImportGreaterUpdates || route == DiffRoute::Linear) {
    // Handing over empties the record and drops the route back to Checkout, so further ops are
    // ignored until start_tracking is called again.
    MapDelta d{std::exchange(changed, {}), {}};
    return {std::move(d), std::exchange(route, DiffRoute::Checkout)};
  }
  auto cache = oplog.history_cache().lock_for_diff();
  if (!cache->has_map_and_list()) {
    cache->create_map_and_list();
    cache->ensure_loaded(true, false);
  }
  auto a = cache->map_state_at(container_idx, info.from_vv);
  auto b = cache->map_state_at(container_idx, info.to_vv);
  auto as_value = [](MapValueAt v) { return MapValue{std::move(v.value), v.lamport, v.peer}; };
  MapDelta out;
  out.updated.reserve(a.size() + b.size());
  for (auto& [key, at_from] : a) {
    // Taking matched keys out of b leaves there only those new at the target, for the loop below.
    // A key absent at the target becomes nullopt.
    auto node = b.extract(key);
    if (node.empty()) {
      out.updated.emplace(key, std::nullopt);
      continue;
    }
    MapValueAt& at_to = node.mapped();
    if (at_from.value == at_to.value) {
      // The same value from a different write is no update, so only its new stamp is passed on.
      if (at_from.lamport != at_to.lamport || at_from.peer != at_to.peer)
        out.restamped.emplace(key, as_value(std::move(at_to)));
      continue;
    }
    out.updated.emplace(key, as_value(std::move(at_to)));
  }
  for (auto& [key, at_to] : b) out.updated.emplace(key, as_value(std::move(at_to)));
  for (const auto& [key, v] : out.updated)
    if (v && v->value)
      if (const ContainerID* id = v->value->as_container()) on_new_container(*id);
  return {std::move(out), DiffRoute::Checkout};
}

void CounterDiffCalc::apply_change(const ContextualOp& op) {
  const FutureContent* f = op.op().content.as_future();
  const auto* c = f ? std::get_if<FutureContent::Counter>(&f->v) : nullptr;
  if (!c) vael::fatal("a counter calculator fed an op that is no counter op");
  // Keyed by op id, so feeding an op twice does not count it twice.
  increments[ID{op.peer, Counter(op.op().counter + Counter(op.start))}] = c->delta;
}

double CounterDiffCalc::calculate_diff(const DiffCalcVersionInfo& info) const {
  double d = 0.0;
  auto sum = [&](const VersionVector& a, const VersionVector& b, double sign) {
    VersionVectorSubIter it(a, b);
    while (auto span = it.next()) {
      auto lo = increments.lower_bound(ID{span->peer, span->counter.start});
      auto hi = increments.lower_bound(ID{span->peer, span->counter.end});
      for (; lo != hi; ++lo) d += sign * lo->second;
    }
  };
  // From {A: 5} to {A: 3, B: 1}, the increments at A's counters 3 and 4 are subtracted and the one
  // at B's counter 0 is added.
  sum(info.from_vv, info.to_vv, -1.0);
  sum(info.to_vv, info.from_vv, 1.0);
  return d;
}

}  // namespace vael::crdt
