#pragma once

// The tree calculator. On the routes that only go forward it records each
// op as an item (sorted by (Lamport, peer) for FromAncestor). Otherwise it
// moves the tree's replayed history (kept by the history cache) to the
// source version, then on to the target, emitting an item for every
// effective op it undoes or replays; applied in order to the state at the
// source, the items give the state at the target.

#include <vector>

#include "crdt/diff/raw_diff.hpp"
#include "crdt/diff_calc/tree_move_history.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {

class TreeDiffCalc {
 public:
  enum class Mode : std::uint8_t { Checkout, Recording, SortedRecording };

  explicit TreeDiffCalc(ContainerIdx idx) : idx_(idx) {}
  void start_tracking(DiffRoute route);
  // REQUIRES: a tree op (fatal otherwise). Ignored in checkout mode.
  void record_op(const ContextualOp& op);
  std::pair<TreeDelta, DiffRoute> calculate_diff(const OpLog& oplog, const DiffCalcVersionInfo& info);
  void reset_after_diff() {
    items_.clear();
    mode_ = Mode::Checkout;
  }
  Mode mode() const { return mode_; }

 private:
  ContainerIdx idx_;
  Mode mode_ = Mode::Checkout;
  std::vector<TreeDeltaItem> items_;
};

// The id an UnCreate item carries: every bit set.
inline constexpr IdFull kUnCreateId{UINT64_MAX, UINT32_MAX, -1};

// Moves `history` to `target` silently (no items), as the start of a
// checkout-mode diff does. Exposed for tests.
void move_tree_history(TreeMoveHistory& history, const OpLog& oplog, const HistoryCache::TreeRecords* records,
                       const VersionVector& target, const Frontiers& target_frontiers);

}  // namespace vael::crdt
