/*
 * Works out a movable list's change in two halves: places, read from the tracker's diff as runs of
 * position ids, and elements, which pair each touched element with its winning position and value.
 * A fed op updates the element record first and the tracker second. calculate_diff then maps new
 * places to elements through the moved table, and either hands over the recorded elements or looks
 * them up in the history cache at source and target. The list diff has to run before that lookup,
 * because it leaves the statuses that tell live places from deleted ones.
 */
#include "crdt/diff_calc/movable_list_diff_calc.hpp"

#include <limits>

#include "crdt/oplog/dag/iter.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

// The largest Lamport is fatal here, so no such id can become a key in the element maps.
CompactIdLp compact(IdLp id) {
  if (id.lamport == std::numeric_limits<Lamport>::max()) vael::fatal("a movable-list id with the largest Lamport");
  return {id.peer, id.lamport};
}

// Lamport first, then peer; an equal pair replaces.
bool wins_over(const std::optional<IdLp>& held, IdLp candidate) {
  return !held || lww_cmp(*held, candidate) <= 0;
}

struct ValueAt {
  RuvoValue value;
  IdLp id;
};

// The element's value at `vv`: its newest visible set, else its insert's
// value when the insert is visible.
std::optional<ValueAt> value_at(const HistoryCache& cache, const OpLog& oplog, IdLp elem, const VersionVector& vv) {
  if (auto set = cache.elem_value_at(elem, vv)) return ValueAt{std::move(set->value), IdLp{set->peer, set->lamport}};
  auto insert = oplog.change_store().find_change_by_lamport(elem.peer, elem.lamport);
  // A version holds the counters below its entry, so an insert at counter 7 is visible at {A: 8}
  // but not at {A: 7}.
  if (!insert || insert->counter >= vv.get(insert->peer)) return std::nullopt;
  auto found = oplog.change_store().find_change_containing(*insert);
  if (!found) return std::nullopt;
  const Op& op = (*found->block->changes())[found->change_index].ops[found->op_index];
  const ListOp* l = op.content.as_list();
  const auto* ins = l ? l->get_if<ListOp::Insert>() : nullptr;
  if (!ins) vael::fatal("a movable-list element whose insert is no list insert");
  // One insert op can create several elements, and the counter offset picks the right value:
  // counter 12 in an op starting at 10 reads slot slice.start + 2.
  auto v = oplog.arena().get_value(ins->slice.start + std::uint32_t(insert->counter - op.counter));
  if (!v) vael::fatal("a movable-list insert without its value in the arena");
  return ValueAt{std::move(*v), elem};
}

std::optional<IdFull> pos_at(const HistoryCache& cache, IdLp elem, const VersionVector& vv) {
  return cache.find_op(elem, vv, std::numeric_limits<Lamport>::max());
}

// Whether the place an op made is not deleted at the target of the
// tracker's last diff (its recorded status, else its current one). The
// history cache names the op that placed an element, not whether a delete
// took the place away since.
bool place_alive_at_target(const RichtextTracker& tracker, const IdFull& place) {
  auto leaf = tracker.id_to_cursor().leaf_of(place.id());
  // With no leaf for the place there is no status to contradict the history cache, so it counts as
  // alive.
  if (!leaf) return true;
  const FugueSpan& s = tracker.rope().span(*leaf);
  return s.diff_status.value_or(s.status).is_active();
}

}  // namespace

void MovableListDiffCalc::apply_change(const OpLog& oplog, const ContextualOp& op, const VersionVector* vv) {
  const ListOp* l = op.op().content.as_list();
  if (!l) vael::fatal("internal error: entered unreachable code");
  const Lamport lamport = Lamport(op.lamport + op.start);
  const IdLp candidate{op.peer, lamport};
  if (const auto* ins = l->get_if<ListOp::Insert>()) {
    // Each inserted atom becomes its own element, known by the lamport it was created with: an op
    // at lamport 20 with three atoms makes 20, 21 and 22. That id serves as both position and
    // value id until a move or a set replaces one of them.
    for (std::uint32_t i = 0; i < ins->slice.atom_len(); ++i) {
      auto v = oplog.arena().get_value(ins->slice.start + i);
      if (!v) vael::fatal("a movable-list insert without its value in the arena");
      const IdLp id{op.peer, lamport + i};
      elements[compact(id)] = ElementDelta{id, id, true, std::move(*v)};
    }
  } else if (const auto* mv = l->get_if<ListOp::Move>()) {
    auto [it, fresh] = elements.try_emplace(compact(mv->elem_id));
    if (fresh) {
      // A move carries no value. The empty value_id marks the entry, and calculate_diff fills it
      // in from history.
      it->second = ElementDelta{candidate, std::nullopt, false, RuvoValue()};
    } else if (wins_over(it->second.pos, candidate)) {
      it->second.pos = candidate;
    }
  } else if (const auto* set = l->get_if<ListOp::Set>()) {
    auto [it, fresh] = elements.try_emplace(compact(set->elem_id));
    if (fresh) {
      // A set alone leaves the position empty, since the element stays where it is.
      it->second = ElementDelta{std::nullopt, candidate, true, set->value};
    } else if (wins_over(it->second.value_id, candidate)) {
      it->second.value_id = candidate;
      it->second.value = set->value;
      // A set that wins over what a move left behind is a value change too.
      it->second.value_updated = true;
    }
  } else if (!l->get_if<ListOp::Delete>()) {
    // Deletes get past this check without an element entry, because they only change a place in
    // the tracker.
    vael::fatal("internal error: entered unreachable code");
  }
  if (vv) list.tracker->checkout_to(*vv, false);
  const RichtextTracker::SourceLookup lookup = history_source_lookup(oplog.history_cache());
  // Only the Checkout route passes the history lookup; the others hand over null. The moved table
  // goes along so that places made by moves can be traced back to their elements.
  auto r = list.tracker->apply_change_ops(moved, route == DiffRoute::Checkout ? &lookup : nullptr, op.peer, lamport,
                                          op.op());
  if (!r) {
    if (op.refused) *op.refused = true;
    VAEL_WARN(kDiffCalcTarget, "tracker refused a movable-list op", {"id", ID{op.peer, op.op().counter}.to_string()},
              {"error", r.error().message()});
  }
}

MovableListInnerDelta MovableListDiffCalc::calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                          const DiffCalcVersionInfo& info,
                                                          const OnNewContainer& on_new_container) {
  // The same test a plain list makes, done here because a rebuild has to renew moved along with
  // the tracker. The list calculator is told below to skip its own.
  const bool fits = !VersionVectorSubIter(info.from_vv, info.to_vv).next() && info.lca_vv.equals(info.from_vv) &&
                    !list.saw_non_forward_op;
  if (!fits) {
    VersionVector all = info.from_vv;
    all.merge(info.to_vv);
    MovableListTrackerState state;
    auto r = diff_ops_of_container(idx, oplog.graph(), all, history_source_lookup(oplog.history_cache()), state);
    if (r) {
      // Tracker and moved table are replaced together, since the table's keys are move ops held by
      // that tracker. If the replay fails, both stay as they were.
      list.tracker = std::make_unique<RichtextTracker>(std::move(*state.tracker));
      moved = std::move(state.moved);
    } else {
      VAEL_WARN(kDiffCalcTarget, "movable-list replay refused an op", {"error", r.error().message()});
    }
  }

  MovableListInnerDelta out;
  const SeqDelta seq = list.calculate_diff(idx, oplog, info, on_new_container, true);
  std::vector<std::pair<ID, IdLp>> placed;  // new places: (position id, element)
  for (const SeqDeltaItem& item : seq.items()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      out.list.retain(r->retain);
    } else if (const auto* d = std::get_if<SeqDeltaItem::Delete>(&item.v)) {
      out.list.del(d->del);
    } else {
      const SliceWithId& ins = std::get<SeqDeltaItem::Insert>(item.v).insert;
      const auto* range = std::get_if<SliceRange>(&ins.values);
      // An item whose value is no arena range, such as the null pushed for a move, is one element.
      const std::uint32_t k = range ? range->atom_len() : 1;
      std::vector<IdFull> ids;
      ids.reserve(k);
      for (std::uint32_t i = 0; i < k; ++i) {
        const IdFull id{ins.id.peer, ins.id.lamport + i, ins.id.counter + Counter(i)};
        ids.push_back(id);
        auto m = moved.find(id.id());
        // A place made by a move belongs to the element moved; other places share their id with
        // their element. If B's op at counter 9 moved the element A inserted at lamport 4, that
        // place yields A's element at 4.
        placed.emplace_back(id.id(), m != moved.end() ? m->second : id.idlp());
      }
      out.list.insert(std::move(ids));
    }
  }

  auto lock_loaded = [&] {
    auto cache = oplog.history_cache().lock_for_diff();
    if (!cache->has_map_and_list()) {
      cache->create_map_and_list();
      cache->ensure_loaded(true, false);
    }
    return cache;
  };
  if (route == DiffRoute::ImportGreaterUpdates || route == DiffRoute::Linear) {
    out.elements = std::exchange(elements, {});
    // An element only moved in the range may be one the receiver deleted
    // before the source (a concurrent move keeps it alive): it needs the
    // element's value, which no op of the range carries.
    bool cache_needed = false;
    for (const auto& [_, d] : out.elements) cache_needed = cache_needed || !d.value_id;
    if (cache_needed) {
      auto cache = lock_loaded();
      for (auto& [id, d] : out.elements) {
        if (d.value_id) continue;
        // Read at the target, so the value and its id match what the element holds after the diff.
        // If nothing is found, the entry keeps only its position.
        if (auto v = value_at(*cache, oplog, IdLp{id.peer, id.lamport}, info.to_vv)) {
          d.value = std::move(v->value);
          d.value_id = v->id;
        }
      }
    }
    return out;
  }
  std::unordered_map<CompactIdLp, ElementDelta, CompactIdLpHash> fresh;
  // Only the keys of the recorded elements carry over; their contents are recomputed. Elements
  // behind new places join them, because stepping back to an older version can restore elements
  // that have no record.
  for (const auto& [id, _] : elements) fresh.emplace(id, ElementDelta{});
  for (const auto& [_, elem] : placed) fresh[compact(elem)] = ElementDelta{};
  auto cache = lock_loaded();
  // The loop advances by hand: erase already returns the next entry, and incrementing after it
  // would skip one.
  for (auto it = fresh.begin(); it != fresh.end();) {
    const IdLp elem{it->first.peer, it->first.lamport};
    auto pos = pos_at(*cache, elem, info.to_vv);
    if (!pos || !place_alive_at_target(*list.tracker, *pos)) {
      it = fresh.erase(it);  // gone at the target; the list side deletes its place
      continue;
    }
    auto to = value_at(*cache, oplog, elem, info.to_vv);
    if (!to) vael::fatal("a movable-list element with a place but no value at the target");
    auto from_pos = pos_at(*cache, elem, info.from_vv);
    auto from = value_at(*cache, oplog, elem, info.from_vv);
    bool updated = true;
    // With neither place nor value at the source the element is new, which is when its container
    // is reported.
    if (!from_pos && !from) {
      if (const ContainerID* c = to->value.as_container()) on_new_container(*c);
    } else {
      if (!from) vael::fatal("a movable-list element with a place but no value at the source");
      // A newer set can write an equal value. The entry then still gets the newer value id, but
      // updated stays false.
      updated = !(from->value == to->value);
    }
    it->second = ElementDelta{pos->idlp(), to->id, updated, std::move(to->value)};
    ++it;
  }
  out.elements = std::move(fresh);
  return out;
}

}  // namespace vael::crdt
