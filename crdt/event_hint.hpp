#pragma once

// What an open transaction notes per container for each local op, so that
// the events can be built at commit. A new hint melts into the container's
// last one when it continues it: typing or deleting a run gives one hint.

#include <cstdint>
#include <type_traits>
#include <variant>

#include "crdt/container/richtext/styles.hpp"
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
  // Hints of every other op; they never merge.
  struct Other {};
  using Variant = std::variant<InsertText, DeleteText, InsertList, DeleteList, Other>;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  EventHint(T v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }

  // Whether `next` continues this hint (same kind, adjacent, same styles).
  bool can_merge(const EventHint& next) const;
  // REQUIRES: both of one mergeable kind (fatal otherwise); call after can_merge.
  void merge(const EventHint& next);

 private:
  Variant v_;
};

}  // namespace vael::crdt
