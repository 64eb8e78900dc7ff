#pragma once

// The builders the deltas' forms share (seq_delta.cpp and the diffs), kept
// out of the deltas' headers so that their users need not parse them.

#include <variant>
#include <vector>

#include "crdt/common/debug_fmt.hpp"
#include "crdt/delta/delta_rope.hpp"

namespace vael::crdt {

// The forms of the flat deltas: Delta { vec: [..] } of items Retain { retain,
// attributes }, Insert { insert, attributes } and Delete { delete,
// attributes }, the attributes always "()". `insert_of` gives the printed
// payload of an Insert.
template <class Item, class InsertOf>
bool debug_fmt_seq_item(Formatter& f, const Item& item, InsertOf insert_of) {
  auto unit = [](Formatter& g) { return debug_fmt_unit(g); };
  if (auto* r = std::get_if<typename Item::Retain>(&item.v))
    return DebugStruct(f, "Retain").field("retain", r->retain).field("attributes", unit).finish();
  if (auto* d = std::get_if<typename Item::Delete>(&item.v))
    return DebugStruct(f, "Delete").field("delete", d->del).field("attributes", unit).finish();
  return DebugStruct(f, "Insert")
      .field("insert", insert_of(std::get<typename Item::Insert>(item.v)))
      .field("attributes", unit)
      .finish();
}
template <class Item>
bool debug_fmt_delta(Formatter& f, const std::vector<Item>& items) {
  return DebugStruct(f, "Delta").field("vec", items).finish();
}

// A delta rope's form: the list of its items in rope order.
template <class Kind>
bool debug_fmt_rope(Formatter& f, const BTree<Kind>& rope) {
  auto l = debug_list(f);
  rope.for_each([&](const typename Kind::Elem& e) { l.entry(e); });
  return l.finish();
}

}  // namespace vael::crdt
