#pragma once

// The flat delta the diff calculators build while walking operations:
// keeps, inserts of arena ranges (or single values) and deletions.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "crdt/common/debug_fmt_fwd.hpp"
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
