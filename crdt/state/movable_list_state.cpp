/*
 * Applies local ops and raw diffs to a movable list and turns diffs into events over visible
 * positions. list_ holds the places in order, list_item_index_ finds a place's leaf by id, and
 * elements_ holds the values with the place each stands at; the three must change together. A new
 * element needs its place inserted first, then apply_value, then update_pos, because update_pos
 * can link only to a place already indexed. Dropping a place means dropping its index entry too.
 */
#include "crdt/state/movable_list_state.hpp"

#include <string>

#include "crdt/btree/filtered_walk.hpp"
#include "crdt/delta/delta_compose.hpp"
#include "crdt/state/list_state.hpp"
#include "crdt/common/internal_error.hpp"

namespace vael::crdt {
namespace {

CompactIdLp compact(IdLp id) {
  if (id.lamport == UINT32_MAX) vael::fatal("a movable-list element id cannot hold Lamport 4294967295");
  return {id.peer, id.lamport};
}
IdLp full(CompactIdLp id) { return {id.peer, id.lamport}; }

// lww order with none below every id.
bool older(const std::optional<IdLp>& a, const IdLp& b) { return !a || lww_less(*a, b); }

auto op_finder(std::int64_t p) { return movable_list_finder(p, false); }

ListDeltaRope retain_then(std::int64_t retain, ListDeltaKind::Elem item) {
  ListDeltaRope r;
  push_list_event_retain(r, retain);
  r.push(std::move(item));
  return r;
}

}  // namespace

const MovableListElement* MovableListState::element(IdLp id) const {
  auto it = elements_.find(CompactIdLp{id.peer, id.lamport});
  return it == elements_.end() ? nullptr : &it->second;
}

std::optional<IdLp> MovableListState::child_element(const ContainerID& id) const {
  auto it = child_index_.find(id);
  if (it == child_index_.end()) return std::nullopt;
  return full(it->second);
}

std::optional<LeafIndex> MovableListState::item_leaf(IdLp place) const {
  auto it = list_item_index_.find(CompactIdLp{place.peer, place.lamport});
  if (it == list_item_index_.end()) return std::nullopt;
  return it->second;
}

// The link has to hold both ways: the element names a place and that place names the element. A
// place that left the index or shows another element gives none.
std::optional<std::size_t> MovableListState::visible_index_of(IdLp elem) const {
  const MovableListElement* e = element(elem);
  if (!e || !e->pos) return std::nullopt;
  auto l = item_leaf(*e->pos);
  if (!l) return std::nullopt;
  const MovableListItem* item = list_.get_elem(*l);
  if (!item->pointed_by || !(*item->pointed_by == CompactIdLp{elem.peer, elem.lamport})) return std::nullopt;
  return visible_pos(*l);
}

// Being pointed at decides whether a place counts as visible, so the cached lengths must be
// refreshed, or len() and visible_pos would go stale.
void MovableListState::set_pointed(LeafIndex l, std::optional<CompactIdLp> elem) {
  list_.get_elem_mut(l)->pointed_by = elem;
  list_.refresh_leaf_cache(l);
}

// Adds an empty place, invisible until update_pos points it at an element. Appending is a case of
// its own because no place sits at op_len() for the query to find; this covers the empty list too.
LeafIndex MovableListState::insert_place(std::size_t op_pos, IdFull id) {
  if (op_pos > op_len()) vael::fatal("Index " + std::to_string(op_pos) + " out of range. The length is " + std::to_string(op_len()));
  MovableListItem item{std::nullopt, id};
  LeafIndex l;
  if (op_pos == op_len()) {
    l = list_.push(item).leaf;
  } else {
    auto f = op_finder(std::int64_t(op_pos));
    auto q = list_.query(f);
    l = list_.insert_at(Cursor{q->leaf, 0}, item).first.leaf;
  }
  list_item_index_[compact(id.idlp())] = l;
  return l;
}

// Counts the visible places before an op position. With places A, empty, B, the op positions 0, 1,
// 2, 3 give 0, 1, 1, 2.
std::size_t MovableListState::visible_of_op_pos(std::size_t op_pos) const {
  if (op_pos == op_len()) return len();
  if (op_pos > op_len()) vael::fatal("op position past the movable list");
  auto f = op_finder(std::int64_t(op_pos));
  auto q = list_.query(f);
  return visible_pos(q->leaf);
}

std::optional<RuvoValue> MovableListState::apply_value(IdLp elem, RuvoValue value, std::optional<IdLp> value_id) {
  CompactIdLp key = compact(elem);
  if (const ContainerID* c = value.as_container()) child_index_[*c] = key;
  auto it = elements_.find(key);
  if (it == elements_.end()) {
    elements_.emplace(key, MovableListElement{std::move(value), value_id, std::nullopt});
    return std::nullopt;
  }
  // The new container was indexed above, so erasing the old one when the value is unchanged would
  // drop the entry still in use.
  if (const ContainerID* old = it->second.value.as_container(); old && !(it->second.value == value))
    child_index_.erase(*old);
  it->second.value_id = value_id;
  return std::exchange(it->second.value, std::move(value));
}

MovableListState::PosUpdate MovableListState::update_pos(IdLp elem, IdLp place, bool remove_old) {
  CompactIdLp key = compact(elem);
  std::optional<IdLp> old_pos;
  auto it = elements_.find(key);
  if (it != elements_.end()) {
    if (it->second.pos == place) return {};
    old_pos = it->second.pos;
    it->second.pos = place;
  } else {
    elements_.emplace(key, MovableListElement{RuvoValue::null(), std::nullopt, place});
  }
  PosUpdate out;
  // A place missing from the index is still recorded as the element's position, but new_item stays
  // empty, which pass 3 of the diff relies on.
  if (auto l = item_leaf(place)) {
    out.newly_visible = !list_.get_elem(*l)->pointed_by;
    set_pointed(*l, key);
    out.new_item = l;
  }
  if (old_pos)
    if (auto l = item_leaf(*old_pos)) {
      if (!remove_old) {
        set_pointed(*l, std::nullopt);
        out.old_item = l;
      } else {
        auto pointed = list_.get_elem(*l)->pointed_by;
        list_item_index_.erase(CompactIdLp{old_pos->peer, old_pos->lamport});
        list_.remove_leaf(*l);
        if (!(pointed == std::optional<CompactIdLp>(key))) vael::fatal("movable list: the old place of a moved element showed another element");
      }
    }
  return out;
}

std::expected<std::vector<ContainerID>, CrdtError> MovableListState::apply_local_op(const Op& op, IdFull id,
                                                                                    const StateDoc& doc) {
  const ListOp* l = op.content.as_list();
  if (!l) internal_error();
  std::vector<ContainerID> out;
  if (const auto* ins = l->get_if<ListOp::Insert>()) {
    if (ins->pos > op_len()) return std::unexpected(CrdtError::out_of_bound_here(ins->pos, op_len()));
    std::vector<RuvoValue> values = ins->slice.end <= ins->slice.start
                                        ? std::vector<RuvoValue>{}
                                        : doc.arena.get_values(ins->slice.start, ins->slice.end);
    for (std::size_t k = 0; k < values.size(); ++k) {
      // Each value gets its own id, which names both its place and its element. Three values
      // inserted at position 2 with counter 5 and Lamport 10 make places 2, 3, 4 with counters 5,
      // 6, 7 and Lamports 10, 11, 12.
      IdFull place{id.peer, Lamport(id.lamport + k), Counter(id.counter + Counter(k))};
      insert_place(std::size_t(ins->pos) + k, place);
      apply_value(place.idlp(), std::move(values[k]), place.idlp());
      update_pos(place.idlp(), place.idlp(), false);
    }
  } else if (const auto* del = l->get_if<ListOp::Delete>()) {
    auto range = local_delete_range(del->span, op_len());
    if (!range) return std::unexpected(range.error());
    // The items are copied out and the inner scope ends the drain before the tables are updated.
    std::vector<MovableListItem> gone;
    {
      auto d = list_.drain_positions(std::int64_t(range->first), std::int64_t(range->second), op_finder);
      while (auto item = d.next()) gone.push_back(*item);
    }
    for (const auto& item : gone) {
      list_item_index_.erase(compact(item.id.idlp()));
      if (!item.pointed_by) continue;
      auto it = elements_.find(*item.pointed_by);
      if (it == elements_.end()) vael::fatal("a shown movable-list element is missing");
      if (const ContainerID* c = it->second.value.as_container()) out.push_back(*c);
      elements_.erase(it);
    }
  } else if (const auto* mv = l->get_if<ListOp::Move>()) {
    // The new place goes in while the old one still stands, so a forward move aims one further. In
    // A B C, moving 0 to 2 inserts at 3, giving A B C A, and dropping the old place leaves B C A;
    // moving 2 to 0 inserts at 0 directly.
    std::size_t at = mv->from < mv->to ? std::size_t(mv->to) + 1 : std::size_t(mv->to);
    if (at > op_len() || mv->from >= op_len()) return std::unexpected(CrdtError::out_of_bound_here(at, op_len()));
    insert_place(at, id);
    update_pos(mv->elem_id, id.idlp(), true);
  } else if (const auto* set = l->get_if<ListOp::Set>()) {
    auto old = apply_value(set->elem_id, set->value, id.idlp());
    // A container set again to itself stays alive.
    if (old)
      if (const ContainerID* c = old->as_container(); c && !(*old == set->value)) out.push_back(*c);
  } else {
    internal_error();
  }
  return out;
}

Diff MovableListState::apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc, DiffMode mode) {
  const MovableListInnerDelta* inner = diff.as_movable_list();
  if (!inner) internal_error();
  auto elements = inner->elements;  // pass 1 completes entries
  std::unordered_map<CompactIdLp, RuvoValue, CompactIdLpHash> removed_values;
  // Each step is composed with positions in the list as the earlier steps left it, so tree and
  // event must advance together.
  ListDeltaRope event;

  // Pass 1: deletions.
  std::size_t p = 0;
  for (const auto& item : inner->list.items()) {
    if (const auto* r = std::get_if<MovableListSeqItem::Retain>(&item.v)) {
      p += r->retain;
      continue;
    }
    const auto* d = std::get_if<MovableListSeqItem::Delete>(&item.v);
    if (!d) continue;
    // Both ends are measured before the drain. `p` does not advance over a deletion, as the
    // following places slide down to it, and inserts are skipped because they are not in the tree
    // yet.
    std::size_t a = visible_of_op_pos(p), b = visible_of_op_pos(p + d->del);
    ListDeltaRope small;
    push_list_event_retain(small, std::int64_t(a));
    push_list_event_delete(small, std::int64_t(b - a));
    compose(event, small);
    std::vector<MovableListItem> gone;
    {
      auto dr = list_.drain_positions(std::int64_t(p), std::int64_t(p + d->del), op_finder);
      while (auto x = dr.next()) gone.push_back(*x);
    }
    std::size_t visible = 0;
    for (const auto& g : gone) {
      list_item_index_.erase(compact(g.id.idlp()));
      if (!g.pointed_by) continue;
      ++visible;
      auto it = elements_.find(*g.pointed_by);
      if (it == elements_.end()) vael::fatal("a shown movable-list element is missing");
      // Kept so that pass 3 can recognise the element coming back with the same value and mark it
      // as a move.
      removed_values[*g.pointed_by] = it->second.value;
      // The element leaves the table here, so a diff entry with only a new place would lose its
      // value, and one with only a value would lose its place. Whatever is missing is filled in
      // before the erase.
      if (mode != DiffMode::Checkout)
        if (auto e = elements.find(*g.pointed_by); e != elements.end()) {
          if (!e->second.value_id) {
            e->second.value = it->second.value;
            e->second.value_id = it->second.value_id;
            e->second.value_updated = false;
          }
          if (!e->second.pos) e->second.pos = it->second.pos;
        }
      elements_.erase(it);
    }
    if (visible != b - a) vael::fatal("movable list: a deletion removed other shown places than its event counts");
  }

  // Pass 2: new places.
  p = 0;
  // `p` now runs over the list after all deletions and moves past retained and new places alike.
  // The new places are still empty, so the event does not change.
  for (const auto& item : inner->list.items()) {
    if (const auto* r = std::get_if<MovableListSeqItem::Retain>(&item.v)) {
      p += r->retain;
    } else if (const auto* i = std::get_if<MovableListSeqItem::Insert>(&item.v)) {
      for (const IdFull& id : i->ids) insert_place(p++, id);
    }
  }

  // Pass 3: elements.
  bool lww = mode == DiffMode::Import;
  for (const auto& [key, delta] : elements) {
    IdLp elem = full(key);
    auto it = elements_.find(key);
    if (it == elements_.end()) {
      // A set on an element deleted before the source: it stands nowhere.
      if (!delta.pos) continue;
      if (!delta.value_id) vael::fatal("a new movable-list element needs a place and a value id");
      apply_value(elem, delta.value, delta.value_id);
      PosUpdate u = update_pos(elem, *delta.pos, false);
      // The target place is not in the sequence, for instance an old position filled in by pass 1
      // whose place was drained there, so the element is dropped again.
      if (!u.new_item) {
        elements_.erase(key);
        continue;
      }
      auto was = removed_values.find(key);
      bool from_move = was != removed_values.end() && was->second == delta.value;
      ListDeltaValue v;
      v.values.push_back(doc.event_value(delta.value));
      compose(event, retain_then(std::int64_t(visible_pos(*u.new_item)),
                                 ListDeltaKind::Elem{ListDeltaKind::Elem::Replace{std::move(v), {from_move}, 0}}));
      continue;
    }
    // Value: a winning id is taken even for an equal value, so that every
    // replica ends on the same id whatever order the sets came in.
    if (delta.value_id && (!lww || older(it->second.value_id, *delta.value_id))) {
      bool changed = !(it->second.value == delta.value);
      if (changed) {
        apply_value(elem, delta.value, delta.value_id);
        // An element without a visible position takes the new value silently, as the event has
        // nothing to replace.
        if (auto at = visible_index_of(elem)) {
          ListDeltaValue v;
          v.values.push_back(doc.event_value(delta.value));
          ListDeltaRope small;
          push_list_event_retain(small, std::int64_t(*at));
          push_list_event_delete(small, 1);
          small.push(ListDeltaKind::Elem{ListDeltaKind::Elem::Replace{std::move(v), {}, 0}});
          compose(event, small);
        }
      } else {
        it->second.value_id = delta.value_id;
      }
    }
    // Place.
    it = elements_.find(key);
    if (delta.pos && !(it->second.pos == delta.pos) && (!lww || older(it->second.pos, *delta.pos))) {
      std::optional<std::size_t> old_visible = visible_index_of(elem);
      PosUpdate u = update_pos(elem, *delta.pos, false);
      std::optional<std::size_t> ins, del;
      if (u.newly_visible && u.new_item) {
        ins = visible_pos(*u.new_item);
        // The event inserts before it deletes, but update_pos has already hidden the old place, so
        // an old place counted ahead of the new one adds one. In A B C with A moved to the end,
        // the new place counts as 2 and becomes 3: the insert gives A B C A, then the delete at 0
        // gives B C A.
        if (u.old_item && visible_pos(*u.old_item) < *ins) *ins += 1;
      }
      // Measured with the new place already showing, which matches the list after the insert step.
      // Moving C to the front of A B C inserts at 0, then deletes at 3.
      if (u.old_item && old_visible) del = visible_pos(*u.old_item);
      if (ins) {
        ListDeltaValue v;
        v.values.push_back(doc.event_value(elements_.at(key).value));
        // An element that moves and also brings a new value is not marked as a move, so its value
        // counts as fresh.
        bool from_move = old_visible.has_value() && !delta.value_updated;
        compose(event, retain_then(std::int64_t(*ins),
                                   ListDeltaKind::Elem{ListDeltaKind::Elem::Replace{std::move(v), {from_move}, 0}}));
      }
      if (del) {
        ListDeltaRope small;
        push_list_event_retain(small, std::int64_t(*del));
        push_list_event_delete(small, 1);
        compose(event, small);
      }
    }
  }
  return Diff::list(std::move(event));
}

std::vector<RuvoValue> MovableListState::get_values() const {
  std::vector<RuvoValue> out;
  out.reserve(len());
  FilteredWalk<MovableListKind> walk(list_);
  // The filter passes over nodes with no visible place beneath them, so runs of empty places need
  // no visit one by one.
  while (auto e = walk.next_leaf([](const DualLenCache& c) { return c.user_len >= 1; })) {
    const MovableListItem* item = list_.get_elem(LeafIndex{e->node.index});
    if (!item->pointed_by) continue;
    auto it = elements_.find(*item->pointed_by);
    if (it == elements_.end()) vael::fatal("a shown movable-list element is missing");
    out.push_back(it->second.value);
  }
  return out;
}

Diff MovableListState::full_diff(const StateDoc& doc) const {
  ListDeltaRope rope;
  push_list_event_values(rope, doc, get_values());
  return Diff::list(std::move(rope));
}

// Must be called in list order, since each place is pushed at the end. The element records this
// place and the place points back, as visible_index_of requires; without an element the place is
// only indexed.
void MovableListState::push_decoded_item(IdFull item_id, std::optional<DecodedElement> elem) {
  MovableListItem item{std::nullopt, item_id};
  if (elem) {
    CompactIdLp key = compact(elem->elem_id);
    if (const ContainerID* c = elem->value.as_container()) child_index_[*c] = key;
    elements_[key] = MovableListElement{std::move(elem->value), elem->value_id, item_id.idlp()};
    item.pointed_by = key;
  }
  list_item_index_[compact(item_id.idlp())] = list_.push(item).leaf;
}

}  // namespace vael::crdt
