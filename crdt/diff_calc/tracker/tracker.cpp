/*
 * Replays inserts, deletes and moves into a rope of spans, and keeps an index from op ids to what
 * the op did: the leaf its run sits in, the ids it deleted, or both for a move. A replayed op is
 * first compared with applied_vv_: what the rope already holds is only switched on again, and the
 * rest is placed. A checkout turns the difference between two versions into status updates through
 * the index. Rope calls report the leaves they split, and the index must hear of that before the
 * next look-up.
 */
#include "crdt/diff_calc/tracker/tracker.hpp"

#include <limits>
#include <string>

#include "crdt/oplog/dag/iter.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

constexpr const char* kTarget = "ruvo_internal::container::richtext::tracker";

Counter saturating(std::int64_t c) {
  return Counter(std::clamp<std::int64_t>(c, std::numeric_limits<Counter>::min(), std::numeric_limits<Counter>::max()));
}

std::unexpected<CrdtError> malformed() { return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError)); }

}  // namespace

// Fills the rope with one unknown run under the reserved peer kPeerIdMax. Without this root the
// rope would start empty, and a first delete, or an insert past position 0, would fail the length
// tests.
RichtextTracker::RichtextTracker() {
  auto r = rope_.insert(0, RichtextChunk::unknown(kTrackerRootLen), IdFull{kPeerIdMax, 0, 0}, leaf_of());
  index_.push(kPeerIdMax, 0, IdToCursor::insert_cursor(r.leaf, kTrackerRootLen), false);
}

// The callback captures this, so it is built anew for each rope call; one kept across a move of
// the tracker would still read the old object's index.
CrdtRope::LeafOf RichtextTracker::leaf_of() const {
  return [this](ID id) { return index_.leaf_of(id); };
}

void RichtextTracker::set_versions(VersionVector applied, VersionVector current) {
  applied_vv_ = std::move(applied);
  current_vv_ = std::move(current);
}

CrdtRope::InsertResult RichtextTracker::place(IdFull id, std::uint32_t pos, RichtextChunk content) {
  auto r = rope_.insert(pos, content, id, leaf_of());
  index_.push(id.peer, id.counter, IdToCursor::insert_cursor(r.leaf, content.len()));
  index_.update_leaves(rope_, r.split);
  return r;
}

void RichtextTracker::insert_without_version(IdFull id, std::uint32_t pos, RichtextChunk content) {
  place(id, pos, content);
}

void RichtextTracker::forward_replayed(PeerID peer, Counter end) {
  Counter from = std::max<Counter>(current_vv_.get(peer), 0);
  if (from >= end) return;
  std::vector<StatusUpdate> ups;
  collect_updates(IdSpan{peer, {from, end}}, true, ups);
  auto created = rope_.apply_status_updates(std::move(ups), false);
  index_.update_leaves(rope_, created);
  // The statuses now hold these ops: so must the version, even when the op
  // that asked is refused afterwards, or a later checkout applies them twice.
  current_vv_.set_max(peer, end);
}

std::expected<void, CrdtError> RichtextTracker::insert(IdFull id, std::uint32_t pos, RichtextChunk content) {
  return insert_checked(id, pos, content);
}

std::expected<void, CrdtError> RichtextTracker::delete_range(ID op_id, ID target_start, std::uint32_t pos,
                                                             std::uint32_t len, bool reversed) {
  return delete_checked(op_id, target_start, pos, len, reversed);
}

std::expected<void, CrdtError> RichtextTracker::insert_checked(IdFull id, std::uint32_t pos, RichtextChunk content) {
  std::uint32_t len = content.len();
  if (len == 0) return {};
  std::int64_t last = saturating(std::int64_t(id.counter) + len - 1);
  Counter applied = applied_vv_.get(id.peer);
  if (id.counter < applied) {
    if (current_vv_.get(id.peer) <= last) forward_replayed(id.peer, saturating(std::int64_t(id.counter) + len));
    if (last < applied) {
      current_vv_.set_max(id.peer, Counter(last + 1));
      return {};
    }
    // Cuts off the k elements replayed before. For counter 5, length 10 and applied 8, k is 3:
    // counter, Lamport and position go up by 3 and 7 elements remain. The position moves because
    // those 3 now stand visible in front of the rest.
    auto k = std::uint32_t(applied - id.counter);
    id = IdFull{id.peer, id.lamport + k, applied};
    content = content.slice(k, len);
    pos += k;
    len -= k;
  }
  if (pos > rope_.len()) return malformed();
  place(id, pos, content);
  Counter end = saturating(std::int64_t(id.counter) + len);
  if (end > 0) {
    applied_vv_.set_max(id.peer, end);
    current_vv_.set_max(id.peer, end);
  }
  return {};
}

std::expected<void, CrdtError> RichtextTracker::delete_checked(ID op_id, ID target_start, std::uint32_t pos,
                                                               std::uint32_t len, bool reversed) {
  if (len == 0) return {};
  std::int64_t last = saturating(std::int64_t(op_id.counter) + len - 1);
  Counter applied = applied_vv_.get(op_id.peer);
  Counter op_counter = op_id.counter;
  if (op_id.counter < applied) {
    if (current_vv_.get(op_id.peer) <= last) forward_replayed(op_id.peer, saturating(std::int64_t(op_id.counter) + len));
    if (last < applied) {
      current_vv_.set_max(op_id.peer, Counter(last + 1));
      return {};
    }
    // The first k atoms were replayed before. The position stays, since the elements they deleted
    // are no longer visible. A forward delete takes the lowest target first, so the remaining ids
    // start k higher; a reversed one takes the highest first, so the lowest stays. For targets 20
    // to 29 and k = 4, forward leaves 24 to 29 and reversed 20 to 25.
    auto k = std::uint32_t(applied - op_id.counter);
    len -= k;
    op_counter = applied;
    if (!reversed) target_start.counter = saturating(std::int64_t(target_start.counter) + k);
  }
  if (std::uint64_t(pos) + len > rope_.len()) return malformed();
  // Spans without a real id take target ids; each must fit a CompactId.
  if (std::int64_t(target_start.counter) + len > std::int64_t(std::numeric_limits<Counter>::max())) return malformed();
  std::vector<IdSpan> deleted;
  // Collects the ids the rope really removed, span by span. In a reversed delete a span runs
  // downwards with an exclusive end: c = 10 and n = 3 give {12, 9}, that is 12, 11, 10, where a
  // forward one gives {10, 13}.
  auto split = rope_.delete_range(target_start, pos, len, reversed, [&](const FugueSpan& s) {
    std::int64_t c = s.id.counter, n = s.content_len();
    deleted.push_back(reversed ? IdSpan{s.id.peer, {Counter(c + n - 1), Counter(c - 1)}}
                               : IdSpan{s.id.peer, {Counter(c), Counter(c + n)}});
  });
  // Consecutive op counters are dealt out over the spans: from 40, spans of 3 and 2 atoms get 40
  // to 42 and 43 to 44. A checkout reads this mapping to find the elements the delete hides.
  Counter at = op_counter;
  for (const IdSpan& d : deleted) {
    index_.push(op_id.peer, at, d);
    at = Counter(at + Counter(d.content_len()));
  }
  index_.update_leaves(rope_, split);
  Counter end = saturating(std::int64_t(op_counter) + len);
  if (end > 0) {
    applied_vv_.set_max(op_id.peer, end);
    current_vv_.set_max(op_id.peer, end);
  }
  return {};
}

std::expected<void, CrdtError> RichtextTracker::apply_change_ops(MovedElements& moved, const SourceLookup* look_up_source,
                                                                 const Change& change, const Op& op) {
  // An op before its change would make the offset below negative. For a change at counter 10 and
  // Lamport 50, the op at counter 13 gets Lamport 53.
  if (op.counter < change.id.counter) return malformed();
  return apply_change_ops(moved, look_up_source, change.id.peer,
                          change.lamport + Lamport(op.counter - change.id.counter), op);
}

std::expected<void, CrdtError> RichtextTracker::apply_change_ops(MovedElements& moved, const SourceLookup* look_up_source,
                                                                 PeerID peer, Lamport lamport, const Op& op) {
  const ListOp* list = op.content.as_list();
  if (!list) return malformed();
  if (op.counter < 0 ||
      std::int64_t(op.counter) + std::int64_t(list->atom_len()) > std::int64_t(std::numeric_limits<Counter>::max()))
    return malformed();
  IdFull op_id{peer, lamport, op.counter};
  if (auto* ins = list->get_if<ListOp::InsertText>()) {
    if (std::uint64_t(ins->unicode_start) + ins->unicode_len >= 0xFFFFFFFCu) return malformed();
    return insert_checked(op_id, ins->pos, RichtextChunk::text(ins->unicode_start, ins->unicode_start + ins->unicode_len));
  }
  if (auto* ins = list->get_if<ListOp::Insert>()) {
    if (ins->pos > std::numeric_limits<std::uint32_t>::max() || ins->slice.end >= 0xFFFFFFFCu) return malformed();
    RichtextChunk c = ins->slice.is_unknown() ? RichtextChunk::unknown(ins->slice.atom_len())
                                              : RichtextChunk::text(ins->slice.start, ins->slice.end);
    return insert_checked(op_id, std::uint32_t(ins->pos), c);
  }
  if (auto* del = list->get_if<ListOp::Delete>()) {
    const DeleteSpan& s = del->span;
    // A negative length deletes backwards from pos, so the lowest position is computed: pos 7 with
    // length -3 covers 7, 6 and 5, and start is 7 - 3 + 1 = 5.
    std::int64_t start = s.signed_len >= 1 ? s.pos : s.pos + s.signed_len + 1;
    if (start < 0 || start > std::numeric_limits<std::uint32_t>::max() || s.atom_len() > kTrackerRootLen)
      return malformed();
    return delete_checked(op_id.id(), del->id_start, std::uint32_t(start), std::uint32_t(s.atom_len()), s.signed_len < 0);
  }
  if (list->get_if<ListOp::Set>()) return {};
  const auto* mv = list->get_if<ListOp::Move>();
  if (!mv) return malformed();

  // Noted ahead of the early returns, so that a move already in the current version still reaches
  // the map.
  moved[op_id.id()] = mv->elem_id;
  if (current_vv_.get(peer) > op.counter) return {};
  ID deleted_id{kPeerIdMax - 2, 0};
  if (look_up_source) {
    // The source is asked for at current_vv_, so the tracker must stand just before the move; at
    // another version the element could have another place.
    auto found = (*look_up_source)(mv->elem_id, current_vv_);
    if (!found) return malformed();  // the element has no visible place to move from
    deleted_id = *found;
    if (deleted_id.counter == std::numeric_limits<Counter>::max()) return malformed();
  }
  VAEL_TRACE(kTarget, "move_item", {"op_id", op_id.id().to_string()}, {"deleted_id", deleted_id.to_string()},
             {"from_pos", mv->from}, {"to_pos", mv->to});
  if (op.counter < applied_vv_.get(peer)) {
    forward_replayed(peer, Counter(op.counter + 1));
    current_vv_.set_max(peer, Counter(op.counter + 1));
    return {};
  }
  // The anchor goes in after the element left its place: both must fit.
  if (mv->from >= rope_.len() || mv->to >= rope_.len()) return malformed();
  std::optional<ID> from;
  // Keeps the id the rope reports for the removed element, which the index needs to hide or show
  // the old place at a checkout. The split is reported before the insert because that insert reads
  // the index through leaf_of. In a rope of 5 with to = 4, the removal leaves 4 and the anchor is
  // appended.
  auto split = rope_.delete_range(deleted_id, mv->from, 1, false, [&](const FugueSpan& s) { from = s.id.id(); });
  index_.update_leaves(rope_, split);
  if (!from) return malformed();
  auto r = rope_.insert(mv->to, RichtextChunk::move_anchor(), op_id, leaf_of());
  index_.push(peer, op.counter, IdToCursor::MoveCursor{r.leaf, *from});
  index_.update_leaves(rope_, r.split);
  applied_vv_.set_max(peer, Counter(op.counter + 1));
  current_vv_.set_max(peer, Counter(op.counter + 1));
  return {};
}

// ---- checkout --------------------------------------------------------------------

void RichtextTracker::collect_target_updates(IdSpan targets, std::int16_t delta, std::vector<StatusUpdate>& out) const {
  // The delta is added to a count of deletes and is no flag: two concurrent deletes of one element
  // add up to 2, and undoing one leaves it hidden. Moves can be targets too, since a moved element
  // lives on as its anchor.
  auto it = index_.iter_span(targets);
  while (auto p = it.next()) {
    if (auto* i = std::get_if<IdToCursor::InsertPiece>(&*p)) {
      out.push_back({i->leaf, i->ids, delta, std::nullopt});
    } else if (auto* m = std::get_if<IdToCursor::MovePiece>(&*p)) {
      out.push_back({m->to, IdSpan{m->op.peer, {m->op.counter, Counter(m->op.counter + 1)}}, delta, std::nullopt});
    } else {
      vael::fatal("a deletion targets a deletion: " + to_debug(targets));
    }
  }
}

// An insert has its own run flagged as outside the version on retreat and unflagged on advance; a
// delete touches only its targets; a move does both, for the place it left and for its anchor.
void RichtextTracker::collect_updates(IdSpan span, bool advance, std::vector<StatusUpdate>& out) const {
  auto delta = std::int16_t(advance ? 1 : -1);
  auto it = index_.iter_span(span);
  while (auto p = it.next()) {
    if (auto* i = std::get_if<IdToCursor::InsertPiece>(&*p)) {
      out.push_back({i->leaf, i->ids, 0, !advance});
    } else if (auto* d = std::get_if<IdToCursor::DeletePiece>(&*p)) {
      collect_target_updates(d->ids, delta, out);
    } else {
      const auto& m = std::get<IdToCursor::MovePiece>(*p);
      collect_target_updates(IdSpan{m.from.peer, {m.from.counter, Counter(m.from.counter + 1)}}, delta, out);
      out.push_back({m.to, IdSpan{m.op.peer, {m.op.counter, Counter(m.op.counter + 1)}}, 0, !advance});
    }
  }
}

// Retreats the ops only the current version has and advances those only vv has. From {peer 1: 5,
// peer 2: 3} to {peer 1: 2, peer 2: 7}, ops 2 to 4 of peer 1 are retreated and ops 3 to 6 of peer
// 2 advanced. All updates are collected before the rope changes, so the leaves they name still
// hold.
void RichtextTracker::checkout_to(const VersionVector& vv, bool record_diff) {
  if (record_diff) rope_.clear_diff_status();
  VersionVector current = std::move(current_vv_);
  std::vector<StatusUpdate> ups;
  for (const IdSpan& s : current.sub_spans(vv)) collect_updates(s, false, ups);
  for (const IdSpan& s : vv.sub_spans(current)) collect_updates(s, true, ups);
  // A recorded diff leaves the real statuses in place, so the old version is put back.
  current_vv_ = record_diff ? std::move(current) : vv;
  auto created = rope_.apply_status_updates(std::move(ups), record_diff);
  index_.update_leaves(rope_, created);
}

// The statuses must go to the source version first, because the recorded pass takes its difference
// from wherever the tracker then stands.
CrdtRope::DiffIter RichtextTracker::diff(const VersionVector& from, const VersionVector& to) {
  checkout_to(from, false);
  checkout_to(to, true);
  return rope_.diff_iter();
}

RichtextTracker::SourceLookup history_source_lookup(RuvoMutex<HistoryCache>& cache) {
  return [&cache](IdLp elem, const VersionVector& at) -> std::optional<ID> {
    auto guard = cache.lock_for_diff();
    if (!guard->has_map_and_list()) {
      guard->create_map_and_list();
      guard->ensure_loaded(true, false);
    }
    // Every move visible at `at` counts: the version lies before the move
    // being replayed. An element whose insert the op log does not hold
    // comes from a malformed move and has no source.
    auto op = guard->try_find_op(elem, at, std::numeric_limits<Lamport>::max());
    if (!op || !*op) return std::nullopt;
    return (*op)->id();
  };
}

std::expected<void, CrdtError> diff_ops_of_container(ContainerIdx container, const CausalGraph& graph,
                                                     const VersionVector& to_vv,
                                                     const RichtextTracker::SourceLookup& look_up_source,
                                                     MovableListTrackerState& state) {
  RichtextTracker tracker;
  RichtextTracker::MovedElements moved;
  std::optional<CrdtError> failed;
  visit_ops_in_causal_order(container, graph, to_vv, [&](const VersionVector& current, const RichOp& op) {
    // The callback returns nothing and cannot stop the visit, so after a refusal the remaining ops
    // are passed over.
    if (failed) return;
    tracker.checkout_to(current, false);
    auto r = tracker.apply_change_ops(moved, &look_up_source, op.peer, op.lamport, op.op);
    if (!r) failed = r.error();
  });
  if (failed) return std::unexpected(*failed);
  state.tracker = std::move(tracker);
  state.moved = std::move(moved);
  return {};
}

}  // namespace vael::crdt
