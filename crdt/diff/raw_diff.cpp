/*
 * Builds the item list of a movable-list delta, decides whether a raw diff changes anything, and
 * writes the diagnostic text of raw diffs and their parts. The three appenders drop empty steps
 * and merge a step into the last item when the kinds match, so the stored list has no zero-length
 * items and no two neighbours of one kind. The emptiness test relies on this: a sequence without
 * items is one to which nothing was added.
 */
#include "crdt/diff/raw_diff.hpp"

#include <cmath>
#include <limits>

#include "crdt/delta/delta_forms.hpp"

namespace vael::crdt {

// Only the last item is looked at, so merging never crosses another kind: retain(2), retain(3),
// del(1), retain(4) gives Retain 5, Delete 1, Retain 4.
void MovableListSeq::retain(std::uint64_t n) {
  if (n == 0) return;
  if (!items_.empty())
    if (auto* r = std::get_if<MovableListSeqItem::Retain>(&items_.back().v)) {
      r->retain += n;
      return;
    }
  items_.push_back({MovableListSeqItem::Retain{n}});
}

void MovableListSeq::insert(std::vector<IdFull> ids) {
  if (ids.empty()) return;
  if (!items_.empty())
    if (auto* i = std::get_if<MovableListSeqItem::Insert>(&items_.back().v)) {
      // The new ids go behind those already there, so the item lists them in call order.
      i->ids.insert(i->ids.end(), ids.begin(), ids.end());
      return;
    }
  items_.push_back({MovableListSeqItem::Insert{std::move(ids)}});
}

void MovableListSeq::del(std::uint64_t n) {
  if (n == 0) return;
  if (!items_.empty())
    if (auto* d = std::get_if<MovableListSeqItem::Delete>(&items_.back().v)) {
      d->del += n;
      return;
    }
  items_.push_back({MovableListSeqItem::Delete{n}});
}

bool RawDiff::is_empty() const {
  switch (kind()) {
    case Kind::ListRaw: return as_list()->empty();
    case Kind::RichtextRaw: return as_richtext()->is_empty();
    // A delta that only restamps is not empty: its keys keep their values, yet the state must
    // still take the new stamps.
    case Kind::Map: return as_map()->updated.empty() && as_map()->restamped.empty();
    case Kind::Tree: return as_tree()->diff.empty();
    // Element changes alone make the diff non-empty, and so does a list of retains only.
    case Kind::MovableList: return as_movable_list()->list.empty() && as_movable_list()->elements.empty();
    case Kind::Counter: return std::fabs(*as_counter()) < std::numeric_limits<double>::epsilon();
    case Kind::Unknown: return true;
  }
  return true;
}

bool debug_fmt(Formatter& f, const MapValue& v) {
  return DebugStruct(f, "MapValue")
      .field("value", v.value)
      .field("lamp", v.lamp)
      .field("peer", v.peer)
      .finish();
}

bool debug_fmt(Formatter& f, const MapDelta& d) {
  // Generic because the two maps differ in value type: optional MapValue in one, plain MapValue in
  // the other.
  auto entries = [](const auto& from) {
    return [&from](Formatter& g) {
      auto m = debug_map(g);
      for (const auto& [k, v] : from) m.pair(k, v);
      return m.finish();
    };
  };
  auto out = DebugStruct(f, "MapDelta");
  out.field("updated", entries(d.updated));
  if (!d.restamped.empty()) out.field("restamped", entries(d.restamped));
  return out.finish();
}

bool debug_fmt(Formatter& f, const ElementDelta& d) {
  return DebugStruct(f, "ElementDelta")
      .field("pos", d.pos)
      .field("value", d.value)
      .field("value_updated", d.value_updated)
      .field("value_id", d.value_id)
      .finish();
}

bool debug_fmt(Formatter& f, const MovableListSeqItem& i) {
  // The spelled-out return type makes this hand back a reference; a deduced one would copy the id
  // vector.
  return debug_fmt_seq_item(f, i, [](const MovableListSeqItem::Insert& ins) -> const std::vector<IdFull>& { return ins.ids; });
}

bool debug_fmt(Formatter& f, const MovableListInnerDelta& d) {
  auto elems = [&](Formatter& g) {
    auto m = debug_map(g);
    for (const auto& [k, v] : d.elements) m.pair(k, v);
    return m.finish();
  };
  auto list = [&](Formatter& g) { return debug_fmt_delta(g, d.list.items()); };
  return DebugStruct(f, "MovableListInnerDelta").field("list", list).field("elements", elems).finish();
}

bool debug_fmt(Formatter& f, const RawDiff& d) {
  switch (d.kind()) {
    case RawDiff::Kind::ListRaw: return DebugTuple(f, "ListRaw").field(*d.as_list()).finish();
    case RawDiff::Kind::RichtextRaw: {
      auto items = [&](Formatter& g) { return debug_fmt_rope(g, *d.as_richtext()); };
      return DebugTuple(f, "RichtextRaw").field(items).finish();
    }
    case RawDiff::Kind::Map: return DebugTuple(f, "Map").field(*d.as_map()).finish();
    case RawDiff::Kind::Tree: return DebugTuple(f, "Tree").field(*d.as_tree()).finish();
    case RawDiff::Kind::MovableList: return DebugTuple(f, "MovableList").field(*d.as_movable_list()).finish();
    case RawDiff::Kind::Counter: return DebugTuple(f, "Counter").field(*d.as_counter()).finish();
    case RawDiff::Kind::Unknown: return f.write("Unknown");
  }
  return false;
}

}  // namespace vael::crdt
