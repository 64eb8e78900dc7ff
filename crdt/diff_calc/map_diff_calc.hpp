#pragma once

// The two simple calculators. A map records the winning write per key
// while every op fed lies after the source (routes FromAncestor and
// SingleChain), and otherwise recomputes both versions' entries from the op
// log's history cache and compares them. A counter keeps each increment by
// op id and sums those between the two versions.

#include <map>
#include <unordered_map>

#include "crdt/diff/raw_diff.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {

struct MapDiffCalc {
  ContainerIdx container_idx;
  DiffRoute route = DiffRoute::Checkout;  // Checkout (General): nothing recorded
  std::unordered_map<InternalString, std::optional<MapValue>> changed;

  explicit MapDiffCalc(ContainerIdx idx) : container_idx(idx) {}
  void start_tracking(DiffRoute r) {
    changed.clear();
    route = r;
  }
  // REQUIRES: a map set (fatal otherwise) unless the route records nothing.
  void apply_change(const ContextualOp& op);
  std::pair<MapDelta, DiffRoute> calculate_diff(const OpLog& oplog, const DiffCalcVersionInfo& info,
                                                const OnNewContainer& on_new_container);
  void reset_after_diff() {
    changed.clear();
    route = DiffRoute::Checkout;
  }
};

struct CounterDiffCalc {
  std::map<ID, double> increments;  // by op id: peer, then counter

  // REQUIRES: a counter op (fatal otherwise).
  void apply_change(const ContextualOp& op);
  double calculate_diff(const DiffCalcVersionInfo& info) const;
};

}  // namespace vael::crdt
