#pragma once

// The flat delta the diff calculators build while walking operations:
// keeps, inserts of arena ranges (or single values) and deletions.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "crdt/common/ids.hpp"
#include "crdt/common/value.hpp"
#include "crdt/op/list_op.hpp"

namespace vael::crdt {

struct SliceWithId {
  std::variant<SliceRange, RuvoValue> values;
  std::optional<CompactId> elem_id;
  IdFull id;
};

struct SeqDeltaItem {
  struct Retain {
    std::uint64_t retain = 0;
  };
  struct Insert {
    SliceWithId insert;
  };
  struct Delete {
    std::uint64_t del = 0;
  };
  std::variant<Retain, Insert, Delete> v;
};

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

// values: Left(SliceRange(..)) for an arena range, Right(value) for one value.
bool debug_fmt(Formatter& f, const SliceWithId& v);
bool debug_fmt(Formatter& f, const SeqDeltaItem& v);

class SeqDelta {
 public:
  // Appends with merging: counts of equal kinds add, an insert goes before
  // a trailing deletion, and inserts of one continuing range join.
  void push(SeqDeltaItem item);
  const std::vector<SeqDeltaItem>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<SeqDeltaItem> items_;
};

bool debug_fmt(Formatter& f, const SeqDelta& d);  // Delta { vec: [..] }

}  // namespace vael::crdt
