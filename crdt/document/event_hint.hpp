#pragma once

// What an open transaction notes per container for each local op, so that
// the events can be built at commit. A new hint melts into the container's
// last one when it continues it: typing or deleting a run gives one hint.
// Only the four insertion and deletion kinds melt; every other kind stands
// for one op and carries what its event needs.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"
#include "crdt/container/richtext/styles.hpp"
#include "crdt/diff/tree_diff.hpp"
#include "crdt/op/list_op.hpp"

namespace vael::crdt {

class EventHint {
 public:
  struct InsertText {
    std::uint32_t pos = 0;
    std::uint32_t event_len = 0;
    std::uint32_t unicode_len = 0;
    StyleAttrMap styles;
  };
  struct DeleteText {
    std::uint64_t unicode_len = 0;
    DeleteSpan span;
  };
  struct InsertList {
    std::uint32_t len = 0;
    std::uint64_t pos = 0;
  };
  struct DeleteList {
    DeleteSpan span;
  };
  // The start of a text style over [start, end).
  struct MarkStart {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    InternalString key;
    RuvoValue value;
  };
  struct MarkEnd {};
  // A movable list's element at `index` gets `value`.
  struct SetList {
    std::uint64_t index = 0;
    RuvoValue value;
  };
  // A movable list's element `value` moves from `from` to `to`.
  struct MoveList {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    RuvoValue value;
  };
  struct SetMap {
    InternalString key;
    std::optional<RuvoValue> value;  // none: the key is deleted
  };
  struct Tree {
    std::vector<TreeDiffItem> diff;
  };
  struct IncrementCounter {
    double increment = 0;
  };
  using Variant =
      std::variant<InsertText, DeleteText, InsertList, DeleteList, MarkStart, MarkEnd, SetList, MoveList, SetMap, Tree,
                   IncrementCounter>;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  EventHint(T v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }

  // How many op atoms the hint stands for: the inserted or deleted length
  // (Unicode characters for text), 1 for every other kind.
  std::uint64_t atom_len() const;

  // Whether `next` continues this hint (same kind, adjacent, same styles).
  bool can_merge(const EventHint& next) const;
  // REQUIRES: both of one mergeable kind (fatal otherwise); call after can_merge.
  void merge(const EventHint& next);

 private:
  Variant v_;
};

}  // namespace vael::crdt
