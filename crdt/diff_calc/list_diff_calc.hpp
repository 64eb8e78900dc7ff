#pragma once

// The list calculator: it replays a list's inserts and deletes into a
// tracker and reads the difference between two versions off it as a flat
// delta of keeps, inserted arena ranges and deletions. The helpers below
// are shared with the movable-list calculator, which keeps a ListDiffCalc
// for its places.

#include <cstdint>
#include <memory>

#include "crdt/delta/seq_delta.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/diff_calc/tracker/tracker.hpp"
#include "crdt/oplog/dag/iter.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {

inline constexpr std::string_view kDiffCalcTarget = "ruvo_internal::diff_calc";

struct ListDiffCalc {
  VersionVector start_vv;  // the version the tracker started from
  std::unique_ptr<RichtextTracker> tracker = std::make_unique<RichtextTracker>();
  // An op was fed at a version that does not hold the source version.
  bool saw_non_forward_op = false;

  // Keeps the tracker while lca_vv still lies on from its start and within
  // what it has seen; otherwise starts a new one at lca_vv.
  void start_tracking(const VersionVector& lca_vv);
  // Moves the tracker to `vv` when given, then replays the op.
  void apply_change(const ContextualOp& op, const VersionVector* vv);
  // The delta from info.from_vv to info.to_vv. A list rebuilds its tracker
  // first when the kept one cannot answer; `in_movable` skips that (the
  // movable-list calculator rebuilds itself) and reports no children.
  SeqDelta calculate_diff(ContainerIdx idx, const OpLog& oplog, const DiffCalcVersionInfo& info,
                          const OnNewContainer& on_new_container, bool in_movable = false);
};

// Replays a list insert or delete into the tracker; any other op is fatal.
// An op the tracker refuses (damaged history) is logged and skipped.
void track_list_op(RichtextTracker& tracker, const ContextualOp& op);

// A tracker holding every op of the container up to `vv`, each replayed at
// the version its author saw.
std::unique_ptr<RichtextTracker> rebuild_list_tracker(ContainerIdx idx, const OpLog& oplog, const VersionVector& vv);

// The tracker's items from `from` to `to` as a SeqDelta. Container values
// among inserted known values go to `on_new_container` unless in_movable.
SeqDelta tracker_diff_to_seq_delta(RichtextTracker& tracker, ContainerIdx idx, const OpLog& oplog,
                                   const VersionVector& from, const VersionVector& to,
                                   const OnNewContainer& on_new_container, bool in_movable);

// Appends the n elements whose ids start at `first`, which the tracker does
// not hold, read from the change store: inserts as their arena ranges, a
// move as a null value under the move's id. REQUIRES: first.peer is not the
// tracker's reserved peer (fatal otherwise).
void push_untracked_values(ContainerIdx idx, ID first, std::uint32_t n, const OpLog& oplog,
                           const OnNewContainer& on_new_container, SeqDelta& delta);

// Calls f(change, op, from, to) for every stored op of first.peer that
// overlaps counters [first.counter, first.counter + n), with the atom
// offsets [from, to) of the overlap. Counters before a trimmed history's
// start have no op left and are skipped. REQUIRES: first.peer is not the
// tracker's reserved peer (fatal otherwise).
void for_each_untracked_op(const OpLog& oplog, ID first, std::uint32_t n,
                           const std::function<void(const Change&, const Op&, std::uint32_t, std::uint32_t)>& f);

// Whether the version is Equal or Greater than `other`.
inline bool vv_covers(const VersionVector& v, const VersionVector& other) {
  const VersionOrder o = v.partial_cmp(other);
  return o == VersionOrder::Equal || o == VersionOrder::Greater;
}

// A ContextualOp over an op handed out by the causal visit.
inline ContextualOp contextual_of(const RichOp& r) {
  ContextualOp c;
  c.borrowed = &r.op;
  c.peer = r.peer;
  c.lamport = r.lamport;
  c.timestamp = r.timestamp;
  c.start = 0;
  c.end = std::uint64_t(r.op.atom_len());
  return c;
}

}  // namespace vael::crdt
