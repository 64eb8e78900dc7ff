/*
 * Builds a movable list's sequence of keeps, inserts and deletes, tells whether a diff of any kind
 * carries a change, and prints diffs for debugging. The three builder calls append at the end and
 * join neighbours of the same kind, so the order of calls is the order along the list.
 */
#include "crdt/diff_calc/raw_diff.hpp"

#include <cmath>
#include <limits>

namespace vael::crdt {

// Zero lengths are dropped and a keep after a keep is added to it, so retain(2) then retain(3)
// leaves one Retain of 5.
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
      // Joined ids stay in call order, which is their order in the list.
      i->ids.insert(i->ids.end(), ids.begin(), ids.end());
      return;
    }
  items_.push_back({MovableListSeqItem::Insert{std::move(ids)}});
}

// Calling retain(1), del(2), del(4) gives Retain 1 and Delete 6; an insert between the two deletes
// would keep them apart.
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
    case Kind::Map: return as_map()->updated.empty();
    case Kind::Tree: return as_tree()->diff.empty();
    // Both halves count, since a set changes an element without touching the sequence.
    case Kind::MovableList: return as_movable_list()->list.empty() && as_movable_list()->elements.empty();
    // Floating-point sums may not cancel exactly: 0.1 + 0.2 - 0.3 leaves about 5.6e-17, below the
    // epsilon of about 2.2e-16, and counts as no change.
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
  auto inner = [&](Formatter& g) {
    auto m = debug_map(g);
    for (const auto& [k, v] : d.updated) m.pair(k, v);
    return m.finish();
  };
  return DebugStruct(f, "MapDelta").field("updated", inner).finish();
}

bool debug_fmt(Formatter& f, const ElementDelta& d) {
  return DebugStruct(f, "ElementDelta")
      .field("pos", d.pos)
      .field("value_id", d.value_id)
      .field("value_updated", d.value_updated)
      .field("value", d.value)
      .finish();
}

bool debug_fmt(Formatter& f, const MovableListSeqItem& i) {
  using I = MovableListSeqItem;
  if (auto* r = std::get_if<I::Retain>(&i.v)) return DebugStruct(f, "Retain").field("retain", r->retain).finish();
  if (auto* d = std::get_if<I::Delete>(&i.v)) return DebugStruct(f, "Delete").field("delete", d->del).finish();
  // Insert is the one alternative left, so std::get finds it.
  return DebugStruct(f, "Insert").field("insert", std::get<I::Insert>(i.v).ids).finish();
}

bool debug_fmt(Formatter& f, const MovableListInnerDelta& d) {
  auto elems = [&](Formatter& g) {
    auto m = debug_map(g);
    // Entries print in the hash map's iteration order, which is unspecified, so equal deltas may
    // print differently.
    for (const auto& [k, v] : d.elements) m.pair(k, v);
    return m.finish();
  };
  return DebugStruct(f, "MovableListInnerDelta").field("list", d.list.items()).field("elements", elems).finish();
}

bool debug_fmt(Formatter& f, const RawDiff& d) {
  switch (d.kind()) {
    // Raw list and rich text diffs print their kind alone, without contents.
    case RawDiff::Kind::ListRaw: return f.write("ListRaw(..)");
    case RawDiff::Kind::RichtextRaw: return f.write("RichtextRaw(..)");
    case RawDiff::Kind::Map: return DebugTuple(f, "Map").field(*d.as_map()).finish();
    case RawDiff::Kind::Tree: {
      auto items = [&](Formatter& g) { return debug_fmt(g, d.as_tree()->diff); };
      return DebugTuple(f, "Tree").field(items).finish();
    }
    case RawDiff::Kind::MovableList: return DebugTuple(f, "MovableList").field(*d.as_movable_list()).finish();
    case RawDiff::Kind::Counter: return DebugTuple(f, "Counter").field(*d.as_counter()).finish();
    case RawDiff::Kind::Unknown: return f.write("Unknown");
  }
  // Reached only if kind() returns a value outside the enumerators, as each case above returns.
  return false;
}

}  // namespace vael::crdt
