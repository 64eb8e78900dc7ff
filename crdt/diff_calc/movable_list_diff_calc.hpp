#pragma once

// The movable-list calculator. Its list side replays inserts, deletes and
// moves into a tracker for the places (a move makes a new place); its
// element side says where each touched element stands at the target and
// what it holds: recorded from the ops on the routes that only go forward,
// recomputed from the history cache on the others.

#include <unordered_map>

#include "crdt/diff_calc/list_diff_calc.hpp"

namespace vael::crdt {

struct MovableListDiffCalc {
  ListDiffCalc list;
  RichtextTracker::MovedElements moved;  // move op id -> the element it moved
  std::unordered_map<CompactIdLp, ElementDelta, CompactIdLpHash> elements;
  DiffRoute route = DiffRoute::Checkout;

  void start_tracking(const VersionVector& lca_vv, DiffRoute r) {
    list.start_tracking(lca_vv);
    route = r;
  }
  // REQUIRES: a list insert, delete, move or set (fatal otherwise).
  void apply_change(const OpLog& oplog, const ContextualOp& op, const VersionVector* vv);
  MovableListInnerDelta calculate_diff(ContainerIdx idx, const OpLog& oplog, const DiffCalcVersionInfo& info,
                                       const OnNewContainer& on_new_container);
};

}  // namespace vael::crdt
