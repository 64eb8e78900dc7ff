/*
 * Turns list ops into a sequence delta between two versions. Ops are replayed one by one into a
 * tracker that first moves to the version each op was written against, and the delta is then read
 * off as the tracker's difference between source and target. start_tracking comes before
 * apply_change and calculate_diff last; when the fed ops do not run straight forward from the
 * source, calculate_diff replays the container's history into a fresh tracker. Elements the
 * tracker knows only by id are filled in from the change store, or from the shallow root's state
 * when their ops were trimmed.
 */
#include "crdt/diff_calc/list_diff_calc.hpp"

#include <algorithm>
#include <vector>

#include "crdt/oplog/dag/iter.hpp"
#include "crdt/state/container_state.hpp"
#include "crdt/state/doc_state/shallow_root_state.hpp"
#include "crdt/state/list_state.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

// Looks at the arena values in the half-open range [start, end) and passes on the child containers
// among them, so the caller learns which containers the delta brings in.
void report_containers(const SharedArena& arena, std::uint32_t start, std::uint32_t end,
                       const OnNewContainer& on_new_container) {
  for (std::uint32_t i = start; i < end; ++i) {
    auto v = arena.get_value(i);
    if (!v) continue;  // past the arena: nothing to report
    if (const ContainerID* id = v->as_container()) on_new_container(*id);
  }
}

// A refused op does not stop the replay. The caller learns of it through op.refused if it supplied
// that pointer, and otherwise only through the log.
void warn_refused(const ContextualOp& op, const CrdtError& e) {
  if (op.refused) *op.refused = true;
  VAEL_WARN(kDiffCalcTarget, "tracker refused an op", {"id", ID{op.peer, op.op().counter}.to_string()},
            {"error", e.message()});
}

// Values of `peer`'s ids [from, end) whose ops a trimmed root dropped: the
// list's state at the root still holds them. In counter order.
void push_root_values(ContainerIdx idx, PeerID peer, Counter from, Counter end, const OpLog& oplog,
                      const OnNewContainer& on_new_container, SeqDelta& delta) {
  const auto& root = oplog.shallow_root_state();
  ContainerState* state = root ? root_container_state(*root, idx) : nullptr;
  const ListState* list = state ? state->as<ListState>() : nullptr;
  if (!list) return;
  std::vector<const ListStateElem*> found;
  for (std::size_t i = 0; i < list->len(); ++i) {
    const ListStateElem& e = list->at(i);
    if (e.id.peer == peer && e.id.counter >= from && e.id.counter < end) found.push_back(&e);
  }
  // The scan above follows list order, which differs from id order once something is inserted in
  // the middle, so the matches are sorted before they are appended.
  std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->id.counter < b->id.counter; });
  for (const ListStateElem* e : found) {
    if (const ContainerID* id = e->v.as_container()) on_new_container(*id);
    delta.push({SeqDeltaItem::Insert{SliceWithId{e->v, std::nullopt, e->id}}});
  }
}

}  // namespace

void ListDiffCalc::start_tracking(const VersionVector& lca_vv) {
  saw_non_forward_op = false;
  // The tracker can stay if it started no later than lca_vv and has already applied everything up
  // to it. With a start of {A: 4} and applied ops up to {A: 9}, an lca_vv of {A: 6} keeps it,
  // while {A: 2} or {A: 12} replaces it.
  if (!(vv_covers(lca_vv, start_vv) && vv_covers(tracker->applied_vv(), lca_vv))) {
    tracker = std::make_unique<RichtextTracker>();
    start_vv = lca_vv;
  }
  tracker->checkout_to(lca_vv, false);
}

void ListDiffCalc::apply_change(const ContextualOp& op, const VersionVector* vv) {
  // Positions in an op count elements as its author saw them, so the tracker must stand at that
  // version before the replay. A null vv means it already does.
  if (vv) tracker->checkout_to(*vv, false);
  track_list_op(*tracker, op);
}

void track_list_op(RichtextTracker& tracker, const ContextualOp& op) {
  const ListOp* l = op.op().content.as_list();
  if (!l) vael::fatal("internal error: entered unreachable code");
  const IdFull id = op.id_start();
  std::expected<void, CrdtError> r;
  if (const auto* ins = l->get_if<ListOp::Insert>()) {
    // The tracker holds the arena range rather than the values; the diff hands the same range back
    // later.
    r = tracker.insert(id, std::uint32_t(ins->pos), RichtextChunk::text(ins->slice.start, ins->slice.end));
  } else if (const auto* del = l->get_if<ListOp::Delete>()) {
    const std::int64_t len = del->span.signed_len;
    // A negative length is a deletion made backwards, with pos at its last element. Position 5
    // with length -3 covers 3, 4 and 5, so the start is 5 - 3 + 1 = 3.
    const std::int64_t pos = len < 0 ? del->span.pos + len + 1 : del->span.pos;
    r = tracker.delete_range(id.id(), del->id_start, std::uint32_t(pos), std::uint32_t(del->span.atom_len()), len < 0);
  } else {
    vael::fatal("internal error: entered unreachable code");
  }
  if (!r) warn_refused(op, r.error());
}

std::unique_ptr<RichtextTracker> rebuild_list_tracker(ContainerIdx idx, const OpLog& oplog, const VersionVector& vv) {
  auto tracker = std::make_unique<RichtextTracker>();
  visit_ops_in_causal_order(idx, oplog.graph(), vv, [&](const VersionVector& before, const RichOp& op) {
    // Concurrent branches see different lists, so the tracker moves to each op's own causal past
    // instead of replaying on top of whatever came before.
    tracker->checkout_to(before, false);
    track_list_op(*tracker, contextual_of(op));
  });
  return tracker;
}

SeqDelta tracker_diff_to_seq_delta(RichtextTracker& tracker, ContainerIdx idx, const OpLog& oplog,
                                   const VersionVector& from, const VersionVector& to,
                                   const OnNewContainer& on_new_container, bool in_movable) {
  // Collected first: filling untracked values reads the store, not the tracker.
  std::vector<CrdtRopeDiffItem> items;
  items.reserve(4);
  auto it = tracker.diff(from, to);
  while (auto item = it.next()) items.push_back(std::move(*item));

  const OnNewContainer ignore = [](const ContainerID&) {};
  // A movable list's places say nothing about which element values are new, so its calculator does
  // its own reporting from the element side.
  const OnNewContainer& report = in_movable ? ignore : on_new_container;
  SeqDelta delta;
  for (const CrdtRopeDiffItem& item : items) {
    if (const auto* r = std::get_if<CrdtRopeDiffItem::Retain>(&item.v)) {
      if (r->len > 0) delta.push({SeqDeltaItem::Retain{r->len}});
    } else if (const auto* d = std::get_if<CrdtRopeDiffItem::Delete>(&item.v)) {
      if (d->len > 0) delta.push({SeqDeltaItem::Delete{d->len}});
    } else {
      const auto& ins = std::get<CrdtRopeDiffItem::Insert>(item.v);
      const RichtextChunk& c = ins.content;
      // A move anchor is one element, and an unknown chunk is c.end of them, since that field
      // holds the length there. Both carry only an id, so the values come from outside the
      // tracker.
      if (c.start == RichtextChunk::kMoveAnchor) {
        push_untracked_values(idx, ins.id, 1, oplog, report, delta);
      } else if (c.start == RichtextChunk::kUnknown) {
        push_untracked_values(idx, ins.id, std::uint32_t(c.end), oplog, report, delta);
      } else if (c.start == RichtextChunk::kStyleStart || c.start == RichtextChunk::kStyleEnd) {
        vael::fatal("internal error: entered unreachable code");
      } else {
        if (!ins.lamport) vael::fatal("a list insert item without a Lamport timestamp");
        const auto s = std::uint32_t(c.start), e = std::uint32_t(c.end);
        if (!in_movable) report_containers(oplog.arena(), s, e, on_new_container);
        // The item keeps the id of its first element; the others follow by adding their offset to
        // both lamport and counter.
        delta.push({SeqDeltaItem::Insert{SliceWithId{SliceRange{s, e}, std::nullopt,
                                                     IdFull{ins.id.peer, *ins.lamport, ins.id.counter}}}});
      }
    }
  }
  return delta;
}

SeqDelta ListDiffCalc::calculate_diff(ContainerIdx idx, const OpLog& oplog, const DiffCalcVersionInfo& info,
                                      const OnNewContainer& on_new_container, bool in_movable) {
  if (!in_movable) {
    const bool from_has_more = VersionVectorSubIter(info.from_vv, info.to_vv).next().has_value();
    // The kept tracker serves only a straight walk forward from the source. Going from {A: 5} to
    // {A: 3, B: 2} fails the first test, because A's counters 3 and 4 have to be taken back.
    if (from_has_more || !info.lca_vv.equals(info.from_vv) || saw_non_forward_op) {
      VersionVector all = info.from_vv;
      // The diff needs the ops of both sides. Merging {A: 5} with {A: 3, B: 2} gives {A: 5, B: 2}.
      all.merge(info.to_vv);
      tracker = rebuild_list_tracker(idx, oplog, all);
    }
  }
  return tracker_diff_to_seq_delta(*tracker, idx, oplog, info.from_vv, info.to_vv, on_new_container, in_movable);
}

void for_each_untracked_op(const OpLog& oplog, ID first, std::uint32_t n,
                           const std::function<void(const Change&, const Op&, std::uint32_t, std::uint32_t)>& f) {
  if (first.peer == kPeerIdMax) vael::fatal("assertion failed: peer != PeerID::MAX");
  const Counter end = first.counter + Counter(n);
  // Elements before the trimmed history's start have no op left to read
  // (the callers take them from the root's state).
  const Counter from = std::max(first.counter, oplog.graph().shallow_start_vv().get(first.peer));
  if (from >= end) return;
  for (const auto& [block, index] : oplog.change_store().iter_changes_in_span(IdSpan{first.peer, {from, end}})) {
    const Change& c = (*block->changes())[index];
    for (const Op& op : c.ops) {
      if (op.ctr_end() <= from || op.counter >= end) continue;
      // For counters [10, 15), an op at 8 of length 4 yields offsets [2, 4), and one at 12 of
      // length 6 yields [0, 3).
      f(c, op, std::uint32_t(std::max<std::int64_t>(from - op.counter, 0)),
        std::uint32_t(std::min<std::int64_t>(end - op.counter, op.atom_len())));
    }
  }
}

void push_untracked_values(ContainerIdx idx, ID first, std::uint32_t n, const OpLog& oplog,
                           const OnNewContainer& on_new_container, SeqDelta& delta) {
  const Counter end = first.counter + Counter(n);
  // Splits the run where the trimmed history begins. With first.counter 3, n 5 and a start of 6,
  // counters 3 to 5 are looked up in the root and 6 and 7 in stored ops; taking the root first
  // keeps counter order.
  const Counter root_end = std::min(end, oplog.graph().shallow_start_vv().get(first.peer));
  if (first.counter < root_end) push_root_values(idx, first.peer, first.counter, root_end, oplog, on_new_container, delta);
  for_each_untracked_op(oplog, first, n, [&](const Change& c, const Op& op, std::uint32_t s, std::uint32_t e) {
    const ListOp* l = op.content.as_list();
    if (!l) vael::fatal("internal error: entered unreachable code");
    const Counter counter = op.counter + Counter(s);
    // Lamports run in step with counters inside a change: if it starts at counter 10 and lamport
    // 40, counter 13 has lamport 43.
    const Lamport lamport = c.lamport + Lamport(counter - c.id.counter);
    if (const auto* ins = l->get_if<ListOp::Insert>()) {
      const SliceRange r{ins->slice.start + s, ins->slice.start + e};
      report_containers(oplog.arena(), r.start, r.end, on_new_container);
      delta.push({SeqDeltaItem::Insert{SliceWithId{r, std::nullopt, IdFull{first.peer, lamport, counter}}}});
    } else if (const auto* mv = l->get_if<ListOp::Move>()) {
      if (mv->elem_id.lamport == std::numeric_limits<Lamport>::max()) vael::fatal("a moved element without a valid id");
      // The movable-list calculator uses only the id of this item and takes the element's value
      // from its own side.
      delta.push({SeqDeltaItem::Insert{SliceWithId{RuvoValue(), std::nullopt, IdFull{first.peer, lamport, counter}}}});
    }
  });
}

}  // namespace vael::crdt
